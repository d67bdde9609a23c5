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

#ifdef __cplusplus
}
#endif
