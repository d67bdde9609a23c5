/*
 * The PMIC drivers as tests drive them.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the state before pm: a test's fresh chip runs pm again. */
void pm_testing_forget(void);
/* Only the access layer up (the SPMI device opened): discovery may then be
 * run on models the device configuration has no set for. */
void pm_testing_open_access(void);
/* Peripherals the scan handed on: the n-th {slave id, base, type,
 * subtype}; -1 past the last. */
/* The regulators over the power processor and the PMIC client resources
 * alone, as pm defines them (the graph and "/protocol/rpm/rpm" up). */
void pm_testing_npa_init(void);
int pm_testing_found(uint32_t n, uint32_t *slave_id, uint32_t *base, uint32_t *type, uint32_t *subtype);
/* Whether a power-on trigger is on in the power-on block (0x880): 1 or 0;
 * -1 before pm or for a trigger above 6. */
int pm_testing_pon_trigger(uint32_t trigger);

#ifdef __cplusplus
}
#endif
