#include "busywait.h"
#include "system_timer.h"

namespace {

struct BusywaitState {
    bool ready;
};
BusywaitState g_busywait;

constexpr uint64_t kCountsPerMs = 19200;

}  // namespace

extern "C" {

int32_t busywait(void) {
    // TEMPORARY: the counter's address comes from the "SystemTimer" device's
    // properties once the driver framework exists; until then the clock of
    // the kernel stand-in is the counter.
    g_busywait.ready = true;
    return 0;
}

void busywait_us(uint32_t us) {
    if (!g_busywait.ready) return;
    const uint32_t wait = uint32_t(uint64_t(us) * kCountsPerMs / 1000);
    const uint32_t start = uint32_t(time_tmp::system_timer_count());
    for (;;) {
        const uint32_t elapsed = uint32_t(time_tmp::system_timer_count()) - start;
        if (elapsed >= wait) return;
        // The spin is processor time: let the simulated clock run through it.
        sim_clock_consume(wait - elapsed);
    }
}

}  // extern "C"
