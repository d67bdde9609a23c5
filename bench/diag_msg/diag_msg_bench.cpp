// Cost of F3 messages at the call site, and how many messages per second
// the output ring moves from call sites to framed bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "diag_drain.h"
#include "diagbuf.h"
#include "f3_trace.h"
#include "msg.h"

namespace {

void drain_all() {
    std::vector<uint8_t> out;
    out.reserve(1 << 16);
    while (diag_drain_harness_drain(&out) == DIAGBUF_DRAIN_BLOCKED) {
    }
}

// A message whose mask is off: the price every disabled call site pays.
void BM_MessageFilteredOut(benchmark::State &state) {
    diag_drain_harness_init();
    uint32_t i = 0;
    for (auto _ : state) {
        MSG(MSG_SSID_DFLT, MSG_LVL_LOW, "filtered %d %d %d", i, i + 1, i + 2);
        ++i;
    }
    diagbuf_set_service_initialized(0);
}
BENCHMARK(BM_MessageFilteredOut);

// Accepted messages with three arguments, the ring emptied outside the
// timed part.
void accepted_messages(benchmark::State &state) {
    uint32_t i = 0;
    for (auto _ : state) {
        MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "accepted %d %d %d", i, i + 1, i + 2);
        if (++i % 1024 == 0) {
            state.PauseTiming();
            drain_all();
            state.ResumeTiming();
        }
    }
}

// An accepted message with three arguments: mask check, ring allocation,
// stores and commit.
void BM_MessageAccepted3Args(benchmark::State &state) {
    diag_drain_harness_init();
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    accepted_messages(state);
    msg_stats_type st;
    msg_get_stats(&st);
    state.counters["dropped"] = double(st.drop_126_total);
    diagbuf_set_service_initialized(0);
}
BENCHMARK(BM_MessageAccepted3Args);

// The same message with the F3 RAM trace keeping a copy (argument 1) and
// switched off (argument 0), side by side in one run: the trace's price on
// the common path.
void BM_MessageAccepted3ArgsRamTrace(benchmark::State &state) {
    const bool on = state.range(0) != 0;
    diag_drain_harness_init();
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    msg_set_trace_save(f3_trace_save_msg);
    diag_f3_trace_set_config(on ? F3_TRACE_CONTROL_ON : 0, 0xFF);
    accepted_messages(state);
    state.SetLabel(on ? "RAM trace on" : "RAM trace off");
    msg_set_trace_save(nullptr);
    diagbuf_set_service_initialized(0);
}
BENCHMARK(BM_MessageAccepted3ArgsRamTrace)->Arg(0)->Arg(1);

// Messages per second through the whole ring: call site, drain-time
// expansion to the wire packet and HDLC framing.
void BM_RingThroughput(benchmark::State &state) {
    diag_drain_harness_init();
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    const int batch = 1000;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "throughput %d %d %d", i, i * 2, i * 3);
        drain_all();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    diagbuf_set_service_initialized(0);
}
BENCHMARK(BM_RingThroughput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
