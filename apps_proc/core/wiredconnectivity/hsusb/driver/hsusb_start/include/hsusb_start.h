/*
 * The USB start-up: the init function "hsusb" brings the whole device stack
 * up with the chosen composition, and the health diagnostic commands
 * (subsystem 75) answer about it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up record "hsusb" (start-up group 2). Every failure is fatal. */
void hsusb(void);

/* 1 once hsusb has started the stack. */
int hsu_conf_sel_stack_started(void);

/* Called with the core index once that core's stack has started (at once
 * when it has): 1, or 0 when all 10 places are taken. */
typedef void (*hsu_start_cb)(uint32_t core);
int hsu_conf_sel_register_start_cb(hsu_start_cb cb, uint32_t core);

/* The diagnostic subsystem and commands of the health checks. */
#define HSU_HEALTH_DIAG_SUBSYS 75u
#define HSU_HEALTH_DIAG_BAM_SM_EVENT 2258u
#define HSU_HEALTH_DIAG_PING 2260u
#define HSU_HEALTH_DIAG_DEBUG 2261u
#define HSU_HEALTH_DIAG_COUNTERS 2262u
void hsu_health_diag_register(void);

/* Stack memory reserved at start-up: 128 KB, or 16 KB more with the DUN
 * log on. Sized by what the serial functions' traffic takes in the
 * compositions with the most of them (every port five transfers in flight
 * of up to 2 KB each, and its read): about 107 KB in composition 86, where
 * 73,936 bytes left transfers waiting for ever for a block of their size. */
#define HSU_STACK_MEMORY 131072u
#define HSU_STACK_MEMORY_DUN_LOG 147456u

#ifdef __cplusplus
}
#endif
