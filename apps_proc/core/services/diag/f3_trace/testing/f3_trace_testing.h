/*
 * For tests of the F3 RAM trace: the trace as at a fresh start (empty,
 * uninitialised, the built-in configuration).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void f3_trace_reset_for_test(void);

#ifdef __cplusplus
}
#endif
