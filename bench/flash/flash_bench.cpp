// Pages per second through the flash driver (flash_write_pages and
// flash_read_pages, one page per call, ECC over main and spare), and as a
// multiple of the time the NAND model itself takes to program and read the
// same pages through its code without the driver and the BAM ("x_model":
// time through the driver / time in the model, measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <cstring>
#include <vector>

#include "bam.h"
#include "dalsys.h"
#include "dsr.h"
#include "flash.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "memheap.h"
#include "rcinit_system_table.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_nand_ctrl.h"
#include "smem.h"
#include "timer.h"
#include "ulog_testing.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

constexpr uint32_t kImageEnd = 0x81900000;   // the image's
constexpr uint32_t kPages = 64 * 32;           // 32 blocks of the partition
constexpr uint32_t kFirstPage = 352 * 64;      // "0:EFS2APPS" on the device

struct Ctx {
    benchmark::State *state;
    bool write;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The system as the image brings it up, as far as the driver needs.
dal_device_handle start_system() {
    kernel_boot_irq_entry_install();
    zvrt_thread_lists_init();
    ulog_testing_forget_all();  // each run of the benchmark is a new chip
    zvrt_tls_init();
    zvrt_mem_init(kImageEnd);
    // The heap's pages out of the physical pool, as start-up takes them.
    if (zvrt_heap_region_init() != 0) return nullptr;
    dalsys();
    rcinit_table_use(&rcinit_system_table);  // the records the workers start from
    dsr_init();
    timer_init();  // the votes' timer is defined and armed; its tasks are not needed here
    smem_init();
    bam_drv_init();
    dal_device_handle h = nullptr;
    if (dal_device_attach(FLASH_DEVICE_ID_NAND, &h) != DAL_SUCCESS) return nullptr;
    dal_device_open(h, 0);
    if (flash_open_partition(h, "0:EFS2APPS") != FLASH_OK) return nullptr;
    return h;
}

void erase_all(dal_device_handle h) {
    std::vector<int32_t> results(kPages / 64);
    flash_erase_req r{0, kPages / 64, results.data()};
    flash_erase_blocks(h, &r, 1);
}

void body(void *arg) {
    Ctx &ctx = *static_cast<Ctx *>(arg);
    benchmark::State &state = *ctx.state;
    dal_device_handle h = start_system();
    if (h == nullptr) {
        state.SkipWithError("no flash device");
        return;
    }
    SimNandController *nand = sim_chip_nand();
    uint8_t *main = static_cast<uint8_t *>(sys_malloc(2048)), *spare = static_cast<uint8_t *>(sys_malloc(16));
    for (uint32_t i = 0; i < 2048; ++i) main[i] = uint8_t(i * 7);
    memset(spare, 0x3C, 16);
    flash_buffers b{main, 0, 2048, 0, spare, 0, 16, 0};
    erase_all(h);
    if (!ctx.write) {
        for (uint32_t p = 0; p < kPages; ++p) {
            const flash_page_req r{p, 1, 2048, 16};
            flash_write_pages(h, FLASH_MAIN_SPARE, &b, &r);
        }
    }
    uint32_t page = 0;
    double driver_s = 0;
    uint64_t pages = 0;
    for (auto _ : state) {
        if (ctx.write && page == kPages) {
            state.PauseTiming();
            erase_all(h);
            page = 0;
            state.ResumeTiming();
        }
        page %= kPages;
        const flash_page_req r{page++, 1, 2048, 16};
        const auto t0 = std::chrono::steady_clock::now();
        const dal_result rc = ctx.write ? flash_write_pages(h, FLASH_MAIN_SPARE, &b, &r)
                                        : flash_read_pages(h, FLASH_MAIN_SPARE, &b, &r);
        driver_s += seconds_since(t0);
        ++pages;
        if (rc != FLASH_OK) {
            state.SkipWithError(("page failed: " + std::to_string(rc) + " at " + std::to_string(page - 1)).c_str());
            break;
        }
    }
    // The model's own rate for as many pages.
    std::vector<uint8_t> m(2048, 0x5A), s(16, 0xA5);
    double model_s = 0;
    for (uint64_t done = 0; done < pages;) {
        const uint64_t n = std::min<uint64_t>(pages - done, kPages);
        for (uint32_t blk = 0; blk < kPages / 64; ++blk) nand->array()->erase(352 + blk);
        if (!ctx.write) {
            for (uint64_t p = 0; p < n; ++p) nand->program_page_direct(kFirstPage + uint32_t(p), m.data(), s.data());
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t p = 0; p < n; ++p) {
            if (ctx.write) nand->program_page_direct(kFirstPage + uint32_t(p), m.data(), s.data());
            else nand->read_page_direct(kFirstPage + uint32_t(p), m.data(), s.data());
        }
        model_s += seconds_since(t0);
        done += n;
    }
    // The next run of the benchmark starts a new system.
    dal_device_close(h);
    dal_device_detach(h);
    bam_drv_deinit();
    dal_sys_deinit();
    state.SetItemsProcessed(int64_t(pages));
    state.counters["pages_per_s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
    state.counters["x_model"] = model_s > 0 ? driver_s / model_s : 0;
}

void run(benchmark::State &state, bool write) {
    Ctx ctx{&state, write};
    sim_chip_init(nullptr);
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 10);
}

void BM_FlashWritePages(benchmark::State &state) { run(state, true); }
void BM_FlashReadPages(benchmark::State &state) { run(state, false); }
BENCHMARK(BM_FlashWritePages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlashReadPages)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
