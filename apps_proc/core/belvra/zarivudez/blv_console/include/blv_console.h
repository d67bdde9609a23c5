/*
 * The device application's console: the live console on debug UART 1 with
 * the application's command groups, and the demo when the firmware
 * environment asks for it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the live console ("ZVCLI DAM Thread") with the hook below: 0. */
int blv_console_thread_start(void);
/* Run by the console thread before its banner: registers the device
 * application's groups with the live console and, when the environment
 * value "profile_certification" is not empty, starts the demo. */
void blv_console_groups_register(void);
/* The device tests' groups "regression" (47 commands) and "unitests" (28,
 * the first "start_all") under the live console's root: 0, or -1. */
int blv_regression_register(void);
int blv_unitests_register(void);

#ifdef __cplusplus
}
#endif
