/*
 * Models clock hardware as two register devices that work out rates on demand from the register
 * values. In ClockTree a branch takes its rate from a domain, and the domain from the oscillator,
 * the sleep clock or a PLL; only the settings are stored, so a change anywhere upstream shows at
 * the next query. ClockControl holds a simple block for each UART clock and falls back to the tree
 * when that block gives no rate. Each class has its own mutex and tells its consumer or listener
 * only after releasing it, because those may ask for a rate in turn.
 */
#include "clk_ctl.h"

#include "uart.h"

namespace {

// Shared by the status read and uart_core(), so the ON bit and the rate handed to a UART follow
// the same rule.
bool runs(uint32_t control, uint32_t reset) {
    return (control & SIM_CLK_ENABLE) != 0 && (reset & 1u) == 0;
}

}  // namespace

void ClockControl::reset() {
    std::lock_guard<std::mutex> g(mu_);
    // Only the registers are cleared; the consumers and the tree pointer stay connected.
    clk_ = {};
}

uint32_t ClockControl::read32(uint32_t offset) {
    // Offset 0x204 is register 4 of clock 2. The index is not checked here, so the offset must be
    // below kSize.
    const uint32_t n = offset / 0x100u;
    std::lock_guard<std::mutex> g(mu_);
    const Clock &c = clk_[n];
    switch (offset % 0x100u) {
    // ON is derived rather than stored: a clock that is enabled but held in reset reads back
    // ENABLE without ON.
    case SIM_CLK_CONTROL: return (c.control & SIM_CLK_ENABLE) | (runs(c.control, c.reset) ? SIM_CLK_ON : 0);
    case SIM_CLK_FREQUENCY: return c.hz;
    case SIM_CLK_RESET: return c.reset;
    default: return 0;
    }
}

void ClockControl::write32(uint32_t offset, uint32_t value) {
    const uint32_t n = offset / 0x100u;
    {
        std::lock_guard<std::mutex> g(mu_);
        Clock &c = clk_[n];
        switch (offset % 0x100u) {
        case SIM_CLK_CONTROL: c.control = value & SIM_CLK_ENABLE; break;
        case SIM_CLK_FREQUENCY: c.hz = value; break;
        case SIM_CLK_RESET: c.reset = value & 1u; break;
        // An unknown register changes nothing, so this leaves the whole method and the consumer is
        // not told.
        default: return;
        }
    }
    // Told outside the lock: the controller asks for the clock while holding
    // its own.
    if (consumer_[n] != nullptr) consumer_[n]->clock_changed();
}

// On false *hz is left untouched, so the caller must test the result before using it.
bool ClockControl::uart_core(uint32_t n, uint32_t *hz) const {
    if (n >= SIM_CLK_UART_CLOCKS) return false;
    std::lock_guard<std::mutex> g(mu_);
    const Clock &c = clk_[n];
    // A running block with frequency 0 does not count as a source; the tree is asked instead.
    if (runs(c.control, c.reset) && c.hz != 0) {
        *hz = c.hz;
        return true;
    }
    // The tree's lock is taken inside this one. The order must stay this way round: the tree may
    // not call into this class while holding its own lock.
    const uint32_t t = tree_ != nullptr ? tree_->branch_hz(CLK_B_UART0 + n) : 0;
    if (t == 0) return false;
    *hz = t;
    return true;
}

void ClockControl::tree_changed(uint32_t branch) {
    // stick_off() reports whatever branch it was given, so branches that feed no UART are filtered
    // out here.
    if (branch < CLK_B_UART0 || branch > CLK_B_UART3) return;
    Uart *u = consumer_[branch - CLK_B_UART0];
    if (u != nullptr) u->clock_changed();
}

// ---- the tree ----

void ClockTree::reset() {
    std::lock_guard<std::mutex> g(mu_);
    pll_ = {};
    pll_vote_ = 0;
    // This also drops pending and held updates, just as clearing br_ below frees branches that
    // were stuck off.
    dom_ = {};
    br_ = {};
    power_ = {};
    measure_sel_ = prng_vote_ = 0;
    measure_error_ = 0;
    // The processor runs from power-on: its clock is enabled, on the
    // oscillator.
    br_[CLK_B_CPU].ctl = CLK_BRANCH_ENABLE;
    // The sleep-clock domain runs from the sleep clock.
    dom_[CLK_D_SLEEP].cfg = dom_[CLK_D_SLEEP].a_cfg = CLK_SEL_SLEEP << CLK_CFG_SRC_SHIFT;
}

// Needs mu_ held, like the other rate helpers that take no lock themselves.
uint32_t ClockTree::pll_hz(uint32_t p) const {
    const Pll &x = pll_[p];
    // The PLL's own output bit or its vote is enough; clearing one does not stop it while the
    // other is set.
    const bool runs = (x.mode & CLK_PLL_OUTPUT) != 0 || (pll_vote_ & (1u << p)) != 0;
    if (!runs || x.l == 0) return 0;
    // l is the whole multiplier and alpha a fraction of 2^32: l = 40 with alpha = 0x80000000 gives
    // 40.5 times the oscillator. The products need 64 bits.
    return uint32_t(uint64_t(CLK_XO_HZ) * x.l + ((uint64_t(CLK_XO_HZ) * x.alpha) >> 32));
}

uint32_t ClockTree::source_hz(uint32_t sel) const {
    if (sel == CLK_SEL_XO) return CLK_XO_HZ;
    if (sel == CLK_SEL_SLEEP) return CLK_SLEEP_HZ;
    if (sel >= CLK_SEL_PLL(0) && sel < CLK_SEL_PLL(CLK_PLLS)) return pll_hz(sel - CLK_SEL_PLL(0));
    // An unknown selector gives 0, which makes everything downstream read as off.
    return 0;
}

uint32_t ClockTree::domain_hz_locked(uint32_t d) const {
    const Domain &x = dom_[d];
    // Uses the a_ values in force, not those last written, so a new setting has no effect until
    // apply() copies it.
    uint64_t hz = source_hz((x.a_cfg & CLK_CFG_SRC_MASK) >> CLK_CFG_SRC_SHIFT);
    const uint32_t div = x.a_cfg & CLK_CFG_DIV_MASK;
    // The divider counts in halves: 3 divides by 1.5 and 4 by 2. Values 0 and 1 pass the source
    // through; without the test 0 would divide by zero and 1 would double the rate.
    if (div > 1) hz = hz * 2 / div;
    // M/N scales what the divider left, so M = 1 and N = 4 gives a quarter. N = 0 skips the step
    // instead of dividing by zero.
    if ((x.a_cfg & CLK_CFG_MN) != 0 && x.a_n != 0) hz = hz * x.a_m / x.a_n;
    return uint32_t(hz);
}

uint32_t ClockTree::branch_hz_locked(uint32_t b) const {
    if (b >= CLK_B_COUNT) return 0;
    const Branch &x = br_[b];
    // The PRNG branch has a second way on: its vote runs it even with its own enable bit clear.
    bool on = (x.ctl & CLK_BRANCH_ENABLE) != 0 || (b == CLK_B_PRNG_AHB && (prng_vote_ & CLK_PRNG_VOTE_BIT) != 0);
    // Stuck and reset win over both enable and vote.
    if (!on || x.stuck || (x.reset & 1u) != 0) return 0;
    const uint32_t hz = domain_hz_locked(k_clk_branch_domain[b]);
    return x.div > 1 ? hz / x.div : hz;
}

// Source, divider, M and N come into force together, so no rate is ever computed from a
// half-written setting. Needs mu_ held.
void ClockTree::apply(Domain &d) {
    d.a_cfg = d.cfg;
    d.a_m = d.m;
    d.a_n = d.n;
    d.pending = false;
}

uint32_t ClockTree::read32(uint32_t offset) {
    // The layout macros are absolute addresses, so the base is added back before comparing.
    const uint32_t a = CLK_TREE_BASE + offset;
    std::lock_guard<std::mutex> g(mu_);
    if (a < CLK_PLL(CLK_PLLS)) {
        const uint32_t p = offset / 0x40u;
        const Pll &x = pll_[p];
        switch (offset % 0x40u) {
        case CLK_PLL_MODE: {
            const bool voted = (pll_vote_ & (1u << p)) != 0;
            // Lock is immediate: a PLL reads as locked as soon as it yields a rate, and one with l
            // = 0 never does.
            const bool locked = pll_hz(p) != 0;
            return (x.mode & CLK_PLL_OUTPUT) | (locked ? CLK_PLL_LOCKED : 0) | (voted && locked ? CLK_PLL_ACTIVE : 0);
        }
        case CLK_PLL_L: return x.l;
        case CLK_PLL_ALPHA: return x.alpha;
        default: return 0;
        }
    }
    if (a == CLK_PLL_VOTE) return pll_vote_;
    if (a >= CLK_DOMAIN(0) && a < CLK_DOMAIN(CLK_DOMAINS)) {
        const Domain &x = dom_[(a - CLK_DOMAIN(0)) / 0x20u];
        switch ((a - CLK_DOMAIN(0)) % 0x20u) {
        // UPDATE reads back set only while hold_update() keeps the change waiting; otherwise
        // write32() has already applied it.
        case CLK_DOMAIN_CMD: return x.pending ? CLK_DOMAIN_UPDATE : 0;
        // Reads show the setting in force, so a CFG, M or N written without an update does not
        // read back yet.
        case CLK_DOMAIN_CFG: return x.a_cfg;
        case CLK_DOMAIN_M: return x.a_m;
        case CLK_DOMAIN_N: return x.a_n;
        case CLK_DOMAIN_D: return x.d;
        default: return 0;
        }
    }
    if (a >= CLK_BRANCH(0) && a < CLK_BRANCH(CLK_BRANCHES)) {
        const uint32_t b = (a - CLK_BRANCH(0)) / 0x10u;
        const Branch &x = br_[b];
        switch ((a - CLK_BRANCH(0)) % 0x10u) {
        // OFF follows the computed rate, so an enabled branch whose PLL has stopped still reads as
        // off.
        case CLK_BRANCH_CTL: return (x.ctl & (CLK_BRANCH_ENABLE | CLK_BRANCH_INVERT)) | (branch_hz_locked(b) == 0 ? CLK_BRANCH_OFF : 0);
        case CLK_BRANCH_RESET: return x.reset;
        case CLK_BRANCH_DIV: return x.div;
        default: return 0;
        }
    }
    if (a >= CLK_POWER(0) && a < CLK_POWER(CLK_POWER_DOMAINS)) {
        if ((a - CLK_POWER(0)) % 0x10u != 0) return 0;
        const uint32_t v = power_[(a - CLK_POWER(0)) / 0x10u];
        return v | ((v & CLK_POWER_ENABLE) != 0 ? CLK_POWER_ON : 0);
    }
    if (a == CLK_MEASURE_SEL) return measure_sel_;
    if (a == CLK_MEASURE_HZ) {
        // The selector is the branch number plus one, which leaves 0 to mean that nothing is
        // measured.
        if (measure_sel_ == 0) return 0;
        const uint32_t hz = branch_hz_locked(measure_sel_ - 1);
        // A stopped clock measures exactly 0; the error is added only to a running one.
        return hz == 0 ? 0 : uint32_t(int64_t(hz) + measure_error_);
    }
    if (a == CLK_PRNG_VOTE) return prng_vote_;
    return 0;
}

void ClockTree::write32(uint32_t offset, uint32_t value) {
    const uint32_t a = CLK_TREE_BASE + offset;
    constexpr uint32_t kUarts = CLK_B_UART3 - CLK_B_UART0 + 1;
    uint32_t before[kUarts], after[kUarts];
    {
        std::lock_guard<std::mutex> g(mu_);
        // A write to a PLL, vote or domain can alter several UART rates at once, so all are
        // sampled before and after under one lock.
        for (uint32_t i = 0; i < kUarts; ++i) before[i] = branch_hz_locked(CLK_B_UART0 + i);
        if (a < CLK_PLL(CLK_PLLS)) {
            Pll &x = pll_[offset / 0x40u];
            switch (offset % 0x40u) {
            case CLK_PLL_MODE: x.mode = value & CLK_PLL_OUTPUT; break;
            case CLK_PLL_L: x.l = value; break;
            case CLK_PLL_ALPHA: x.alpha = value; break;
            default: break;
            }
        } else if (a == CLK_PLL_VOTE) {
            pll_vote_ = value & ((1u << CLK_PLLS) - 1u);
        } else if (a >= CLK_DOMAIN(0) && a < CLK_DOMAIN(CLK_DOMAINS)) {
            Domain &x = dom_[(a - CLK_DOMAIN(0)) / 0x20u];
            switch ((a - CLK_DOMAIN(0)) % 0x20u) {
            case CLK_DOMAIN_CMD:
                if ((value & CLK_DOMAIN_UPDATE) == 0) break;
                // Set first because apply() clears it again; for a held domain it stays set until
                // the release.
                x.pending = true;
                if (!x.held) apply(x);
                break;
            case CLK_DOMAIN_CFG: x.cfg = value & (CLK_CFG_DIV_MASK | CLK_CFG_SRC_MASK | CLK_CFG_MN); break;
            case CLK_DOMAIN_M: x.m = value; break;
            case CLK_DOMAIN_N: x.n = value; break;
            case CLK_DOMAIN_D: x.d = value; break;
            default: break;
            }
        } else if (a >= CLK_BRANCH(0) && a < CLK_BRANCH(CLK_BRANCHES)) {
            Branch &x = br_[(a - CLK_BRANCH(0)) / 0x10u];
            switch ((a - CLK_BRANCH(0)) % 0x10u) {
            case CLK_BRANCH_CTL: x.ctl = value & (CLK_BRANCH_ENABLE | CLK_BRANCH_INVERT); break;
            case CLK_BRANCH_RESET: x.reset = value & 1u; break;
            case CLK_BRANCH_DIV: x.div = value; break;
            default: break;
            }
        } else if (a >= CLK_POWER(0) && a < CLK_POWER(CLK_POWER_DOMAINS)) {
            if ((a - CLK_POWER(0)) % 0x10u == 0) power_[(a - CLK_POWER(0)) / 0x10u] = value & CLK_POWER_ENABLE;
        } else if (a == CLK_MEASURE_SEL) {
            // A selector past the last branch selects nothing, which keeps the later subtraction
            // in range.
            measure_sel_ = value <= CLK_B_COUNT ? value : 0;
        } else if (a == CLK_PRNG_VOTE) {
            prng_vote_ = value & CLK_PRNG_VOTE_BIT;
        }
        for (uint32_t i = 0; i < kUarts; ++i) after[i] = branch_hz_locked(CLK_B_UART0 + i);
    }
    // A UART is told only when its core clock really changed (its domain,
    // source or branch): the news restarts its character timing.
    if (listener_ == nullptr) return;
    // Runs with mu_ released, so the listener can call branch_hz() without deadlock.
    for (uint32_t i = 0; i < kUarts; ++i)
        if (before[i] != after[i]) listener_(listener_ctx_, CLK_B_UART0 + i);
}

uint32_t ClockTree::branch_hz(uint32_t branch) const {
    std::lock_guard<std::mutex> g(mu_);
    return branch_hz_locked(branch);
}

uint32_t ClockTree::domain_hz(uint32_t domain) const {
    std::lock_guard<std::mutex> g(mu_);
    return domain < CLK_DOMAINS ? domain_hz_locked(domain) : 0;
}

void ClockTree::set_measure_error(int32_t hz) {
    std::lock_guard<std::mutex> g(mu_);
    measure_error_ = hz;
}

void ClockTree::stick_off(uint32_t branch, bool stuck) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (branch >= CLK_BRANCHES) return;
        br_[branch].stuck = stuck;
    }
    // Unlike write32(), this reports the branch even if its rate did not change.
    if (listener_ != nullptr) listener_(listener_ctx_, branch);
}

void ClockTree::hold_update(uint32_t domain, bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    if (domain >= CLK_DOMAINS) return;
    Domain &x = dom_[domain];
    x.held = hold;
    // The release copies the registers as they are now, including anything written after the
    // update was requested.
    if (!hold && x.pending) apply(x);
}
