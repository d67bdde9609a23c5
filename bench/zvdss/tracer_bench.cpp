// Cost of the tracer's writes at the call site, beside an accepted F3
// message with three arguments in the same run: a simple event (one word
// to the event port) and a 32-byte entity-1 message (header, context word,
// eight payload words, closing flag), each through the STM's model into the
// trace buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "clock_driver.h"
#include "clock_testing.h"
#include "dalsys.h"
#include "diag_drain.h"
#include "diagbuf.h"
#include "kernel_boot.h"
#include "msg.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sydb.h"
#include "tracer.h"
#include "zvdss_control.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

// The trace component up once on the one chip of this program: later runs
// only write (the write paths take no lock and keep no kernel object).
bool g_ready;
tracer_client_handle g_client;

void set_up() {
    if (g_ready) return;
    kernel_boot_irq_entry_install();
    dalsys();
    zvrt_thread_lists_init();
    zvrt_mem_init(0x81900000u);
    // The heap's pages out of the physical pool, as start-up takes them.
    zvrt_heap_region_init();
    product_buffer_init();
    clock_testing_local_clocks();   // the trace clock the component votes on (no power processor here)
    zvdss();
    tracer_simple();
    zvdss_control();
    zvdss_sink_set(ZVDSS_SINK_ETB);
    zvdss_stm_set(1);
    tracer_client_register(&g_client, 1, 1);
    tracer_entity_control(TRACER_ENTITY_ALL, 1);
    tracer_event_control(TRACER_EVENT_ALL, 1);
    tracer_set_state(1);
    g_ready = tracer_is_enabled() && g_client != nullptr;
}

struct Ctx {
    benchmark::State *state;
    int which;
};

void body(void *arg) {
    Ctx &c = *static_cast<Ctx *>(arg);
    set_up();
    if (!g_ready) {
        c.state->SkipWithError("the tracer did not come up");
        return;
    }
    static const uint8_t payload[32] = "0123456789abcdef0123456789abcde";
    if (c.which == 0) {
        for (auto _ : *c.state) benchmark::DoNotOptimize(tracer_event_simple(105));
    } else {
        for (auto _ : *c.state) benchmark::DoNotOptimize(tracer_data_write(g_client, 3, 32, payload));
    }
}

void run(benchmark::State &state, int which) {
    Ctx ctx{&state, which};
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 10);
}

void BM_tracer_event_simple(benchmark::State &state) { run(state, 0); }
BENCHMARK(BM_tracer_event_simple);

void BM_tracer_data_write_entity1_32_bytes(benchmark::State &state) { run(state, 1); }
BENCHMARK(BM_tracer_data_write_entity1_32_bytes);

// The F3 message the tracer's writes are measured against: accepted, three
// arguments, the output ring emptied outside the timed part.
void BM_f3_message_accepted_3_args(benchmark::State &state) {
    diag_drain_harness_init();
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    uint32_t i = 0;
    std::vector<uint8_t> out;
    out.reserve(1 << 16);
    for (auto _ : state) {
        MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "accepted %d %d %d", i, i + 1, i + 2);
        if (++i % 1024 == 0) {
            state.PauseTiming();
            out.clear();
            while (diag_drain_harness_drain(&out) == DIAGBUF_DRAIN_BLOCKED) out.clear();
            state.ResumeTiming();
        }
    }
    diagbuf_set_service_initialized(0);
}
BENCHMARK(BM_f3_message_accepted_3_args);

}  // namespace

int main(int argc, char **argv) {
    if (sim_chip_init(nullptr) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
