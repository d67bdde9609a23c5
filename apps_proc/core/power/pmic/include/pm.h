/*
 * PMIC services the other subsystems call: the reset kind a PS_HOLD drop
 * gives, and masked register writes over the PMIC bus.
 *
 * Only what chip power uses is declared so far; the PMIC drivers are not
 * built yet (pmic_pending.cpp stands in for them).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t pm_err_flag_type;
#define PM_ERR_FLAG_SUCCESS 0u
#define PM_ERR_FLAG_INVALID_PARAMETER 15u
#define PM_ERR_FLAG_PAR2_OUT_OF_RANGE 16u

/* Reset kinds of a PS_HOLD drop (0..8 and 14). */
#define PM_PON_RESET_WARM 0u
#define PM_PON_RESET_SHUTDOWN 1u
#define PM_PON_RESET_HARD 4u

/* The reset kind of a PS_HOLD drop, on PMIC 0 only (15 otherwise; 16 for a
 * kind PS_HOLD does not take). */
pm_err_flag_type pm_pon_ps_hold_cfg(uint32_t pmic_index, uint32_t reset_kind);
/* Writes the masked bits of a register of a PMIC on the bus. */
pm_err_flag_type pm_comm_write_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t value);

#ifdef __cplusplus
}
#endif
