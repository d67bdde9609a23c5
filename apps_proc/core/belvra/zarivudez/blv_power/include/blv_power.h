/*
 * The device application's shutdown coordination, as the system monitor
 * uses it: the shutdown-ready flag that lets the device application power
 * the module off.
 *
 * Only what the system monitor uses is declared so far; the device
 * application is not built yet (blv_power_pending.cpp stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the shutdown-ready event: 0, or -1. */
int32_t blv_shutdown_status_ready_init(void);
/* The system is about to go down: the first call marks it (and locks the
 * file system for good); the device application then powers the module
 * off. 0, or -1. */
int32_t blv_shutdown_status_ready_notify(void);
/* Non-zero once the device application is ready for the shutdown. */
uint32_t blv_shutdown_status_ready_get(void);
/* Non-zero once notified. */
uint32_t blv_shutdown_status_notified(void);

#ifdef __cplusplus
}
#endif
