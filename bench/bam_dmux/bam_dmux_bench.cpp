// IP packets of 64 and 1,500 bytes through multiplexer channel 0 to the
// modem's side (in this process), which sends each back at once: one packet
// out and back per iteration, over the real BAM driver, the engine model and
// the link's shared rings. Reported as x_copy: the time of a round trip as a
// ratio to a plain copy of the same frames into and out of the same kind of
// shared ring, both ways, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bam_dmux.h"
#include "bam_dmux_test_chip.h"
#include "memheap.h"
#include "sim_dmux_ring.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    bam_dmux_handle h = nullptr;
    bool opened = false;
    uint64_t received = 0;
    TX_SEMAPHORE back;
    uint8_t *buffer = nullptr;
    static void event(bam_dmux_handle, void *priv, uint32_t e, void *) {
        if (e == BAM_DMUX_EVENT_OPENED) static_cast<Client *>(priv)->opened = true;
    }
    static void tx_done(bam_dmux_handle, void *, void *, void *, uint32_t, int32_t) {}
    static void rx(bam_dmux_handle h, void *priv, bam_dmux_bufdesc *b, void *, uint32_t) {
        auto *c = static_cast<Client *>(priv);
        ++c->received;
        bam_dmux_rx_done(h, b);
        tx_semaphore_put(&c->back);
    }
};

// The frame as the data interface would write it: headroom, mux header of
// interface 0, the packet.
std::vector<uint8_t> frame_of(uint32_t packet) {
    std::vector<uint8_t> f(BAM_DMUX_HEADROOM + 4 + packet, 0x5A);
    const uint32_t sig = BAM_DMUX_RESV_SIG;
    memcpy(f.data(), &sig, 4);
    f[8] = 0;
    f[9] = 1;
    f[10] = uint8_t(packet >> 8);
    f[11] = uint8_t(packet);
    f[12] = 0x45;
    return f;
}

// The baseline: the frame with its 8-byte header into a ring and out, both ways.
double copy_seconds_per_packet(const std::vector<uint8_t> &frame, uint64_t n) {
    std::vector<uint8_t> window(sim_dmux::kRingSpan * 2, 0);
    sim_dmux::Ring up(window.data()), down(window.data() + sim_dmux::kRingSpan);
    std::vector<uint8_t> out(frame.size());
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        up.push(frame.data(), uint32_t(frame.size()));
        up.pop(out.data(), uint32_t(out.size()));
        down.push(out.data(), uint32_t(out.size()));
        down.pop(out.data(), uint32_t(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / double(n);
}

void BM_DmuxChannel0RoundTrip(benchmark::State &state) {
    const uint32_t packet = uint32_t(state.range(0));
    bam_dmux_test::run([&](modem_dmux::DmuxFar &far, smem_test::Chip &) {
        far.set_sink([&far](uint32_t context, const uint8_t *p, uint32_t n) { far.send_packet(context, p, n, 0); });
        Client c;
        tx_semaphore_create(&c.back, const_cast<char *>("back"), 0);
        if (bam_dmux_open(0, &c, Client::event, Client::tx_done, Client::rx, &c.h) != 0 ||
            !bam_dmux_test::wait_until([&] { return c.opened; }, 2000)) {
            state.SkipWithError("channel 0 did not open");
            tx_semaphore_delete(&c.back);
            return;
        }
        const std::vector<uint8_t> f = frame_of(packet);
        c.buffer = static_cast<uint8_t *>(sys_malloc(f.size()));
        uint64_t n = 0;
        const auto t0 = Clock::now();
        for (auto _ : state) {
            memcpy(c.buffer, f.data(), f.size());
            if (bam_dmux_write(c.h, nullptr, c.buffer, uint32_t(f.size() - BAM_DMUX_HEADROOM)) != 0) {
                state.SkipWithError("write refused");
                break;
            }
            tx_semaphore_get(&c.back, TX_WAIT_FOREVER);
            ++n;
        }
        const double dmux = std::chrono::duration<double>(Clock::now() - t0).count() / double(n ? n : 1);
        std::vector<uint8_t> framed(f.size());
        memcpy(framed.data(), f.data(), f.size());
        const double copy = copy_seconds_per_packet(framed, n ? n * 10 : 10);
        state.counters["x_copy"] = copy > 0 ? dmux / copy : 0;
        state.counters["packets_back"] = double(c.received);
        bam_dmux_close(c.h);
        bam_dmux_test::wait_ms(10);
        sys_free(c.buffer);
        tx_semaphore_delete(&c.back);
    });
}
BENCHMARK(BM_DmuxChannel0RoundTrip)->Arg(64)->Arg(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
