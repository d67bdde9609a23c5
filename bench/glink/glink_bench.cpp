// G-Link to the modem stand-in: throughput of 64-, 1,500- and 4,096-byte
// packets and the 64-byte round trip, each also as a ratio to a plain
// memcpy ring of the same packet size in the same shared memory, measured
// in the same run (how many times slower G-Link is):
// - "x_woken_ring": the ring's reader is another thread, woken once per
//   batch (as many packets as the ring holds, at most a batch) and waking
//   the writer back; for the round trip, one wake-up each way per trip;
// - "x_memcpy_ring": the writer's thread also reads (the copies alone).
//
// The modem's far side runs in process and takes each ring at once; the
// image's side is the firmware on the kernel stand-in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "glink_test_chip.h"
#include "smem.h"
#include "woken_reader.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kBatch = 16;           // packets in flight
constexpr uint32_t kRingItem = 490;       // an item no component uses
constexpr uint32_t kRingSize = 16384;     // as the transmit FIFO

struct Waiter {
    zvrt_signal sig;
    uint32_t count = 0;
    uint32_t want = 0;
    void init() { zvrt_signal_init_default(&sig); }
    void add() {
        if (++count >= want) zvrt_signal_set(&sig, 1);
    }
    void wait(uint32_t n) {
        want = n;
        while (count < want) zvrt_signal_wait(&sig, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        count = 0;
    }
};

// The plain ring: one writer copies packets in, one reader copies them out,
// both through indices in shared memory.
struct MemcpyRing {
    uint8_t *ring = nullptr;
    uint32_t write = 0, read = 0;
    std::vector<uint8_t> out;
    bool setup(uint32_t item) {
        smem_request req = {1, uint16_t(item), kRingSize + 8, nullptr, SMEM_FLAG_DEFAULT};
        if (smem_alloc_ex(&req) != SMEM_OK) return false;
        ring = static_cast<uint8_t *>(req.addr);
        out.resize(kRingSize);
        return true;
    }
    void copy_in(const uint8_t *p, uint32_t n) {
        uint32_t at = write;
        for (uint32_t done = 0; done < n;) {
            const uint32_t chunk = std::min(n - done, kRingSize - at);
            std::memcpy(ring + at, p + done, chunk);
            done += chunk;
            at = (at + chunk) % kRingSize;
        }
        write = (at + 7) / 8 * 8 % kRingSize;
        __atomic_store_n(reinterpret_cast<uint32_t *>(ring + kRingSize), write, __ATOMIC_RELEASE);
    }
    void copy_out(uint32_t n) {
        (void)__atomic_load_n(reinterpret_cast<uint32_t *>(ring + kRingSize), __ATOMIC_ACQUIRE);
        uint32_t at = read;
        for (uint32_t done = 0; done < n;) {
            const uint32_t chunk = std::min(n - done, kRingSize - at);
            std::memcpy(out.data() + done, ring + at, chunk);
            done += chunk;
            at = (at + chunk) % kRingSize;
        }
        read = (at + 7) / 8 * 8 % kRingSize;
        __atomic_store_n(reinterpret_cast<uint32_t *>(ring + kRingSize + 4), read, __ATOMIC_RELEASE);
        benchmark::DoNotOptimize(out.data());
    }
};

// Leaves only the callbacks a benchmark sets itself.
void quiet(glink_open_config &cfg) {
    cfg.notify_state = [](glink_handle, const void *, uint32_t) {};
    cfg.notify_rx_intent_req = nullptr;
    cfg.notify_rx_sigs = nullptr;
    cfg.notify_rx_abort = nullptr;
    cfg.notify_tx_abort = nullptr;
}

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GlinkTx(benchmark::State &state) {
    const uint32_t size = uint32_t(state.range(0));
    glink_test::run([&](glink_test::Env &env) {
        Waiter done;
        done.init();
        glink_test::Client client;
        modem_glink::ChannelOptions o;
        o.intents.assign(kBatch, size);
        modem_glink::ChannelHandlers h;
        env.far.open("BENCH", h, o);
        glink_open_config cfg = client.config("BENCH");
        cfg.priv = &done;
        cfg.notify_tx_done = [](glink_handle, const void *priv, const void *, const void *, size_t) {
            static_cast<Waiter *>(const_cast<void *>(priv))->add();
        };
        quiet(cfg);
        if (glink_open(&cfg, &client.handle) != GLINK_OK) return state.SkipWithError("open");
        glink_test::sleep_ms(20);
        const std::vector<uint8_t> packet(size, 0x5A);
        uint64_t packets = 0;
        double glink_s = 0;
        for (auto _ : state) {
            glink_s += seconds([&] {
                for (uint32_t i = 0; i < kBatch; ++i)
                    if (glink_tx(client.handle, nullptr, packet.data(), size, 0) != GLINK_OK)
                        state.SkipWithError("tx");
                done.wait(kBatch);
            });
            packets += kBatch;
        }
        MemcpyRing ring;
        if (!ring.setup(kRingItem)) return state.SkipWithError("ring");
        const double ring_s = seconds([&] {
            for (uint64_t i = 0; i < packets; ++i) {
                ring.copy_in(packet.data(), size);
                ring.copy_out(size);
            }
        });
        // Packets the ring holds at once, with their padding.
        const uint32_t fit = std::max<uint32_t>(1, std::min(kBatch, (kRingSize - 8) / ((size + 7) / 8 * 8)));
        bench_ring::WokenReader reader;
        const double woken_s = seconds([&] {
            for (uint64_t i = 0; i < packets;) {
                const uint32_t n = uint32_t(std::min<uint64_t>(fit, packets - i));
                for (uint32_t k = 0; k < n; ++k) ring.copy_in(packet.data(), size);
                reader.run([&] {
                    for (uint32_t k = 0; k < n; ++k) ring.copy_out(size);
                });
                i += n;
            }
        });
        state.SetItemsProcessed(int64_t(packets));
        state.SetBytesProcessed(int64_t(packets * size));
        state.counters["x_memcpy_ring"] = ring_s > 0 ? glink_s / ring_s : 0;
        state.counters["x_woken_ring"] = woken_s > 0 ? glink_s / woken_s : 0;
    });
}
BENCHMARK(BM_GlinkTx)->Arg(64)->Arg(1500)->Arg(4096)->UseRealTime();

struct Echo {
    Waiter got;
    std::vector<const void *> ptrs;
};

void BM_GlinkRoundTrip64(benchmark::State &state) {
    constexpr uint32_t size = 64;
    glink_test::run([&](glink_test::Env &env) {
        Echo echo;
        echo.got.init();
        modem_glink::ChannelOptions o;
        o.intents.assign(4, size);
        modem_glink::ChannelHandlers h;
        int far_ch = 0;
        modem_glink::GlinkFar *far = &env.far;
        h.on_rx = [&](const uint8_t *d, size_t n) { far->send(far_ch, d, n); };
        far_ch = env.far.open("ECHO", h, o);
        glink_test::Client client;
        glink_open_config cfg = client.config("ECHO");
        cfg.priv = &echo;
        cfg.notify_rx = [](glink_handle hd, const void *priv, const void *, const void *data, size_t, size_t) {
            auto *e = static_cast<Echo *>(const_cast<void *>(priv));
            glink_rx_done(hd, data, 1);
            e->got.add();
        };
        cfg.notify_tx_done = [](glink_handle, const void *, const void *, const void *, size_t) {};
        quiet(cfg);
        if (glink_open(&cfg, &client.handle) != GLINK_OK) return state.SkipWithError("open");
        glink_test::sleep_ms(20);
        for (int i = 0; i < 4; ++i) glink_queue_rx_intent(client.handle, nullptr, size);
        glink_test::sleep_ms(20);
        const std::vector<uint8_t> packet(size, 0x5A);
        uint64_t trips = 0;
        double glink_s = 0;
        for (auto _ : state) {
            glink_s += seconds([&] {
                if (glink_tx(client.handle, nullptr, packet.data(), size, 0) != GLINK_OK) state.SkipWithError("tx");
                echo.got.wait(1);
            });
            ++trips;
        }
        MemcpyRing there, back;
        if (!there.setup(kRingItem) || !back.setup(kRingItem + 1)) return state.SkipWithError("ring");
        const double ring_s = seconds([&] {
            for (uint64_t i = 0; i < trips; ++i) {
                there.copy_in(packet.data(), size);
                there.copy_out(size);
                back.copy_in(there.out.data(), size);
                back.copy_out(size);
            }
        });
        // The far end echoes on its own thread.
        bench_ring::WokenReader far_end;
        const std::function<void()> echo_back = [&] {
            there.copy_out(size);
            back.copy_in(there.out.data(), size);
        };
        const double woken_s = seconds([&] {
            for (uint64_t i = 0; i < trips; ++i) {
                there.copy_in(packet.data(), size);
                far_end.run(echo_back);
                back.copy_out(size);
            }
        });
        state.SetItemsProcessed(int64_t(trips));
        state.counters["x_memcpy_ring"] = ring_s > 0 ? glink_s / ring_s : 0;
        state.counters["x_woken_ring"] = woken_s > 0 ? glink_s / woken_s : 0;
    });
}
BENCHMARK(BM_GlinkRoundTrip64)->UseRealTime();

}  // namespace
