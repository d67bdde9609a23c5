// The main of the benchmarks whose firmware runs on the simulated chip: the
// chip (its memory, the system heap's region among it) is built before the
// first benchmark.
#include <benchmark/benchmark.h>

#include "sim_chip.h"

int main(int argc, char **argv) {
    if (sim_chip_init(nullptr) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
