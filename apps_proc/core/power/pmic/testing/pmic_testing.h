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
/* A rail of a kind defined over the power processor (the graph and
 * "/protocol/rpm/rpm" up), as this PMIC's set would define one: resource
 * name, power-processor type (four characters) and id. 0, or -1 when the
 * four test places are taken (pm_testing_npa_forget_rails frees them). */
#define PM_NPA_RAIL_LDO 0u
#define PM_NPA_RAIL_SMPS 1u
#define PM_NPA_RAIL_VS 3u
#define PM_NPA_RAIL_CLK_BUFF 4u
int pm_testing_npa_define_remote(uint32_t kind, const char *name, const char *type, uint32_t id);
void pm_testing_npa_forget_rails(void);

#ifdef __cplusplus
}
#endif
