// Slow-clock ticks: the system counter divided by 586.
#include "sim_cpu.h"
#include "time_svc.h"
#include "timetick.h"  // T_TICK .. T_HOUR

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kCountsPerTick = 586;
constexpr uint64_t kCountsPerMs = 19200;
constexpr uint64_t kCountsPerSec = 19200000;

// Ticks to a unit. Intermediates are wide so large tick counts convert
// without wrapping.
uint64_t from_ticks(uint64_t ticks, time_unit unit) {
    const u128 counts = u128(ticks) * kCountsPerTick;
    switch (unit) {
    case T_MSEC: {
        uint64_t ms = uint64_t(counts / kCountsPerMs);
        if (counts % kCountsPerMs > 9599) ++ms;   // round half up
        return ms;
    }
    case T_USEC:
        // Rounded tenths of a millisecond, times 100.
        return from_ticks(ticks * 10, T_MSEC) * 100;
    case T_SEC:
        return uint64_t(counts / kCountsPerSec);
    case T_MIN:
        return uint64_t(counts / (kCountsPerSec * 60));
    case T_HOUR:
        return uint64_t(counts / (kCountsPerSec * 3600));
    default:
        return ticks;
    }
}

uint64_t to_ticks(uint64_t value, time_unit unit) {
    switch (unit) {
    case T_USEC:
        return uint64_t(u128(value) * 192 / 5860);
    case T_MSEC:
        return uint64_t(u128(value) * kCountsPerMs / kCountsPerTick);
    case T_SEC:
        return uint64_t(u128(value) * kCountsPerSec / kCountsPerTick);
    case T_MIN:
        return uint64_t(u128(value) * 60 * kCountsPerSec / kCountsPerTick);
    case T_HOUR:
        return uint64_t(u128(value) * 3600 * kCountsPerSec / kCountsPerTick);
    default:
        return value;
    }
}

}  // namespace

extern "C" {

uint64_t timetick_get_counter64(void) { return sim_cpu_counter_read() / kCountsPerTick; }

// The counter is read once and nothing here is shared, so no lock is needed;
// that also keeps the call usable from interrupt handlers.
uint32_t timetick_get(void) { return uint32_t(from_ticks(timetick_get_counter64(), T_MSEC)); }

uint32_t timetick_to_ticks(uint32_t value, time_unit unit) {
    return uint32_t(to_ticks(value, unit));
}

uint64_t timetick_to_ticks64(uint64_t value, time_unit unit) { return to_ticks(value, unit); }

uint32_t timetick_from_ticks(uint32_t ticks, time_unit unit) {
    return uint32_t(from_ticks(ticks, unit));
}

uint64_t timetick_convert64(uint64_t ticks, time_unit unit) { return from_ticks(ticks, unit); }

uint32_t timetick_elapsed(uint32_t start, time_unit unit) {
    const uint32_t now = uint32_t(timetick_get_counter64());
    return timetick_from_ticks(now - start, unit);
}

uint64_t timetick_us_to_unit(uint64_t us, time_unit unit) {
    switch (unit) {
    case T_TICK:
        return uint64_t(u128(us) * 192 / 5860);
    case T_USEC:
        return us;
    case T_MSEC:
        return us / 1000;
    case T_SEC:
        return us / 1000000;
    case T_MIN:
        return us / 60000000;
    case T_HOUR:
        return us / 3600000000ull;
    default:
        // Unknown units keep only the high word of the input.
        return us & 0xFFFFFFFF00000000ull;
    }
}

uint64_t timetick_ticks_to_us(uint64_t ticks) { return uint64_t(u128(ticks) * 5860 / 192); }

}  // extern "C"
