// The PMIC's general-purpose pins: per pin its mode, voltage source, pull,
// output source, drive, buffer and inversion, its interrupt, and the
// composite set-ups made of those.
#include <initializer_list>

#include "pm_internal.h"

namespace pmic {

namespace {

constexpr uint32_t kStride = 0x100;
// Sizes the lv array; gpio_init caps the pin count to it, so a pin number that passes pin() can
// index the array.
constexpr uint32_t kMaxGpios = 32;
constexpr uint8_t kGpioType = 16;
// Subtypes above this are the low/medium-voltage pins, laid out otherwise.
constexpr uint8_t kLvSubtypeAbove = 15;

// Registers (offsets from a pin's base).
constexpr uint32_t kStatus = 0x08, kIrqRt = 0x10, kIrqType = 0x11, kIrqHigh = 0x12, kIrqLow = 0x13,
                   kIrqClear = 0x14, kIrqEnSet = 0x15, kIrqEnClear = 0x16, kIrqLatched = 0x18, kIrqPending = 0x19,
                   kModeCtl = 0x40, kVinCtl = 0x41, kPullCtl = 0x42, kDtestCtl = 0x43, kSrcCtl = 0x44,
                   kOutCtl = 0x45, kEnCtl = 0x46;

// One PMIC's pins. The all-zero record means no pins, which is the state before gpio_init and
// after gpio_forget.
struct Driver {
    bool present;
    // Points into g.comms and is not owned. Transfers for all the PMIC's pins go to this one
    // slave.
    const Comm *comm;
    uint32_t base;
    uint32_t count;
    bool lv[kMaxGpios];
};
// Indexed by PMIC index, not by slave id.
Driver d[PM_MAX_PMICS];

// The pin's driver record, or the error for the PMIC index and the pin.
pm_err_flag_type pin(uint32_t pmic, uint32_t gpio, const Driver **out) {
    // The PMIC is judged before the pin, as the count means nothing without a record. On an error
    // the caller's pointer is left as it was.
    if (pmic >= PM_MAX_PMICS || !d[pmic].present) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (gpio >= d[pmic].count) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    *out = &d[pmic];
    return PM_ERR_FLAG_SUCCESS;
}

// Pin 2 with base 0xC000 and offset 0x40 gives 0xC240.
uint32_t reg(const Driver *r, uint32_t gpio, uint32_t off) { return r->base + kStride * gpio + off; }

// The value must already be shifted to the mask's position; bits outside the mask are dropped by
// the access layer.
pm_err_flag_type wr(const Driver *r, uint32_t gpio, uint32_t off, uint8_t mask, uint8_t value) {
    return pm_comm_write_byte_mask(r->comm->slave_id, reg(r, gpio, off), mask, value, 0);
}

pm_err_flag_type rd(const Driver *r, uint32_t gpio, uint32_t off, uint8_t *v) {
    return pm_comm_read_byte(r->comm->slave_id, reg(r, gpio, off), v, 0);
}

// One masked field of one register: the value checked against its limit
// (the error names the argument's place).
pm_err_flag_type field(uint32_t pmic, uint32_t gpio, uint32_t off, uint8_t mask, uint32_t shift, uint32_t value,
                       uint32_t limit, pm_err_flag_type bad) {
    const Driver *r = nullptr;
    const pm_err_flag_type e = pin(pmic, gpio, &r);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    // The limit applies to the unshifted value. The check comes after the pin check and before any
    // transfer, so a refused value leaves the register untouched.
    if (value > limit) return bad;
    // Mode 2 with shift 4 becomes 0x20 under mask 0x70, and the register's other fields keep their
    // bits.
    return wr(r, gpio, off, mask, uint8_t(value << shift));
}

// A bad PMIC or pin gives false instead of an error. Setters can therefore pick a layout first and
// leave it to field to report the bad index before it touches a register.
bool lv(uint32_t pmic, uint32_t gpio) { return pmic < PM_MAX_PMICS && gpio < kMaxGpios && d[pmic].lv[gpio]; }

}  // namespace

// Builds the records from the list that scan leaves in g.found, so it has to run after the scan
// and after the property sets are open. Each general-purpose pin peripheral found either creates
// its PMIC's record or adds its subtype flag to it.
void gpio_init() {
    for (uint32_t n = 0; n < g.found_count; ++n) {
        const Found &f = g.found[n];
        // PMIC i owns slaves 2i and 2i + 1, so slaves 4 and 5 both give PMIC 2.
        const uint32_t pmic = f.slave_id / 2;
        if (f.type != kGpioType || pmic >= PM_MAX_PMICS) continue;
        const uint32_t *layout = pm_target_information_get_common_info(PM_PROP_GPIO_BASE);
        uint32_t count = pm_target_information_get_periph_count_info(PM_PROP_GPIO_COUNT, pmic);
        // A peripheral below the base would make the unsigned subtraction for the index wrap, so
        // it is turned away here together with missing properties.
        if (layout == nullptr || count == 0 || f.base < *layout) {
            log("PMIC: GPIO on PMIC %d has no configuration", pmic);
            continue;
        }
        if (count > kMaxGpios) count = kMaxGpios;
        Driver &r = d[pmic];
        // Only the first peripheral found fills the record; later ones must not, or the flags
        // gathered so far would be lost. The base comes from the property and not from this
        // peripheral, which need not be pin 0.
        if (!r.present) r = Driver{true, &g.comms[f.slave_id], *layout, count, {}};
        // A peripheral at 0xC300 with base 0xC000 is pin 3.
        const uint32_t index = (f.base - *layout) / kStride;
        // Peripherals past the count are ignored. A pin below the count that the scan did not find
        // keeps false and is handled with the ordinary layout.
        if (index < count) r.lv[index] = f.subtype > kLvSubtypeAbove;
    }
}

// After this every pin call returns 23 until gpio_init runs again. As gpio_init leaves a present
// record's base and count alone, new values for them take effect only after this call.
void gpio_forget() {
    for (Driver &r : d) r = Driver{};
}

}  // namespace pmic

using namespace pmic;

extern "C" {

pm_err_flag_type pm_gpio_enable(uint32_t pmic, uint32_t gpio, uint32_t enable) {
    // The value is given in its final position, hence shift 0 and limit 0x80. Any nonzero enable
    // sets the bit, so no enable value is refused.
    return field(pmic, gpio, kEnCtl, 0x80, 0, enable != 0 ? 0x80 : 0, 0x80, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_output_source(uint32_t pmic, uint32_t gpio, uint32_t source) {
    // This check precedes the PMIC and pin checks, so a source above 9 gives 17 even for an absent
    // PMIC.
    if (source > 9) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    // The field here has three bits, so the limit of 7 refuses 8 and 9 on these pins. Source 3 is
    // written as 0x06.
    if (!lv(pmic, gpio)) return field(pmic, gpio, kModeCtl, 0x0E, 1, source, 7, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
    // The low/medium-voltage pins have no sources 4 and 5; the ones above
    // sit two lower.
    if (source == 4 || source == 5) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    // Sources 6..9 are stored as 4..7; pm_gpio_status_get adds the two back, so the two mappings
    // must change together.
    return field(pmic, gpio, kSrcCtl, 0x0F, 0, source > 5 ? source - 2 : source, 15, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_out_drv_strength(uint32_t pmic, uint32_t gpio, uint32_t strength) {
    return field(pmic, gpio, kOutCtl, 0x03, 0, strength, 3, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_inversion(uint32_t pmic, uint32_t gpio, uint32_t invert) {
    if (invert > 1) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    // On ordinary pins inversion, source and mode share one register under the masks 0x01, 0x0E
    // and 0x70. These do not overlap, so the three setters can be called in any order without
    // undoing each other.
    return lv(pmic, gpio) ? field(pmic, gpio, kSrcCtl, 0x80, 7, invert, 1, PM_ERR_FLAG_PAR3_OUT_OF_RANGE)
                          : field(pmic, gpio, kModeCtl, 0x01, 0, invert, 1, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_out_buffer(uint32_t pmic, uint32_t gpio, uint32_t buffer) {
    // The two-bit field could hold 3, but the limit refuses it. Drive strength sits in the low
    // bits of the same register and is preserved.
    return field(pmic, gpio, kOutCtl, 0x30, 4, buffer, 2, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_voltage_source(uint32_t pmic, uint32_t gpio, uint32_t source) {
    // The register field is three bits wide on both kinds of pin; only the accepted range differs.
    return field(pmic, gpio, kVinCtl, 0x07, 0, source, lv(pmic, gpio) ? 1 : 7, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_mode(uint32_t pmic, uint32_t gpio, uint32_t mode) {
    return lv(pmic, gpio) ? field(pmic, gpio, kModeCtl, 0x03, 0, mode, 3, PM_ERR_FLAG_PAR3_OUT_OF_RANGE)
                          : field(pmic, gpio, kModeCtl, 0x70, 4, mode, 3, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_set_pull(uint32_t pmic, uint32_t gpio, uint32_t pull) {
    // Values 6 and 7 would fit the field but are refused.
    return field(pmic, gpio, kPullCtl, 0x07, 0, pull, 5, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_irq_enable(uint32_t pmic, uint32_t gpio, uint32_t enable) {
    // Enabling and disabling are both a write of 1, each to its own register. The full mask makes
    // the byte written exactly 0x01 whatever was read back.
    return field(pmic, gpio, enable != 0 ? kIrqEnSet : kIrqEnClear, 0xFF, 0, 1, 1, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_irq_clear(uint32_t pmic, uint32_t gpio) {
    return field(pmic, gpio, kIrqClear, 0xFF, 0, 1, 1, PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
}

pm_err_flag_type pm_gpio_irq_set_trigger(uint32_t pmic, uint32_t gpio, uint32_t trigger) {
    // {type (edge), high/rising, low/falling} per trigger.
    static constexpr uint8_t kBits[5][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
    const Driver *r = nullptr;
    pm_err_flag_type e = pin(pmic, gpio, &r);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    if (trigger > 4) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    const uint32_t regs[3] = {kIrqType, kIrqHigh, kIrqLow};
    // The three registers are written one at a time, so a failed transfer leaves the earlier ones
    // already changed.
    for (uint32_t i = 0; i < 3 && e == PM_ERR_FLAG_SUCCESS; ++i) e = wr(r, gpio, regs[i], 0x01, kBits[trigger][i]);
    return e;
}

pm_err_flag_type pm_gpio_irq_status(uint32_t pmic, uint32_t gpio, uint32_t type, uint8_t *status) {
    const Driver *r = nullptr;
    pm_err_flag_type e = pin(pmic, gpio, &r);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    if (type > 3) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    if (status == nullptr) return PM_ERR_FLAG_PAR4_OUT_OF_RANGE;
    // Indexed by type, in the order the header gives. The enabled state is read from the same
    // register that sets it.
    const uint32_t regs[4] = {kIrqRt, kIrqLatched, kIrqPending, kIrqEnSet};
    uint8_t v = 0;
    e = rd(r, gpio, regs[type], &v);
    // The caller's byte is written only after a good read and holds 0 or 1.
    if (e == PM_ERR_FLAG_SUCCESS) *status = v & 0x01;
    return e;
}

pm_err_flag_type pm_gpio_input_level(uint32_t pmic, uint32_t gpio, uint8_t *level) {
    const Driver *r = nullptr;
    pm_err_flag_type e = pin(pmic, gpio, &r);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    if (level == nullptr) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    uint8_t v = 0;
    e = rd(r, gpio, kStatus, &v);
    if (e == PM_ERR_FLAG_SUCCESS) *level = v & 0x01;
    return e;
}

/* ---- composite set-ups (each stops at the first error) ------------------- */

}  // extern "C"

namespace {

// One setter call of a composite set-up. Any operation taking PMIC, pin and one value fits, which
// is why the single-field setters share that signature.
struct Step {
    pm_err_flag_type (*op)(uint32_t, uint32_t, uint32_t);
    uint32_t value;
};

// Runs the steps in list order and returns the code of the one that failed. Steps already done are
// not rolled back, so a failure can leave the pin partly set up.
pm_err_flag_type run_steps(uint32_t pmic, uint32_t gpio, std::initializer_list<Step> steps) {
    pm_err_flag_type e = PM_ERR_FLAG_SUCCESS;
    for (const Step &st : steps) {
        e = st.op(pmic, gpio, st.value);
        if (e != PM_ERR_FLAG_SUCCESS) break;
    }
    return e;
}

}  // namespace

extern "C" {

pm_err_flag_type pm_gpio_config_default_output(uint32_t pmic, uint32_t gpio, uint32_t voltage_source) {
    // The enable comes last, so the pin is switched on only once all its other settings have been
    // written.
    return run_steps(pmic, gpio,
                     {{pm_gpio_set_mode, 1}, {pm_gpio_set_voltage_source, voltage_source}, {pm_gpio_set_out_buffer, 0},
                      {pm_gpio_set_inversion, 1}, {pm_gpio_set_out_drv_strength, 3}, {pm_gpio_set_output_source, 0},
                      {pm_gpio_enable, 1}});
}

pm_err_flag_type pm_gpio_config_digital_input(uint32_t pmic, uint32_t gpio, uint32_t pull, uint32_t voltage_source,
                                              uint32_t strength, uint32_t dtest) {
    const Driver *r = nullptr;
    pm_err_flag_type e = pin(pmic, gpio, &r);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    // All arguments are checked before the first write, so a refused one changes nothing. Checking
    // here also gives each argument the code of its own place, where the setters would answer 17
    // for any of them.
    if (pull > 5) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    if (voltage_source > (lv(pmic, gpio) ? 1u : 7u)) return PM_ERR_FLAG_PAR4_OUT_OF_RANGE;
    if (strength > 3) return PM_ERR_FLAG_PAR5_OUT_OF_RANGE;
    // DTEST lines 6..9, or none (0).
    if (dtest != 0 && (dtest < 6 || dtest > 9)) return PM_ERR_FLAG_PAR6_OUT_OF_RANGE;
    e = pm_gpio_set_mode(pmic, gpio, 0);
    if (e == PM_ERR_FLAG_SUCCESS) e = pm_gpio_set_voltage_source(pmic, gpio, voltage_source);
    if (e == PM_ERR_FLAG_SUCCESS) e = pm_gpio_set_pull(pmic, gpio, pull);
    if (e == PM_ERR_FLAG_SUCCESS) e = pm_gpio_set_out_drv_strength(pmic, gpio, strength);
    if (e == PM_ERR_FLAG_SUCCESS && dtest != 0) {
        const uint32_t line = dtest - 6;
        e = lv(pmic, gpio) ? wr(r, gpio, kDtestCtl, 0x87, uint8_t(0x80 | line))
                           : wr(r, gpio, kDtestCtl, 0x0F, uint8_t(1u << line));
    }
    if (e == PM_ERR_FLAG_SUCCESS) e = pm_gpio_set_inversion(pmic, gpio, 0);
    // Left to the end so that an error in any earlier step skips it.
    if (e == PM_ERR_FLAG_SUCCESS) e = pm_gpio_enable(pmic, gpio, 1);
    return e;
}

pm_err_flag_type pm_gpio_config_digital_output(uint32_t pmic, uint32_t gpio, uint32_t buffer, uint32_t voltage_source,
                                               uint32_t source, uint32_t strength, uint32_t invert) {
    // Values are checked by each setter as its turn comes, not beforehand. A strength of 4 stops
    // the run after mode, buffer, voltage source and output source are written, and the enable is
    // not reached.
    return run_steps(pmic, gpio,
                     {{pm_gpio_set_mode, 1}, {pm_gpio_set_out_buffer, buffer}, {pm_gpio_set_voltage_source, voltage_source},
                      {pm_gpio_set_output_source, source}, {pm_gpio_set_out_drv_strength, strength},
                      {pm_gpio_set_inversion, invert}, {pm_gpio_enable, 1}});
}

pm_err_flag_type pm_gpio_config_bidirectional(uint32_t pmic, uint32_t gpio, uint32_t source, uint32_t pull,
                                              uint32_t voltage_source, uint32_t buffer, uint32_t strength) {
    // Differs from the digital output in using mode 2, setting a pull and fixing inversion at 0.
    return run_steps(pmic, gpio,
                     {{pm_gpio_set_mode, 2}, {pm_gpio_set_output_source, source}, {pm_gpio_set_pull, pull},
                      {pm_gpio_set_voltage_source, voltage_source}, {pm_gpio_set_out_buffer, buffer},
                      {pm_gpio_set_out_drv_strength, strength}, {pm_gpio_set_inversion, 0}, {pm_gpio_enable, 1}});
}

pm_err_flag_type pm_gpio_status_get(uint32_t pmic, uint32_t gpio, pm_gpio_status *st) {
    const Driver *r = nullptr;
    pm_err_flag_type e = pin(pmic, gpio, &r);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    if (st == nullptr) return PM_ERR_FLAG_PAR3_OUT_OF_RANGE;
    uint8_t mode = 0, vin = 0, pull = 0, dtest = 0, src = 0, out = 0, en = 0;
    const uint32_t offs[7] = {kModeCtl, kVinCtl, kPullCtl, kDtestCtl, kSrcCtl, kOutCtl, kEnCtl};
    // Pairs with offs entry by entry, so both arrays must keep the same order.
    uint8_t *vals[7] = {&mode, &vin, &pull, &dtest, &src, &out, &en};
    for (uint32_t i = 0; i < 7 && e == PM_ERR_FLAG_SUCCESS; ++i) e = rd(r, gpio, offs[i], vals[i]);
    // Every read is done before the caller's record is touched, so on a failed transfer it keeps
    // its old contents.
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    const bool low = lv(pmic, gpio);
    *st = pm_gpio_status{};
    // The fields are taken apart with the same layouts the setters use, so a change to a mask or
    // shift there has to be repeated here.
    st->mode = low ? mode & 0x03u : (mode >> 4) & 0x07u;
    st->voltage_source = vin & 0x07u;
    st->pull = pull & 0x07u;
    st->drive_strength = out & 0x03u;
    st->out_buffer = (out >> 4) & 0x03u;
    st->invert = low ? (src >> 7) & 1u : mode & 1u;
    if (low) {
        const uint32_t s = src & 0x0Fu;
        // Undoes the shift in pm_gpio_set_output_source: a stored 4 reads as source 6 and 7 as 9,
        // while 0..3 are unchanged.
        st->output_source = s > 3 ? s + 2 : s;
    } else {
        st->output_source = (mode >> 1) & 0x07u;
    }
    if (low) {
        // Without the enable bit the line number is ignored and 0 is reported; 0x82 gives 2 + 6 =
        // 8.
        st->dtest = (dtest & 0x80) ? (dtest & 0x07u) + 6 : 0;
    } else {
        st->dtest = 0;
        // With several bits set the highest line wins: 0x05 sets 6 first, then 8.
        for (uint32_t line = 0; line < 4; ++line)
            if (dtest & (1u << line)) st->dtest = line + 6;
    }
    st->enabled = (en >> 7) & 1u;
    return PM_ERR_FLAG_SUCCESS;
}

}  // extern "C"
