// How many times a benchmark with a fixed count runs: its count when it
// measures, once when the program runs as its smoke test (the test sets
// ZV_BENCH_SMOKE), which only checks that every benchmark runs clean.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace zv_bench {

inline benchmark::IterationCount iterations(benchmark::IterationCount n) {
    static const bool smoke = std::getenv("ZV_BENCH_SMOKE") != nullptr;
    return smoke ? 1 : n;
}

}  // namespace zv_bench
