// The CPU frequencies the sleep cycle has met, sorted by frequency; the
// per-frequency data of the modes is indexed by each record's data index.
#pragma once

#include <stdint.h>

#include "sleep_lpr.h"

namespace sleep_fw {

constexpr uint32_t kMaxFrequencies = 16;

// The record of a frequency, null when it is not known yet (the last one
// found is remembered).
const FreqRecord *sleep_find_frequency(uint32_t khz);
// Adds it (once): its data index is the number of records before it. More
// frequencies than kMaxFrequencies are fatal.
const FreqRecord *sleep_add_frequency(uint32_t khz);
// The lowest frequency's record, null before the first.
const FreqRecord *lowest_frequency();
// The enabled synthesized mode with the smallest enter plus exit latency at
// that frequency, null when none is enabled.
const SynthMode *best_mode(const FreqRecord *freq);
void frequencies_reset();

}  // namespace sleep_fw
