/*
 * Keeps the level of each pin and turns changes into latched interrupts and controller lines.
 * Configuration and output writes, outside drive through set_input and changes on the board's wire
 * go through settle, which picks the level, latches edges and then levels, refreshes the lines and
 * passes the result along the wire. Both register views and the public calls share the state under
 * mu_; the helpers from settle down expect it held. Accepted pin writes are also journaled for
 * take_writes.
 */
#include "tlmm.h"

#include "sim_chip.h"

namespace {

constexpr uint32_t kPinRegs = SIM_TLMM_PIN_STRIDE;

uint32_t detection(uint32_t icfg) { return (icfg & SIM_TLMM_INTR_DET_MASK) >> SIM_TLMM_INTR_DET_SHIFT; }
bool polarity_high(uint32_t icfg) { return (icfg & SIM_TLMM_INTR_POL_HIGH) != 0; }
// Detections are recorded while the interrupt or its raw status is enabled.
bool latching(uint32_t icfg) { return (icfg & (SIM_TLMM_INTR_ENABLE | SIM_TLMM_INTR_RAW_STATUS)) != 0; }

}  // namespace

Tlmm::Tlmm() {
    pins_.tlmm = this;
    dir_conn_.tlmm = this;
}

void Tlmm::reset() {
    std::lock_guard<std::mutex> g(mu_);
    // This drops outside drive as well as register state, while the wire belongs to the board and
    // stays, hence the last step.
    pin_ = {};
    dc_ = {};
    journal_next_ = journal_count_ = 0;
    update_lines();
    if (wire_from_ < SIM_TLMM_PINS) follow_wire(wire_from_);
}

uint32_t Tlmm::pin_read(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    const Pin &p = pin_[offset / kPinRegs];
    switch (offset % kPinRegs) {
    case SIM_TLMM_CFG: return p.cfg;
    case SIM_TLMM_IN_OUT: return (p.level ? SIM_TLMM_IN : 0) | p.out;
    case SIM_TLMM_INTR_CFG: return p.icfg;
    case SIM_TLMM_INTR_STATUS: return p.status;
    default: return 0;
    }
}

void Tlmm::pin_write(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t n = offset / kPinRegs;
    Pin &p = pin_[n];
    const uint32_t reg = offset % kPinRegs;
    switch (reg) {
    case SIM_TLMM_CFG:
        p.cfg = value & (SIM_TLMM_CFG_PULL_MASK | SIM_TLMM_CFG_FUNC_MASK | SIM_TLMM_CFG_DRIVE_MASK |
                         SIM_TLMM_CFG_OE);
        p.configured = true;
        settle(n);
        break;
    case SIM_TLMM_IN_OUT:
        p.out = value & SIM_TLMM_OUT;
        settle(n);
        break;
    case SIM_TLMM_INTR_CFG:
        // A status latched earlier survives this; detect_level can only add one.
        p.icfg = value & 0x1FFu;
        detect_level(p);
        update_lines();
        break;
    case SIM_TLMM_INTR_STATUS:
        // Writing zero acknowledges, but a level interrupt whose level still holds latches again
        // at once.
        p.status = value != 0 ? 1 : 0;
        detect_level(p);
        update_lines();
        break;
    default:
        return;
    }
    // Records the value as written, before masking. Writes to unknown offsets returned above and
    // leave no record.
    journal_[journal_next_] = {SIM_TLMM_BASE + offset, value};
    journal_next_ = (journal_next_ + 1) % kJournal;
    if (journal_count_ < kJournal) ++journal_count_;
}

void Tlmm::settle(uint32_t n) {
    Pin &p = pin_[n];
    const bool old = p.level;
    if (p.cfg & SIM_TLMM_CFG_OE) {
        p.level = (p.out & SIM_TLMM_OUT) != 0;
    } else if (p.driven != SIM_TLMM_FLOATING) {
        p.level = p.driven != 0;
    } else {
        const uint32_t pull = p.cfg & SIM_TLMM_CFG_PULL_MASK;
        // A keeper leaves the last level in place, so a pin let go by its driver does not move.
        if (pull != SIM_TLMM_PULL_KEEPER) p.level = pull == SIM_TLMM_PULL_UP;
    }
    if (p.level != old && latching(p.icfg)) {
        const bool pol = polarity_high(p.icfg);
        // Both are relative to polarity. Active low with the level going from 1 to 0 gives was
        // false and now true, so detection 1 latches and 2 does not.
        const bool was = old == pol, now = p.level == pol;
        const uint32_t det = detection(p.icfg);
        if ((det == 1 && now && !was) || (det == 2 && !now && was) || det == 3) p.status = 1;
    }
    detect_level(p);
    update_lines();
    // Ends after one hop, since wire refuses a pin joined to itself and the far pin is not the
    // wire's start.
    if (n == wire_from_) follow_wire(n);
}

void Tlmm::follow_wire(uint32_t n) {
    const Pin &p = pin_[n];
    Pin &to = pin_[wire_to_];
    // A pin without output enable drives nothing, so the far end falls back to its own output or
    // pull.
    const int drive = (p.cfg & SIM_TLMM_CFG_OE) ? int(p.level) : SIM_TLMM_FLOATING;
    if (to.driven == drive) return;
    to.driven = drive;
    settle(wire_to_);
}

int Tlmm::wire(uint32_t from, uint32_t to) {
    if (from >= SIM_TLMM_PINS || to >= SIM_TLMM_PINS || from == to) return -1;
    std::lock_guard<std::mutex> g(mu_);
    wire_from_ = from;
    wire_to_ = to;
    follow_wire(from);
    return 0;
}

void Tlmm::detect_level(Pin &p) {
    if (detection(p.icfg) == 0 && latching(p.icfg) && p.level == polarity_high(p.icfg)) p.status = 1;
}

// With mu_ held; the controller's lock is taken after ours, never before.
void Tlmm::update_lines() {
    bool summary = false;
    for (const Pin &p : pin_) {
        const uint32_t target = (p.icfg & SIM_TLMM_INTR_TARGET_MASK) >> SIM_TLMM_INTR_TARGET_SHIFT;
        if (p.status != 0 && (p.icfg & SIM_TLMM_INTR_ENABLE) && !(p.icfg & SIM_TLMM_INTR_DIR_CONN) &&
            target == SIM_TLMM_TARGET_APPS)
            summary = true;
    }
    // The controller hears only about changes, so the cached flags must match what it was last
    // told.
    if (summary != summary_high_) {
        summary_high_ = summary;
        sim_irq_set_level(SIM_TLMM_SUMMARY_IRQ, summary);
    }
    for (uint32_t k = 0; k < SIM_TLMM_DIR_CONN_LINES; ++k) {
        // These lines follow the pin's live level, not its latched status. A pin number out of
        // range keeps the line low.
        const uint32_t n = dc_[k] & SIM_TLMM_DIR_CONN_PIN_MASK;
        const bool high = n < SIM_TLMM_PINS && (pin_[n].icfg & SIM_TLMM_INTR_DIR_CONN) &&
                          pin_[n].level == ((dc_[k] & SIM_TLMM_DIR_CONN_POL_HIGH) != 0);
        if (high != dc_high_[k]) {
            dc_high_[k] = high;
            sim_irq_set_level(SIM_TLMM_DIR_CONN_IRQ(k), high);
        }
    }
}

uint32_t Tlmm::DirConn::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(tlmm->mu_);
    return tlmm->dc_[offset / 4];
}

void Tlmm::DirConn::write32(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(tlmm->mu_);
    tlmm->dc_[offset / 4] = value & (SIM_TLMM_DIR_CONN_PIN_MASK | SIM_TLMM_DIR_CONN_POL_HIGH);
    tlmm->update_lines();
}

int Tlmm::set_input(uint32_t pin, int level) {
    if (pin >= SIM_TLMM_PINS || (level != 0 && level != 1 && level != SIM_TLMM_FLOATING)) return -1;
    std::lock_guard<std::mutex> g(mu_);
    pin_[pin].driven = level;
    settle(pin);
    return 0;
}

int Tlmm::get(uint32_t pin, sim_tlmm_pin *out) {
    if (pin >= SIM_TLMM_PINS || out == nullptr) return -1;
    std::lock_guard<std::mutex> g(mu_);
    const Pin &p = pin_[pin];
    *out = sim_tlmm_pin{p.cfg,   p.icfg,   p.status, (p.out & SIM_TLMM_OUT) != 0,
                        p.level, p.driven, p.configured};
    return 0;
}

size_t Tlmm::take_writes(sim_tlmm_write *out, size_t max) {
    std::lock_guard<std::mutex> g(mu_);
    const size_t n = journal_count_ < max ? journal_count_ : max;
    // With next at 3 and five records this is (3 + 64 - 5) % 64 = 62, so the copy runs 62, 63, 0,
    // 1, 2.
    const size_t first = (journal_next_ + kJournal - journal_count_) % kJournal;
    for (size_t i = 0; i < n; ++i) out[i] = journal_[(first + i) % kJournal];
    journal_count_ = 0;
    return n;
}
