/*
 * What the stand-in for the PMIC recorded, for tests of its callers (until
 * the PMIC drivers exist).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pmic_pending_write {
    uint32_t slave;
    uint16_t address;
    uint8_t mask;
    uint8_t value;
} pmic_pending_write;

/* Register writes so far; the n-th (-1 when it is no longer kept). */
uint32_t pmic_pending_write_count(void);
int pmic_pending_write_get(uint32_t n, pmic_pending_write *out);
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
