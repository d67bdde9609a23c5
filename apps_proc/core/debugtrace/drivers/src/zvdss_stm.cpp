// The STM driver: switches the block and its hardware-event interface.
#include "zvdss_drv_internal.h"

namespace {

using namespace zvdss_drv;

// Drives the STM block: one control operation changes a setting chosen by kind, and one get
// operation reads back two of them. Both open the block's lock, claim it with the configured tag,
// do their work, release the claim and lock again. init() must have mapped the registers and found
// debug allowed before either is used. The first enabling also writes a set of defaults,
// remembered in the shared state so that later ones leave the settings alone.
struct State {
    Driver d;
    uint32_t base;
    uint32_t tag;
    bool programmed;   // the first enabling has set the block up
};
State g;

// The value sits from bit 2 up. As a power of two it is held to 12..27, so 5 becomes 12 and is
// stored as 0x30 plus the mode bit. In byte mode the field is cut to 12 bits, so 4095 gives 0xFFC.
uint32_t syncr(uint32_t mode_power_of_two, uint32_t value) {
    if (mode_power_of_two) value = value < 12 ? 12 : value > 27 ? 27 : value;
    return (mode_power_of_two ? ZVDSS_STM_SYNCR_POWER_OF_TWO : 0u) | ((value * 4) & 0xFFFu);
}

// Reads, changes and writes back, so it must run inside the claim and with the lock open.
void set_bits(uint32_t offset, uint32_t bits, bool on) {
    const uint32_t v = in_dword(g.base + offset);
    out_dword(g.base + offset, on ? v | bits : v & ~bits);
}

// Under the claim, unlocked.
dal_result control_locked(uint32_t kind, uint32_t value) {
    switch (kind) {
    case ZVDSS_STM_CTL_ENABLE:
        // The defaults replace whatever was set in these registers before the first enabling.
        // Settings made afterwards survive switching off and on, as programmed stays true until
        // init() runs again.
        if (value != 0 && !g.programmed) {
            out_dword(g.base + ZVDSS_STM_SPSCR, 0);
            out_dword(g.base + ZVDSS_STM_SPER, 0xFFFFFFFFu);
            out_dword(g.base + ZVDSS_STM_SPTRIGCSR, 0x10u);
            out_dword(g.base + ZVDSS_STM_SYNCR, syncr(0, 4095));
            // Writes the whole register with the enable bit still clear, so the block starts only
            // at the set_bits() call below, once everything is in place.
            out_dword(g.base + ZVDSS_STM_TCSR, (16u << ZVDSS_STM_TCSR_TRACEID_SHIFT) | ZVDSS_STM_TCSR_TSEN);
            g.programmed = true;
        }
        set_bits(ZVDSS_STM_TCSR, ZVDSS_STM_TCSR_EN, value != 0);
        return DAL_SUCCESS;
    case ZVDSS_STM_CTL_ALL_PORTS: out_dword(g.base + ZVDSS_STM_SPER, value ? 0xFFFFFFFFu : 0u); return DAL_SUCCESS;
    case ZVDSS_STM_CTL_HWEVENT: set_bits(ZVDSS_STM_HEMCR, 1u, value != 0); return DAL_SUCCESS;
    case ZVDSS_STM_CTL_COMPRESSION: set_bits(ZVDSS_STM_TCSR, ZVDSS_STM_TCSR_COMPEN, value != 0); return DAL_SUCCESS;
    case ZVDSS_STM_CTL_TIMESTAMPS: set_bits(ZVDSS_STM_TCSR, ZVDSS_STM_TCSR_TSEN, value != 0); return DAL_SUCCESS;
    case ZVDSS_STM_CTL_TS_FREQ: out_dword(g.base + ZVDSS_STM_TSFREQR, value); return DAL_SUCCESS;
    case ZVDSS_STM_CTL_TS_FREQ_KEEP:
        // Writes back the value just read: the frequency stays the same, but the register still
        // sees a write.
        out_dword(g.base + ZVDSS_STM_TSFREQR, in_dword(g.base + ZVDSS_STM_TSFREQR));
        return DAL_SUCCESS;
    case ZVDSS_STM_CTL_SYNC:
        // Bit 0 of the feature register decides whether the sync bit can be used; without it even
        // switching off is refused.
        if (!(in_dword(g.base + ZVDSS_STM_FEAT) & 1u)) return DAL_ERROR;
        set_bits(ZVDSS_STM_TCSR, ZVDSS_STM_TCSR_SYNCEN, value != 0);
        return DAL_SUCCESS;
    case ZVDSS_STM_CTL_SYNC_BYTES:
    case ZVDSS_STM_CTL_SYNC_POWER_OF_TWO:
        // A period of 0 is accepted but changes nothing. The comparison yields 1 or 0, which is
        // the mode syncr() expects.
        if (value != 0) out_dword(g.base + ZVDSS_STM_SYNCR, syncr(kind == ZVDSS_STM_CTL_SYNC_POWER_OF_TWO, value));
        return DAL_SUCCESS;
    case ZVDSS_STM_CTL_HWEVENT_ENABLE_MASK: out_dword(g.base + ZVDSS_STM_HEER, value); return DAL_SUCCESS;
    case ZVDSS_STM_CTL_HWEVENT_TRIGGER_MASK: out_dword(g.base + ZVDSS_STM_HETER, value); return DAL_SUCCESS;
    default: return DAL_ERROR;
    }
}

dal_result op_control(dal_device_handle, uint32_t kind, uint32_t value) {
    // The lock is opened before the claim because the tag registers are written too. It closes
    // when u is destroyed, after the release.
    Unlocked u(g.base);
    claim(g.base, g.tag);
    const dal_result r = control_locked(kind, value);
    release(g.base, g.tag);
    return r;
}

// An unknown kind leaves *value unwritten. The enable state comes back as the masked bit in its
// register position, so test it for non-zero.
dal_result op_get(dal_device_handle, uint32_t kind, uint32_t *value) {
    if (value == nullptr) return DAL_ERROR;
    Unlocked u(g.base);
    claim(g.base, g.tag);
    dal_result r = DAL_SUCCESS;
    if (kind == ZVDSS_STM_CTL_ENABLE)
        *value = in_dword(g.base + ZVDSS_STM_TCSR) & ZVDSS_STM_TCSR_EN;
    else if (kind == ZVDSS_STM_CTL_HWEVENT)
        *value = in_dword(g.base + ZVDSS_STM_HEMCR) & 1u;
    else
        r = DAL_ERROR;
    release(g.base, g.tag);
    return r;
}

dal_result init(dal_device_handle h) {
    dal_std_fetch_props(h);
    g.tag = prop_number(h, "stm_claim_tag", 1);
    g.base = map_page(prop_number(h, "stm_phys_addr", ZVDSS_STM_PHYS));
    g.programmed = false;
    // Must come before the status read below, which goes through this mapping. That test compares
    // with the full mask, so all its bits have to be set.
    if (g.base == 0) return DAL_ERROR;
    // Non-secure non-invasive debug must be allowed.
    if ((in_dword(g.base + ZVDSS_AUTHSTATUS) & ZVDSS_AUTH_NSNID_ENABLED) != ZVDSS_AUTH_NSNID_ENABLED)
        return ZVDSS_STM_ERROR_NO_DEBUG;
    return DAL_SUCCESS;
}

dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_stm_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init), op_control, op_get};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

}  // namespace

extern "C" {
constexpr dal_device_id k_stm_ids[] = {ZVDSS_DEVICE_ID_STM};
const dal_driver_info zvdss_stm_driver_info = {attach_fn, 1, k_stm_ids};

dal_result zvdss_stm_drv_control(dal_device_handle h, uint32_t kind, uint32_t value) {
    const auto *i = dal_local_iface<zvdss_stm_interface>(h);
    return i ? i->control(h, kind, value) : DAL_ERROR;
}
dal_result zvdss_stm_drv_get(dal_device_handle h, uint32_t kind, uint32_t *value) {
    const auto *i = dal_local_iface<zvdss_stm_interface>(h);
    return i ? i->get(h, kind, value) : DAL_ERROR;
}
}
