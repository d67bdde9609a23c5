// What tests see of the live console: a fresh state, its memory, its mode.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every group, object and the line (a fresh kernel follows). */
void blv_shell_testing_forget(void);
/* Creates the pool and initialises the console as its thread does, without
 * the thread, so that a test types with blv_shell_input; 0, or -1. */
int blv_shell_testing_init(void);
/* Free bytes of the console's pool. */
uint32_t blv_shell_testing_pool_available(void);
/* 0 AT mode, 1 shell mode. */
uint32_t blv_shell_testing_mode(void);
/* 1 takes the console's lock (its editor then waits), 0 gives it back;
 * the kernel's result. */
int blv_shell_testing_hold(int hold);
/* Command threads running. */
uint32_t blv_shell_testing_threads(void);
/* 1: the "mp_tool" row's argument vector finds no memory; 0: it does. */
void blv_shell_testing_tool_vector_fails(int fails);

#ifdef __cplusplus
}
#endif
