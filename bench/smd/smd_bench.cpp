// SMD to the modem stand-in: stream throughput of a memcpy port over an
// 8,192-byte FIFO, in client buffers of 256 and 4,096 bytes, also as a
// ratio to a plain memcpy ring of the same size in the same shared memory,
// measured in the same run (how many times slower the port is):
// - "x_woken_ring": the caller wakes another thread once per iteration's
//   bytes, which copies them in and out of the ring and wakes the caller
//   back: the hand-offs of the port (the client, the port's task, the
//   modem's side reading each ring at once on the writing thread);
// - "x_memcpy_ring": the writer's thread also reads (the copies alone).
//
// The modem's SMD side runs in process and reads each ring at once; the
// image's side is the firmware on the kernel stand-in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "smd.h"
#include "smd_test_chip.h"
#include "smem.h"
#include "woken_reader.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kFifo = 8192;
constexpr uint32_t kPerIteration = 256 * 1024;   // bytes
constexpr uint32_t kRingItem = 491;              // an item no component uses

struct Stream {
    std::vector<uint8_t> buffer;
    uint32_t left = 0;
    uint64_t received = 0;
    uint64_t want = 0;
    zvrt_signal sig;

    static void source(void *d, uint8_t **buf, uint32_t *len) {
        auto *s = static_cast<Stream *>(d);
        *buf = nullptr;
        *len = 0;
        if (s->left == 0) return;
        const uint32_t n = std::min<uint32_t>(s->left, uint32_t(s->buffer.size()));
        s->left -= n;
        *buf = s->buffer.data();
        *len = n;
    }
    static void sink(void *, uint32_t, uint8_t **buf, uint32_t *size) {
        *buf = nullptr;
        *size = 0;
    }
    static uint32_t overflow(void *, uint32_t n) { return n; }
    void got(size_t n) {
        received += n;
        if (received >= want) zvrt_signal_set(&sig, 1);
    }
    void wait() {
        while (received < want) zvrt_signal_wait(&sig, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    }
};

// The plain ring: one writer copies chunks in, one reader copies them out,
// both through indices in shared memory.
struct MemcpyRing {
    uint8_t *ring = nullptr;
    uint32_t write = 0, read = 0;
    std::vector<uint8_t> out;
    bool setup() {
        smem_request req = {1, uint16_t(kRingItem), kFifo + 8, nullptr, SMEM_FLAG_DEFAULT};
        if (smem_alloc_ex(&req) != SMEM_OK) return false;
        ring = static_cast<uint8_t *>(req.addr);
        out.resize(kFifo);
        return true;
    }
    void move(const uint8_t *p, uint32_t n) {
        copy_in(p, n);
        copy_out(n);
    }
    void copy_in(const uint8_t *p, uint32_t n) {
        uint32_t at = write;
        for (uint32_t done = 0; done < n;) {
            const uint32_t chunk = std::min(n - done, kFifo - at);
            std::memcpy(ring + at, p + done, chunk);
            done += chunk;
            at = (at + chunk) % kFifo;
        }
        write = at;
        __atomic_store_n(reinterpret_cast<uint32_t *>(ring + kFifo), write, __ATOMIC_RELEASE);
    }
    void copy_out(uint32_t n) {
        (void)__atomic_load_n(reinterpret_cast<uint32_t *>(ring + kFifo), __ATOMIC_ACQUIRE);
        uint32_t at = read;
        for (uint32_t done = 0; done < n;) {
            const uint32_t chunk = std::min(n - done, kFifo - at);
            std::memcpy(out.data() + done, ring + at, chunk);
            done += chunk;
            at = (at + chunk) % kFifo;
        }
        read = at;
        __atomic_store_n(reinterpret_cast<uint32_t *>(ring + kFifo + 4), read, __ATOMIC_RELEASE);
        benchmark::DoNotOptimize(out.data());
    }
};

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SmdMemcpyStream(benchmark::State &state) {
    const uint32_t chunk = uint32_t(state.range(0));
    smd_test::run([&](smd_test::Env &env) {
        Stream s;
        s.buffer.assign(chunk, 0x5A);
        zvrt_signal_init_default(&s.sig);
        modem_smd::ChannelOptions o;
        o.mode = modem_smd::Mode::sink;
        modem_smd::ChannelHandlers h;
        h.on_data = [&s](const uint8_t *, size_t n) { s.got(n); };
        if (env.far.open("BENCH", o, h) < 0) return state.SkipWithError("modem open");
        smd_open_param_type opts = {SMD_OPEN_FLAG_FIFO_SIZE | SMD_OPEN_FLAG_XFRFLOW, kFifo, 0, SMD_STREAMING_TYPE};
        const smd_port_id_type cid =
            smd_open_memcpy_3("BENCH", SMD_APPS_MODEM, &s, Stream::source, Stream::sink, Stream::overflow, &opts);
        if (!smd_test::wait_until([&] { return env.far.image_state(int(cid & 0xFF)) == modem_smd::kOpened; }))
            return state.SkipWithError("open");
        uint64_t bytes = 0;
        double smd_s = 0;
        for (auto _ : state) {
            smd_s += seconds([&] {
                s.want = s.received + kPerIteration;
                s.left = kPerIteration;
                smd_memcpy_notify_write(cid);
                s.wait();
            });
            bytes += kPerIteration;
        }
        MemcpyRing ring;
        if (!ring.setup()) return state.SkipWithError("ring");
        const double ring_s = seconds([&] {
            for (uint64_t done = 0; done < bytes; done += chunk) ring.move(s.buffer.data(), chunk);
        });
        // The port's shape: the caller hands each iteration's bytes to
        // another thread (the port's task) and sleeps until they are
        // through; that thread moves them through the ring, read at once
        // on the same thread as the modem's side reads here.
        bench_ring::WokenReader task;
        const double woken_s = seconds([&] {
            for (uint64_t done = 0; done < bytes; done += kPerIteration)
                task.run([&] {
                    for (uint32_t n = 0; n < kPerIteration; n += chunk) ring.move(s.buffer.data(), chunk);
                });
        });
        state.SetBytesProcessed(int64_t(bytes));
        state.counters["x_memcpy_ring"] = ring_s > 0 ? smd_s / ring_s : 0;
        state.counters["x_woken_ring"] = woken_s > 0 ? smd_s / woken_s : 0;
    });
}
BENCHMARK(BM_SmdMemcpyStream)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace
