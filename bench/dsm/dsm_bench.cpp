// Packet-buffer throughput: building and freeing chains of 1,500-byte
// packets, and passing packets through a watermark queue. Rates are in
// packets per second (items_per_second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "sim_kernel.h"

namespace {

// Each benchmark runs its whole body as a callback on the simulated kernel, calling dsm_init first
// and retiring the three pools last. The chain benchmark allocates and frees packets inside the
// timed loop, so its rate includes the pool work. The queue benchmark builds its packets once
// beforehand and cycles the same items, so its rate covers queueing and callbacks alone.
constexpr uint32_t kPacketBytes = 1500;
constexpr int kPacketsPerChain = 16;

template <typename F>
void on_kernel(F f) {
    // A lambda without captures converts to the plain function pointer wanted here, so f travels
    // by address through ctx and must outlive the run.
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *ctx) { (*static_cast<F *>(ctx))(); }, &f, 100);
}

// Pairs with the dsm_init in each body, as the library may call a benchmark function several times
// while it settles the iteration count.
void retire_startup_pools() {
    for (dsm_pool *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
        dsm_retire_pool(pool);
}

void BM_DsmPacketChain(benchmark::State &state) {
    on_kernel([&] {
        dsm_init();
        const std::vector<uint8_t> payload(kPacketBytes, 0x5A);
        for (auto _ : state) {
            dsm_item *chain = nullptr;
            for (int i = 0; i < kPacketsPerChain; ++i) {
                dsm_item *packet = nullptr;
                // Any count short of the full 1500 bytes is taken as an exhausted pool.
                if (DSM_PUSHDOWN_TAIL_LONG(&packet, payload.data(), kPacketBytes,
                                           &dsm_large_item_pool) != kPacketBytes) {
                    state.SkipWithError("pool ran out");
                    break;
                }
                DSM_APPEND(&chain, &packet);
            }
            benchmark::DoNotOptimize(chain);
            DSM_FREE_PACKET(&chain);
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * kPacketsPerChain);
        retire_startup_pools();
    });
}
BENCHMARK(BM_DsmPacketChain);

void count_call(dsm_watermark *, void *data) { ++*static_cast<uint64_t *>(data); }

void BM_DsmWatermarkQueue(benchmark::State &state) {
    on_kernel([&] {
        dsm_init();
        dsm_watermark wm{};
        q_head head{};
        // The limit is 96000 bytes, with the marks at 6000 and 18000. A burst of 16 packets is
        // 24000 bytes, above the high mark yet well within the limit, and draining it to zero
        // passes the low mark.
        dsm_queue_init(&wm, 64 * kPacketBytes, &head);
        dsm_set_low_wm(&wm, 4 * kPacketBytes);
        dsm_set_hi_wm(&wm, 12 * kPacketBytes);
        uint64_t calls = 0;
        // All five callbacks share one counter, so every event costs the same small increment.
        wm.on_each_enqueue = wm.on_non_empty = wm.on_gone_empty = wm.on_low = wm.on_high =
            count_call;
        wm.on_each_enqueue_data = wm.on_non_empty_data = wm.on_gone_empty_data =
            wm.on_low_data = wm.on_high_data = &calls;

        const std::vector<uint8_t> payload(kPacketBytes, 0xA5);
        std::vector<dsm_item *> packets(kPacketsPerChain);
        for (dsm_item *&p : packets)
            DSM_PUSHDOWN_TAIL_LONG(&p, payload.data(), kPacketBytes, &dsm_large_item_pool);
        for (auto _ : state) {
            // A burst in, then drained, crossing both watermarks each time.
            for (dsm_item *&p : packets) DSM_ENQUEUE(&wm, &p);
            // The dequeued pointers refill the slots, ready for the next burst.
            for (dsm_item *&p : packets) p = DSM_DEQUEUE(&wm);
        }
        benchmark::DoNotOptimize(calls);
        state.SetItemsProcessed(int64_t(state.iterations()) * kPacketsPerChain);
        // The queue is empty after each full iteration, so the packets are held by the vector and
        // freed from there.
        for (dsm_item *&p : packets) DSM_FREE_PACKET(&p);
        DSM_QUEUE_DESTROY(&wm);
        retire_startup_pools();
    });
}
BENCHMARK(BM_DsmWatermarkQueue);

}  // namespace

BENCHMARK_MAIN();
