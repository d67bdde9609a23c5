/*
 * The console shell of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the console shell thread: 0, or -1. */
int blv_console_thread_start(void);
/* Starts the demo command interface: 0, or -1. */
int demo_cli_start(void);

#ifdef __cplusplus
}
#endif
