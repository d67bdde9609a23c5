// A scalar request through a two-level dependency chain (a maximum resource
// whose driver votes on a sum resource), changed and unchanged, each as a
// ratio (x_direct) to calling the same driver work directly under a core
// mutex per level, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core_mutex.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sim_kernel.h"
#include "ulog_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

// The volatile store is a side effect the compiler must keep, so the drivers' work can't be
// optimised away on either road.
volatile npa_resource_state g_sink;

// The drivers' own work, shared by both roads.
npa_resource_state bottom_work(npa_resource_state s) {
    g_sink = s;
    return s;
}

npa_resource_state bottom_driver(npa_resource *, npa_client *, npa_resource_state s) { return bottom_work(s); }
// Passes the state it is given down to the bottom resource from inside its own driver call, so one
// request on the top can run both drivers. With no dependency or a null handle it skips that step
// and still returns s as the applied state.
npa_resource_state top_driver(npa_resource *r, npa_client *, npa_resource_state s) {
    npa_node_definition *node = r->node;
    if (node->dependency_count != 0 && node->dependencies[0].handle != nullptr)
        npa_issue_scalar_request(node->dependencies[0].handle, s);
    return s;
}

npa_resource_definition g_bottom_res = {"/bench/bottom", "units", NPA_MAX_STATE, &npa_sum_plugin, 0, nullptr, nullptr,
                                        nullptr, nullptr};
npa_node_definition g_bottom = {"/bench/bottom", bottom_driver, 0, nullptr, 0, nullptr, 1, &g_bottom_res};
// The null handle is the slot top_driver reads through node->dependencies; it has to be filled
// before a vote can reach the bottom.
npa_node_dependency g_top_deps[] = {{"/bench/bottom", NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_definition g_top_res = {"/bench/top", "units", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr,
                                     nullptr, nullptr};
npa_node_definition g_top = {"/bench/top", top_driver, 0, nullptr, 1, g_top_deps, 1, &g_top_res};

// The direct road: each level's work under its own core mutex.
struct Direct {
    CoreMutex *top, *bottom;
    npa_resource_state run(npa_resource_state s) {
        // The bottom lock is taken while the top one is held, matching the nesting of top_driver's
        // request inside the top's own.
        core_mutex_lock(top);
        core_mutex_lock(bottom);
        bottom_work(s);
        core_mutex_unlock(bottom);
        core_mutex_unlock(top);
        return s;
    }
};

struct Ctx {
    benchmark::State *state;
    bool changed;
};

void body(void *arg) {
    auto *ctx = static_cast<Ctx *>(arg);
    benchmark::State &state = *ctx->state;
    // Google Benchmark may call the benchmark function several times while it settles the
    // iteration count. The static is built once, while the logs and the resource graph are
    // forgotten and defined anew on each call.
    static const dsr_test::Records records;
    dsr_init();
    ulog_testing_forget_all();
    npa_testing_forget_all();
    npa_init();
    npa_define_node(&g_bottom, nullptr, nullptr, nullptr);
    npa_define_node(&g_top, nullptr, nullptr, nullptr);
    npa_client_handle c = npa_create_sync_client("/bench/top", "bench", NPA_CLIENT_REQUIRED);
    // Leaving without entering the timed loop is allowed once SkipWithError has been called.
    if (c == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    Direct direct{core_mutex_create(CORE_MUTEX_KIND_OS, 0), core_mutex_create(CORE_MUTEX_KIND_OS, 0)};
    constexpr int kBase = 20000;
    npa_resource_state v = 1;
    const auto b0 = Clock::now();
    for (int i = 0; i < kBase; ++i) {
        direct.run(v);
        // XOR with 3 swaps 1 and 2, so successive values always differ.
        if (ctx->changed) v ^= 3;
    }
    const double base = std::chrono::duration<double>(Clock::now() - b0).count() / kBase;
    // Sets the client's request to 1 before timing. Unchanged runs then repeat 1 from the first
    // iteration, and changed runs start with 2, a real change.
    npa_issue_scalar_request(c, 1);
    v = 1;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        if (ctx->changed) v ^= 3;   // 1, 2, 1, ...
        npa_issue_scalar_request(c, v);
    }
    const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["x_direct"] = road / base;
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_NpaChangedRequest(benchmark::State &state) {
    Ctx ctx{&state, true};
    // The kernel runs on virtual time, but body measures both roads with the host's steady clock,
    // so the ratio compares real execution time.
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 100);
}
BENCHMARK(BM_NpaChangedRequest)->Unit(benchmark::kNanosecond);

void BM_NpaUnchangedRequest(benchmark::State &state) {
    Ctx ctx{&state, false};
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 100);
}
BENCHMARK(BM_NpaUnchangedRequest)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
