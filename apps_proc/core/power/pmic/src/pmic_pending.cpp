// PENDING: the PMIC drivers and the PMIC bus. Register writes are recorded
// and go to the PMIC's registers through the chip's window on them (one
// word per byte register; the PMIC bus arbiter is not modelled yet), so
// that the PMIC acts on them as on the real bus. The PS_HOLD set-up is the
// power-on block driver's own sequence. VBUS detection reads the USB block's
// VBUS status and takes its change interrupt, which follow the cable the
// simulated USB host plugs and unplugs.
#include "../testing/pmic_pending_testing.h"
#include "busywait.h"
#include "dal.h"
#include "hw_io.h"
#include "intc.h"
#include "pm.h"
#include "pmic.h"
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

// The USB block's VBUS status (bit 0 the level) and its latched change
// (bit 0; a written one clears it; its interrupt line is high meanwhile).
constexpr uint16_t kVbusStatus = 0x1308;
constexpr uint16_t kVbusChanged = 0x1310;
constexpr uint32_t kVbusIrq = 190;

struct Vbus {
    pmic_vbus_cb cb;
    dal_device_handle intc;
};
Vbus g_vbus;

void report_vbus() {
    const uint32_t level = in_dword(reg(0, kVbusStatus)) & 1u;
    if (g_vbus.cb != nullptr) g_vbus.cb(level);
}

void vbus_isr(void *) {
    out_dword(reg(0, kVbusChanged), 1u);
    report_vbus();
}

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

int pmic_vbus_register(pmic_vbus_cb cb) {
    if (cb == nullptr || g_vbus.cb != nullptr) return -1;
    if (g_vbus.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g_vbus.intc) != DAL_SUCCESS)
        return -1;
    g_vbus.cb = cb;
    // A change latched before now is reported by the level read below.
    out_dword(reg(0, kVbusChanged), 1u);
    if (intc_register_isr(g_vbus.intc, kVbusIrq, vbus_isr, nullptr, INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS) {
        g_vbus.cb = nullptr;
        return -1;
    }
    if (in_dword(reg(0, kVbusStatus)) & 1u) {
        zvrt::IntLock masked;
        report_vbus();
    }
    return 0;
}

void pmic_vbus_unregister(void) {
    if (g_vbus.cb == nullptr) return;
    intc_unregister_isr(g_vbus.intc, kVbusIrq);
    g_vbus.cb = nullptr;
}

void pmic_pending_reset(void) {
    zvrt::IntLock lock;
    g_pmic = PmicState{};
}

}  // extern "C"
