// The low-power resources of this system, their modes' latencies (19.2 MHz
// ticks, one table entry since there is one frequency table) and the
// synthesized modes "synth" combines them into.
#include "sleep_lpr.h"

#include <string.h>

#include <initializer_list>

#include "err.h"
#include "lpr_rpm_sync.h"
#include "mpmint.h"
#include "sleep_freq.h"
#include "sleep_log.h"
#include "sleep_os.h"

namespace sleep_fw {

namespace {

// enter, exit, backoff
constexpr uint32_t kPcNoRet[] = {30000, 35000, 35000};
constexpr uint32_t kPcRet[] = {15000, 35000, 35000};
// "cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret" adds up to 524 + 649 + 48000 + 30000
// = 79173 ticks to enter and 265 + 126 + 48000 + 35000 = 83391 to exit.
constexpr uint32_t kCxoShutdown[] = {524, 265, 265};
// The backoff is far below the exit latency, so the deepest mode backs off by 265 + 126 + 148 +
// 35000 = 35539 ticks, not by its 83391 exit ticks.
constexpr uint32_t kRpmSync[] = {48000, 48000, 148};
constexpr uint32_t kVddDigMin[] = {649, 126, 126};

// The table has one entry: a pointer to a single number of the triple. A LUT index of 1 would read
// the neighbouring latency, so lut_index has to stay 0.
constexpr Latency ticks(const uint32_t *t) { return Latency{1, t, nullptr}; }

// Stand in for modes without work of their own, because the sleep cycle calls enter and exit
// without a null check.
void no_enter(uint64_t) {}
void no_exit() {}

Lprm mode(const char *name, const uint32_t *l) {
    return Lprm{name, ticks(&l[0]), ticks(&l[1]), ticks(&l[2]), no_enter, no_exit, false, false,
                0,    0,           0,           nullptr,     {},      0};
}

struct Tables {
    Lprm cpu_vdd[2];
    Lprm cxo[1];
    Lprm rpm[1];
    Lprm vdd_dig[1];
    Lpr lprs[4];
    SynthLpr synth;
};
// A null name in lprs[0] marks the tables as not built yet. They hold pointers into each other, so
// they must be built in place and not copied.
Tables g;

void add_component(SynthMode &s, Lprm *m) {
    // The link goes both ways: the synthesized mode lists its components, and each component knows
    // whom to tell. "pc_no_ret" is in all three synthesized modes and fills its synth_list, so a
    // further mode using it needs a longer list.
    s.components[s.component_count++] = m;
    if (m->synth_count < 3) m->synth_list[m->synth_count++] = &s;
}

// A mode's synthesized modes learn that it was enabled or disabled.
void tell_synth(SynthMode &s, bool enabled) {
    if (enabled) {
        // A count above the number of components means one was reported enabled twice without a
        // disable between.
        if (++s.enabled_count > s.component_count) ERR_FATAL(s.enabled_count, s.component_count, 0);
    } else if (s.enabled_count > 0) {
        --s.enabled_count;
    }
    // A synthesized mode is usable when all its components are enabled. enabled_modes moves just
    // on a change of that, so the first three of four components leave it alone and the fourth
    // adds one.
    const bool disabled = s.enabled_count != s.component_count;
    if (disabled == s.disabled) return;
    s.disabled = disabled;
    if (disabled) --g.synth.enabled_modes;
    else ++g.synth.enabled_modes;
    // Also catches a decrement below zero, which wraps to a huge value.
    if (g.synth.enabled_modes > kSynthModes) ERR_FATAL(g.synth.enabled_modes, 0, 0);
}

void tell_mode(Lprm &m, bool enabled) {
    // "pc_ret" is such a mode: enabling it sets its flag and logs this, but makes no synthesized
    // mode available.
    if (m.synth_count == 0) {
        log(kLogRequests,
            "  Mode is not a component of any synthesized mode (lpr: \"%s\") (lprm: \"%s\") (registered: %d)",
            m.parent->name, m.name, m.parent->registered ? 1 : 0);
        return;
    }
    // Enabled: the modes that contain it from the last to the first;
    // disabled: from the first to the last.
    for (uint32_t i = 0; i < m.synth_count; ++i) {
        const uint32_t k = enabled ? m.synth_count - 1 - i : i;
        tell_synth(*m.synth_list[k], enabled);
    }
}

}  // namespace

void lpr_reset() {
    // Building the modes afresh also clears their synth_count, so the add_component calls below do
    // not pile up links when the tables are reset again.
    g.cpu_vdd[0] = mode("pc_no_ret", kPcNoRet);
    g.cpu_vdd[1] = mode("pc_ret", kPcRet);
    g.cpu_vdd[0].enter = cpu_vdd_enter_no_ret;
    g.cpu_vdd[1].enter = cpu_vdd_enter_ret;
    g.cpu_vdd[0].exit = g.cpu_vdd[1].exit = cpu_vdd_exit;
    g.cxo[0] = mode("shutdown", kCxoShutdown);
    g.rpm[0] = mode("sync", kRpmSync);
    g.rpm[0].enter = rpm_sync_enter;
    g.rpm[0].exit = rpm_sync_exit;
    // Inputs that fired while the oscillator was off run their handlers.
    g.cxo[0].exit = mpmint_trigger_interrupts;
    g.vdd_dig[0] = mode("min", kVddDigMin);
    g.lprs[0] = Lpr{"cpu_vdd", 2, g.cpu_vdd, false, 0};  // lpr_definition_cpu_vdd
    g.lprs[1] = Lpr{"cxo", 1, g.cxo, false, 0};
    g.lprs[2] = Lpr{"rpm", 1, g.rpm, false, 0};
    g.lprs[3] = Lpr{"vdd_dig", 1, g.vdd_dig, false, 0};
    for (Lpr &l : g.lprs) {
        for (uint32_t i = 0; i < l.mode_count; ++i) l.modes[i].parent = &l;
    }
    g.synth = SynthLpr{};
    SynthMode *s = g.synth.modes;
    s[0].name = "cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret";
    s[1].name = "cxo.shutdown + rpm.sync + cpu_vdd.pc_no_ret";
    s[2].name = "cpu_vdd.pc_no_ret";
    // The order matters: components are entered from first to last and exited in reverse. cpu_vdd
    // comes last because its enter function puts the processor down, and what follows it would run
    // only after the wake-up.
    for (Lprm *m : {&g.cxo[0], &g.vdd_dig[0], &g.rpm[0], &g.cpu_vdd[0]}) add_component(s[0], m);
    for (Lprm *m : {&g.cxo[0], &g.rpm[0], &g.cpu_vdd[0]}) add_component(s[1], m);
    add_component(s[2], &g.cpu_vdd[0]);
    // Has to agree with enabled_modes being 0. If a mode started as not disabled, its first
    // incomplete vote would count as a change and take enabled_modes below zero.
    for (SynthMode &m : g.synth.modes) m.disabled = true;
}

Lpr *lpr_find(const char *name) {
    if (g.lprs[0].name == nullptr) lpr_reset();
    for (Lpr &l : g.lprs) {
        if (name != nullptr && strcmp(l.name, name) == 0) return &l;
    }
    return nullptr;
}

SynthLpr &synth() {
    if (g.lprs[0].name == nullptr) lpr_reset();
    return g.synth;
}

uint32_t lprm_latency(const Latency &l, const FreqRecord *freq, uint64_t duration) {
    switch (l.kind) {
    case 1:
        return l.table != nullptr ? l.table[freq != nullptr ? freq->lut_index : 0] : 0;
    case 2:
        return l.fn != nullptr ? l.fn(duration) : 0;
    default:
        return 0;
    }
}

namespace {

template <typename Pick>
uint32_t sum(const SynthMode &m, const FreqRecord *freq, uint64_t duration, Pick pick) {
    // Summed in 64 bits and clipped at the end, so large latencies give the 32-bit maximum and do
    // not wrap to a short time.
    uint64_t total = 0;
    for (uint32_t i = 0; i < m.component_count; ++i) total = add_sat(total, pick(*m.components[i], freq, duration));
    return clip32(total);
}

}  // namespace

uint32_t synth_enter_latency(const SynthMode &m, const FreqRecord *freq, uint64_t duration) {
    return sum(m, freq, duration,
               [](const Lprm &c, const FreqRecord *f, uint64_t d) { return lprm_latency(c.enter_latency, f, d); });
}

uint32_t synth_exit_latency(const SynthMode &m, const FreqRecord *freq, uint64_t duration) {
    return sum(m, freq, duration,
               [](const Lprm &c, const FreqRecord *f, uint64_t d) { return lprm_latency(c.exit_latency, f, d); });
}

uint32_t synth_backoff_latency(const SynthMode &m, const FreqRecord *freq, uint64_t duration) {
    return sum(m, freq, duration, [](const Lprm &c, const FreqRecord *f, uint64_t d) {
        return lprm_latency(c.backoff_latency.kind == 0 ? c.exit_latency : c.backoff_latency, f, d);
    });
}

uint32_t synth_min_latency(const FreqRecord *freq) {
    const SynthMode *m = best_mode(freq);
    return m == nullptr ? 0 : clip32(uint64_t(synth_enter_latency(*m, freq, 0)) + synth_exit_latency(*m, freq, 0));
}

void lpr_apply_mask(Lpr &lpr, uint32_t old_mask, uint32_t new_mask) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Two modes give 3, and
    // mask bits beyond the last mode are ignored.
    const uint32_t all = lpr.mode_count >= 32 ? ~0u : (1u << lpr.mode_count) - 1;
    // With an old mask of 1 and a new one of 2, disabled is 1 and enabled is 2; an unchanged bit
    // is in neither.
    uint32_t disabled = old_mask & ~new_mask & all;
    uint32_t enabled = new_mask & ~old_mask & all;
    for (uint32_t i = 0; i < lpr.mode_count; ++i) {
        Lprm &m = lpr.modes[i];
        const uint32_t bit = 1u << i;
        if (m.config_disabled) {  // sleep_config: the configuration turned the mode off
            // Leaving the bit out of both masks keeps the synthesized modes from hearing of the
            // request.
            disabled &= ~bit;
            enabled &= ~bit;
            continue;
        }
        if (disabled & bit) {
            log(kLogRequests, "Mode disabled (lpr: %s) (lprm: %s)", lpr.name, m.name);
            m.enabled = false;
        } else if (enabled & bit) {
            log(kLogRequests, "Mode enabled (lpr: %s) (lprm: %s)", lpr.name, m.name);
            m.enabled = true;
        }
    }
    // When more is enabled than disabled (as masks), the changed modes are
    // visited from the last to the first, else from the first.
    const uint32_t changed = disabled | enabled;
    const bool backwards = enabled >= disabled;
    for (uint32_t k = 0; k < lpr.mode_count; ++k) {
        const uint32_t i = backwards ? lpr.mode_count - 1 - k : k;
        // Skipping unchanged modes is what lets a client repeat its mask: telling a synthesized
        // mode twice would upset its count.
        if ((changed & (1u << i)) == 0) continue;
        tell_mode(lpr.modes[i], (enabled & (1u << i)) != 0);
    }
}

}  // namespace sleep_fw
