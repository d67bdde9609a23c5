// PENDING: the PMIC drivers and the PMIC bus. Register writes are recorded
// and go to the PMIC's registers through the chip's window on them (one
// word per byte register; the PMIC bus arbiter is not modelled yet), so
// that the PMIC acts on them as on the real bus. The PS_HOLD set-up is the
// power-on block driver's own sequence.
#include "../testing/pmic_pending_testing.h"
#include "busywait.h"
#include "hw_io.h"
#include "pm.h"
#include "zvrt_guard.h"

namespace {

// The PMIC's registers as the chip shows them: register A of slave S at
// kWindow + ((S << 16) | A) * 4.
constexpr uint32_t kWindow = 0x03000000u;
constexpr uint32_t kSlaves = 16;

// Power-on block: PS_HOLD reset control (kind code in bits 3..0) and its
// enable (bit 7).
constexpr uint16_t kPsHoldResetCtl = 0x85A;
constexpr uint16_t kPsHoldResetCtl2 = 0x85B;
constexpr uint32_t kSettleUs = 300;

// Hardware code of each reset kind.
constexpr uint8_t kKindCode[15] = {1, 4, 5, 6, 7, 8, 8, 9, 2, 10, 11, 12, 13, 14, 15};

constexpr uint32_t kKept = 32;
struct PmicState {
    pmic_pending_write writes[kKept];
    uint32_t count;
};
PmicState g_pmic;

uint32_t reg(uint32_t slave, uint16_t address) { return kWindow + ((slave << 16) | address) * 4u; }

}  // namespace

extern "C" {

pm_err_flag_type pm_comm_write_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t value) {
    if (slave >= kSlaves) return PM_ERR_FLAG_INVALID_PARAMETER;
    {
        zvrt::IntLock lock;
        g_pmic.writes[g_pmic.count++ % kKept] = {slave, address, mask, value};
    }
    const uint32_t current = in_dword(reg(slave, address)) & 0xFFu;
    out_dword(reg(slave, address), (current & ~uint32_t(mask)) | (value & mask));
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_pon_ps_hold_cfg(uint32_t pmic_index, uint32_t reset_kind) {
    if (pmic_index != 0) return PM_ERR_FLAG_INVALID_PARAMETER;
    if (reset_kind > 8 && reset_kind != 14) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    pm_comm_write_byte_mask(0, kPsHoldResetCtl2, 0xFF, 0);
    busywait_us(kSettleUs);
    pm_comm_write_byte_mask(0, kPsHoldResetCtl, 0xFF, kKindCode[reset_kind]);
    pm_comm_write_byte_mask(0, kPsHoldResetCtl2, 0xFF, 0x80);
    return PM_ERR_FLAG_SUCCESS;
}

uint32_t pmic_pending_write_count(void) { return g_pmic.count; }

int pmic_pending_write_get(uint32_t n, pmic_pending_write *out) {
    zvrt::IntLock lock;
    if (out == nullptr || n >= g_pmic.count || g_pmic.count - n > kKept) return -1;
    *out = g_pmic.writes[n % kKept];
    return 0;
}

void pmic_pending_reset(void) {
    zvrt::IntLock lock;
    g_pmic = PmicState{};
}

}  // extern "C"
