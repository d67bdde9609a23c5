/*
 * What the stand-in for the PMIC recorded, for tests of its callers (until
 * the triggers' driver exists).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void pmic_pending_reset(void);

/* Power-on trigger calls so far: the last state asked for a trigger (-1
 * when never), and how many calls. */
int pmic_pending_pon_trigger(uint32_t trigger);
uint32_t pmic_pending_pon_trigger_calls(void);

#ifdef __cplusplus
}
#endif
