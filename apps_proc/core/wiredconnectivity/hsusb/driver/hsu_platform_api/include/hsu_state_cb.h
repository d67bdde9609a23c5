/*
 * USB state callbacks for other subsystems: a callback learns the bus mode
 * of the USB device (hsu_bus_mode.h), at once when it is known and on every
 * change.
 */
#pragma once

#include <stdint.h>

#include "hsu_bus_mode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_STATE_CB_MAX 10u

typedef void (*hsu_state_cb)(uint32_t mode, void *arg);

/* 1, or 0 when all ten are taken. */
uint32_t hsu_register_state_cb(hsu_state_cb cb, void *arg);

#ifdef __cplusplus
}
#endif
