/*
 * Power-debug locks of the device application (gates a tester can close
 * from the console: lock 0 "timer" around module timer handlers, lock 1
 * "deepsleep" before deep sleep), peripheral switches and deep-sleep
 * suspend flags; and the shutdown coordination: services register a
 * callback, the checker runs them all before a reset or power-off and
 * waits for each service's acknowledgement.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_POWER_DEBUG_LOCK_TIMER 0u
#define BLV_POWER_DEBUG_LOCK_DEEPSLEEP 1u
#define BLV_POWER_DEBUG_LOCKS 2u
#define BLV_POWER_DEBUG_SWITCHES 2u
#define BLV_POWER_DEBUG_SUSPEND_FLAGS 3u

void blv_power_debug_init(void);
int blv_power_debug_lock(uint32_t lock);
int blv_power_debug_unlock(uint32_t lock);
int blv_power_debug_userlock(uint32_t lock);
int blv_power_debug_userunlock(uint32_t lock);
int blv_power_debug_is_userlocked(uint32_t lock);
const char *blv_power_debug_lock_name(uint32_t lock);
/* The switch's function result, or -1 when the slot has no function. */
int blv_power_debug_switch(uint32_t sw, int on);
const char *blv_power_debug_switch_name(uint32_t sw);
int blv_power_debug_suspend_flag_get(uint32_t peripheral);
void blv_power_debug_suspend_flag_set(uint32_t peripheral, int flag);
const char *blv_power_debug_suspend_flag_name(uint32_t peripheral);

typedef enum blv_shutdown_event {
    BLV_SHUTDOWN_EVENT_BLV_SCRUB = 0,
    BLV_SHUTDOWN_EVENT_BLV_SMS = 1,
    BLV_SHUTDOWN_EVENT_BLV_CM = 2,
    BLV_SHUTDOWN_EVENT_NUM = 3,
} blv_shutdown_event;
#define BLV_SHUTDOWN_SLOTS 32u
/* How long the checker waits for the next acknowledgement (ticks: 10 s). */
#define BLV_SHUTDOWN_ACK_WAIT_TICKS 1000u

typedef int (*blv_shutdown_cb)(uint32_t reason);

int blv_shutdown_register(uint32_t slot, blv_shutdown_cb callback);
int blv_shutdown_ack(uint32_t slot);
/* Runs every callback, then waits for the acknowledgements, each at most
 * 10 s; a service that does not answer is named and given up. 0, or -1
 * when it already ran. */
int blv_shutdown_checker(void);

#ifdef __cplusplus
}
#endif
