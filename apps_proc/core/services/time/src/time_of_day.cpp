// The time of day the system reads (base 1 once it holds an offset, else
// base 2), the uptime, and the "time" start-up hook.
#include "time_of_day.h"

#include "sim_cpu.h"
#include "time_genoff.h"
#include "time_internal.h"

namespace time_svc {

uint64_t time_counter_now() { return sim_cpu_counter_read(); }

namespace {

// The result is one 64-bit value, so unit must not be the calendar one, which would write a whole
// record over v. Before start-up only milliseconds and time stamps are told apart.
uint64_t get(uint32_t base, uint8_t unit) {
    // Before the bases' start-up the time of day is the time since start.
    const time_genoff_base *b = time_genoff_base_get(base);
    if (b == nullptr || !b->initialised) {
        uint64_t ms = 0;
        time_get_uptime_ms(&ms);
        if (unit == TIME_GENOFF_UNIT_MS) return ms;
        time_timestamp ts = 0;
        const uint64_t now = time_counter_now();
        const uint64_t ref = __atomic_load_n(&g_time.uptime_ref, __ATOMIC_ACQUIRE);
        time_ts_add_counts(&ts, now > ref ? now - ref : 0);
        return ts;
    }
    uint64_t v = 0;
    time_genoff_args a{};
    a.base = base;
    a.value = &v;
    a.unit = unit;
    a.operation = TIME_GENOFF_OP_GET;
    time_genoff_operation(&a);
    return v;
}

uint32_t time_of_day_base() {
    // The test is on base 1's own offset. Setting base 1 to exactly the time it already shows
    // leaves that offset at 0, and base 2 stays in use.
    return time_genoff_offset_get(TIME_GENOFF_BASE_TOD) != 0 ? uint32_t(TIME_GENOFF_BASE_TOD) : 2u;
}

}  // namespace

}  // namespace time_svc

using namespace time_svc;

extern "C" {

void time_init(void) {
    // The flag goes up only after the lock is made, because TimeLock locks as soon as it sees it.
    // A repeated call keeps the lock but restarts the uptime.
    if (!g_time.lock_ready) {
        zvrt_pimutex_init(&g_time.lock);
        g_time.lock_ready = true;
    }
    __atomic_store_n(&g_time.uptime_ref, time_counter_now(), __ATOMIC_RELEASE);
}

int32_t time_get(time_timestamp *ts) {
    const time_timestamp t = get(time_of_day_base(), TIME_GENOFF_UNIT_STAMP);
    if (ts != nullptr) *ts = t;
    return 0;
}

void time_get_ms(uint64_t *ms) {
    if (ms != nullptr) *ms = get(time_of_day_base(), TIME_GENOFF_UNIT_MS);
}

uint32_t time_get_secs(void) { return uint32_t(get(time_of_day_base(), TIME_GENOFF_UNIT_MS) / 1000); }

void time_get_julian(time_julian *julian) {
    if (julian != nullptr) time_jul_from_secs(time_get_secs(), julian);
}

uint32_t time_get_secs_leap_adjusted(void) {
    uint8_t leap = 0;
    const uint32_t secs = time_get_secs();
    return time_genoff_leap_seconds_get(&leap) ? secs + leap : secs;
}

void time_set_julian(const time_julian *julian) {
    if (julian == nullptr) return;
    // A copy, because the request carries a non-const pointer. The day of the week is not used in
    // the conversion.
    time_julian j = *julian;
    time_genoff_args a{};
    a.base = TIME_GENOFF_BASE_TOD;
    a.value = &j;
    a.unit = TIME_GENOFF_UNIT_JULIAN;
    a.operation = TIME_GENOFF_OP_SET;
    time_genoff_operation(&a);
}

void time_get_uptime_ms(uint64_t *ms) {
    if (ms == nullptr) return;
    const uint64_t now = time_counter_now();
    // Until time_init runs the reference is 0, so the uptime is then the whole counter. A counter
    // behind the reference counts as 0 instead of wrapping to a huge value.
    const uint64_t ref = __atomic_load_n(&g_time.uptime_ref, __ATOMIC_ACQUIRE);
    time_timestamp ts = 0;
    time_ts_add_counts(&ts, now > ref ? now - ref : 0);
    *ms = time_ts_to_ms(ts);
}

uint32_t time_get_uptime_secs(void) {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return uint32_t(ms / 1000);
}

uint32_t time_rtc_julian_valid(const time_julian *julian) {
    const time_platform_ops *ops = time_platform_ops_get();
    // A null record and a missing check both give 0, so 0 alone does not prove that the clock
    // refused the record.
    if (julian == nullptr || ops->rtc_julian_check == nullptr) return 0;
    return ops->rtc_julian_check(1, julian) ? 1u : 0u;
}

}  // extern "C"
