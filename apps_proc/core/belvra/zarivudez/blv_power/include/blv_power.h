/*
 * The device application's shutdown-ready flag, as the system monitor and
 * the reset and power-off calls use it: the system monitor raises it when
 * the system is about to go down, and the device application then powers
 * the module off.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the shutdown-ready event: 0, or -1. */
int32_t blv_shutdown_status_ready_init(void);
/* The system is about to go down: the first call marks it and takes the
 * file system's global lock for good; every call raises the flag, then the
 * module is powered off. -1 when the flag cannot be raised. */
int32_t blv_shutdown_status_ready_notify(void);
/* Blocks until the flag is raised (and lowers it): 0, or -1. */
int32_t blv_shutdown_status_ready_wait(void);
/* Non-zero once the device application is ready for the shutdown: its
 * shutdown checker has stopped every registered service. */
uint32_t blv_shutdown_status_ready_get(void);
/* Non-zero once notified. */
uint32_t blv_shutdown_status_notified(void);

#ifdef __cplusplus
}
#endif
