// The PMIC model.
#include "pmic.h"

#include "pmic_arb.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_rtc.h"

namespace {

// The peripherals of the PMIC (model 36) with their identification bytes.
// Slave 0: revision, power-on, the voltage ADC, the clock buffer, the clock
// and its alarm, four general-purpose pins; slave 1: two switched-mode and
// seven linear regulators.
struct Ident {
    // The order suits the table, not the chip's registers; reset() rearranges the bytes when it
    // stores them.
    uint8_t slave, periph, type, subtype, dig_major, dig_minor, ana_major, ana_minor;
};
constexpr uint8_t kAllLayerRevision = 2, kMetalRevision = 0;
constexpr Ident kPeripherals[] = {
    {0, 0x01, SIM_PMIC_TYPE, SIM_PMIC_MODEL, 1, 0, kAllLayerRevision, kMetalRevision},
    {0, 0x08, 0x01, 0x01, 1, 0, 1, 0},
    {0, 0x31, 0x08, 0x22, 3, 1, 3, 0},
    {0, 0x50, 0x06, 0x01, 1, 0, 1, 0},
    {0, 0x60, 0x07, 0x01, 1, 0, 1, 0},
    {0, 0x61, 0x07, 0x02, 1, 0, 1, 0},
    {0, 0xC0, 0x10, 0x11, 1, 0, 1, 0},
    {0, 0xC1, 0x10, 0x11, 1, 0, 1, 0},
    {0, 0xC2, 0x10, 0x11, 1, 0, 1, 0},
    {0, 0xC3, 0x10, 0x11, 1, 0, 1, 0},
    {1, 0x14, 0x03, 0x08, 2, 0, 2, 0},
    {1, 0x17, 0x03, 0x08, 2, 0, 2, 0},
    {1, 0x40, 0x04, 0x30, 2, 0, 2, 0},
    {1, 0x41, 0x04, 0x30, 2, 0, 2, 0},
    {1, 0x42, 0x04, 0x30, 2, 0, 2, 0},
    {1, 0x43, 0x04, 0x30, 2, 0, 2, 0},
    {1, 0x44, 0x04, 0x30, 2, 0, 2, 0},
    {1, 0x45, 0x04, 0x30, 2, 0, 2, 0},
    {1, 0x46, 0x04, 0x30, 2, 0, 2, 0},
};
// The peripherals whose interrupt block the model keeps.
constexpr uint8_t kIrqPeripherals[] = {0x08, 0x61, 0xC0, 0xC1, 0xC2, 0xC3};

// Interrupt block registers.
constexpr uint32_t kIrqRt = 0x10, kIrqEdge = 0x11, kIrqHigh = 0x12, kIrqLow = 0x13, kIrqClear = 0x14,
                   kIrqEnSet = 0x15, kIrqEnClear = 0x16, kIrqLatched = 0x18, kIrqPending = 0x19;
// A register address carries the peripheral in bits 8 to 15, so the shift turns the base address
// into a peripheral number.
constexpr uint32_t kPon = SIM_PMIC_PON_BASE >> 8;
constexpr uint8_t kKeyBit = 0x01;
constexpr uint8_t kAlarmBit = 0x01;
constexpr uint32_t kVbusGpio = 0xC0;
constexpr uint32_t kGpioStatus = 0x08;

// The key for regs_: slave 1, peripheral 0x14, offset 4 becomes 0x11404.
uint32_t reg(uint32_t slave, uint32_t address) { return (slave << 16) | (address & 0xFFFFu); }

}  // namespace

// The alarms and the clock callback keep a pointer to this object, so it must not move. Through
// the callback a change in the clock moves the alarm deadline.
Pmic::Pmic() {
    wdog_.fire = watchdog_fired;
    wdog_.ctx = this;
    rtc_alarm_.fire = rtc_alarm_fired;
    rtc_alarm_.ctx = this;
    rtc_.on_change([this] { rtc_alarm_changed(); });
}

void Pmic::reset() {
    vadc_.reset();
    sim_alarm_cancel(&wdog_);
    sim_alarm_cancel(&rtc_alarm_);
    {
        std::lock_guard<std::mutex> g(mu_);
        // Registers missing from the map read as 0, so clearing it also disables the watchdog.
        regs_.clear();
        irqs_.clear();
        for (const Ident &p : kPeripherals) {
            const uint32_t base = uint32_t(p.periph) << 8;
            // Offsets 0 to 6 hold these bytes in this order, minor revision before major. The last
            // is the complement of the subtype, so 0x22 is followed by 0xDD.
            const uint8_t bytes[7] = {p.dig_minor, p.dig_major, p.ana_minor, p.ana_major,
                                      p.type,      p.subtype,   uint8_t(~p.subtype)};
            for (uint32_t k = 0; k < 7; ++k) regs_[reg(p.slave, base + k)] = bytes[k];
        }
        for (uint8_t periph : kIrqPeripherals) irqs_[key(0, periph)] = IrqBlock{};
        vbus_ = false;
        vbus_changed_ = 0;
        key_ = false;
        petted_at_ = 0;
    }
    sim_irq_lower(SIM_PMIC_VBUS_IRQ);
    // The clock and its alarm are battery-backed: an alarm set before the
    // reset still comes.
    rtc_alarm_changed();
}

// The line is set outside the lock: the interrupt it raises may read the
// registers at once.
// GPIO 1 (peripheral 0xC0) follows the level too: its input status and the
// real-time bit 0 of its interrupt block.
bool Pmic::set_vbus(bool present) {
    uint8_t bits;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Repeating the current level raises no interrupt.
        if (present == vbus_) return false;
        vbus_ = present;
        // The change bits pile up until software clears them: plugging in and out before that
        // leaves both the rose and the fell bit set.
        vbus_changed_ |= SIM_PMIC_VBUS_CHANGED | (present ? SIM_PMIC_VBUS_ROSE : SIM_PMIC_VBUS_FELL);
        bits = set_input_locked(0, kVbusGpio, 0x01, present);
    }
    sim_irq_raise(SIM_PMIC_VBUS_IRQ);
    raise(0, kVbusGpio, bits);
    return true;
}

// The arbiter takes its own lock and reads these registers under it: it is
// told outside this model's lock.
void Pmic::raise(uint32_t slave, uint32_t periph, uint8_t bits) {
    if (bits != 0 && arbiter_ != nullptr) arbiter_->raise(slave, periph, bits);
}

// Sets an input and latches its interrupt if the trigger matches. It returns the bit to report
// only when it is newly latched and enabled; the caller must pass that to raise() after releasing
// mu_. A peripheral without an interrupt block gives 0.
uint8_t Pmic::set_input_locked(uint32_t slave, uint32_t periph, uint8_t bit, bool level) {
    auto it = irqs_.find(key(slave, periph));
    if (it == irqs_.end()) return 0;
    IrqBlock &b = it->second;
    const bool was = (b.rt & bit) != 0;
    b.rt = uint8_t(level ? (b.rt | bit) : (b.rt & ~bit));
    bool latch;
    // An edge trigger needs a change of level, a level trigger only the level itself. With edge
    // and high set, going from 0 to 1 latches but staying at 1 does not.
    if (b.edge & bit)
        latch = (level && !was && (b.high & bit)) || (!level && was && (b.low & bit));
    else
        latch = (level && (b.high & bit)) || (!level && (b.low & bit));
    if (!latch) return 0;
    // A bit that is already latched is not reported again until software clears it.
    const bool fresh = (b.latched & bit) == 0;
    b.latched |= bit;
    return fresh && (b.enabled & bit) ? bit : 0;
}

// Returns false when the register is not part of a kept interrupt block, and the caller then
// handles it as an ordinary one. slave and periph are filled in either way. On a write, *raise
// receives the bits that the caller must report once mu_ is released.
bool Pmic::irq_access_locked(uint32_t r, bool write, uint32_t value, uint32_t *out, uint8_t *raise,
                             uint32_t *slave, uint32_t *periph) {
    *slave = r >> 16;
    *periph = (r >> 8) & 0xFFu;
    const uint32_t off = r & 0xFFu;
    if (off < kIrqRt || off > kIrqPending) return false;
    auto it = irqs_.find(key(*slave, *periph));
    if (it == irqs_.end()) return false;
    IrqBlock &b = it->second;
    const uint8_t v = uint8_t(value);
    *raise = 0;
    if (!write) {
        switch (off) {
        case kIrqRt: *out = b.rt; break;
        case kIrqEdge: *out = b.edge; break;
        case kIrqHigh: *out = b.high; break;
        case kIrqLow: *out = b.low; break;
        // Both enable registers read back the same mask.
        case kIrqEnSet: case kIrqEnClear: *out = b.enabled; break;
        case kIrqLatched: *out = b.latched; break;
        case kIrqPending: *out = b.latched & b.enabled; break;
        default: *out = 0; break;
        }
        return true;
    }
    switch (off) {
    case kIrqEdge: b.edge = v; break;
    case kIrqHigh: b.high = v; break;
    case kIrqLow: b.low = v; break;
    case kIrqClear:
        b.latched = uint8_t(b.latched & ~v);
        // A level still asserted latches again at once.
        for (uint8_t bit = 1; bit != 0; bit = uint8_t(bit << 1)) {
            if ((v & bit) && !(b.edge & bit) &&
                (((b.rt & bit) && (b.high & bit)) || (!(b.rt & bit) && (b.low & bit)))) {
                b.latched |= bit;
                if (b.enabled & bit) *raise |= bit;
            }
        }
        break;
    // Enabling a bit that latched earlier reports it now. With v = 3, enabled = 1 and latched = 2
    // the report is 2. It must be worked out before enabled takes in v.
    case kIrqEnSet:
        *raise = uint8_t(v & ~b.enabled & b.latched);
        b.enabled |= v;
        break;
    case kIrqEnClear: b.enabled = uint8_t(b.enabled & ~v); break;
    default: break;   // status registers are read-only
    }
    return true;
}

// Register addresses are spaced four bytes apart on the bus, hence the division. The clock and the
// ADC are asked first, without mu_.
uint32_t Pmic::read32(uint32_t offset) {
    if (rtc_.owns(offset / 4)) return rtc_.read(offset / 4);
    if (PmicVadc::owns(offset / 4)) return vadc_.read(offset / 4);
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t r = offset / 4;
    if (r == SIM_PMIC_USB_VBUS_STATUS) return vbus_ ? 1u : 0u;
    if (r == SIM_PMIC_USB_VBUS_CHANGED) return vbus_changed_;
    // The GPIO status register at 0xC008 is computed from the VBUS level rather than stored.
    if (r == ((kVbusGpio << 8) | kGpioStatus)) return vbus_ ? 1u : 0u;
    uint32_t v = 0, slave = 0, periph = 0;
    uint8_t unused = 0;
    if (irq_access_locked(r, false, 0, &v, &unused, &slave, &periph)) return v;
    auto it = regs_.find(r);
    return it != regs_.end() ? it->second : 0;
}

void Pmic::write32(uint32_t offset, uint32_t value) {
    const uint32_t r = offset / 4;
    if (rtc_.owns(r)) {
        // Written without holding mu_, because the clock's change callback locks it.
        rtc_.write(r, uint8_t(value));
        return;
    }
    if (PmicVadc::owns(r)) {
        vadc_.write(r, uint8_t(value));
        return;
    }
    if (r == SIM_PMIC_USB_VBUS_CHANGED) {
        // Writing 1 clears a bit, and other bits of the value are ignored.
        const uint32_t bits = value & (SIM_PMIC_VBUS_CHANGED | SIM_PMIC_VBUS_FELL | SIM_PMIC_VBUS_ROSE);
        if (bits == 0) return;
        bool still = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            vbus_changed_ &= ~bits;
            still = vbus_changed_ != 0;
        }
        // The line drops only when the last change bit is gone.
        if (!still) sim_irq_lower(SIM_PMIC_VBUS_IRQ);
        return;
    }
    if (r == SIM_PMIC_USB_VBUS_STATUS) return;   // read-only
    uint8_t bits = 0;
    uint32_t slave = 0, periph = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        uint32_t unused = 0;
        if (!irq_access_locked(r, true, value, &unused, &bits, &slave, &periph)) {
            // Enabling the watchdog starts its count afresh.
            if (r == SIM_PMIC_WDOG_ENABLE && (value & 0x80u) && !(regs_[r] & 0x80u)) petted_at_ = sim_clock_now();
            regs_[r] = uint8_t(value);
            // Any write to the watchdog registers of slave 0 recomputes the deadline, so new stage
            // times take effect at once.
            if (slave == 0 && r >= SIM_PMIC_WDOG_S1 && r <= SIM_PMIC_WDOG_PET) {
                if (r == SIM_PMIC_WDOG_PET && (value & 1u)) {
                    petted_at_ = sim_clock_now();
                    regs_[r] = 0;   // the pet bit clears itself
                }
                rearm_watchdog_locked();
            }
        }
    }
    // For anything but an interrupt register bits is still 0, and the call does nothing.
    raise(slave, periph, bits);
}

// Only the low four bits select the reset kind. A register never written counts as no shutdown.
bool Pmic::ps_hold_shuts_down() {
    std::lock_guard<std::mutex> g(mu_);
    auto it = regs_.find(SIM_PMIC_PS_HOLD_RESET_CTL);
    return it != regs_.end() && (it->second & 0x0F) == SIM_PMIC_RESET_SHUTDOWN;
}

void Pmic::set_powerkey(bool pressed) {
    uint8_t bits;
    {
        std::lock_guard<std::mutex> g(mu_);
        key_ = pressed;
        bits = set_input_locked(0, kPon, kKeyBit, pressed);
    }
    raise(0, kPon, bits);
}

bool Pmic::powerkey() {
    std::lock_guard<std::mutex> g(mu_);
    return key_;
}

// Enabled, the watchdog expires stage 1 + stage 2 seconds after it was last
// petted (or enabled, or set up).
void Pmic::rearm_watchdog_locked() {
    auto byte = [&](uint32_t r) -> uint32_t {
        auto it = regs_.find(r);
        return it != regs_.end() ? it->second : 0;
    };
    // Bit 7 is the enable bit. With it clear, a pending alarm is removed.
    if ((byte(SIM_PMIC_WDOG_ENABLE) & 0x80u) == 0) {
        sim_alarm_cancel(&wdog_);
        return;
    }
    const uint64_t now = sim_clock_now();
    // A start time of 0 means none is recorded, and one later than the clock cannot be right; in
    // both cases the count starts now.
    if (petted_at_ == 0 || petted_at_ > now) petted_at_ = now;
    // Each stage is seven bits wide, so 10 and 5 give 15 seconds and the longest total is 254.
    const uint64_t seconds = (byte(SIM_PMIC_WDOG_S1) & 0x7Fu) + (byte(SIM_PMIC_WDOG_S2) & 0x7Fu);
    sim_alarm_arm(&wdog_, petted_at_ + seconds * SIM_COUNTS_PER_SECOND);
}

// Called without mu_ held. The settings are checked under the lock, and the chip is reset or
// powered off after it is released.
void Pmic::watchdog_fired(sim_alarm *, void *ctx) {
    auto *self = static_cast<Pmic *>(ctx);
    bool shutdown;
    {
        std::lock_guard<std::mutex> g(self->mu_);
        auto byte = [&](uint32_t r) -> uint32_t {
            auto it = self->regs_.find(r);
            return it != self->regs_.end() ? it->second : 0;
        };
        // A stale alarm: petted or disabled meanwhile.
        const uint64_t seconds = (byte(SIM_PMIC_WDOG_S1) & 0x7Fu) + (byte(SIM_PMIC_WDOG_S2) & 0x7Fu);
        if ((byte(SIM_PMIC_WDOG_ENABLE) & 0x80u) == 0 ||
            sim_clock_now() < self->petted_at_ + seconds * SIM_COUNTS_PER_SECOND)
            return;
        shutdown = (byte(SIM_PMIC_WDOG_KIND) & 0x0Fu) == SIM_PMIC_RESET_SHUTDOWN;
    }
    if (shutdown) sim_chip_power_off();
    sim_chip_reset("PMIC watchdog");
}

// Follows any change of the clock alarm. A deadline already reached fires directly; otherwise the
// old alarm is cancelled, the input goes low and a new alarm is armed if there is a deadline. mu_
// must not be held, since it is locked here.
void Pmic::rtc_alarm_changed() {
    uint64_t at = 0;
    const bool armed = rtc_.alarm_deadline(&at);
    if (armed && at <= sim_clock_now()) {
        rtc_alarm_fired(&rtc_alarm_, this);
        return;
    }
    sim_alarm_cancel(&rtc_alarm_);
    {
        std::lock_guard<std::mutex> g(mu_);
        set_input_locked(0, SIM_PMIC_RTC_ALARM_PERIPH, kAlarmBit, false);
    }
    if (armed) sim_alarm_arm(&rtc_alarm_, at);
}

// Serves as the alarm's callback and is also called by rtc_alarm_changed(), so it asks the clock
// for the deadline again. The input stays high until rtc_alarm_changed() finds the alarm off or
// still to come.
void Pmic::rtc_alarm_fired(sim_alarm *, void *ctx) {
    auto *self = static_cast<Pmic *>(ctx);
    uint64_t at = 0;
    // A stale alarm: moved or turned off meanwhile.
    if (!self->rtc_.alarm_deadline(&at) || at > sim_clock_now()) return;
    uint8_t bits;
    {
        std::lock_guard<std::mutex> g(self->mu_);
        bits = self->set_input_locked(0, SIM_PMIC_RTC_ALARM_PERIPH, kAlarmBit, true);
    }
    self->raise(0, SIM_PMIC_RTC_ALARM_PERIPH, bits);
}
