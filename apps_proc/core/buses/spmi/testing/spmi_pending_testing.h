/*
 * The stand-in for the SPMI bus as tests drive it (until the bus exists).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Functions registered so far. */
uint32_t spmi_pending_cb_count(void);
/* A PMIC interrupt: every registered function runs, on the caller's
 * thread (the deferred-service routine's place). */
void spmi_pending_irq(void);
/* The next registration fails with this error (0: none). */
void spmi_pending_fail_next(int32_t error);
void spmi_pending_reset(void);

#ifdef __cplusplus
}
#endif
