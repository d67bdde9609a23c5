// "/core/cpu/latency" (slow-clock units) and "/core/cpu/latency/usec": the
// shortest wake-up latency clients tolerate, passed on to the idle plugin as
// its latency restriction.
#pragma once

namespace sleep_fw {

// Defines both (they wait for "/sleep/idle/plugin").
void latency_define();

}  // namespace sleep_fw
