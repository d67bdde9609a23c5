/*
 * Clock driver (driver-framework device 0x2000145): clients find a clock by
 * name and enable, disable, query, set the frequency, divide or reset it.
 * The driver counts references so that a clock runs while any client has
 * it enabled.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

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
} dal_clock_interface;

extern const dal_driver_info dal_clock_driver_info;

/* The start-up function "clk_regime": the driver's initialisation, which
 * also defines the clock driver's power resources ("/xo/cxo", "/clk/pcnoc",
 * "/clk/ddrbus", "/clk/zvpic", "/clk/zvdss"). Runs once per graph. */
void clk_regime(void);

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

#ifdef __cplusplus
}
#endif
