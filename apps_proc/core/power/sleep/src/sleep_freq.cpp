// Frequency records: a list sorted by ascending frequency, made as the
// sleep cycle meets new CPU frequencies and never removed.
#include "sleep_freq.h"

#include "err.h"
#include "sleep_log.h"

namespace sleep_fw {

namespace {

// Stores records in a fixed array in order of arrival and links the same records into a list by
// ascending frequency, so a record's address and data index stay put when others are inserted
// around it. Adding starts with a lookup, which tries the last record found before walking the
// list, so a frequency gets one record. best_mode works apart from the list, comparing mode
// latencies at the record it is given.
struct Frequencies {
    FreqRecord records[kMaxFrequencies];
    uint32_t count = 0;
    FreqRecord *head = nullptr;
    const FreqRecord *last_found = nullptr;
};
Frequencies g;

}  // namespace

void frequencies_reset() { g = Frequencies{}; }

const FreqRecord *sleep_find_frequency(uint32_t khz) {
    if (g.last_found != nullptr && g.last_found->freq_khz == khz) return g.last_found;
    for (const FreqRecord *r = g.head; r != nullptr; r = r->next) {
        if (r->freq_khz == khz) return g.last_found = r;
    }
    return nullptr;
}

const FreqRecord *sleep_add_frequency(uint32_t khz) {
    if (const FreqRecord *known = sleep_find_frequency(khz)) return known;
    // A known frequency has already returned above, so a full array is fatal only for a new one.
    if (g.count == kMaxFrequencies) ERR_FATAL(khz, g.count, 0);
    FreqRecord *rec = &g.records[g.count];
    *rec = FreqRecord{khz, 0, g.count, nullptr};
    ++g.count;
    // After the nearest lower record, at the head when it is the lowest.
    FreqRecord *lower = nullptr;
    // With 300 and 900 listed, adding 600 stops at 900 with lower on 300, and the record goes
    // between them.
    for (FreqRecord *r = g.head; r != nullptr && r->freq_khz < khz; r = r->next) lower = r;
    if (lower == nullptr) {
        rec->next = g.head;
        g.head = rec;
    } else {
        rec->next = lower->next;
        lower->next = rec;
    }
    log(kLogDebug, "Adding frequency LUT (freq: %d) (mode_LUT_idx: %d) (data_idx: %d)", khz, rec->lut_index,
        rec->data_index);
    return rec;
}

const FreqRecord *lowest_frequency() { return g.head; }

const SynthMode *best_mode(const FreqRecord *freq) {
    const SynthMode *best = nullptr;
    uint64_t best_latency = ~uint64_t(0);
    for (const SynthMode &m : synth().modes) {
        if (m.disabled) continue;
        // Added in 64 bits so that two large latencies cannot wrap to a small sum and win; on a
        // tie the earlier mode stays.
        const uint64_t l = uint64_t(synth_enter_latency(m, freq, 0)) + synth_exit_latency(m, freq, 0);
        if (l < best_latency) {
            best_latency = l;
            best = &m;
        }
    }
    return best;
}

}  // namespace sleep_fw
