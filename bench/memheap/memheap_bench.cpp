// malloc/free of mixed sizes on the system heap, with the host's allocator
// doing the same work in the same run for comparison; and the same for the
// free-then-allocate pattern of packet traffic.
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

// Packet traffic: a window of packets in flight, the oldest freed as each
// new one arrives (free, then allocate), sizes of a data link's mix: mostly
// short control and acknowledgement packets, some full-size frames.
struct Packets {
    static constexpr size_t kInFlight = 64;
    std::vector<size_t> sizes;
    Packets() {
        std::mt19937 rng(7);
        for (int i = 0; i < 1024; ++i) {
            const uint32_t r = rng() % 100;
            sizes.push_back(r < 55   ? 40 + rng() % 88
                            : r < 80 ? 576
                            : r < 95 ? 1500
                                     : 129 + rng() % 400);
        }
    }
};

const Packets &packets() {
    static const Packets p;
    return p;
}

template <void *(*Alloc)(size_t), void (*Free)(void *)>
void run_packets(benchmark::State &state) {
    const Packets &pk = packets();
    std::vector<void *> ring(Packets::kInFlight);
    size_t next = 0;
    for (size_t i = 0; i < ring.size(); ++i) ring[i] = Alloc(pk.sizes[next++ % pk.sizes.size()]);
    size_t oldest = 0;
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) {
            Free(ring[oldest]);
            ring[oldest] = Alloc(pk.sizes[next++ % pk.sizes.size()]);
            benchmark::DoNotOptimize(ring[oldest]);
            oldest = (oldest + 1) % ring.size();
        }
    }
    for (void *p : ring) Free(p);
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}

void *host_malloc(size_t n) { return std::malloc(n); }
void host_free(void *p) { std::free(p); }

void BM_SysHeap(benchmark::State &state) { run<sys_malloc, sys_free>(state); }
void BM_HostMalloc(benchmark::State &state) { run<host_malloc, host_free>(state); }

void BM_SysHeapPackets(benchmark::State &state) { run_packets<sys_malloc, sys_free>(state); }
void BM_HostMallocPackets(benchmark::State &state) { run_packets<host_malloc, host_free>(state); }

BENCHMARK(BM_SysHeap);
BENCHMARK(BM_HostMalloc);
BENCHMARK(BM_SysHeapPackets);
BENCHMARK(BM_HostMallocPackets);

}  // namespace
