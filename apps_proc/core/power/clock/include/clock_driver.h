/*
 * Clock driver (driver-framework device 0x2000145): clients find a clock by
 * name and enable, disable, query, set the frequency, divide or reset it.
 * The driver counts references from clock to domain to source, picks the
 * frequency configurations from the board tables (clock_bsp.h) and votes
 * the digital rail's corner each running configuration needs.
 */
#pragma once

#include <stdint.h>

#include "dal.h"
#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_ID_CLOCK 0x2000145u

/* Results besides DAL_SUCCESS and DAL_ERROR. */
#define CLOCK_ERROR_FAILED (-3)         /* the operation failed */
#define CLOCK_ERROR_NULL (-24)          /* a null argument */
#define CLOCK_ERROR_NO_CONFIG (-40)     /* domain not configurable or without configuration */
#define CLOCK_ERROR_NOT_FOUND (-41)     /* no element of that name */
#define CLOCK_ERROR_UNSUPPORTED (-42)   /* no matching frequency, or not supported */
#define CLOCK_ERROR_NO_MEMORY (-60)
#define CLOCK_ERROR_BAD_CONFIG (-100)

typedef uint32_t ClockIdType;
typedef uint32_t ClockPowerDomainIdType;
typedef uint32_t ClockSourceIdType;

/* Frequency match: the kind in the low bits, the unit above it (add 16 for
 * kHz, 32 for MHz; the result comes back in the same unit). */
#define CLOCK_FREQUENCY_AT_LEAST 0u
#define CLOCK_FREQUENCY_AT_MOST 1u
#define CLOCK_FREQUENCY_CLOSEST 2u
#define CLOCK_FREQUENCY_EXACT 3u
#define CLOCK_FREQUENCY_KHZ 16u
#define CLOCK_FREQUENCY_MHZ 32u

/* Reset kinds. */
#define CLOCK_RESET_DEASSERT 0u
#define CLOCK_RESET_ASSERT 1u
#define CLOCK_RESET_PULSE 2u

typedef struct dal_clock_interface {
    dal_interface base;
    dal_result (*get_clock_id)(dal_device_handle h, const char *name, ClockIdType *id);   /* 10 */
    dal_result (*enable_clock)(dal_device_handle h, ClockIdType id);                      /* 11 */
    dal_result (*disable_clock)(dal_device_handle h, ClockIdType id);                     /* 12 */
    dal_result (*set_clock_frequency)(dal_device_handle h, ClockIdType id, uint32_t freq,
                                      uint32_t match, uint32_t *result);                  /* 13 */
    dal_result (*set_clock_divider)(dal_device_handle h, ClockIdType id, uint32_t divider); /* 14 */
    dal_result (*invert_clock)(dal_device_handle h, ClockIdType id, uint32_t invert);     /* 15 */
    dal_result (*reset_clock)(dal_device_handle h, ClockIdType id, uint32_t kind);        /* 16 */
    dal_result (*is_clock_enabled)(dal_device_handle h, ClockIdType id, uint32_t *on);    /* 17 */
    dal_result (*is_clock_on)(dal_device_handle h, ClockIdType id, uint32_t *on);         /* 18 */
    dal_result (*get_clock_frequency)(dal_device_handle h, ClockIdType id, uint32_t *freq); /* 19 */
    dal_result (*select_external_source)(dal_device_handle h, ClockIdType id, uint32_t freq, uint32_t source,
                                         uint32_t divider, uint32_t m, uint32_t n, uint32_t d2);
    dal_result (*get_power_domain_id)(dal_device_handle h, const char *name, ClockPowerDomainIdType *id);
    dal_result (*enable_power_domain)(dal_device_handle h, ClockPowerDomainIdType id);
    dal_result (*disable_power_domain)(dal_device_handle h, ClockPowerDomainIdType id);
    dal_result (*reserved)(dal_device_handle h);
    dal_result (*driver_context)(dal_device_handle h, void **ctx);
    dal_result (*processor_sleep)(dal_device_handle h, uint32_t mode, uint32_t flags);
    dal_result (*processor_restore)(dal_device_handle h);
    dal_result (*calc_clock_frequency)(dal_device_handle h, ClockIdType id, uint32_t *freq);
    dal_result (*config_clock)(dal_device_handle h, ClockIdType id, uint32_t config);
    dal_result (*set_uart_frequency)(dal_device_handle h, ClockIdType id, uint32_t baud, uint32_t *freq);
    dal_result (*log_state)(dal_device_handle h, ulog_handle log, uint32_t flags);
    dal_result (*get_source_id)(dal_device_handle h, const char *name, ClockSourceIdType *id);
    dal_result (*enable_source)(dal_device_handle h, ClockSourceIdType id);
    dal_result (*disable_source)(dal_device_handle h, ClockSourceIdType id);
    dal_result (*set_source_frequency)(dal_device_handle h, ClockSourceIdType id, uint32_t freq, uint32_t match,
                                       uint32_t *result);
    dal_result (*get_source_frequency)(dal_device_handle h, ClockSourceIdType id, uint32_t *freq);
    dal_result (*cpu_frequency)(dal_device_handle h, uint32_t arg);
} dal_clock_interface;

extern const dal_driver_info dal_clock_driver_info;

/* The start-up function "clk_regime": attaches the device, which runs the
 * driver's initialisation once, and defines the clock driver's power
 * resources once per graph: "/xo/cxo", the power processor's clocks
 * ("/clk/zvdss", "/clk/zvpic", "/clk/ddrbus", "/clk/pcnoc",
 * "/clk/dcvs.ena", voted 1 at the end of start-up) and, once the CPU rail
 * exists, "/clk/cpu" and "/clk/cpu.test". */
void clk_regime(void);

/* The random-generator clock "gcc_prng_ahb_clk" for the secure world's
 * callers: counted enables once the driver runs; before that its vote bit,
 * waiting up to 150 us for it to run. CLOCK_ERROR_FAILED when it does not
 * run or cannot be enabled. */
dal_result clock_prng_enable(void);
dal_result clock_prng_disable(void);

/* Voltage votes held back (only counted) until the deferral ends, which
 * issues both results again. */
void Clock_DeferVoltageVotes(void);
void Clock_EndVoltageDeferral(void);

/* The operations through a handle of the device. */
dal_result Clock_GetClockId(dal_device_handle h, const char *name, ClockIdType *id);
dal_result Clock_EnableClock(dal_device_handle h, ClockIdType id);
dal_result Clock_DisableClock(dal_device_handle h, ClockIdType id);
dal_result Clock_SetClockFrequency(dal_device_handle h, ClockIdType id, uint32_t freq,
                                   uint32_t match, uint32_t *result);
dal_result Clock_SetClockDivider(dal_device_handle h, ClockIdType id, uint32_t divider);
dal_result Clock_InvertClock(dal_device_handle h, ClockIdType id, uint32_t invert);
dal_result Clock_ResetClock(dal_device_handle h, ClockIdType id, uint32_t kind);
/* The software enable state, and whether the clock really runs. */
dal_result Clock_IsClockEnabled(dal_device_handle h, ClockIdType id, uint32_t *on);
dal_result Clock_IsClockOn(dal_device_handle h, ClockIdType id, uint32_t *on);
dal_result Clock_GetClockFrequency(dal_device_handle h, ClockIdType id, uint32_t *freq);
dal_result Clock_SelectExternalSource(dal_device_handle h, ClockIdType id, uint32_t freq, uint32_t source,
                                      uint32_t divider, uint32_t m, uint32_t n, uint32_t d2);
dal_result Clock_GetPowerDomainId(dal_device_handle h, const char *name, ClockPowerDomainIdType *id);
dal_result Clock_EnablePowerDomain(dal_device_handle h, ClockPowerDomainIdType id);
dal_result Clock_DisablePowerDomain(dal_device_handle h, ClockPowerDomainIdType id);
dal_result Clock_ProcessorSleep(dal_device_handle h, uint32_t mode, uint32_t flags);
dal_result Clock_ProcessorRestore(dal_device_handle h);
/* Measured in hardware where the clock can be measured (else -42). */
dal_result Clock_CalcClockFrequency(dal_device_handle h, ClockIdType id, uint32_t *freq);
/* Hardware configuration 1..11; -100 for any other. */
dal_result Clock_ConfigClock(dal_device_handle h, ClockIdType id, uint32_t config);
/* The UART core clock for a baud rate (16 samples a bit) from its
 * domain's source; the rate made in *freq. */
dal_result Clock_SetUARTFrequency(dal_device_handle h, ClockIdType id, uint32_t baud, uint32_t *freq);
/* The clocks' and power domains' table, into log. flags bit 0: measure. */
dal_result Clock_LogState(dal_device_handle h, ulog_handle log, uint32_t flags);
dal_result Clock_GetSourceId(dal_device_handle h, const char *name, ClockSourceIdType *id);
dal_result Clock_EnableSource(dal_device_handle h, ClockSourceIdType id);
dal_result Clock_DisableSource(dal_device_handle h, ClockSourceIdType id);
dal_result Clock_SetSourceFrequency(dal_device_handle h, ClockSourceIdType id, uint32_t freq, uint32_t match,
                                    uint32_t *result);
dal_result Clock_GetSourceFrequency(dal_device_handle h, ClockSourceIdType id, uint32_t *freq);

#ifdef __cplusplus
}
#endif
