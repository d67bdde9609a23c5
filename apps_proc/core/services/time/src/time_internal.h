// The time service's state: the 13 bases, what the start-up installed, the
// uptime reference and the time lock.
#pragma once

#include <stdint.h>

#include "msg.h"
#include "time_genoff.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace time_svc {

struct TimeState {
    time_genoff_base bases[TIME_GENOFF_BASE_COUNT];
    time_genoff_hooks hooks;
    time_platform_ops ops;
    uint8_t leap_valid;
    uint8_t leap_seconds;
    int base8_set;
    uint64_t uptime_ref;     // the counter at the "time" start-up hook
    zvrt_mutex lock;         // serialises sets
    bool lock_ready;
};

extern TimeState g_time;

uint64_t time_counter_now();

// The time lock once "time" created it (before: start-up runs alone).
class TimeLock {
public:
    TimeLock() : held_(g_time.lock_ready) {
        if (held_) zvrt_mutex_lock(&g_time.lock);
    }
    ~TimeLock() {
        if (held_) zvrt_mutex_unlock(&g_time.lock);
    }
    TimeLock(const TimeLock &) = delete;
    TimeLock &operator=(const TimeLock &) = delete;

private:
    bool held_;
};

}  // namespace time_svc
