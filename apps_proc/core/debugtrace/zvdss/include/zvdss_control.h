/*
 * Trace control layer: whether debugging is allowed, the trace clock, the
 * sink (where trace ends up), the STM, the local ETM path, hardware events,
 * cross-triggers and the USB trace port. One mutex serialises every
 * operation of the tracer, the debug agent and the diagnostic commands.
 */
#pragma once

#include <stdint.h>

#include "bam.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the control operations. */
enum {
    ZVDSS_SUCCESS = 0,
    ZVDSS_FAILED = 1,
    ZVDSS_NOT_READY = 2,        /* before zvdss_control, or a device could not be attached */
    ZVDSS_UNSUPPORTED = 4,      /* not supported or not allowed */
    ZVDSS_NO_DEBUG = 5,         /* debugging not allowed */
    ZVDSS_STM_FAILED = 6,
};

/* Sinks. */
enum {
    ZVDSS_SINK_ETB = 0,
    ZVDSS_SINK_MEMORY = 1,
    ZVDSS_SINK_TPIU = 2,
    ZVDSS_SINK_USB = 3,
    ZVDSS_SINK_USB_BUFFERED = 4,
    ZVDSS_SINK_SD = 6,
    ZVDSS_SINK_UNSET = 255,
};

#define ZVDSS_USB_TRACE_PORT 532u
#define ZVDSS_CLOCK_RESOURCE "/clk/zvdss"
#define ZVDSS_SD_RESOURCE "/pmic/client/sd"
/* The error trigger's channel in its stimulus port. */
#define ZVDSS_TRIGGER_CHANNEL 0x70u

/* Start-up (the start-up table's records of the same names). */
void zvdss(void);
void zvdss_control(void);
void zvdss_err(void);

int zvdss_sink_set(uint32_t mode);
int zvdss_sink_get(uint8_t *mode);
int zvdss_stm_set(uint32_t on);
int zvdss_stm_get(uint8_t *state);
int zvdss_etm_set(uint32_t on);
int zvdss_etm_get(uint8_t *state);
int zvdss_hwevent_set(uint32_t on);
int zvdss_hwevent_get(uint8_t *state);
int zvdss_hwevent_detect_mask(uint32_t mask);
int zvdss_hwevent_trigger_mask(uint32_t mask);
int zvdss_hwevent_set_reg(uint32_t addr, uint32_t value);
int zvdss_cti_map(const char *name, uint32_t trigger, uint32_t channel, uint32_t kind);
int zvdss_cti_unmap(const char *name, uint32_t trigger, uint32_t channel, uint32_t kind);
int zvdss_cti_reset(const char *name);
int zvdss_cti_query(const char *name, uint32_t kind, uint32_t *count, uint32_t words[32]);
int zvdss_cti_trigger(const char *name, uint32_t channel, uint32_t kind);
int zvdss_funnel_port_enable(const char *path);
int zvdss_funnel_port_disable(const char *path);
int zvdss_funnel_port_get(const char *path, uint8_t *state);
int zvdss_funnel_disable_all(void);

/* The aggregators and monitors, by name. The result is the control
 * layer's (ZVDSS_NOT_READY when a device cannot be attached ...); *status
 * gets the driver's: 0, -1 (an index beyond its group, a bad bit range),
 * 2 unknown name or a dataset the monitor lacks, 3 unknown kind or group or
 * an unsupported dataset. */
int zvdss_tpdm_port_set(const char *tpdm, uint32_t on, int *status);
int zvdss_tpdm_dataset_set(const char *tpdm, uint32_t bits, uint32_t on, int *status);
int zvdss_tpdm_reg_read(const char *tpdm, uint32_t group, uint32_t index, uint32_t *value, int *status);
int zvdss_tpdm_reg_write(const char *tpdm, uint32_t group, uint32_t index, uint32_t value, int *status);
int zvdss_tpdm_bits_set(const char *tpdm, uint32_t first, uint32_t last, uint32_t value, int *status);
int zvdss_tpdm_flag_get(const char *tpdm, uint32_t kind, uint32_t *value, int *status);
int zvdss_tpdm_flag_set(const char *tpdm, uint32_t kind, uint32_t value, int *status);
int zvdss_tpdm_param_get(const char *tpdm, uint32_t kind, uint32_t *value, int *status);
int zvdss_tpdm_param_set(const char *tpdm, uint32_t kind, uint32_t value, int *status);
int zvdss_tpda_param_set(const char *tpda, uint32_t kind, uint32_t value, int *status);

/* The trace clock: 0, or -1 when tracing cannot be switched. */
int zvdss_trace_on(void);
int zvdss_trace_off(void);
int zvdss_trace_is_on(void);
/* 1 when the chip allows debugging (cached once true). */
int zvdss_debug_allowed(void);
int zvdss_gpio_config(uint32_t row);

/* The USB trace function's set-up: the trace BAM pipe from the
 * configuration, the controller feeding it. */
int zvdss_usb_bam_connect(const bam_pipe_config *config, bam_handle *pipe, uint32_t *value);
/* The trace BAM producer pipe on or off: 0, or 1 when it does not exist. */
int zvdss_bam_pipe_enable(void);
int zvdss_bam_pipe_disable(void);

/* Trace memory: the crash-dump save areas, then the router's buffer past
 * them. 0 on success. */
int zvdss_trace_memory_init(void);

/* For the diagnostic commands, under the control mutex: the memory
 * controller's flush, read and restart, the USB block size and bandwidth. */
int zvdss_tmc_flush_locked(void);
int zvdss_tmc_read_locked(uint8_t *buffer, uint32_t size, uint32_t *count);
int zvdss_sink_restart_locked(void);
int zvdss_usb_block_size_set_locked(uint32_t size);
int zvdss_usb_bandwidth_set_locked(uint32_t value);
/* Holds the control mutex around a whole command; 0, or the result that
 * attaching the devices gave (ZVDSS_NOT_READY ...), the mutex not held. */
int zvdss_control_lock(void);
void zvdss_control_unlock(void);

/* The diagnostic tables of the trace hardware (subsystem 90). */
void zvdss_diag_tables_register(void);
/* kind 1: the tracer's self-test with the mode; kind 2: the trace
 * component's other test; else 3. 0 on success. */
int zvdss_test_dispatch(uint32_t kind, uint32_t mode, uint32_t value1, uint32_t value2);

#ifdef __cplusplus
}
#endif
