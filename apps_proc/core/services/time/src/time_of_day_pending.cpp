// Stand-in for the time bases until they are built: with no offset known,
// the time of day is the uptime, both from the system counter.
#include "sim_cpu.h"
#include "time_of_day.h"

extern "C" {

int32_t time_get(time_timestamp *ts) {
    time_timestamp t = 0;
    time_ts_add_counts(&t, sim_cpu_counter_read());
    if (ts != nullptr) *ts = t;
    return 0;
}

void time_get_uptime_ms(uint64_t *ms) {
    if (ms != nullptr) *ms = sim_cpu_counter_read() / (SIM_CPU_COUNTER_HZ / 1000);
}

}  // extern "C"
