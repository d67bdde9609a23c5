// The clock driver's state, shared by its initialisation, its operations
// and its NPA side.
#pragma once

#include <stdint.h>

#include "clock_bsp.h"
#include "clock_driver.h"
#include "npa.h"
#include "npa_resource.h"
#include "ulog.h"
#include "zvrt.h"

namespace clock_drv {

// A corner vote: normal or suspendable.
struct Vote {
    uint8_t corner;
    bool suspendable;
};

struct Source {
    const ClockSourceDef *def;
    const ClockSourceFreqConfig *cur;
    const ClockSourceFreqConfig *dflt;
    uint32_t count, susp;
    Vote vote;
    uint32_t flags;
    Source *parent;
    npa_client_handle client;
    const npa_resource *client_resource;
};

struct Domain {
    const ClockDomainDef *def;
    const ClockFreqConfig *cur;
    uint32_t count, susp;
    Vote vote;
    uint32_t flags;
    Source *src;
};

struct Clock {
    const ClockBranchDef *def;
    uint32_t refs;
    uint32_t flags;
    Domain *dom;
    uint32_t enables, disables;   // calls, for the tests of callers
    dal_result fault;             // what enables answer instead (tests)
};

struct PowerDomain {
    const ClockPowerDomainDef *def;
    uint32_t refs;
    uint32_t flags;
    bool on;
};

struct Driver {
    zvrt_mutex mu;
    bool have_mu;
    bool ready;
    uint32_t global_flags;
    uint32_t chip_family, chip_id, chip_version;
    Source *sources;
    uint32_t n_sources;
    Domain *domains;
    uint32_t n_domains;
    Clock *clocks;
    uint32_t n_clocks;
    PowerDomain *power;
    uint32_t n_power;
    uint8_t source_map[CLOCK_SOURCE_IDS];
    // Vote tables (normal, suspendable): counts per corner, their results
    // and what "/vdd/cx" was last told.
    uint32_t votes[2][10];
    uint8_t result[2];
    uint8_t issued[2];
    bool deferred;
    npa_client_handle cx[2];
    const npa_resource *cx_resource;
    const ClockUARTConfig *uart;
    const ClockImageBSPConfig *image;
};

extern Driver g;

void init();
// "Clock Log" (looked up: a test's new chip forgets the logs).
ulog_handle clock_log();
void forget();
void use_test_bsp(const ClockBSP *bsp);
bool applies(const ClockChipApplicability &a);
const ClockFreqConfig *find_config(const ClockFreqConfig *rows, uint32_t freq, uint32_t match);
// The row for hz (Hz) by match kind; null when none.
template <typename Row, typename Skip>
inline const Row *search(const Row *rows, uint64_t hz, uint32_t kind, Skip skip) {
    const Row *above = nullptr, *below = nullptr;
    for (const Row *r = rows; r != nullptr && r->freq != 0; ++r) {
        if (!applies(r->chip) || skip(*r)) continue;
        if (r->freq == hz) return r;
        if (r->freq > hz && (above == nullptr || r->freq < above->freq)) above = r;
        if (r->freq < hz && (below == nullptr || r->freq > below->freq)) below = r;
    }
    switch (kind) {
    case CLOCK_FREQUENCY_AT_LEAST: return above;
    case CLOCK_FREQUENCY_AT_MOST: return below;
    case CLOCK_FREQUENCY_CLOSEST:
        if (above == nullptr) return below;
        if (below == nullptr) return above;
        return above->freq - hz < hz - below->freq ? above : below;
    default: return nullptr;
    }
}

void vote(Vote &v, Vote now);
Source *source_by_id(uint32_t id);
uint32_t source_hz(const Source &s);
void source_enable(Source &s, bool suspendable);
void source_disable(Source &s, bool suspendable);
dal_result source_set_config(Source &s, const ClockSourceFreqConfig *cfg);
void domain_enable(Domain &d, bool suspendable);
void domain_disable(Domain &d, bool suspendable);
// Takes cfg over when allocated (freed when replaced or on failure).
dal_result domain_switch(Domain &d, const ClockFreqConfig *cfg, bool allocated);
bool domain_hw_hz(const Domain &d, uint32_t *hz);
void reissue_votes();
// Under the lock: the first enable runs the clock's domain and source.
dal_result enable_locked(Clock &c);
// The power resources, the CPU clock and "/clk/cpu", once per graph (start-up
// after the driver's initialisation; outside the driver's lock, which
// "/clk/cpu" takes under its node's); the CPU forgets the driver's domains
// with the driver.
// remote false: the power processor's clocks are left to the caller (a
// test's graph without the power processor).
void npa_setup(const ClockImageBSPConfig *image, bool remote);
void npa_forget();
// Processor sleep: to the sleep level when flags bit 0 says so, then the
// kernel's wait for interrupt (mode 0) or collapse (mode 1; flags bit 1:
// without retention); restore goes back to the level sleep left.
dal_result processor_sleep(uint32_t mode, uint32_t flags);
dal_result processor_restore();
// 1: the highest level at the current corner, as the state of "/clk/cpu";
// else "/clk/cpu" evaluated again.
dal_result cpu_frequency(uint32_t arg);
// The self-test of every clock, into "Clock BIST Log"; true when all pass.
bool run_bist(uint32_t log_size);

}  // namespace clock_drv
