// Throughput of a system-mode consumer pipe: bulk transfers of 4 KB and
// 64 KB from the chip's memory into the model's memory sink, polled to
// completion. "x_memcpy" is the time per transfer over the time memcpy
// takes for the same bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bam.h"
#include "dalsys.h"
#include "dsr.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "memheap.h"
#include "rcinit_system_table.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "ulog_testing.h"
#include "zvrt.h"

namespace {

struct Ctx {
    benchmark::State *state;
};

double memcpy_seconds(uint32_t bytes, int64_t rounds) {
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < rounds; ++i) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void body(void *arg) {
    benchmark::State &state = *static_cast<Ctx *>(arg)->state;
    const uint32_t bytes = uint32_t(state.range(0));
    kernel_boot_irq_entry_install();
    dalsys();
    zvrt_thread_lists_init();
    ulog_testing_forget_all();  // each run of the benchmark is a new chip
    rcinit_table_use(&rcinit_system_table);  // the records the workers start from
    dsr_init();
    bam_drv_init();
    SimBamMemorySink sink(1 << 20);
    sim_chip_bam(SIM_BAM_TRACE_BASE)->attach(0, &sink);
    const bam_config cfg = {SIM_BAM_TRACE_BASE, 0, 0, 0, 0x100, 0, 0};
    bam_handle h = bam_init(&cfg, nullptr);
    uint8_t *ring = static_cast<uint8_t *>(sys_malloc(64 * 8 + 8));
    uint8_t *data = static_cast<uint8_t *>(sys_malloc(bytes));
    ring = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(ring) + 7) & ~uintptr_t(7));
    std::memset(data, 0xA5, bytes);
    bam_pipe_config pc{};
    pc.dir = BAM_DIR_CONSUMER;
    pc.mode = BAM_MODE_SYSTEM;
    pc.desc_base_va = ring;
    pc.desc_size = 64 * 8;
    bam_pipe_handle pipe = h ? bam_pipe_init(h, 0, &pc, nullptr) : nullptr;
    if (pipe == nullptr) {
        state.SkipWithError("no pipe");
        return;
    }
    const uint32_t pa = sim_virt_to_phys(data);
    bam_result r{};
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bam_pipe_bulktransfer(pipe, pa, bytes, BAM_IOVEC_FLAG_EOT, nullptr);
        do {
            bam_pipe_poll(pipe, &r);
        } while (r.event != BAM_EVENT_EOT);
    }
    const double bam_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    const double copy_s = memcpy_seconds(bytes, int64_t(state.iterations()));
    state.counters["x_memcpy"] = copy_s > 0 ? bam_s / copy_s : 0;
    if (sink.count() != uint64_t(state.iterations()) * bytes) state.SkipWithError("bytes lost");
}

void BM_BamConsumerPipe(benchmark::State &state) {
    Ctx ctx{&state};
    sim_chip_init(nullptr);
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 10);
}
BENCHMARK(BM_BamConsumerPipe)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
