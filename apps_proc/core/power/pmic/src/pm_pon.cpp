// The power-on block's driver: PS_HOLD, reset sources, the PMIC watchdog,
// the block's interrupts and the power key's long press.
#include "busywait.h"
#include "dsr.h"
#include "pm_internal.h"
#include "spmi_device.h"
#include "timer.h"
#include "zvrt_guard.h"

namespace pmic {

namespace {

// Drives the power-on block of PMIC 0 over the access layer: each pm_pon_ call goes through
// ready(), which reads the block's identity once and caches it in p, then checks its arguments,
// then writes registers. Reconfiguring a reset turns its enable bit off, waits, writes the fields
// and turns the bit back on. The power key adds an interrupt path: key_isr queues key_routine on
// the worker, which with a timer tells a short press from a long one through the flags in k. The
// first error ends an operation and goes back to the caller.
constexpr uint32_t kBase = 0x0800;
// The block's number for the interrupt registration: 0x0800 >> 8 is 0x08.
constexpr uint32_t kPeriph = kBase >> 8;
constexpr uint32_t kSettleUs = 300, kShortSettleUs = 150;

// Registers of the block (offsets added to kBase).
constexpr uint32_t kRevision = 0x01, kType = 0x04, kReason = 0x0A, kIrqRt = 0x10, kIrqEdge = 0x11,
                   kIrqHigh = 0x12, kIrqLow = 0x13, kIrqClear = 0x14, kIrqEnSet = 0x15, kIrqEnClear = 0x16,
                   kIrqLatched = 0x18, kIrqPending = 0x19, kPsHoldCtl = 0x5A, kPsHoldCtl2 = 0x5B,
                   kWdogS1 = 0x54, kWdogS2 = 0x55, kWdogKind = 0x56, kWdogEnable = 0x57, kWdogPet = 0x58,
                   kAltResetKind = 0x66, kAltResetCtl = 0x67, kTimer = 0x71, kDebounceMode = 0x74,
                   kDebounce = 0x75, kTriggers = 0x80, kSpare = 0x8D, kSecure = 0xD0, kUvlo = 0xF2;
constexpr uint8_t kUnlock = 0xA5;
constexpr uint32_t kTriggerSettleUs = 100;
// Trigger n sits at bit n + 1 of kTriggers, so 6 is the last that fits the byte (bit 7).
constexpr uint32_t kLastTrigger = 6;
// Bit 7 is the enable of PS_HOLD, the reset sources, the watchdog and the alternate reset. In
// kTriggers the same bit is the power key's trigger.
constexpr uint8_t kEnable = 0x80;

// Hardware code of each reset kind.
constexpr uint8_t kKindCode[15] = {1, 4, 5, 6, 7, 8, 8, 9, 2, 10, 11, 12, 13, 14, 15};
// Kinds each operation takes (bit n: kind n).
constexpr uint32_t kPsHoldKinds = 0x41FF;        // 0..8, 14
// A kind left out of a mask is refused before its code is looked up: kind 6 passes for PS_HOLD but
// not here, although kinds 5 and 6 share code 8.
constexpr uint32_t kSourceKinds = 0x40BF;        // 0..5, 7, 14
constexpr uint32_t kWdogKinds = 0x7FBF;          // 0..5, 7..14
constexpr uint32_t kAltResetKinds = 0x41DE;      // 1..4, 6..8, 14

// Reset sources: their first register {stage-1, stage-2, kind, enable}.
constexpr uint32_t kSourceReg[6] = {0x40, 0x44, 0x48, 0, 0x50, 0x4C};
// Source 3 has no registers. Its 0 in kSourceReg is only a filler, so this table must be checked
// before kSourceReg is used.
constexpr bool kSourceKnown[6] = {true, true, true, false, true, true};

// The index is what goes into the register, so the order and length must match the field: 16
// entries for 4 bits here, 8 entries for 3 bits in the stage-2 and debounce tables. Requests round
// up: 100 ms takes 128 ms, index 4.
constexpr uint32_t kStage1Ms[16] = {0, 32, 56, 80, 128, 184, 272, 408, 608, 904, 1352, 2048, 3072, 4480, 6720, 10256};
constexpr uint32_t kStage2Ms[8] = {0, 10, 50, 100, 250, 500, 1000, 2000};
constexpr uint32_t kDebounceTable[8] = {0, 2, 4, 8, 16, 32, 64, 128};
// The power-on timer's settings: the early block's and the others'. The
// early table ends out of order; its last entry is also the largest value
// taken.
constexpr uint32_t kTimerEarly[13] = {60, 120, 240, 490, 980, 2000, 3900, 7800, 15600, 31200, 62500, 125000, 25000};
constexpr uint32_t kTimerLater[8] = {15600, 31200, 62500, 125000, 250000, 500000, 1000000, 2000000};
constexpr uint32_t kUvloMinMv = 2875, kUvloMaxMv = 3225, kHystMinMv = 175, kHystMaxMv = 425;

// Watchdog stages are written as plain seconds into 7-bit fields, so 127 is the field's limit and
// no table is needed.
constexpr uint32_t kWdogMaxSec = 127;
constexpr uint32_t kIrqBits = 8, kTriggerKinds = 5;

// What has been learnt of the block. info counts only once initialised is set, and the two
// watchdog registers only once wdog_known is set.
struct Pon {
    bool initialised;
    pm_peripheral_info info;
    bool wdog_known;
    uint32_t wdog_enable_reg, wdog_pet_reg;
};
Pon p;

// The power key's long press.
struct Key {
    bool registered;
    pm_pwrkey_cb fn;
    uint32_t duration_ms;
    timer_client timer;
    dsr_obj *dsr;
    // Both set: the key is down and the press is still short. Only pressed set: the duration has
    // run out with no release handled yet. Both clear: idle.
    bool timing, pressed;
    uint32_t lost;
};
Key k;

// Taken from g at each use, so the driver follows the address found by the latest start-up.
uint32_t slave() { return g.primary[0]; }
uint32_t reg(uint32_t off) { return kBase + off; }

pm_err_flag_type rd(uint32_t off, uint8_t *v) { return pm_comm_read_byte(slave(), reg(off), v, 0); }
pm_err_flag_type wr(uint32_t off, uint8_t v) { return pm_comm_write_byte(slave(), reg(off), v, 0); }
pm_err_flag_type wr_mask(uint32_t off, uint8_t mask, uint8_t v) {
    return pm_comm_write_byte_mask(slave(), reg(off), mask, v, 0);
}

// The block is read once before its first operation.
pm_err_flag_type ready(uint32_t pmic_index) {
    // Only PMIC 0 is served; the address helpers above have no other slave to use.
    if (pmic_index != 0) return PM_ERR_FLAG_INVALID_PARAMETER;
    if (p.initialised) return PM_ERR_FLAG_SUCCESS;
    pm_peripheral_info info{};
    // The base address is the input of the look-up; the type and subtype come back in the same
    // record.
    info.base_address = uint16_t(kBase);
    pm_err_flag_type r = pm_get_peripheral_info(slave(), &info);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (info.subtype == 1) {
        uint8_t reason[2] = {};
        r = pm_comm_read_byte_array(slave(), reg(kReason), 2, reason, 0);
        if (r != PM_ERR_FLAG_SUCCESS) return r;
        // On subtype 1, a non-zero byte in either of the two reason registers (0x0A and 0x0B) sets
        // bit 0 of kSpare.
        if ((reason[0] | reason[1]) != 0) {
            r = wr_mask(kSpare, 0x01, 0x01);
            if (r != PM_ERR_FLAG_SUCCESS) return r;
        }
    }
    // The cache is filled last, so a failed read or write above leaves p untouched and the next
    // operation tries everything again.
    p.info = info;
    p.initialised = true;
    return PM_ERR_FLAG_SUCCESS;
}

// The range test comes first: it keeps the shift below 15 and the later index inside kKindCode.
bool kind_ok(uint32_t kinds, uint32_t kind) { return kind < 15 && (kinds >> kind) & 1u; }

// The first index whose entry is at or above the value (0 for 0); the
// caller has refused values above the last entry.
template <size_t N>
uint8_t index_of(const uint32_t (&table)[N], uint32_t value) {
    // Takes the first match in table order, not the closest value, so an entry that follows a
    // larger one is never chosen.
    for (size_t i = 0; i < N; ++i)
        if (table[i] >= value) return uint8_t(i);
    return uint8_t(N - 1);
}

// Finds which registers hold the watchdog's enable and pet, once. A failed read is not remembered,
// so the next call asks again.
pm_err_flag_type wdog_ready() {
    if (p.wdog_known) return PM_ERR_FLAG_SUCCESS;
    uint8_t type = 0, revision = 0;
    pm_err_flag_type r = rd(kType, &type);
    if (r == PM_ERR_FLAG_SUCCESS) r = rd(kRevision, &revision);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (type != 1) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    // An early block keeps the enable bit with the kind and pets one lower.
    p.wdog_enable_reg = revision == 0 ? kWdogKind : kWdogEnable;
    // Revision 0 enables at 0x56 and pets at 0x57; later ones enable at 0x57 and pet at 0x58. The
    // wrong choice would pet the enable register.
    p.wdog_pet_reg = revision == 0 ? kWdogEnable : kWdogPet;
    p.wdog_known = true;
    return PM_ERR_FLAG_SUCCESS;
}

// Leaves pressed set on purpose: that is how key_routine knows, at release, that the press was
// long.
void key_timer_expired(timer_cb_data_type) { k.timing = false; }

// The key's interrupt: its routine runs on the deferred-service worker.
void key_isr(void *, uint32_t) {
    // A 0 means the routine was not queued for this interrupt. The count is raised under the
    // interrupt lock because the increment is a read and a write.
    if (dsr_enqueue(k.dsr, nullptr) == 0) {
        zvrt::IntLock lock;
        ++k.lost;
    }
}

// Runs for both press and release and tells them apart by the key's present level.
void key_routine(dsr_obj *, void *, void *) {
    // Cleared before the level is read: a change after the clear latches a new interrupt, whereas
    // clearing after the read could wipe out a change not yet seen.
    pm_pon_irq_clear(0, 0);
    uint8_t down = 0;
    if (pm_pon_irq_status(0, 0, 0, &down) != PM_ERR_FLAG_SUCCESS) return;
    if (down) {
        timer_set_64(&k.timer, k.duration_ms, 0, T_MSEC);
        k.timing = true;
        k.pressed = true;
        return;
    }
    // Released before the timer ran out: a short press, dropped without a call.
    if (k.timing) {
        timer_clr_64(&k.timer, T_MSEC);
        k.timing = false;
        k.pressed = false;
        return;
    }
    // Released after the timer ran out. The callback runs here, on the worker and at release, not
    // at the moment the duration is reached. A release with no press recorded does nothing.
    if (k.pressed) {
        k.pressed = false;
        if (k.fn != nullptr) k.fn();
    }
}

}  // namespace

// The timer belongs to the kernel that defined it: a forgotten record
// leaves it to that kernel.
void pon_forget() {
    // The next operation reads the block afresh, and the long press has to be registered again.
    p = Pon{};
    k = Key{};
}

}  // namespace pmic

using namespace pmic;

extern "C" {

pm_err_flag_type pm_pon_ps_hold_cfg(uint32_t pmic_index, uint32_t reset_kind) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (!kind_ok(kPsHoldKinds, reset_kind)) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    // The enable is off and settled before the kind changes. Unlike the reset sources, PS_HOLD
    // ends up enabled whatever it was before.
    r = wr(kPsHoldCtl2, 0);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    busywait_us(kSettleUs);
    r = wr(kPsHoldCtl, kKindCode[reset_kind]);
    if (r == PM_ERR_FLAG_SUCCESS) r = wr(kPsHoldCtl2, kEnable);
    return r;
}

// Sets both stage times and the reset kind of one source, keeping its enable as found. Times round
// up to the table's steps: 3000 ms for stage 1 gives 3072 ms, index 12.
pm_err_flag_type pm_pon_reset_source_cfg(uint32_t pmic_index, uint32_t source, uint32_t s1_ms, uint32_t s2_ms,
                                         uint32_t reset_kind) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (source >= 6 || !kSourceKnown[source]) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    if (s1_ms > kStage1Ms[15]) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    if (s2_ms > kStage2Ms[7]) return PM_ERR_FLAG_PAR4_OUT_OF_RANGE;
    if (!kind_ok(kSourceKinds, reset_kind)) return PM_ERR_FLAG_PAR5_OUT_OF_RANGE;
    const uint32_t first = kSourceReg[source];
    uint8_t enable = 0;
    r = rd(first + 3, &enable);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    const bool was = (enable & kEnable) != 0;
    if (was) {
        r = wr_mask(first + 3, kEnable, 0);
        if (r != PM_ERR_FLAG_SUCCESS) return r;
        busywait_us(kSettleUs);
    }
    // The power key's stage-1 timer is written with its power-on trigger off.
    if (source == PM_PON_RESET_SOURCE_KPDPWR) {
        // This is the bit pm_pon_trigger_enable reaches as trigger 6.
        r = wr_mask(kTriggers, kEnable, 0);
        if (r != PM_ERR_FLAG_SUCCESS) return r;
        busywait_us(kShortSettleUs);
    }
    r = wr_mask(first, 0x0F, index_of(kStage1Ms, s1_ms));
    // The trigger is turned on here without regard to its earlier state, so a caller who wants it
    // off must turn it off afterwards.
    if (r == PM_ERR_FLAG_SUCCESS && source == PM_PON_RESET_SOURCE_KPDPWR) r = wr_mask(kTriggers, kEnable, kEnable);
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(first + 1, 0x07, index_of(kStage2Ms, s2_ms));
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(first + 2, 0x0F, kKindCode[reset_kind]);
    // Reached only if every field was written, so a half-configured source is not armed again.
    if (r == PM_ERR_FLAG_SUCCESS && was) r = wr_mask(first + 3, kEnable, kEnable);
    return r;
}

pm_err_flag_type pm_pon_reset_source_enable(uint32_t pmic_index, uint32_t source, uint32_t enable) {
    const pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (source >= 6 || !kSourceKnown[source]) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    return wr_mask(kSourceReg[source] + 3, kEnable, enable ? kEnable : 0);
}

pm_err_flag_type pm_pon_wdog_cfg(uint32_t pmic_index, uint32_t s1_sec, uint32_t s2_sec, uint32_t reset_kind) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (s1_sec > kWdogMaxSec) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    if (s2_sec > kWdogMaxSec) return PM_ERR_FLAG_PAR4_OUT_OF_RANGE;
    if (!kind_ok(kWdogKinds, reset_kind)) return PM_ERR_FLAG_PAR5_OUT_OF_RANGE;
    // Must come before the enable register is used, since its place depends on the block's
    // revision.
    r = wdog_ready();
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    uint8_t enable = 0;
    r = rd(p.wdog_enable_reg, &enable);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    const bool was = (enable & kEnable) != 0;
    if (was) {
        r = wr_mask(p.wdog_enable_reg, kEnable, 0);
        if (r != PM_ERR_FLAG_SUCCESS) return r;
        busywait_us(kSettleUs);
    }
    r = wr_mask(kWdogS1, 0x7F, uint8_t(s1_sec));
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(kWdogS2, 0x7F, uint8_t(s2_sec));
    // The mask keeps to the low four bits: on revision 0 this register also holds the enable in
    // bit 7.
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(kWdogKind, 0x0F, kKindCode[reset_kind]);
    if (r == PM_ERR_FLAG_SUCCESS && was) r = wr_mask(p.wdog_enable_reg, kEnable, kEnable);
    return r;
}

pm_err_flag_type pm_pon_wdog_enable(uint32_t pmic_index, uint32_t enable) {
    pm_err_flag_type r = ready(pmic_index);
    if (r == PM_ERR_FLAG_SUCCESS) r = wdog_ready();
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    return wr_mask(p.wdog_enable_reg, kEnable, enable ? kEnable : 0);
}

pm_err_flag_type pm_pon_wdog_pet(uint32_t pmic_index) {
    pm_err_flag_type r = ready(pmic_index);
    if (r == PM_ERR_FLAG_SUCCESS) r = wdog_ready();
    if (r == PM_ERR_FLAG_SUCCESS) r = wr(p.wdog_pet_reg, 1);
    // Holds the caller, so two pets in a row are at least 150 us apart.
    if (r == PM_ERR_FLAG_SUCCESS) busywait_us(kShortSettleUs);
    return r;
}

pm_err_flag_type pm_pon_irq_enable(uint32_t pmic_index, uint32_t bit, uint32_t enable) {
    const pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (bit >= kIrqBits) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    // Setting and clearing have registers of their own, so the byte carries just this one bit and
    // the other interrupts need no read first.
    return wr(enable ? kIrqEnSet : kIrqEnClear, uint8_t(1u << bit));
}

pm_err_flag_type pm_pon_irq_clear(uint32_t pmic_index, uint32_t bit) {
    const pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (bit >= kIrqBits) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    return wr(kIrqClear, uint8_t(1u << bit));
}

pm_err_flag_type pm_pon_irq_set_trigger(uint32_t pmic_index, uint32_t bit, uint32_t trigger) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (bit >= kIrqBits) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    if (trigger >= kTriggerKinds) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    // {edge, high, low} per trigger.
    static constexpr uint8_t kBits[kTriggerKinds][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
    const uint8_t m = uint8_t(1u << bit);
    // In the column order of kBits. Trigger 2, {1, 1, 0}, sets the bit in the edge and high
    // registers and clears it in the low one.
    const uint32_t regs[3] = {kIrqEdge, kIrqHigh, kIrqLow};
    for (uint32_t i = 0; i < 3 && r == PM_ERR_FLAG_SUCCESS; ++i) r = wr_mask(regs[i], m, kBits[trigger][i] ? m : 0);
    return r;
}

pm_err_flag_type pm_pon_irq_status(uint32_t pmic_index, uint32_t bit, uint32_t type, uint8_t *status) {
    const pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (bit >= kIrqBits) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    if (type > 2) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    if (status == nullptr) return PM_ERR_FLAG_NULL_POINTER;
    // Type 0 is the present level, 1 the latched state, 2 the pending state.
    const uint32_t regs[3] = {kIrqRt, kIrqLatched, kIrqPending};
    uint8_t v = 0;
    const pm_err_flag_type rr = pm_comm_read_byte_mask(slave(), reg(regs[type]), uint8_t(1u << bit), &v, 0);
    *status = v != 0 ? 1 : 0;
    // The status has been written even when the read failed, so it means something only together
    // with a success code.
    return rr;
}

pm_err_flag_type pm_pon_trigger_enable(uint32_t pmic_index, uint32_t trigger, uint32_t enable) {
    const pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (trigger > kLastTrigger) return PM_ERR_FLAG_INVALID_TRIGGER;
    busywait_us(kTriggerSettleUs);
    // Trigger 0 is bit 1 and trigger 6 is bit 7; bit 0 is never touched from here.
    const uint8_t bit = uint8_t(1u << (trigger + 1));
    return wr_mask(kTriggers, bit, enable ? bit : 0);
}

pm_err_flag_type pm_pon_alt_reset_cfg(uint32_t pmic_index, uint32_t reset_kind) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    // Valid only after ready() has filled p.info.
    if (p.info.type != 1 || p.info.subtype != 1) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (!kind_ok(kAltResetKinds, reset_kind)) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    r = wr_mask(kAltResetCtl, kEnable, 0);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    busywait_us(kSettleUs);
    r = wr_mask(kAltResetKind, 0x0F, kKindCode[reset_kind]);
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(kAltResetCtl, kEnable, kEnable);
    return r;
}

pm_err_flag_type pm_pon_debounce_cfg(uint32_t pmic_index, uint32_t mode, uint32_t time) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (mode > 3) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    if (time > kDebounceTable[7]) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    r = wr_mask(kDebounceMode, 0x03, uint8_t(mode));
    // The unlock goes directly before the write it is for; the mode register above is written
    // without one. A time of 10 takes the entry 16, index 4.
    if (r == PM_ERR_FLAG_SUCCESS) r = wr(kSecure, kUnlock);
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(kDebounce, 0x07, index_of(kDebounceTable, time));
    return r;
}

pm_err_flag_type pm_pon_uvlo_cfg(uint32_t pmic_index, uint32_t threshold_mv, uint32_t hysteresis_mv) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (p.info.subtype != 1) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (threshold_mv < kUvloMinMv || threshold_mv > kUvloMaxMv) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    if (hysteresis_mv < kHystMinMv || hysteresis_mv > kHystMaxMv) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    // The result is already in place for mask 0x06: 0, 2 and 4 are field values 0, 1 and 2 in bits
    // 1 and 2. 300 mV gives 2.
    const uint8_t hyst = hysteresis_mv <= 237 ? 0 : hysteresis_mv <= 362 ? 2 : 4;
    r = wr(kSecure, kUnlock);
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(kUvlo, 0x06, hyst);
    // Unlocked again, because each write to kUvlo gets an unlock of its own.
    if (r == PM_ERR_FLAG_SUCCESS) r = wr(kSecure, kUnlock);
    // Steps of 50 mV from 1650, rounded down, in the top five bits: 2875 gives 24 (0xC0) and 3225
    // gives 31 (0xF8). The range check keeps the subtraction from wrapping and the result inside
    // the field.
    if (r == PM_ERR_FLAG_SUCCESS) r = wr_mask(kUvlo, 0xF8, uint8_t(((threshold_mv - 1650) / 50) << 3));
    return r;
}

// The shared look-up over the block's own table.
pm_err_flag_type pm_pon_timer_cfg(uint32_t pmic_index, uint32_t time) {
    pm_err_flag_type r = ready(pmic_index);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    uint8_t index;
    if (p.info.subtype == 1) {
        if (time > kTimerEarly[12]) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
        // 5000 takes the entry 7800, index 7. Times above 7800 pass the check before this but land
        // on index 8 or 9, which the field test below refuses.
        index = index_of(kTimerEarly, time);
    } else {
        if (time > kTimerLater[7]) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
        index = index_of(kTimerLater, time);
    }
    // The field holds 3 bits: a setting past it is refused, not cut to
    // another one.
    if (index > 7) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    r = wr_mask(kTimer, 0x07, index);
    if (r == PM_ERR_FLAG_SUCCESS) busywait_us(kShortSettleUs);
    return r;
}

pm_err_flag_type pm_pwrkey_long_press_register(pm_pwrkey_cb fn) {
    // A second registration reports success but keeps the first callback.
    if (k.registered) return PM_ERR_FLAG_SUCCESS;
    // Null until start-up has opened the model's property set, so pm must have run first.
    const uint32_t *duration = pm_target_information_get_specific_info(PM_PROP_PWRKEY_PRESS_MS);
    if (duration == nullptr) return PM_ERR_FLAG_NULL_POINTER;
    pm_err_flag_type r = ready(0);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    k.duration_ms = *duration;
    k.fn = fn;
    timer_def(&k.timer, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(key_timer_expired),
              0);
    // Trigger 4 is edge with both high and low, so press and release each interrupt; key_routine
    // needs both. The old latch is cleared before the interrupt is enabled, so a stale one does
    // not count as a press.
    r = pm_pon_irq_set_trigger(0, 0, 4);
    if (r == PM_ERR_FLAG_SUCCESS) r = pm_pon_irq_clear(0, 0);
    if (r == PM_ERR_FLAG_SUCCESS) r = pm_pon_irq_enable(0, 0, 1);
    if (r != PM_ERR_FLAG_SUCCESS) {
        timer_undef(&k.timer);
        return r;
    }
    // From here on each failure undoes the steps before it, the service routine first and then the
    // timer.
    if (dsr_create(&k.dsr, key_routine, nullptr, 2, DSR_KIND_ISR) != 1) {
        timer_undef(&k.timer);
        return PM_ERR_FLAG_DSR_CREATE;
    }
    // The slave goes above the low byte and the block's number in it: slave 1 would give 0x108.
    if (Spmi_RegisterIsr(g.spmi, (slave() << 8) | kPeriph, 0xFF, key_isr, nullptr) != SPMI_SUCCESS) {
        dsr_destroy(k.dsr);
        k.dsr = nullptr;
        timer_undef(&k.timer);
        return PM_ERR_FLAG_INT_REGISTER;
    }
    // Set last, so a failed attempt can be repeated.
    k.registered = true;
    return PM_ERR_FLAG_SUCCESS;
}

// Gives 1 or 0 for the trigger's enable bit, or -1 when it can't be read. It bypasses ready(), so
// looking does not start the block's first read, and g.ready is tested before the bus is touched.
int pm_testing_pon_trigger(uint32_t trigger) {
    uint8_t v = 0;
    if (trigger > kLastTrigger || !g.ready || pm_comm_read_byte(slave(), reg(kTriggers), &v, 0) != PM_ERR_FLAG_SUCCESS)
        return -1;
    return (v >> (trigger + 1)) & 1;
}

}  // extern "C"
