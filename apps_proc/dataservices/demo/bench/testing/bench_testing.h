// What tests and benchmarks see of the throughput benchmark: console words
// as the shell hands them to a work function, and a fresh state.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "zvcli.h"

namespace bench_testing {

// Heap texts with their integer values; what a work function left is
// released at the end.
struct Words {
    std::vector<zvcli_parameter> p;
    explicit Words(const std::vector<std::string> &words);
    ~Words();
    Words(const Words &) = delete;
    Words &operator=(const Words &) = delete;
    uint32_t count() const { return uint32_t(p.size()); }
    zvcli_parameter *data() { return p.empty() ? nullptr : p.data(); }
    // True when the work function released every text.
    bool all_released() const;
};

// Both applications idle: no running mark, no stop asked, no port in use.
void reset();

}  // namespace bench_testing
