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

/* Records the core's new mode and tells every listener when it changed. */
void hsu_bus_mode_notify(uint32_t core, uint32_t mode);

#ifdef __cplusplus
}
#endif
