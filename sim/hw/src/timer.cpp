/*
 * Models two 64-bit deadlines against the simulator's clock and drives an interrupt line for each
 * that has one. A compare write stores its value under mu_, then reprogram arms or cancels the
 * alarm and lets evaluate work out the line. When an alarm fires, it comes back through the static
 * fire to that same evaluate, so one place decides the level on both paths. Reads take the count
 * straight from the clock, since no counter is stored here.
 */
#include "timer.h"

#include "sim_chip.h"

TimerFrame::TimerFrame(uint32_t physical_line, uint32_t virtual_line) {
    phys_ = Compare{this, physical_line, 0, 0, {}};
    virt_ = Compare{this, virtual_line, 0, 0, {}};
    phys_.alarm.fire = fire;
    phys_.alarm.ctx = &phys_;
    virt_.alarm.fire = fire;
    virt_.alarm.ctx = &virt_;
}

void TimerFrame::reset() {
    for (Compare *c : {&phys_, &virt_}) {
        sim_alarm_cancel(&c->alarm);
        {
            std::lock_guard<std::mutex> g(mu_);
            c->cval = 0;
            c->ctl = 0;
        }
        if (c->line != kNoLine) sim_irq_lower(c->line);
    }
}

void TimerFrame::fire(sim_alarm *, void *ctx) {
    auto *c = static_cast<Compare *>(ctx);
    c->frame->evaluate(*c);
}

// The output follows the compare's state; evaluating again is harmless, so a
// stale alarm can never raise a line that should be low.
void TimerFrame::evaluate(Compare &c) {
    std::lock_guard<std::mutex> g(mu_);
    bool high = (c.ctl & SIM_TIMER_CTL_ENABLE) && !(c.ctl & SIM_TIMER_CTL_IMASK) &&
                sim_clock_now() >= c.cval;
    if (c.line != kNoLine) sim_irq_set_level(c.line, high);
}

void TimerFrame::reprogram(Compare &c) {
    uint64_t cval;
    bool armed;
    {
        std::lock_guard<std::mutex> g(mu_);
        cval = c.cval;
        armed = (c.ctl & SIM_TIMER_CTL_ENABLE) && !(c.ctl & SIM_TIMER_CTL_IMASK);
    }
    // Alarm calls stay outside the lock: the alarm's own firing takes it.
    if (armed && cval > sim_clock_now())
        sim_alarm_arm(&c.alarm, cval);
    else
        sim_alarm_cancel(&c.alarm);
    // Needed even when an alarm was armed: moving a fired deadline into the future must drop the
    // line, and a deadline already past gets no alarm to raise it.
    evaluate(c);
}

TimerFrame::Compare *TimerFrame::compare_at(uint32_t offset, uint32_t *reg) {
    if (offset >= SIM_TIMER_CNTP_CVAL_LO && offset <= SIM_TIMER_CNTP_CTL) {
        *reg = offset - SIM_TIMER_CNTP_CVAL_LO;
        return &phys_;
    }
    if (offset >= SIM_TIMER_CNTV_CVAL_LO && offset <= SIM_TIMER_CNTV_CTL) {
        *reg = offset - SIM_TIMER_CNTV_CVAL_LO;
        return &virt_;
    }
    return nullptr;
}

uint32_t TimerFrame::read_compare(const Compare &c, uint32_t reg) {
    uint64_t now = sim_clock_now();
    std::lock_guard<std::mutex> g(mu_);
    switch (reg) {
    case 0x0: return uint32_t(c.cval);
    case 0x4: return uint32_t(c.cval >> 32);
    // With cval 100 and now 130 this reads 0xFFFFFFE2, that is -30.
    case 0x8: return uint32_t(c.cval - now);  // signed count-down view
    case 0xC: {
        uint32_t v = c.ctl;
        // The mask bit is left out, so a masked compare still reports that its time has come.
        if ((c.ctl & SIM_TIMER_CTL_ENABLE) && now >= c.cval) v |= SIM_TIMER_CTL_ISTATUS;
        return v;
    }
    default: return 0;
    }
}

uint32_t TimerFrame::read32(uint32_t offset) {
    switch (offset) {
    case SIM_TIMER_CNTPCT_LO:
    case SIM_TIMER_CNTVCT_LO: return uint32_t(sim_clock_now());
    case SIM_TIMER_CNTPCT_HI:
    case SIM_TIMER_CNTVCT_HI: return uint32_t(sim_clock_now() >> 32);
    case SIM_TIMER_CNTFRQ: return SIM_TIMER_FREQ;
    default: break;
    }
    uint32_t reg;
    Compare *c = compare_at(offset, &reg);
    return c ? read_compare(*c, reg) : 0;
}

void TimerFrame::write32(uint32_t offset, uint32_t value) {
    uint32_t reg;
    Compare *c = compare_at(offset, &reg);
    if (c == nullptr) return;  // the counter and frequency are read-only here
    {
        uint64_t now = sim_clock_now();
        std::lock_guard<std::mutex> g(mu_);
        switch (reg) {
        // Each half takes effect alone: reprogram runs between the two writes of a new deadline.
        case 0x0: c->cval = (c->cval & ~0xFFFFFFFFull) | value; break;
        case 0x4: c->cval = (c->cval & 0xFFFFFFFFull) | uint64_t(value) << 32; break;
        // Sign extension lets 0xFFFFFFFF mean now - 1, a deadline already past.
        case 0x8: c->cval = now + uint64_t(int64_t(int32_t(value))); break;
        // The status bit is worked out on reads, so a written one is dropped.
        case 0xC: c->ctl = value & (SIM_TIMER_CTL_ENABLE | SIM_TIMER_CTL_IMASK); break;
        default: return;
        }
    }
    reprogram(*c);
}
