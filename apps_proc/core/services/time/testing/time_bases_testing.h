// The time bases in milliseconds, as tests read and set them.
#pragma once

#include <stdint.h>

#include "time_genoff.h"
#include "time_of_day.h"

namespace time_testing {

// A base's time; ~0 when the call leaves it unread.
inline uint64_t get_ms(uint32_t base) {
    uint64_t v = ~0ull;
    time_genoff_args a{};
    a.base = base;
    a.value = &v;
    a.unit = TIME_GENOFF_UNIT_MS;
    a.operation = TIME_GENOFF_OP_GET;
    time_genoff_operation(&a);
    return v;
}

inline void set_ms(uint32_t base, uint64_t ms) {
    time_genoff_args a{};
    a.base = base;
    a.value = &ms;
    a.unit = TIME_GENOFF_UNIT_MS;
    a.operation = TIME_GENOFF_OP_SET;
    time_genoff_operation(&a);
}

inline uint64_t uptime_ms() {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return ms;
}

inline uint64_t tod_ms() {
    uint64_t ms = 0;
    time_get_ms(&ms);
    return ms;
}

}  // namespace time_testing
