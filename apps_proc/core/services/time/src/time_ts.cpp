#include "err.h"
#include "time_svc.h"

namespace {

constexpr uint64_t kCountsPerMs = 19200;
constexpr uint64_t kCountsPerTick = 586;
// Larger tick values would overflow the fraction arithmetic.
constexpr uint64_t kMaxTicks = 122965177539126ull;

}  // namespace

extern "C" {

void time_ts_add_counts(time_timestamp *ts, uint64_t counts) {
    // One count is 256/125 fraction steps.
    const uint64_t fraction = (*ts & 0xFFFF) + (counts << 8) / 125;
    const uint64_t units = (*ts >> 16) + fraction / TIME_TS_FRACTION_STEPS;
    *ts = units << 16 | fraction % TIME_TS_FRACTION_STEPS;
}

void time_ts_add_ms(time_timestamp *ts, uint64_t ms) { time_ts_add_counts(ts, ms * kCountsPerMs); }

void time_ts_add_ticks(time_timestamp *ts, uint64_t ticks) {
    if (ticks > kMaxTicks) ERR_FATAL_IN("time_ts", uint32_t(ticks >> 32), uint32_t(ticks), 0);
    time_ts_add_counts(ts, ticks * kCountsPerTick);
}

uint64_t time_ts_to_ms(time_timestamp ts) {
    // Units are 1.25 ms: 5/4 ms each; 9,831 fraction steps are about 1/4 ms.
    return ((ts >> 16) * 5 + (ts & 0xFFFF) / 9831 + 2) >> 2;
}

uint64_t time_ts_to_secs(time_timestamp ts) { return (ts >> 16) / 800; }

time_timestamp time_ts_from_ms(uint64_t ms) { return ((ms * 4) / 5) << 16; }

time_timestamp time_ts_from_secs(uint64_t secs) { return secs * 800 * 65536; }

uint64_t time_ts_to_frames(time_timestamp ts) { return ts >> 20; }

}  // extern "C"
