/*
 * What the stand-in for the PMIC recorded, for tests of its callers (until
 * the clock's and the triggers' drivers exist).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void pmic_pending_reset(void);

/* The answer of pm_rtc_enable (0 by default; 23 as a clock that is not
 * initialised). pmic_pending_reset sets it back to 0. */
void pmic_pending_set_rtc_enable_result(uint32_t result);
/* Power-on trigger calls so far: the last state asked for a trigger (-1
 * when never), and how many calls. */
int pmic_pending_pon_trigger(uint32_t trigger);
uint32_t pmic_pending_pon_trigger_calls(void);

#ifdef __cplusplus
}
#endif
