// What tests of CPU frequency scaling can set and read: a fresh start, the
// idle share the load is measured with, the state behind "/core/cpu".
#pragma once

#include <stdint.h>

namespace dcvs_testing {

// Forgets every state, slot and client (before a fresh NPA graph).
void reset();
// The load measured from the system counter: `idle_percent` of every count
// counted idle (negative: the kernel's own idle-thread accounting again).
void set_idle_percent(int idle_percent);

struct State {
    bool started;
    uint32_t active_floor;
    uint32_t isochronous_count;
    bool impulse;
    uint32_t level;
    uint32_t mips;
    const char *algorithm;
};
State state();

}  // namespace dcvs_testing
