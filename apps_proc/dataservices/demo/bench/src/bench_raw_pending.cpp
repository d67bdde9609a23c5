// PENDING: the raw IP tests are not built yet; a raw test prints that it is not built and ends.
// The raw-socket work of the benchmark (with the exclude lists it exercises)
// replaces this file.
#include "bench_internal.h"

void bench_raw_tx(bench_context *, uint32_t) { BENCH_PRINTF("raw socket tests are not built in this firmware\n"); }
void bench_raw_rx(bench_context *, uint32_t) { BENCH_PRINTF("raw socket tests are not built in this firmware\n"); }
