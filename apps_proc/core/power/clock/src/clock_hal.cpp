// The clock controller's registers (layout in clock_regs.h).
#include "clock_hal.h"

#include "busywait.h"
#include "clock_regs.h"
#include "hw_io.h"

namespace clock_hal {

namespace {

// Lock and active bits come within 200 us.
constexpr uint32_t kPllPolls = 200;

// Up to 201 reads with 200 waits between them. On a timeout the bits that started the PLL stay
// set; the caller decides what to do.
bool wait_mode(uint32_t pll, uint32_t bit) {
    for (uint32_t i = 0; i <= kPllPolls; ++i) {
        if ((in_dword(CLK_PLL(pll) + CLK_PLL_MODE) & bit) != 0) return true;
        if (i < kPllPolls) busywait_us(1);
    }
    return false;
}

// Read, change, write back: the other bits are kept, but two updates of the same register must not
// overlap or one is lost.
void set_bits(uint32_t addr, uint32_t bits, bool on) {
    const uint32_t v = in_dword(addr);
    out_dword(addr, on ? (v | bits) : (v & ~bits));
}

}  // namespace

// Leaves the mode register alone, so a running PLL is not stopped. source_set_config relies on
// this when it slews one.
void pll_configure(uint32_t pll, uint32_t l, uint32_t alpha) {
    out_dword(CLK_PLL(pll) + CLK_PLL_L, l);
    out_dword(CLK_PLL(pll) + CLK_PLL_ALPHA, alpha);
}

void pll_read(uint32_t pll, uint32_t *l, uint32_t *alpha) {
    *l = in_dword(CLK_PLL(pll) + CLK_PLL_L);
    *alpha = in_dword(CLK_PLL(pll) + CLK_PLL_ALPHA);
}

bool pll_enable(uint32_t pll) {
    // Replaces the whole mode register, unlike the vote below, which changes one bit.
    out_dword(CLK_PLL(pll) + CLK_PLL_MODE, CLK_PLL_OUTPUT);
    return wait_mode(pll, CLK_PLL_LOCKED);
}

void pll_disable(uint32_t pll) { out_dword(CLK_PLL(pll) + CLK_PLL_MODE, 0); }

bool pll_vote(uint32_t pll) {
    // One register holds a bit for each PLL, so the number must be below 32. Success is judged by
    // the active bit, not the lock bit.
    set_bits(CLK_PLL_VOTE, 1u << pll, true);
    return wait_mode(pll, CLK_PLL_ACTIVE);
}

void pll_unvote(uint32_t pll) { set_bits(CLK_PLL_VOTE, 1u << pll, false); }

bool pll_running(uint32_t pll) { return (in_dword(CLK_PLL(pll) + CLK_PLL_MODE) & CLK_PLL_LOCKED) != 0; }

void domain_configure(uint32_t domain, uint32_t select, uint32_t div2, uint32_t m, uint32_t n, uint32_t d2) {
    const uint32_t base = CLK_DOMAIN(domain);
    out_dword(base + CLK_DOMAIN_M, m);
    out_dword(base + CLK_DOMAIN_N, n);
    out_dword(base + CLK_DOMAIN_D, d2);
    out_dword(base + CLK_DOMAIN_CFG, ((select << CLK_CFG_SRC_SHIFT) & CLK_CFG_SRC_MASK) | (div2 & CLK_CFG_DIV_MASK) |
                                         (n != 0 ? CLK_CFG_MN : 0));
    // Written last, after the dividers and the mux are in place. The function does not wait;
    // domain_update_pending tells when the update is done.
    out_dword(base + CLK_DOMAIN_CMD, CLK_DOMAIN_UPDATE);
}

void domain_read(uint32_t domain, uint32_t *select, uint32_t *div2, uint32_t *m, uint32_t *n) {
    const uint32_t base = CLK_DOMAIN(domain);
    const uint32_t cfg = in_dword(base + CLK_DOMAIN_CFG);
    *select = (cfg & CLK_CFG_SRC_MASK) >> CLK_CFG_SRC_SHIFT;
    *div2 = cfg & CLK_CFG_DIV_MASK;
    // With the counter off, M and N are reported as 0, so leftover register values do not enter
    // the rate worked out by domain_hw_hz.
    const bool mn = (cfg & CLK_CFG_MN) != 0;
    *m = mn ? in_dword(base + CLK_DOMAIN_M) : 0;
    *n = mn ? in_dword(base + CLK_DOMAIN_N) : 0;
}

bool domain_update_pending(uint32_t domain) {
    return (in_dword(CLK_DOMAIN(domain) + CLK_DOMAIN_CMD) & CLK_DOMAIN_UPDATE) != 0;
}

void branch_enable(uint32_t branch, bool on) { set_bits(CLK_BRANCH(branch) + CLK_BRANCH_CTL, CLK_BRANCH_ENABLE, on); }
bool branch_enabled(uint32_t branch) {
    return (in_dword(CLK_BRANCH(branch) + CLK_BRANCH_CTL) & CLK_BRANCH_ENABLE) != 0;
}
// The hardware reports off, not on, hence the inverted test. It can lag behind the enable bit,
// which is why the self-test polls it.
bool branch_on(uint32_t branch) { return (in_dword(CLK_BRANCH(branch) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF) == 0; }
void branch_reset(uint32_t branch, bool assert) { out_dword(CLK_BRANCH(branch) + CLK_BRANCH_RESET, assert ? 1u : 0u); }
bool branch_in_reset(uint32_t branch) { return (in_dword(CLK_BRANCH(branch) + CLK_BRANCH_RESET) & 1u) != 0; }
void branch_invert(uint32_t branch, bool invert) {
    set_bits(CLK_BRANCH(branch) + CLK_BRANCH_CTL, CLK_BRANCH_INVERT, invert);
}
void branch_divider(uint32_t branch, uint32_t divider) { out_dword(CLK_BRANCH(branch) + CLK_BRANCH_DIV, divider); }
uint32_t branch_divider_of(uint32_t branch) {
    const uint32_t d = in_dword(CLK_BRANCH(branch) + CLK_BRANCH_DIV);
    // A register of 0 means undivided; returning 1 also lets callers divide by the result.
    return d == 0 ? 1 : d;
}
uint32_t branch_measure(uint32_t branch) {
    // The selector is one above the branch number because 0 deselects: branch 0 is chosen with 1.
    // It is put back to 0 after the reading.
    out_dword(CLK_MEASURE_SEL, branch + 1);
    const uint32_t hz = in_dword(CLK_MEASURE_HZ);
    out_dword(CLK_MEASURE_SEL, 0);
    return hz;
}

void power_enable(uint32_t pd, bool on) { out_dword(CLK_POWER(pd), on ? CLK_POWER_ENABLE : 0u); }
// Reads the status bit, not the enable bit that power_enable writes.
bool power_on(uint32_t pd) { return (in_dword(CLK_POWER(pd)) & CLK_POWER_ON) != 0; }

void prng_vote(bool on) { set_bits(CLK_PRNG_VOTE, CLK_PRNG_VOTE_BIT, on); }
bool prng_off() { return (in_dword(CLK_BRANCH(CLK_B_PRNG_AHB) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF) != 0; }

}  // namespace clock_hal
