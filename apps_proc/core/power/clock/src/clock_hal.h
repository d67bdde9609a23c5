// The clock controller's registers (clock_regs.h) behind the operations the
// driver needs of each element. What an element lacks (its capability bits)
// the driver reports as not supported.
#pragma once

#include <stdint.h>

#include "clock_bsp.h"

namespace clock_hal {

// Sources.
void pll_configure(uint32_t pll, uint32_t l, uint32_t alpha);
void pll_read(uint32_t pll, uint32_t *l, uint32_t *alpha);
// Output enable, waiting up to 200 us for the lock; false when it stays
// unlocked.
bool pll_enable(uint32_t pll);
void pll_disable(uint32_t pll);
// Through the vote register, waiting for the active bit likewise.
bool pll_vote(uint32_t pll);
void pll_unvote(uint32_t pll);
bool pll_running(uint32_t pll);

// Domains.
void domain_configure(uint32_t domain, uint32_t select, uint32_t div2, uint32_t m, uint32_t n, uint32_t d2);
void domain_read(uint32_t domain, uint32_t *select, uint32_t *div2, uint32_t *m, uint32_t *n);
bool domain_update_pending(uint32_t domain);

// Branch clocks.
void branch_enable(uint32_t branch, bool on);
bool branch_enabled(uint32_t branch);
bool branch_on(uint32_t branch);
void branch_reset(uint32_t branch, bool assert);
bool branch_in_reset(uint32_t branch);
void branch_invert(uint32_t branch, bool invert);
void branch_divider(uint32_t branch, uint32_t divider);
uint32_t branch_divider_of(uint32_t branch);
uint32_t branch_measure(uint32_t branch);

// Power domains.
void power_enable(uint32_t pd, bool on);
bool power_on(uint32_t pd);

// The random-generator clock's vote and state.
void prng_vote(bool on);
bool prng_off();

}  // namespace clock_hal
