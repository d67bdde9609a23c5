/*
 * Test support: the trace log forgets everything (its ring, the time driver
 * it attached and its lock), as at power-on, for a test on a fresh kernel.
 */
#pragma once

#include "uart_log.h"

#ifdef __cplusplus
extern "C" {
#endif

void uart_log_forget(void);

#ifdef __cplusplus
}
#endif
