/*
 * PMIC interrupts delivered over the SPMI bus to a registered function.
 *
 * Only the registration the system monitor uses is declared so far; the
 * PMIC drivers' dispatch is not built yet (spmi_pending.cpp stands in).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*spmi_pmic_irq_cb)(void);

/* 0, or a non-zero error: cb then runs, through a deferred-service routine,
 * each time a PMIC interrupt comes over the bus. */
int32_t spmi_pmic_irq_register_cb(spmi_pmic_irq_cb cb);

#ifdef __cplusplus
}
#endif
