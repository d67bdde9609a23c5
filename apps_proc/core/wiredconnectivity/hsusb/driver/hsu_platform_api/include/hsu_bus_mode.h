/*
 * Bus-mode notifications of the USB platform: listeners learn of bus events
 * as modes.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HSU_BUS_MODE_SUSPENDED = 0,
    HSU_BUS_MODE_RESUMED = 1,
    HSU_BUS_MODE_RESUMING = 2,
    HSU_BUS_MODE_UNCONFIGURED = 3,
    HSU_BUS_MODE_CONFIGURED = 4,
    HSU_BUS_MODE_DISCONNECTED = 5,
    HSU_BUS_MODE_CONNECTED = 6,
    HSU_BUS_MODE_RESET = 7,
};

typedef void (*hsu_bus_mode_cb)(uint32_t mode, void *data);
#define HSU_BUS_MODE_LISTENERS 10u

/* Records the core's new mode and, when it differs from the current one,
 * calls every global listener, then every listener of that core. */
void hsu_bus_mode_notify(uint32_t core, uint32_t mode);
/* 1, or 0 when all 10 places are taken. */
int hsu_bus_mode_register(hsu_bus_mode_cb cb, void *data);
int hsu_bus_mode_register_core(uint32_t core, hsu_bus_mode_cb cb, void *data);
void hsu_bus_mode_unregister(hsu_bus_mode_cb cb, void *data);
void hsu_bus_mode_unregister_core(uint32_t core, hsu_bus_mode_cb cb, void *data);
/* The core's current mode (core 0 only: fatal otherwise). */
uint32_t hsu_bus_mode_get(uint32_t core);

#ifdef __cplusplus
}
#endif
