// F3 messages per second through the diagnostic task's drain and the host
// port's framing, against the bare ring drained in memory; and the call-site
// cost of a 76-byte log and of an event with a 4-byte payload against an
// accepted message with three arguments, with the task running.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "diag_drain.h"
#include "diag_testing.h"
#include "diagbuf.h"
#include "diagcomm.h"
#include "diagcomm_internal.h"
#include "event.h"
#include "log.h"
#include "msg.h"

using namespace diag_testing;

namespace {

constexpr int kBatch = 100;
constexpr uint16_t kLogCode = 0x1010;
constexpr uint32_t kEventId = 1000;

// What reached the host: HDLC frames end with a flag that nothing else in
// the output carries.
uint64_t g_frames = 0;
uint64_t g_bytes = 0;

void count_frames(dsm_item *chain) {
    for (dsm_item *i = chain; i; i = i->pkt_ptr) {
        for (uint32_t k = 0; k < i->used; ++k) g_frames += i->data_ptr[k] == 0x7E;
        g_bytes += i->used;
    }
    DSM_FREE_PACKET(&chain);
}

// Waits (virtual time) until the host saw `frames` frames; false after 30 s.
bool wait_frames(uint64_t frames) {
    for (int i = 0; i < 30000 && g_frames < frames; ++i) {
        diag_signal_drain();
        sleep_ms(1);
    }
    return g_frames >= frames;
}

// The ring emptied by the task (virtual time) down to what the running
// system itself keeps reporting while every event is on; false after 30 s.
constexpr uint32_t kBackground = 1024;
bool wait_ring_empty() {
    for (int i = 0; i < 30000 && diagbuf_used() > kBackground; ++i) {
        diag_signal_drain();
        sleep_ms(1);
    }
    return diagbuf_used() <= kBackground;
}

// The task up on a fresh chip with the host port's output counted, every
// message level on; body runs at priority 10.
template <typename F>
void with_task(benchmark::State &state, F body) {
    with_diag([&] {
        diagcomm_init();
        diagcomm_internal::set_sink(count_frames);
        // The host asks for every message level, as a host tool does: a
        // valid request, so the host counts as connected.
        const Bytes req = diag_host_mask_request(MSG_LVL_ALL);
        diagcomm_internal::host_input(req.data(), uint32_t(req.size()));
        sleep_ms(50);
        msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
        g_frames = g_bytes = 0;
        body();
        msg_set_all_rt_masks(0, 0, MSG_STREAM_ID);
        if (!wait_ring_empty()) state.SkipWithError("the task left the ring full");
        diagcomm_internal::release();
    });
}

// The bare ring: call site, allocation and commit, then the drain into
// memory with the HDLC re-framing, no task and no transmit pool.
void BM_F3BareRing(benchmark::State &state) {
    diag_drain_harness_init();
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    std::vector<uint8_t> out;
    out.reserve(1 << 16);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "throughput %d %d %d", i, i * 2, i * 3);
        out.clear();
        while (diag_drain_harness_drain(&out) == DIAGBUF_DRAIN_BLOCKED) {
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    msg_set_all_rt_masks(0, 0, MSG_STREAM_ID);
    diagbuf_set_service_initialized(0);
}
BENCHMARK(BM_F3BareRing)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same messages drained by the diagnostic task into the host port's
// transmit items and framed for the host, until the host saw every frame.
void BM_F3TaskDrainAndHostFraming(benchmark::State &state) {
    with_task(state, [&] {
        uint64_t expected = g_frames;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i) MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "throughput %d %d %d", i, i * 2, i * 3);
            expected += kBatch;
            if (!wait_frames(expected)) {
                state.SkipWithError("messages did not reach the host");
                break;
            }
        }
        msg_stats_type st;
        msg_get_stats(&st);
        state.counters["dropped"] = double(st.drop_126_total);
        state.counters["host_bytes_per_msg"] = g_frames ? double(g_bytes) / double(g_frames) : 0.0;
        state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    });
}
// Wall time: the task's and the host port's work runs on their threads.
BENCHMARK(BM_F3TaskDrainAndHostFraming)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One call at the call site with the task running: an accepted message
// with three arguments (0), a 76-byte log (1), an event with a 4-byte
// payload (2). The task empties the ring between batches, outside the
// timed part.
void BM_CallSite(benchmark::State &state) {
    const int kind = int(state.range(0));
    with_task(state, [&] {
        log_set_mask_bit(kLogCode, 1, 0, MSG_STREAM_ID);
        event_set_all_masks(1);
        uint32_t n = 0, failed = 0;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i, ++n) {
                if (kind == 0) {
                    MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "accepted %d %d %d", n, n + 1, n + 2);
                } else if (kind == 1) {
                    void *rec = log_alloc(kLogCode, 76);
                    if (rec == nullptr) {
                        ++failed;
                        continue;
                    }
                    std::memset(static_cast<uint8_t *>(rec) + 12, int(n & 0xFF), 64);
                    log_commit(rec);
                } else {
                    if (event_report_payload(kEventId, 4, &n) != 1) ++failed;
                }
            }
            state.PauseTiming();
            if (!wait_ring_empty()) {
                state.SkipWithError("the task left the ring full");
                break;
            }
            if (kind == 2) sleep_ms(20);   // the event report goes out
            state.ResumeTiming();
        }
        state.SetLabel(kind == 0 ? "message, 3 arguments" : kind == 1 ? "log, 76 bytes" : "event, 4-byte payload");
        state.counters["failed"] = double(failed);
        state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
        event_set_all_masks(0);
        log_set_mask_bit(LOG_ALL_CODES, 0, 0, MSG_STREAM_ID);
    });
}
BENCHMARK(BM_CallSite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
