// The clock self-test: every clock checked as it is, or enabled, taken
// through each frequency of its domain, measured against the margin, and
// disabled again.
#include <cstdlib>

#include "busywait.h"
#include "clock_hal.h"
#include "clock_internal.h"
#include "ulog_core.h"
#include "ulog_front.h"

namespace clock_drv {

namespace {

// Walks the clock table and takes each idle clock through its domain's rows with the driver's own
// domain_enable, domain_switch and domain_disable, so source references and rail votes follow the
// test as they would a client. run_bist owns the log and the failure count, Bist::test handles one
// clock, and measure judges each rate. A clock that already has references is only read, not
// switched. The tables in g must be built first; init makes the call with g.mu held.
constexpr uint32_t kPolls = 150;
// Tried before the relative margin in measure, which comes out as 0 for a wanted rate below 1 MHz.
constexpr uint32_t kToleranceHz = 1000;

// Reads the status up to 151 times with 150 one-microsecond waits between, so the last wait is
// still followed by a read.
bool wait_on(uint32_t hw, bool on) {
    for (uint32_t i = 0; i <= kPolls; ++i) {
        if (clock_hal::branch_on(hw) == on) return true;
        if (i < kPolls) busywait_us(1);
    }
    return false;
}

struct Bist {
    ulog_handle log;
    // The number before the format is the count of values after it, hence one overload for each
    // shape of line.
    void line(const char *fmt) { ulog_realtime_printf(log, 0, fmt); }
    void line(const char *fmt, const char *s) { ulog_realtime_printf(log, 1, fmt, s); }
    void line(const char *fmt, int a) { ulog_realtime_printf(log, 1, fmt, a); }
    void line(const char *fmt, int a, int b) { ulog_realtime_printf(log, 2, fmt, a, b); }

    // The measured rate against the wanted one.
    bool measure(const Clock &c, uint32_t want) {
        // A clock that cannot be measured passes, so this capability gap alone does not fail the
        // test.
        if ((c.def->caps & CLOCK_CAP_MEASURE) == 0) {
            line("   CalcClockFrequency: NOT SUPPORTED");
            return true;
        }
        const uint32_t got = clock_hal::branch_measure(c.def->hw);
        line("   CalcClockFrequency: %d Hz", int(got));
        // The subtraction is done in 64 signed bits because an unsigned one would wrap when the
        // clock runs slow: 99 against 100 must give 1.
        const int err = std::abs(int(int64_t(got) - int64_t(want)));
        if (uint32_t(err) <= kToleranceHz) {
            line("   Frequency error %d Hz is within error tolerance of %d Hz", err, int(kToleranceHz));
            return true;
        }
        // 100 Hz for each whole MHz wanted. For 19200000 Hz the division gives 19 and the margin
        // is 1900 Hz.
        const int margin = int(want / 1000000u * 100u);
        if (err <= margin) {
            line("   Frequency error %d Hz is within error margin of %d Hz", err, margin);
            return true;
        }
        line("   Frequency error %d Hz exceeds error margin of %d Hz", err, margin);
        return false;
    }

    bool check_running(const Clock &c) {
        bool ok = true;
        line("   IsClockEnabled: %d", clock_hal::branch_enabled(c.def->hw) ? 1 : 0);
        if ((c.def->caps & CLOCK_CAP_STATUS) != 0) {
            const bool on = clock_hal::branch_on(c.def->hw);
            line("   IsClockOn: %d", on ? 1 : 0);
            if (!on) {
                line("   IsClockOn: status mismatch");
                ok = false;
            }
        } else {
            line("   IsClockOn: NOT SUPPORTED");
        }
        uint32_t hz = 0;
        if (c.dom->cur != nullptr) hz = c.dom->cur->freq;
        else if (!domain_hw_hz(*c.dom, &hz)) hz = 0;
        // measure stands first in the && so that the rate is still logged after a status mismatch.
        return measure(c, hz / clock_hal::branch_divider_of(c.def->hw)) && ok;
    }

    bool test(Clock &c) {
        line("Testing %s...", c.def->name);
        // Switching or disabling a clock in use would disturb its users.
        if (c.refs != 0) return check_running(c);
        if ((c.flags & CLOCK_FLAG_INTERNAL) != 0) {
            line("   EnableClock: NOT SUPPORTED");
            return true;
        }
        Domain &d = *c.dom;
        const bool susp = (c.flags & CLOCK_FLAG_SUSPENDABLE) != 0 || (d.flags & CLOCK_DOMAIN_SUSPENDABLE) != 0;
        // domain_switch deletes an allocated configuration once it is replaced, so such a pointer
        // must not be kept for the restore below. The domain then stays on the last row tested.
        const ClockFreqConfig *was = (d.flags & CLOCK_DOMAIN_ALLOCATED) != 0 ? nullptr : d.cur;
        domain_enable(d, susp);
        clock_hal::branch_enable(c.def->hw, true);
        bool ok = true;
        if (!wait_on(c.def->hw, true)) {
            line("   Unable to turn ON clock: %s.", c.def->name);
            ok = false;
        }
        if (d.def->configs == nullptr) {
            line("   SetClockFrequency: NOT SUPPORTED");
            uint32_t hz = 0;
            if (ok && domain_hw_hz(d, &hz)) ok = measure(c, hz / clock_hal::branch_divider_of(c.def->hw));
        } else {
            for (const ClockFreqConfig *r = d.def->configs; r->freq != 0; ++r) {
                if (!applies(r->chip) ||
                    (r->mux.source >= CLOCK_SOURCE_EXTERNAL_FIRST && r->mux.source <= CLOCK_SOURCE_EXTERNAL_LAST))
                    continue;
                line("   SetClockFrequency:  %d Hz", int(r->freq));
                if (domain_switch(d, r, false) != DAL_SUCCESS || d.cur != r) {
                    line("   Frequency mismatch -- wanted: %d Hz vs got: %d Hz", int(r->freq),
                         int(d.cur != nullptr ? d.cur->freq : 0));
                    ok = false;
                    continue;
                }
                // Rows after a failed one are still measured; ok only remembers that something
                // failed.
                ok = measure(c, r->freq / clock_hal::branch_divider_of(c.def->hw)) && ok;
            }
            if (was != nullptr) domain_switch(d, was, false);
        }
        // Reverse of the start: the branch is gated before the domain gives up its source. The
        // same susp value must be used, since each kind has its own count.
        clock_hal::branch_enable(c.def->hw, false);
        domain_disable(d, susp);
        if ((c.def->caps & CLOCK_CAP_STATUS) != 0 && !wait_on(c.def->hw, false)) {
            line("   Unable to turn OFF clock: %s.", c.def->name);
            ok = false;
        }
        return ok;
    }
};

}  // namespace

bool run_bist(uint32_t log_size) {
    Bist b{ulog_core_find("Clock BIST Log")};
    if (b.log == nullptr) {
        if (ulog_core_log_create(&b.log, "Clock BIST Log", log_size, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) !=
                ULOG_SUCCESS ||
            b.log == nullptr)
            return false;
        // Written only for a newly created log; one found by name is reused as it is.
        ulog_core_set_header(b.log, "Content-Type: text/tagged-log-1.0;");
    }
    int failed = 0;
    for (uint32_t i = 0; i < g.n_clocks; ++i) {
        Clock &c = g.clocks[i];
        const bool ok = b.test(c);
        b.line(ok ? "   Clock %s BIST Passed!" : "   Clock %s BIST Failed!", c.def->name);
        failed += ok ? 0 : 1;
    }
    if (failed == 0)
        b.line("Clock BIST Passed!");
    else
        b.line("Clock BIST Failed %d out of %d tests!", failed, int(g.n_clocks));
    return failed == 0;
}

}  // namespace clock_drv
