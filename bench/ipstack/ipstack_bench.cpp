// The IP stack's packet buffers against plain baselines measured in the
// same run: pk_alloc + pk_free against the system heap's allocate + free
// of the same size (counter x_heap: time of the pools / time of the heap),
// and pk_cksum over a 3-buffer 1,500-byte chain against a plain sum over
// one contiguous copy of the bytes (counter x_flat).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ipstack.h"
#include "ipstack_internal.h"
#include "memheap.h"
#include "net_port.h"
#include "netbuf.h"
#include "sim_chip.h"
#include "sim_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Ctx {
    benchmark::State *state;
    void (*body)(benchmark::State &);
};

void on_kernel(benchmark::State &state, void (*body)(benchmark::State &)) {
    Ctx ctx{&state, body};
    sim_chip_init(nullptr);
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            zvrt_thread_lists_init();
            // each run is a fresh chip and heap: the stack forgets the last one
            ipstack_internal::port_reset_for_tests();
            ipstack_internal::mbuf_reset_for_tests();
            ipstack_internal::pk_reset_for_tests();
            net_locks_create();
            if (pk_pools_create(ip_pool_table, 3) != 0) {
                c->state->SkipWithError("no pools");
                return;
            }
            c->body(*c->state);
        },
        &ctx, 10);
}

void alloc_free(benchmark::State &state) {
    const uint32_t size = uint32_t(state.range(0));
    const auto t0 = Clock::now();
    // The pointers go through volatile locals, not DoNotOptimize: under
    // AddressSanitizer its memory form handed the local's own (fake-stack)
    // address on to the free.
    for (auto _ : state) {
        netbuf *volatile b = pk_alloc(size, 1);
        pk_free(b);
    }
    const double pools = seconds_since(t0);
    const auto t1 = Clock::now();
    for (int64_t i = 0; i < int64_t(state.iterations()); ++i) {
        void *volatile p = sys_malloc(size);
        sys_free(p);
    }
    const double heap = seconds_since(t1);
    state.counters["x_heap"] = heap > 0 ? pools / heap : 0;
    state.SetItemsProcessed(int64_t(state.iterations()));
}

uint16_t flat_sum(const uint8_t *p, size_t n) {
    uint64_t s = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < n) s += uint32_t(p[i]) << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}

void chain_cksum(benchmark::State &state) {
    // 1,500 bytes over three buffers, the middle one of odd length
    const uint32_t lens[3] = {499, 501, 500};
    netbuf *head = nullptr, *tail = nullptr;
    std::vector<uint8_t> flat;
    uint8_t v = 1;
    for (uint32_t n : lens) {
        netbuf *b = pk_alloc(n, 1);
        for (uint32_t i = 0; i < n; ++i) b->data[i] = v++;
        b->len = n;
        flat.insert(flat.end(), b->data, b->data + n);
        if (head == nullptr) {
            head = b;
        } else {
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    }
    head->total_len = 1500;
    if (pk_cksum(head, 0, 0) != flat_sum(flat.data(), flat.size())) state.SkipWithError("sums differ");
    const auto t0 = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(pk_cksum(head, 0, 0));
    const double chain = seconds_since(t0);
    const auto t1 = Clock::now();
    for (int64_t i = 0; i < int64_t(state.iterations()); ++i) {
        benchmark::DoNotOptimize(flat.data());
        benchmark::DoNotOptimize(flat_sum(flat.data(), flat.size()));
    }
    const double plain = seconds_since(t1);
    state.counters["x_flat"] = plain > 0 ? chain / plain : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * 1500);
    pk_free(head);
}

void BM_PkAllocFree(benchmark::State &state) { on_kernel(state, alloc_free); }
BENCHMARK(BM_PkAllocFree)->Arg(100)->Arg(1500);

void BM_PkCksumChain(benchmark::State &state) { on_kernel(state, chain_cksum); }
BENCHMARK(BM_PkCksumChain);

}  // namespace

BENCHMARK_MAIN();
