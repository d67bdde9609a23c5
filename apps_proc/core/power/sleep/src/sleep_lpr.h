// Low-power resources (LPRs) and their modes, the synthesized modes that
// combine modes of several LPRs, and the frequency records the latencies
// are looked up by.
#pragma once

#include <stdint.h>

namespace sleep_fw {

// Saturating sums: a 64-bit sum that overflows is all ones, a latency whose
// upper word is not zero is clipped to 32 bits.
constexpr uint64_t add_sat(uint64_t a, uint64_t b) { return a > ~uint64_t(0) - b ? ~uint64_t(0) : a + b; }
constexpr uint32_t clip32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// Kind 1: a table of tick counts by the frequency's LUT index; kind 2: a
// function of the sleep duration; anything else 0.
struct Latency {
    uint8_t kind;
    const uint32_t *table;
    uint32_t (*fn)(uint64_t duration);
};

struct FreqRecord {
    uint32_t freq_khz;
    uint32_t lut_index;    // one table: always 0
    uint32_t data_index;   // records that existed before it
    FreqRecord *next;
};

struct Lpr;
struct SynthMode;

// A mode of a low-power resource (sleep_lprm).
struct Lprm {
    const char *name;
    Latency enter_latency, exit_latency, backoff_latency;
    void (*enter)(uint64_t wake_time);
    void (*exit)();
    bool enabled;
    bool config_disabled;
    // statistics
    uint64_t last_enter;
    uint64_t total_time;
    uint32_t enter_count;
    Lpr *parent;
    SynthMode *synth_list[3];
    uint32_t synth_count;
};

// A low-power resource (sleep_lpr); every mode is this processor's alone, so
// there is no shared_cores_mask.
struct Lpr {
    const char *name;
    uint32_t mode_count;
    Lprm *modes;
    bool registered;
    uint32_t enter_count;
};

constexpr uint32_t kMaxComponents = 4;
struct SynthMode {
    const char *name;
    Lprm *components[kMaxComponents];
    uint32_t component_count;
    uint32_t enabled_count;
    bool disabled;
    uint64_t wake_time;
};

// The pre-synthesized LPR "synth": its modes, deepest first.
constexpr uint32_t kSynthModes = 3;
struct SynthLpr {
    SynthMode modes[kSynthModes];
    uint32_t enabled_modes;
};

// The LPRs of this system by name ("cpu_vdd", "cxo", "rpm", "vdd_dig"),
// null for another name.
Lpr *lpr_find(const char *name);
// "synth", built from the definitions (all modes disabled until voted on).
SynthLpr &synth();
// Back to the definitions' state: nothing registered, nothing enabled, no
// statistics (a new chip).
void lpr_reset();

// A mode's latency for the frequency record and sleep duration.
uint32_t lprm_latency(const Latency &l, const FreqRecord *freq, uint64_t duration);
// The sum over a synthesized mode's components, clipped to 32 bits; the
// backoff of a component without one is its exit latency.
uint32_t synth_enter_latency(const SynthMode &m, const FreqRecord *freq, uint64_t duration);
uint32_t synth_exit_latency(const SynthMode &m, const FreqRecord *freq, uint64_t duration);
uint32_t synth_backoff_latency(const SynthMode &m, const FreqRecord *freq, uint64_t duration);
// The smallest enter plus exit latency of the enabled synthesized modes, 0
// when none is enabled.
uint32_t synth_min_latency(const FreqRecord *freq);

// Applies a client's bit mask of enabled modes to its LPR (bit n: mode n),
// given the mask applied before; the synthesized modes follow.
void lpr_apply_mask(Lpr &lpr, uint32_t old_mask, uint32_t new_mask);

}  // namespace sleep_fw
