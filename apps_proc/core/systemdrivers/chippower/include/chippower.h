/*
 * Chip power (device 0x2000144): the chip's reset and power-off, with the
 * registered clients told first (newest first, each once).
 *
 * Both end the same way: the PMIC is told what a PS_HOLD drop means,
 * interrupts go off, the download-mode request is cleared, the secure world
 * is told, PS_HOLD drops, and the watchdog is kicked until the power goes.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_ID_CHIP_POWER 0x2000144u

/* What a client is told: kind 0 reset, 1 power-off. */
#define CHIPPOWER_RESET 0u
#define CHIPPOWER_POWER_OFF 1u
typedef void (*chippower_cb)(void *data, uint32_t kind, uint32_t reserved1, uint32_t reserved2);

typedef struct dal_chippower_interface {
    dal_interface base;
    void (*reset)(dal_device_handle h, uint32_t arg);                                  /* 10 */
    void (*power_off)(dal_device_handle h, uint32_t arg);                              /* 11 */
    dal_result (*register_cb)(dal_device_handle h, chippower_cb cb, void *data);       /* 12 */
} dal_chippower_interface;

extern const dal_driver_info dal_chippower_driver_info;

/* Neither returns; arg is 0. */
[[noreturn]] void chippower_reset(dal_device_handle h, uint32_t arg);
[[noreturn]] void chippower_power_off(dal_device_handle h, uint32_t arg);
/* 0, or -1 without memory (or for a null callback). */
dal_result chippower_register_callback(dal_device_handle h, chippower_cb cb, void *data);

#ifdef __cplusplus
}
#endif
