// The clock driver's device operations (device 0x2000145) and the calls
// kept for other components.
#include <cstring>
#include <new>

#include "busywait.h"
#include "clock_hal.h"
#include "clock_internal.h"
#include "clock_testing.h"
#include "err.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace clock_drv {

namespace {

// Bounds each status wait: up to 150 polls with 1 us between them, so a branch that never answers
// holds the caller, and the driver lock in enable_locked, for little more than 150 us.
constexpr uint32_t kPolls = 150;
// Used when no row of the UART table reaches the computed rate, or when there is no table at all.
constexpr uint32_t kDefaultUartCorner = 7;

// Logs when either the element's own flag or the driver-wide mask asks for it. The name and v are
// both passed whatever the format, so callers whose text has no number give 0.
void log1(uint32_t flag, uint32_t global, const char *fmt, const char *name, uint32_t v) {
    if ((flag != 0) || (g.global_flags & global) != 0)
        if (ulog_handle l = clock_log()) ulog_realtime_printf(l, 2, fmt, name, v);
}

// Ids handed to clients are table positions plus one: id 1 is clocks[0], and 0 is never valid. The
// bounds test comes before the subtraction, so id 0 cannot wrap round.
Clock *clock_of(ClockIdType id) { return id >= 1 && id <= g.n_clocks ? &g.clocks[id - 1] : nullptr; }
PowerDomain *power_of(uint32_t id) { return id >= 1 && id <= g.n_power ? &g.power[id - 1] : nullptr; }
// Takes the table position plus one, as the source operations do. source_by_id takes the id
// written in the source's definition instead, so the two kinds of number must not be mixed.
Source *source_of(uint32_t id) { return id >= 1 && id <= g.n_sources ? &g.sources[id - 1] : nullptr; }

bool internal(const Clock &c) { return (c.flags & CLOCK_FLAG_INTERNAL) != 0; }
bool has(const Clock &c, uint32_t cap) { return (c.def->caps & cap) != 0; }

// The name lookups in the driver's tables, for clocks, power domains and
// sources alike (clock_find_source_by_name and its siblings).
template <typename T>
dal_result id_by_name(T *items, uint32_t n, const char *name, uint32_t *id) {
    if (name == nullptr || id == nullptr) return CLOCK_ERROR_NULL;
    // The first entry with the name wins. On a miss *id is left as it was.
    for (uint32_t i = 0; i < n; ++i) {
        if (std::strcmp(items[i].def->name, name) == 0) {
            *id = i + 1;
            return DAL_SUCCESS;
        }
    }
    return CLOCK_ERROR_NOT_FOUND;
}

// The domain's configuration kind for a clock's enables.
bool suspendable(const Clock &c) {
    // Asked once when the first enable starts the domain and again when the last disable stops it.
    // Both calls must get the same answer, so these flags have to stay put while the clock is
    // referenced.
    return (c.flags & CLOCK_FLAG_SUSPENDABLE) != 0 || (c.dom->flags & CLOCK_DOMAIN_SUSPENDABLE) != 0;
}

}  // namespace

// Needs g.mu held. The first reference starts the domain and opens the branch; later ones only
// raise refs. The call is counted before anything can fail, so tests also see enables that were
// refused.
dal_result enable_locked(Clock &c) {
    ++c.enables;
    // A fault set by a test is returned before refs or the hardware is touched, so a refused
    // enable leaves nothing to undo.
    if (c.fault != DAL_SUCCESS) return c.fault;
    if (c.refs == 0) {
        // The domain goes first so that the branch has a running input when it opens.
        // disable_locked takes the opposite order.
        domain_enable(*c.dom, suspendable(c));
        clock_hal::branch_enable(c.def->hw, true);
        log1(c.flags & CLOCK_FLAG_LOG_STATE, CLOCK_GLOBAL_LOG_ENABLES, "%s (Enabled: 1)", c.def->name, 0);
        // Without a status bit there is nothing to wait for, and the branch is taken to be on.
        if (has(c, CLOCK_CAP_STATUS)) {
            uint32_t i = 0;
            while (!clock_hal::branch_on(c.def->hw) && i++ < kPolls) busywait_us(1);
            ulog_handle l = clock_log();
            // A branch that stays off is only logged: the enable still counts and still returns
            // success, so callers that must know have to ask op_is_on.
            if (!clock_hal::branch_on(c.def->hw) && l != nullptr)
                ulog_realtime_printf(l, 1, "WARNING:Unable to turn ON clock: %s.", c.def->name);
        }
    }
    ++c.refs;
    return DAL_SUCCESS;
}

namespace {

// Needs g.mu held. Only the last reference touches the hardware, closing the branch before letting
// go of its domain. A never-disable flag, on the clock or driver-wide, leaves both running while
// refs still falls.
dal_result disable_locked(Clock &c) {
    ++c.disables;
    if (c.refs == 1 && (c.flags & CLOCK_FLAG_NEVER_DISABLE) == 0 &&
        (g.global_flags & CLOCK_GLOBAL_NEVER_DISABLE) == 0) {
        clock_hal::branch_enable(c.def->hw, false);
        log1(c.flags & CLOCK_FLAG_LOG_STATE, CLOCK_GLOBAL_LOG_ENABLES, "%s (Enabled: 0)", c.def->name, 0);
        domain_disable(*c.dom, suspendable(c));
    }
    // A disable without a matching enable leaves refs at 0 instead of wrapping to 4294967295, and
    // still reports success.
    if (c.refs > 0) --c.refs;
    return DAL_SUCCESS;
}

// The rate belongs to the domain, so every clock fed by the same domain changes with this one. The
// result goes back in the unit that match asked for.
dal_result set_frequency_locked(Clock &c, uint32_t freq, uint32_t match, uint32_t *result) {
    Domain &d = *c.dom;
    // A domain with this bit set has its rate left alone; op_set_uart_frequency refuses it in the
    // same way.
    if ((d.flags & 0x4000u) != 0) return DAL_ERROR;
    if (d.def->configs == nullptr) return CLOCK_ERROR_NO_CONFIG;
    const ClockFreqConfig *cfg = find_config(d.def->configs, freq, match);
    if (cfg == nullptr) return CLOCK_ERROR_UNSUPPORTED;
    // match carries the unit as well as the kind of match. MHz is tested first because an MHz
    // value would pass the kHz test too. A row of 100000000 Hz is reported as 100 for MHz, 100000
    // for kHz.
    const uint32_t scale = match >= CLOCK_FREQUENCY_MHZ ? 1000000u : match >= CLOCK_FREQUENCY_KHZ ? 1000u : 1u;
    // When the domain already runs from this row there is no switch and no log line, but the
    // caller still gets the rate.
    if (cfg != d.cur) {
        const dal_result r = domain_switch(d, cfg, false);
        if (r != DAL_SUCCESS) return r;
        log1(c.flags & CLOCK_FLAG_LOG_FREQ, CLOCK_GLOBAL_LOG_FREQ, "%s (Freq: %lu)", c.def->name, cfg->freq);
    }
    if (result != nullptr) *result = cfg->freq / scale;
    return DAL_SUCCESS;
}

// A domain with a configuration table, or with one made at run time, answers from the driver's
// record. Only the others are worked out from the registers. With a table but nothing chosen yet,
// *freq is left untouched.
dal_result get_frequency_locked(const Clock &c, uint32_t *freq) {
    const Domain &d = *c.dom;
    if (d.def->configs != nullptr || (d.flags & CLOCK_DOMAIN_ALLOCATED) != 0) {
        if (d.cur == nullptr) return CLOCK_ERROR_NO_CONFIG;
        *freq = d.cur->freq;
        return DAL_SUCCESS;
    }
    return domain_hw_hz(d, freq) ? DAL_SUCCESS : CLOCK_ERROR_FAILED;
}

// Euclid's method: 48 and 18 go to 18 and 12, then 12 and 6, then 6 and 0, giving 6. With one
// argument zero it returns the other, so the caller must deal with zeros itself.
uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// ---- operations ----

#define LOCKED zvrt::MutexGuard lock_(&g.mu)
// Declares c in the calling function and returns from that function on a bad id. It relies on a
// parameter named id, must follow LOCKED, and lets internal clocks through, unlike CONTROLLABLE.
#define CLOCK_OR(err)                     \
    Clock *c = clock_of(id);              \
    if (c == nullptr) return err

// The clock of a client's control operation: -1 for a bad id or a clock
// closed to clients, -42 when its hardware lacks the capability.
dal_result controllable(ClockIdType id, uint32_t cap, Clock **out) {
    Clock *c = clock_of(id);
    if (c == nullptr || internal(*c)) return DAL_ERROR;
    // A cap of 0 means the operation needs nothing special of the hardware.
    if (cap != 0 && !has(*c, cap)) return CLOCK_ERROR_UNSUPPORTED;
    *out = c;
    return DAL_SUCCESS;
}

// Like CLOCK_OR it declares c and may return from the function using it, here with whatever error
// controllable chose. It belongs after LOCKED, since it reads the clock table.
#define CONTROLLABLE(cap)                                   \
    Clock *c = nullptr;                                     \
    if (const dal_result r_ = controllable(id, cap, &c); r_ != DAL_SUCCESS) return r_

dal_result op_get_id(dal_device_handle, const char *name, ClockIdType *id) {
    LOCKED;
    return id_by_name(g.clocks, g.n_clocks, name, id);
}

dal_result op_enable(dal_device_handle, ClockIdType id) {
    LOCKED;
    CONTROLLABLE(0);
    return enable_locked(*c);
}

dal_result op_disable(dal_device_handle, ClockIdType id) {
    LOCKED;
    CONTROLLABLE(0);
    return disable_locked(*c);
}

dal_result op_set_frequency(dal_device_handle, ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    return set_frequency_locked(*c, freq, match, result);
}

dal_result op_set_divider(dal_device_handle, ClockIdType id, uint32_t divider) {
    LOCKED;
    CONTROLLABLE(CLOCK_CAP_DIVIDER);
    clock_hal::branch_divider(c->def->hw, divider);
    log1(c->flags & CLOCK_FLAG_LOG_DIVIDER, CLOCK_GLOBAL_LOG_DIVIDER, "%s (Divider: %lu)", c->def->name, divider);
    return DAL_SUCCESS;
}

dal_result op_invert(dal_device_handle, ClockIdType id, uint32_t invert) {
    LOCKED;
    CONTROLLABLE(CLOCK_CAP_INVERT);
    clock_hal::branch_invert(c->def->hw, invert != 0);
    log1(c->flags & CLOCK_FLAG_LOG_INVERT, CLOCK_GLOBAL_LOG_INVERT, "%s (Inverted: %lu)", c->def->name, invert);
    return DAL_SUCCESS;
}

dal_result op_reset(dal_device_handle, ClockIdType id, uint32_t kind) {
    LOCKED;
    CONTROLLABLE(CLOCK_CAP_RESET);
    // Refused before any register is written. The test relies on the pulse being the highest of
    // the three kinds.
    if (kind > CLOCK_RESET_PULSE) return CLOCK_ERROR_UNSUPPORTED;
    const uint32_t lf = c->flags & CLOCK_FLAG_LOG_RESET;
    // Two separate tests, not an if and else: a pulse passes both, so it asserts and then releases
    // the reset in one call, under one hold of the lock and with no added delay.
    if (kind != CLOCK_RESET_DEASSERT) {
        clock_hal::branch_reset(c->def->hw, true);
        log1(lf, CLOCK_GLOBAL_LOG_RESET, "%s (Reset: 1)", c->def->name, 0);
    }
    if (kind != CLOCK_RESET_ASSERT) {
        clock_hal::branch_reset(c->def->hw, false);
        log1(lf, CLOCK_GLOBAL_LOG_RESET, "%s (Reset: 0)", c->def->name, 0);
    }
    return DAL_SUCCESS;
}

// Reports the enable setting of the branch. op_is_on reports whether the clock is really running,
// which needs the status capability.
dal_result op_is_enabled(dal_device_handle, ClockIdType id, uint32_t *on) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    if (on == nullptr) return CLOCK_ERROR_NULL;
    *on = clock_hal::branch_enabled(c->def->hw) ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_is_on(dal_device_handle, ClockIdType id, uint32_t *on) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    if (on == nullptr) return CLOCK_ERROR_NULL;
    if (!has(*c, CLOCK_CAP_STATUS)) return CLOCK_ERROR_UNSUPPORTED;
    *on = clock_hal::branch_on(c->def->hw) ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_get_frequency(dal_device_handle, ClockIdType id, uint32_t *freq) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    if (freq == nullptr) return CLOCK_ERROR_NULL;
    return get_frequency_locked(*c, freq);
}

dal_result op_select_external(dal_device_handle, ClockIdType id, uint32_t freq, uint32_t source, uint32_t divider,
                              uint32_t m, uint32_t n, uint32_t d2) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    // source counts from the first external source, so it is checked against the width of the
    // range before being added. Nothing large can then wrap into a valid id.
    if (source > CLOCK_SOURCE_EXTERNAL_LAST - CLOCK_SOURCE_EXTERNAL_FIRST) return CLOCK_ERROR_UNSUPPORTED;
    const uint32_t src = CLOCK_SOURCE_EXTERNAL_FIRST + source;
    if (source_by_id(src) == nullptr) return CLOCK_ERROR_UNSUPPORTED;
    // The corner of the closest external configuration at or above freq.
    const ClockFreqConfig *near = search(c->dom->def->configs, freq, CLOCK_FREQUENCY_AT_LEAST,
                                         [](const ClockFreqConfig &r) {
                                             // Rows fed by internal sources are passed over, so
                                             // the corner comes from an external row. When no such
                                             // row is fast enough the corner is 0.
                                             return r.mux.source < CLOCK_SOURCE_EXTERNAL_FIRST ||
                                                    r.mux.source > CLOCK_SOURCE_EXTERNAL_LAST;
                                         });
    // On the heap because the domain goes on pointing at it after this call returns.
    ClockFreqConfig *cfg = new (std::nothrow) ClockFreqConfig{};
    if (cfg == nullptr) return CLOCK_ERROR_NO_MEMORY;
    *cfg = ClockFreqConfig{freq, {src, divider, m, n, d2}, uint8_t(near != nullptr ? near->corner : 0), {}, nullptr};
    // From here cfg belongs to domain_switch, which frees it on failure or when it is replaced.
    // Deleting it here would free it twice.
    return domain_switch(*c->dom, cfg, true);
}

dal_result op_get_power_id(dal_device_handle, const char *name, ClockPowerDomainIdType *id) {
    LOCKED;
    return id_by_name(g.power, g.n_power, name, id);
}

dal_result op_enable_power(dal_device_handle, ClockPowerDomainIdType id) {
    LOCKED;
    PowerDomain *p = power_of(id);
    if (p == nullptr || (p->flags & CLOCK_FLAG_INTERNAL) != 0) return DAL_ERROR;
    // The first reference switches the domain on and returns without waiting for it to come up.
    // p->on records what was asked for; op_log_state prints it beside the state read from the
    // hardware.
    if (p->refs == 0) {
        clock_hal::power_enable(p->def->hw, true);
        p->on = true;
        log1(p->flags & CLOCK_FLAG_LOG_STATE, CLOCK_GLOBAL_LOG_POWER, "%s (Enabled: 1)", p->def->name, 0);
    }
    ++p->refs;
    return DAL_SUCCESS;
}

dal_result op_disable_power(dal_device_handle, ClockPowerDomainIdType id) {
    LOCKED;
    PowerDomain *p = power_of(id);
    if (p == nullptr || (p->flags & CLOCK_FLAG_INTERNAL) != 0) return DAL_ERROR;
    // As for clocks, a never-disable flag keeps the hardware on while the count still falls, and
    // an extra disable leaves it at 0.
    if (p->refs == 1 && (p->flags & CLOCK_FLAG_NEVER_DISABLE) == 0 &&
        (g.global_flags & CLOCK_GLOBAL_NEVER_DISABLE_POWER) == 0) {
        clock_hal::power_enable(p->def->hw, false);
        p->on = false;
        log1(p->flags & CLOCK_FLAG_LOG_STATE, CLOCK_GLOBAL_LOG_POWER, "%s (Enabled: 0)", p->def->name, 0);
    }
    if (p->refs > 0) --p->refs;
    return DAL_SUCCESS;
}

dal_result op_reserved(dal_device_handle) { return DAL_SUCCESS; }

// Hands out the live driver state, not a copy, and does so without the lock. Its contents hold
// still only while g.mu is held.
dal_result op_context(dal_device_handle, void **ctx) {
    if (ctx == nullptr) return CLOCK_ERROR_NULL;
    *ctx = &g;
    return DAL_SUCCESS;
}

// The processor's own clock and sleep are not driven from here yet.
dal_result op_processor_sleep(dal_device_handle, uint32_t mode, uint32_t flags) { return processor_sleep(mode, flags); }
dal_result op_processor_restore(dal_device_handle) { return processor_restore(); }
// No LOCKED here: cpu_frequency takes g.mu itself, and its request to "/clk/cpu" makes that
// resource take g.mu under its node's lock. Holding g.mu across the call would reverse that order.
// The sleep and restore operations likewise take the lock inside.
dal_result op_cpu_frequency(dal_device_handle, uint32_t arg) { return cpu_frequency(arg); }

// Measures the clock in hardware, where op_get_frequency mostly answers from the driver's record.
// The lock is held for as long as the measurement takes.
dal_result op_calc_frequency(dal_device_handle, ClockIdType id, uint32_t *freq) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    if (freq == nullptr) return CLOCK_ERROR_NULL;
    if (!has(*c, CLOCK_CAP_MEASURE)) return CLOCK_ERROR_UNSUPPORTED;
    *freq = clock_hal::branch_measure(c->def->hw);
    return DAL_SUCCESS;
}

dal_result op_config_clock(dal_device_handle, ClockIdType id, uint32_t config) {
    LOCKED;
    CONTROLLABLE(0);
    (void)c;
    if (config < 1 || config > 11) return CLOCK_ERROR_BAD_CONFIG;
    // The controller's branches have no further modes to select.
    return DAL_SUCCESS;
}

// Keeps the domain's present source and divider and picks the smallest M/N that gives 16 x baud.
// With a 19200000 Hz source, div2 of 2 and 115200 baud, a is 3686400 and b is 38400000; their
// divisor 307200 gives M 12, N 125 and a rate of 1843200 Hz.
dal_result op_set_uart_frequency(dal_device_handle, ClockIdType id, uint32_t baud, uint32_t *freq) {
    LOCKED;
    CLOCK_OR(DAL_ERROR);
    Domain &d = *c->dom;
    if ((d.flags & 0x4000u) != 0) return DAL_ERROR;
    if (d.src == nullptr) return CLOCK_ERROR_FAILED;
    const uint64_t input = source_hz(*d.src);
    // div2 is twice the divider, so 2 means undivided and 3 means 1.5. Smaller values are raised
    // to 2, which also keeps the division by div2 below from dividing by zero.
    uint32_t div2 = d.cur != nullptr ? d.cur->mux.div2 : 2;
    if (div2 < 2) div2 = 2;
    // The domain divides by div2 / 2 before the M/N counter, so M/N takes
    // 16 x baud from input x 2 / div2 (the divider counted once).
    const uint64_t a = 16ull * baud * div2, b = 2 * input;
    // A baud rate of 0 or a stopped source makes a or b zero. gcd would then return the other
    // number and yield a useless M or N, so the case is marked with 0 and refused.
    const uint64_t g_ = a == 0 || b == 0 ? 0 : gcd(a, b);
    if (g_ == 0) return CLOCK_ERROR_UNSUPPORTED;
    const uint64_t m = a / g_, n = b / g_;
    // The configuration holds M and N in 32 bits; a ratio that does not reduce far enough is
    // refused rather than cut short.
    if (m > UINT32_MAX || n > UINT32_MAX) return CLOCK_ERROR_UNSUPPORTED;
    // Done in 64 bits from left to right. Each division drops its remainder, so the rate may come
    // out slightly under 16 x baud.
    const uint32_t hz = uint32_t(input * 2 / div2 * m / n);
    uint8_t corner = kDefaultUartCorner;
    // Takes the first row at or above the rate, so the table must be in rising order for that to
    // be the closest one. A row with freq 0 ends it.
    for (const ClockUARTConfig *r = g.uart; r != nullptr && r->freq != 0; ++r) {
        if (r->freq >= hz) {
            corner = r->corner;
            break;
        }
    }
    ClockFreqConfig *cfg = new (std::nothrow) ClockFreqConfig{};
    // Running out of memory stops the system here, whereas op_select_external returns an error.
    if (cfg == nullptr) ERR_FATAL(id, baud, 0);
    *cfg = ClockFreqConfig{hz, {d.src->def->id, div2, uint32_t(m), uint32_t(n), uint32_t(n)}, corner, {}, nullptr};
    // domain_switch owns cfg from here, also when it fails, so the early return below leaks
    // nothing.
    const dal_result r = domain_switch(d, cfg, true);
    if (r != DAL_SUCCESS) return r;
    log1(c->flags & CLOCK_FLAG_LOG_FREQ, CLOCK_GLOBAL_LOG_FREQ, "%s (Freq: %lu)", c->def->name, hz);
    if (freq != nullptr) *freq = hz;
    return DAL_SUCCESS;
}

// Prints -1 for a state the hardware cannot show, to keep it apart from a real 0.
int state_of(int v, bool supported) { return supported ? v : -1; }

// Writes comma-separated lines: a heading and one line per clock, then the same for the power
// domains. The lock is held throughout, so no client call changes the counts midway. The first log
// write that fails ends the dump.
dal_result op_log_state(dal_device_handle, ulog_handle log, uint32_t flags) {
    LOCKED;
    if (log == nullptr) return CLOCK_ERROR_NULL;
    if (ulog_realtime_printf(log, 0, ",CLOCK,ON,ENABLED,RESET,REF COUNT,FREQ CONFIG,FREQ CALC,VOLTAGE,SOURCE") != 0)
        return CLOCK_ERROR_FAILED;
    for (uint32_t i = 0; i < g.n_clocks; ++i) {
        const Clock &c = g.clocks[i];
        const uint32_t hw = c.def->hw;
        const int on = state_of(clock_hal::branch_on(hw), has(c, CLOCK_CAP_STATUS));
        const int en = clock_hal::branch_enabled(hw) ? 1 : 0;
        const int rst = state_of(clock_hal::branch_in_reset(hw), has(c, CLOCK_CAP_RESET));
        // Stays 0 in the log for a domain whose configuration has not been chosen yet.
        uint32_t f = 0;
        get_frequency_locked(c, &f);
        const int corner = c.dom->cur != nullptr ? c.dom->cur->corner : -1;
        const int src = c.dom->src != nullptr ? int(c.dom->src->def->id) : -1;
        int32_t r;
        // Bit 0 of flags asks for each clock to be measured. Otherwise, or where it cannot be, -1
        // fills the FREQ CALC column so the later columns keep their places. The number after the
        // log handle is the count of values and must change with the format.
        if ((flags & 1u) != 0 && has(c, CLOCK_CAP_MEASURE))
            r = ulog_realtime_printf(log, 9, ",%s,%d,%d,%d,%d,%u,%u,%d,%d", c.def->name, on, en, rst, c.refs, f,
                                     clock_hal::branch_measure(hw), corner, src);
        else
            r = ulog_realtime_printf(log, 8, ",%s,%d,%d,%d,%d,%u,-1,%d,%d", c.def->name, on, en, rst, c.refs, f,
                                     corner, src);
        if (r != 0) return CLOCK_ERROR_FAILED;
    }
    if (ulog_realtime_printf(log, 0, "") != 0 || ulog_realtime_printf(log, 0, "") != 0 ||
        ulog_realtime_printf(log, 0, ",POWER DOMAIN,ON,ENABLED,REF COUNT") != 0)
        return CLOCK_ERROR_FAILED;
    for (uint32_t i = 0; i < g.n_power; ++i) {
        const PowerDomain &p = g.power[i];
        if (ulog_realtime_printf(log, 4, ",%s,%d,%d,%d", p.def->name, clock_hal::power_on(p.def->hw) ? 1 : 0,
                                 p.on ? 1 : 0, p.refs) != 0)
            return CLOCK_ERROR_FAILED;
    }
    return DAL_SUCCESS;
}

dal_result op_get_source_id(dal_device_handle, const char *name, ClockSourceIdType *id) {
    LOCKED;
    return id_by_name(g.sources, g.n_sources, name, id);
}

dal_result op_enable_source(dal_device_handle, ClockSourceIdType id) {
    LOCKED;
    Source *s = source_of(id);
    if (s == nullptr) return DAL_ERROR;
    // false makes this a normal vote, not a suspendable one. op_disable_source passes the same
    // value, so the two balance.
    source_enable(*s, false);
    return DAL_SUCCESS;
}

dal_result op_disable_source(dal_device_handle, ClockSourceIdType id) {
    LOCKED;
    Source *s = source_of(id);
    if (s == nullptr) return DAL_ERROR;
    source_disable(*s, false);
    return DAL_SUCCESS;
}

dal_result op_set_source_frequency(dal_device_handle, ClockSourceIdType id, uint32_t freq, uint32_t match,
                                   uint32_t *result) {
    LOCKED;
    Source *s = source_of(id);
    if (s == nullptr) return DAL_ERROR;
    // 64 bits wide so that freq * scale cannot overflow: 5000 MHz is 5000000000 Hz, already beyond
    // 32 bits.
    const uint64_t scale = match >= CLOCK_FREQUENCY_MHZ ? 1000000u : match >= CLOCK_FREQUENCY_KHZ ? 1000u : 1u;
    // Strips the unit and leaves the kind of match that search switches on. This needs the MHz
    // base to be a multiple of the kHz one.
    const uint32_t kind = uint32_t(match % CLOCK_FREQUENCY_KHZ);
    const ClockSourceFreqConfig *cfg =
        search(s->def->configs, freq * scale, kind, [](const ClockSourceFreqConfig &) { return false; });
    if (cfg == nullptr) return CLOCK_ERROR_UNSUPPORTED;
    const dal_result r = source_set_config(*s, cfg);
    if (r != DAL_SUCCESS) return r;
    if (result != nullptr) *result = uint32_t(cfg->freq / scale);
    return DAL_SUCCESS;
}

dal_result op_get_source_frequency(dal_device_handle, ClockSourceIdType id, uint32_t *freq) {
    LOCKED;
    Source *s = source_of(id);
    if (s == nullptr) return DAL_ERROR;
    if (freq == nullptr) return CLOCK_ERROR_NULL;
    *freq = source_hz(*s);
    return DAL_SUCCESS;
}

// ---- the device ----

struct clock_dev {
    dal_device_ctx base;
};

// One static set of contexts, which clock_attach passes to the framework for each attach, so
// attaching needs no memory from this driver.
struct Device {
    dal_driver_ctx drv;
    clock_dev dev;
    dal_client_ctx client;
};

Device g_dev;

// Declared ahead because the table below points at it while its body needs the table.
dal_result clock_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Filled by position: the order here must match the members of dal_clock_interface, and a new
// operation goes in at the same place in both. The init slot only reports success, since
// clock_attach has already run init.
constexpr dal_clock_interface k_iface = {
    {clock_attach, dal_std_detach, [](dal_device_handle) { return DAL_SUCCESS; }, dal_std_deinit, dal_std_open,
     dal_std_close, dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_get_id, op_enable, op_disable, op_set_frequency, op_set_divider, op_invert, op_reset,
    op_is_enabled, op_is_on, op_get_frequency, op_select_external, op_get_power_id, op_enable_power,
    op_disable_power, op_reserved, op_context, op_processor_sleep, op_processor_restore, op_calc_frequency,
    op_config_clock, op_set_uart_frequency, op_log_state, op_get_source_id, op_enable_source, op_disable_source,
    op_set_source_frequency, op_get_source_frequency, op_cpu_frequency,
};

dal_result clock_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // The driver initialises itself on the first attach.
    init();
    // Filled on the first attach only; a null devices pointer marks it as not yet set up. Later
    // attaches keep what the context already holds.
    if (g_dev.drv.devices == nullptr) g_dev.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(clock_dev), 0, 0, &g_dev.dev};
    return dal_fw_attach_static(name, id, &g_dev.drv, &g_dev.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_CLOCK};

const dal_clock_interface *iface(dal_device_handle h) { return dal_local_iface<dal_clock_interface>(h); }

}  // namespace

}  // namespace clock_drv

using namespace clock_drv;

extern "C" {

// The 1 is the number of entries in k_ids and must grow with it.
const dal_driver_info dal_clock_driver_info = {clock_attach, 1, k_ids};

// Calls through the handle's own table and answers DAL_ERROR when the handle yields none. It
// expects the handle to be named h.
#define CLOCK_CALL(op, ...)                                  \
    const dal_clock_interface *i = iface(h);                 \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR
// Separate because an empty argument list would leave a stray comma after h.
#define CLOCK_CALL0(op)                                      \
    const dal_clock_interface *i = iface(h);                 \
    return i != nullptr ? i->op(h) : DAL_ERROR

// Also known as clock_find_by_name.
dal_result Clock_GetClockId(dal_device_handle h, const char *name, ClockIdType *id) { CLOCK_CALL(get_clock_id, name, id); }
dal_result Clock_EnableClock(dal_device_handle h, ClockIdType id) { CLOCK_CALL(enable_clock, id); }
dal_result Clock_DisableClock(dal_device_handle h, ClockIdType id) { CLOCK_CALL(disable_clock, id); }
dal_result Clock_SetClockFrequency(dal_device_handle h, ClockIdType id, uint32_t freq, uint32_t match,
                                   uint32_t *result) {
    CLOCK_CALL(set_clock_frequency, id, freq, match, result);
}
dal_result Clock_SetClockDivider(dal_device_handle h, ClockIdType id, uint32_t divider) { CLOCK_CALL(set_clock_divider, id, divider); }
dal_result Clock_InvertClock(dal_device_handle h, ClockIdType id, uint32_t invert) { CLOCK_CALL(invert_clock, id, invert); }
dal_result Clock_ResetClock(dal_device_handle h, ClockIdType id, uint32_t kind) { CLOCK_CALL(reset_clock, id, kind); }
dal_result Clock_IsClockEnabled(dal_device_handle h, ClockIdType id, uint32_t *on) { CLOCK_CALL(is_clock_enabled, id, on); }
dal_result Clock_IsClockOn(dal_device_handle h, ClockIdType id, uint32_t *on) { CLOCK_CALL(is_clock_on, id, on); }
dal_result Clock_GetClockFrequency(dal_device_handle h, ClockIdType id, uint32_t *freq) { CLOCK_CALL(get_clock_frequency, id, freq); }
dal_result Clock_SelectExternalSource(dal_device_handle h, ClockIdType id, uint32_t freq, uint32_t source,
                                      uint32_t divider, uint32_t m, uint32_t n, uint32_t d2) {
    CLOCK_CALL(select_external_source, id, freq, source, divider, m, n, d2);
}
dal_result Clock_GetPowerDomainId(dal_device_handle h, const char *name, ClockPowerDomainIdType *id) {
    CLOCK_CALL(get_power_domain_id, name, id);
}
dal_result Clock_EnablePowerDomain(dal_device_handle h, ClockPowerDomainIdType id) { CLOCK_CALL(enable_power_domain, id); }
dal_result Clock_DisablePowerDomain(dal_device_handle h, ClockPowerDomainIdType id) { CLOCK_CALL(disable_power_domain, id); }
dal_result Clock_ProcessorSleep(dal_device_handle h, uint32_t mode, uint32_t flags) { CLOCK_CALL(processor_sleep, mode, flags); }
dal_result Clock_ProcessorRestore(dal_device_handle h) { CLOCK_CALL0(processor_restore); }
dal_result Clock_CalcClockFrequency(dal_device_handle h, ClockIdType id, uint32_t *freq) { CLOCK_CALL(calc_clock_frequency, id, freq); }
dal_result Clock_ConfigClock(dal_device_handle h, ClockIdType id, uint32_t config) { CLOCK_CALL(config_clock, id, config); }
dal_result Clock_SetUARTFrequency(dal_device_handle h, ClockIdType id, uint32_t baud, uint32_t *freq) {
    CLOCK_CALL(set_uart_frequency, id, baud, freq);
}
dal_result Clock_LogState(dal_device_handle h, ulog_handle log, uint32_t flags) { CLOCK_CALL(log_state, log, flags); }
dal_result Clock_GetSourceId(dal_device_handle h, const char *name, ClockSourceIdType *id) { CLOCK_CALL(get_source_id, name, id); }
dal_result Clock_EnableSource(dal_device_handle h, ClockSourceIdType id) { CLOCK_CALL(enable_source, id); }
dal_result Clock_DisableSource(dal_device_handle h, ClockSourceIdType id) { CLOCK_CALL(disable_source, id); }
dal_result Clock_SetSourceFrequency(dal_device_handle h, ClockSourceIdType id, uint32_t freq, uint32_t match,
                                    uint32_t *result) {
    CLOCK_CALL(set_source_frequency, id, freq, match, result);
}
dal_result Clock_GetSourceFrequency(dal_device_handle h, ClockSourceIdType id, uint32_t *freq) {
    CLOCK_CALL(get_source_frequency, id, freq);
}

// Usable before the driver is up. Once it is ready, the call takes a counted reference on the
// clock; before that, or when the chip's table lacks the clock, it votes in the hardware directly
// and waits for the clock to run.
dal_result clock_prng_enable(void) {
    if (g.ready) {
        LOCKED;
        uint32_t id = 0;
        if (id_by_name(g.clocks, g.n_clocks, "gcc_prng_ahb_clk", &id) == DAL_SUCCESS)
            return enable_locked(g.clocks[id - 1]) == DAL_SUCCESS ? DAL_SUCCESS : CLOCK_ERROR_FAILED;
    }
    clock_hal::prng_vote(true);
    for (uint32_t i = 0; i < kPolls; ++i) {
        if (!clock_hal::prng_off()) return DAL_SUCCESS;
        busywait_us(1);
    }
    // The loop ends on a wait, so the state is read once more before the call is judged a failure.
    return clock_hal::prng_off() ? CLOCK_ERROR_FAILED : DAL_SUCCESS;
}

dal_result clock_prng_disable(void) {
    if (g.ready) {
        LOCKED;
        uint32_t id = 0;
        if (id_by_name(g.clocks, g.n_clocks, "gcc_prng_ahb_clk", &id) == DAL_SUCCESS) return disable_locked(g.clocks[id - 1]);
    }
    clock_hal::prng_vote(false);
    return DAL_SUCCESS;
}

void Clock_DeferVoltageVotes(void) {
    // Leaves before touching g.mu, as the driver's state is not ready yet.
    if (!g.ready) return;
    LOCKED;
    g.deferred = true;
}

void Clock_EndVoltageDeferral(void) {
    if (!g.ready) return;
    LOCKED;
    // Cleared and reissued under one hold of the lock, so no other vote comes in between. The flag
    // is not a count: one call here ends the deferral however many times it was begun.
    g.deferred = false;
    reissue_votes();
}

// ---- what the tests of callers read ----

int clock_testing_get(const char *name, clock_testing_state *out) {
    if (name == nullptr || out == nullptr) return -1;
    // Brings the driver up if no one has attached yet. It must come before LOCKED, which uses the
    // driver's mutex.
    init();
    LOCKED;
    uint32_t id = 0;
    if (id_by_name(g.clocks, g.n_clocks, name, &id) != DAL_SUCCESS) return -1;
    const Clock &c = g.clocks[id - 1];
    uint32_t f = 0;
    get_frequency_locked(c, &f);
    *out = clock_testing_state{c.refs, c.enables, c.disables, f, clock_hal::branch_divider_of(c.def->hw),
                               clock_hal::branch_in_reset(c.def->hw) ? 1u : 0u};
    return 0;
}

int clock_testing_fail_enables(const char *name, dal_result result) {
    if (name == nullptr) return -1;
    init();
    LOCKED;
    uint32_t id = 0;
    if (id_by_name(g.clocks, g.n_clocks, name, &id) != DAL_SUCCESS) return -1;
    // Stays in force for later enables until a call with DAL_SUCCESS clears it.
    g.clocks[id - 1].fault = result;
    return 0;
}

int clock_testing_branch(const char *name) {
    if (name == nullptr) return -1;
    init();
    LOCKED;
    uint32_t id = 0;
    if (id_by_name(g.clocks, g.n_clocks, name, &id) != DAL_SUCCESS) return -1;
    return int(g.clocks[id - 1].def->hw);
}

void clock_testing_reset(void) {
    init();
    {
        // The inner block lets the lock go before init runs again.
        LOCKED;
        forget();
    }
    init();
}

// Unlike clock_testing_reset it does not build the driver again; that is left to the next call
// that runs init.
void clock_testing_forget(void) {
    init();
    LOCKED;
    forget();
}

void clock_testing_use_bsp(const ClockBSP *bsp) {
    // Set before the reset, so that the init which ends it builds from the new tables.
    use_test_bsp(bsp);
    clock_testing_reset();
}

// Reads the results of the two vote tables, which can differ from what "/vdd/cx" was last told. It
// does not run init, so the driver must be up already.
void clock_testing_corners(uint8_t *normal, uint8_t *suspendable) {
    LOCKED;
    if (normal != nullptr) *normal = g.result[0];
    if (suspendable != nullptr) *suspendable = g.result[1];
}

}  // extern "C"
