// malloc/free of mixed sizes on the system heap, with the host's allocator
// doing the same work in the same run for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "memheap.h"

namespace {

// A fixed mix: mostly small blocks, some medium, a few large; frees in an
// order that leaves holes, as a running system does.
struct Mix {
    std::vector<size_t> sizes;
    std::vector<uint32_t> free_order;
    Mix() {
        std::mt19937 rng(42);
        for (int i = 0; i < 256; ++i) {
            const uint32_t r = rng() % 100;
            sizes.push_back(r < 70 ? 1 + rng() % 128 : r < 95 ? 129 + rng() % 1024 : 1153 + rng() % 6000);
        }
        for (uint32_t i = 0; i < sizes.size(); ++i) free_order.push_back(i);
        std::shuffle(free_order.begin(), free_order.end(), rng);
    }
};

const Mix &mix() {
    static const Mix m;
    return m;
}

template <void *(*Alloc)(size_t), void (*Free)(void *)>
void run(benchmark::State &state) {
    const Mix &m = mix();
    std::vector<void *> live(m.sizes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < m.sizes.size(); ++i) live[i] = Alloc(m.sizes[i]);
        benchmark::DoNotOptimize(live.data());
        for (uint32_t i : m.free_order) Free(live[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(m.sizes.size()));
}

void *host_malloc(size_t n) { return std::malloc(n); }
void host_free(void *p) { std::free(p); }

void BM_SysHeap(benchmark::State &state) { run<sys_malloc, sys_free>(state); }
void BM_HostMalloc(benchmark::State &state) { run<host_malloc, host_free>(state); }

BENCHMARK(BM_SysHeap);
BENCHMARK(BM_HostMalloc);

}  // namespace
