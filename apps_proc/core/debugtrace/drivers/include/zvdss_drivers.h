/*
 * Drivers of the debug-trace blocks: the STM, its stimulus ports, the trace
 * funnels, the hardware-event interface and the cross-trigger interfaces
 * (the memory controller's driver is tmc.h). Each is a device of the driver
 * framework; its operations follow the framework's nine in the order below.
 * The trace control layer and the tracer are their users.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVDSS_DEVICE_ID_STM 0x0200014Du
#define ZVDSS_DEVICE_ID_STM_PORTS 0x0200014Eu
#define ZVDSS_DEVICE_ID_FUNNEL 0x0200014Fu
#define ZVDSS_HWEVENT_DEVICE_NAME "DALDEVICEID_HWEVENT"
#define ZVDSS_CTI_DEVICE_NAME "DALDEVICEID_CTI"
#define ZVDSS_TPDM_DEVICE_NAME "DALDEVICEID_TPDM"
#define ZVDSS_TPDA_DEVICE_NAME "DALDEVICEID_TPDA"
#define ZVDSS_INTERFACE_VERSION 0x00010001u

/* The STM refuses to start while the chip does not allow debugging. */
#define ZVDSS_STM_ERROR_NO_DEBUG (-80)

/* ---- STM ------------------------------------------------------------------ */
enum {
    ZVDSS_STM_CTL_ENABLE = 0,
    ZVDSS_STM_CTL_ALL_PORTS = 1,
    ZVDSS_STM_CTL_HWEVENT = 2,
    ZVDSS_STM_CTL_COMPRESSION = 4,
    ZVDSS_STM_CTL_TIMESTAMPS = 5,
    ZVDSS_STM_CTL_TS_FREQ = 6,
    ZVDSS_STM_CTL_TS_FREQ_KEEP = 7,
    ZVDSS_STM_CTL_SYNC = 8,
    ZVDSS_STM_CTL_SYNC_BYTES = 9,
    ZVDSS_STM_CTL_SYNC_POWER_OF_TWO = 10,
    ZVDSS_STM_CTL_HWEVENT_ENABLE_MASK = 11,
    ZVDSS_STM_CTL_HWEVENT_TRIGGER_MASK = 12,
};
typedef struct zvdss_stm_interface {
    dal_interface base;
    dal_result (*control)(dal_device_handle h, uint32_t kind, uint32_t value);
    dal_result (*get)(dal_device_handle h, uint32_t kind, uint32_t *value);
} zvdss_stm_interface;

/* ---- stimulus ports --------------------------------------------------------- */
typedef struct zvdss_stm_ports_interface {
    dal_interface base;
    dal_result (*alloc_port)(dal_device_handle h, uint32_t *port_addr);
    dal_result (*free_port)(dal_device_handle h, uint32_t port_addr);
} zvdss_stm_ports_interface;

/* ---- funnels -------------------------------------------------------------- */
enum { ZVDSS_FUNNEL_CTL_ENABLE = 0, ZVDSS_FUNNEL_CTL_PRIORITY = 1, ZVDSS_FUNNEL_CTL_STATUS = 2 };
typedef struct zvdss_funnel_control {
    const char *path;   /* the source's property name ("port_stm") */
    uint32_t value;     /* in: on/off or priority; out (status): 1 when the path is on */
} zvdss_funnel_control;
typedef struct zvdss_funnel_interface {
    dal_interface base;
    dal_result (*control)(dal_device_handle h, uint32_t kind, zvdss_funnel_control *param);
    dal_result (*disable_all)(dal_device_handle h);
} zvdss_funnel_interface;

/* ---- hardware events -------------------------------------------------------- */
enum {
    ZVDSS_HWEVENT_OK = 0,
    ZVDSS_HWEVENT_FAILED = 1,
    ZVDSS_HWEVENT_NO_DEBUG = 2,
    ZVDSS_HWEVENT_NOT_ALLOWED = 3,
};
typedef struct zvdss_hwevent_interface {
    dal_interface base;
    dal_result (*set_register)(dal_device_handle h, uint32_t addr, uint32_t value, uint32_t *status);
    dal_result (*apply_config)(dal_device_handle h);
} zvdss_hwevent_interface;

/* ---- cross-trigger interfaces ------------------------------------------------ */
#define ZVDSS_CTI_NAME_LEN 64u
enum { ZVDSS_CTI_OUT = 0, ZVDSS_CTI_IN = 1 };
enum { ZVDSS_CTI_SET = 1, ZVDSS_CTI_CLEAR = 2, ZVDSS_CTI_PULSE = 3 };
/* Results of the CTI operations besides 0 and -1. */
enum {
    ZVDSS_CTI_ERROR_NAME = 2,
    ZVDSS_CTI_ERROR_KIND = 3,
    ZVDSS_CTI_ERROR_TRIGGER = 4,
    ZVDSS_CTI_ERROR_CHANNEL = 5,
};
typedef struct zvdss_cti_interface {
    dal_interface base;
    dal_result (*map)(dal_device_handle h, const char *name, uint32_t kind, uint32_t trigger, uint32_t channel);
    dal_result (*unmap)(dal_device_handle h, const char *name, uint32_t kind, uint32_t trigger, uint32_t channel);
    dal_result (*reset)(dal_device_handle h, const char *name);
    dal_result (*query)(dal_device_handle h, const char *name, uint32_t kind, uint32_t size,
                        uint32_t *count, uint32_t *words);
    dal_result (*trigger)(dal_device_handle h, const char *name, uint32_t channel, uint32_t kind);
} zvdss_cti_interface;

/* ---- aggregator (TPDA) and monitor (TPDM) ------------------------------------- */
/* Results of their operations besides 0 and -1 (-1: an index beyond its
 * register group, a bad bit range, a missing argument). */
enum {
    ZVDSS_TPD_ERROR_NAME = 2,    /* unknown name, or the monitor lacks the dataset */
    ZVDSS_TPD_ERROR_ARG = 3,     /* unknown kind or group, a dataset not supported */
};
/* Parameters of an aggregator. */
enum {
    ZVDSS_TPDA_PARAM_FREQ = 0,
    ZVDSS_TPDA_PARAM_SYNC = 4,   /* 1, 2, 3, 5, 6, 7: control bits 1, 0, 2, 4, 3, 5 */
};
/* Dataset bits of a monitor. */
#define ZVDSS_TPDM_DATASETS_ALL 0x5Fu
typedef struct zvdss_tpdm_attribute {
    const char *tpda;      /* its aggregator's name */
    uint32_t datasets;     /* supported dataset bits */
} zvdss_tpdm_attribute;
typedef struct zvdss_tpda_interface {
    dal_interface base;
    dal_result (*enable_port)(dal_device_handle h, const char *tpda, const char *tpdm, uint32_t on);
    dal_result (*set_param)(dal_device_handle h, const char *tpda, uint32_t kind, uint32_t value);
} zvdss_tpda_interface;
typedef struct zvdss_tpdm_interface {
    dal_interface base;
    dal_result (*enable_datasets)(dal_device_handle h, const char *name, uint32_t bits, uint32_t on);
    dal_result (*stub)(dal_device_handle h);
    dal_result (*supported)(dal_device_handle h, const char *name, uint32_t *bits);
    dal_result (*attribute)(dal_device_handle h, const char *name, zvdss_tpdm_attribute *out);
    dal_result (*read_reg)(dal_device_handle h, const char *name, uint32_t group, uint32_t index, uint32_t *value);
    dal_result (*write_reg)(dal_device_handle h, const char *name, uint32_t group, uint32_t index, uint32_t value);
    dal_result (*set_bits)(dal_device_handle h, const char *name, uint32_t first, uint32_t last, uint32_t value);
    dal_result (*get_flag)(dal_device_handle h, const char *name, uint32_t kind, uint32_t *value);
    dal_result (*set_flag)(dal_device_handle h, const char *name, uint32_t kind, uint32_t value);
    dal_result (*get_param)(dal_device_handle h, const char *name, uint32_t kind, uint32_t *value);
    dal_result (*set_param)(dal_device_handle h, const char *name, uint32_t kind, uint32_t value);
} zvdss_tpdm_interface;

extern const dal_driver_info zvdss_stm_driver_info;
extern const dal_driver_info zvdss_stm_ports_driver_info;
extern const dal_driver_info zvdss_funnel_driver_info;
extern const dal_driver_info zvdss_hwevent_driver_info;
extern const dal_driver_info zvdss_cti_driver_info;
extern const dal_driver_info zvdss_tpda_driver_info;
extern const dal_driver_info zvdss_tpdm_driver_info;

/* Calls through a handle: DAL_ERROR for a handle without the device. */
dal_result zvdss_stm_drv_control(dal_device_handle h, uint32_t kind, uint32_t value);
dal_result zvdss_stm_drv_get(dal_device_handle h, uint32_t kind, uint32_t *value);
dal_result zvdss_stm_alloc_port(dal_device_handle h, uint32_t *port_addr);
dal_result zvdss_stm_free_port(dal_device_handle h, uint32_t port_addr);
dal_result zvdss_funnel_control_op(dal_device_handle h, uint32_t kind, zvdss_funnel_control *param);
dal_result zvdss_funnel_disable_all_op(dal_device_handle h);
dal_result zvdss_hwevent_set_register(dal_device_handle h, uint32_t addr, uint32_t value, uint32_t *status);
dal_result zvdss_hwevent_apply_config(dal_device_handle h);
dal_result zvdss_cti_map_op(dal_device_handle h, const char *name, uint32_t kind, uint32_t trigger, uint32_t channel);
dal_result zvdss_cti_unmap_op(dal_device_handle h, const char *name, uint32_t kind, uint32_t trigger,
                              uint32_t channel);
dal_result zvdss_cti_reset_op(dal_device_handle h, const char *name);
dal_result zvdss_cti_query_op(dal_device_handle h, const char *name, uint32_t kind, uint32_t size,
                              uint32_t *count, uint32_t *words);
dal_result zvdss_cti_trigger_op(dal_device_handle h, const char *name, uint32_t channel, uint32_t kind);

dal_result zvdss_tpda_enable_port(dal_device_handle h, const char *tpda, const char *tpdm, uint32_t on);
dal_result zvdss_tpda_set_param(dal_device_handle h, const char *tpda, uint32_t kind, uint32_t value);
dal_result zvdss_tpdm_enable_datasets(dal_device_handle h, const char *name, uint32_t bits, uint32_t on);
dal_result zvdss_tpdm_supported(dal_device_handle h, const char *name, uint32_t *bits);
dal_result zvdss_tpdm_attribute_get(dal_device_handle h, const char *name, zvdss_tpdm_attribute *out);
dal_result zvdss_tpdm_read_reg(dal_device_handle h, const char *name, uint32_t group, uint32_t index,
                               uint32_t *value);
dal_result zvdss_tpdm_write_reg(dal_device_handle h, const char *name, uint32_t group, uint32_t index,
                                uint32_t value);
dal_result zvdss_tpdm_set_bits(dal_device_handle h, const char *name, uint32_t first, uint32_t last,
                               uint32_t value);
dal_result zvdss_tpdm_get_flag(dal_device_handle h, const char *name, uint32_t kind, uint32_t *value);
dal_result zvdss_tpdm_set_flag(dal_device_handle h, const char *name, uint32_t kind, uint32_t value);
dal_result zvdss_tpdm_get_param(dal_device_handle h, const char *name, uint32_t kind, uint32_t *value);
dal_result zvdss_tpdm_set_param(dal_device_handle h, const char *name, uint32_t kind, uint32_t value);

/* The hardware-event driver asks this before a register write; the control
 * layer answers (debugging allowed). Null: allowed. */
typedef int (*zvdss_debug_check_fn)(void);
void zvdss_hwevent_set_debug_check(zvdss_debug_check_fn fn);

/* Funnel port names by number ("invalid" for numbers without one). */
const char *zvdss_funnel_port_name(uint32_t number);

/* Aggregator and monitor names by number (null for numbers without one). */
const char *zvdss_tpda_name(uint32_t number);
const char *zvdss_tpdm_name(uint32_t number);

/* ---- device-configuration layouts -------------------------------------------- */
typedef struct zvdss_cti_addr_row {
    char name[ZVDSS_CTI_NAME_LEN];
    uint32_t phys;
} zvdss_cti_addr_row;
typedef struct zvdss_hwevent_config_pair {
    uint32_t addr;
    uint32_t value;
} zvdss_hwevent_config_pair;
typedef struct zvdss_hwevent_range {
    uint32_t first;
    uint32_t last;
    uint32_t lock_flag;   /* 0x55: unlock the page around a write */
} zvdss_hwevent_range;
#define ZVDSS_HWEVENT_UNLOCK_FLAG 0x55u
typedef struct zvdss_tpda_monitor {
    const char *name;
    uint32_t port;
} zvdss_tpda_monitor;
/* "tpda_device_list": one row per aggregator. */
typedef struct zvdss_tpda_row {
    uint32_t phys;
    const char *name;
    uint32_t atb_id;
    uint32_t reserved;
    const char *path;                      /* its funnel path's property name */
    const zvdss_tpda_monitor *monitors;
    uint32_t monitor_count;
} zvdss_tpda_row;
/* "tpdm_device_attributes": one row per monitor. */
typedef struct zvdss_tpdm_row {
    uint32_t phys;
    const char *name;
    const char *tpda;
    uint32_t datasets;
} zvdss_tpdm_row;

#ifdef __cplusplus
}
#endif
