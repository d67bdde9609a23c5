/*
 * The reset calls as tests see them: the system's reset and power-off
 * requests can be replaced (a reset that does not come), and the
 * application watchdog's state read.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the system reset request and the power-off request; null puts
 * the system's own back. */
void blv_reset_calls_testing_use(void (*reset)(void), void (*poweroff)(void));
/* The application watchdog: its deadline (uptime in seconds, 0 when off)
 * and its time-out. */
uint64_t blv_reset_calls_testing_deadline(void);
uint32_t blv_reset_calls_testing_timeout(void);
/* Back to the state of a start: no watchdog, the system's own requests. */
void blv_reset_calls_testing_forget(void);

#ifdef __cplusplus
}
#endif
