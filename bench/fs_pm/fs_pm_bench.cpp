// What the page manager costs the NAND: page programs and block erases per
// logical page written, through the device layer and the flash driver on
// the NAND model, for a sequential fill and for random rewrites with 50 %
// and 90 % of the space limit in use. The physical floor of both counters
// is 1.0: one program per page written, one erase per block's worth of
// pages ("erases_per_block_of_pages"). Each iteration is one transaction of
// 16 pages; log pages, page-table pages, superblocks and the collector's
// moves and erases are all counted.
#include <benchmark/benchmark.h>

#include <string.h>

#include <random>

#include "fs_device_testing.h"
#include "fs_pm.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kTxnPages = 16;

enum class Pattern { Sequential, Random };

struct Run {
    benchmark::State &state;
    Pattern pattern;
    uint32_t percent;   // of the space limit in use (random rewrites)
};

void write_txn(fs_pm *pm, uint8_t *page, uint32_t first, uint32_t count, const uint32_t *logicals, uint32_t version) {
    pm->ops->start_transaction(pm);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t l = logicals != nullptr ? logicals[i] : first + i;
        memcpy(page, &l, 4);
        memcpy(page + 4, &version, 4);
        pm->ops->write(pm, l, page, l % 5 == 0 ? 0 : 1);
    }
    pm->ops->end_transaction(pm);
}

void body(Run &r, fs_device_testing::Fixture &f) {
    fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
    if (dev == nullptr) {
        r.state.SkipWithError("no device");
        return;
    }
    auto *page = static_cast<uint8_t *>(fs_align_malloc(fs_device_page_size(dev)));
    memset(page, 0x3C, fs_device_page_size(dev));
    memset(static_cast<void *>(&fs_pm_object), 0, sizeof fs_pm_object);
    fs_pm *pm = fs_pm_init(&fs_pm_object, dev);
    const uint32_t limit = pm->ops->space_limit(pm);
    const uint32_t used = r.pattern == Pattern::Sequential ? limit : limit * r.percent / 100;
    // The pages in use, written once before counting.
    if (r.pattern == Pattern::Random)
        for (uint32_t l = 0; l < used; l += kTxnPages) write_txn(pm, page, l, std::min(kTxnPages, used - l), nullptr, 0);
    std::mt19937 rng(r.percent);
    const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
    uint32_t next = 0, version = 1;
    uint64_t written = 0;
    uint32_t logicals[kTxnPages];
    for (auto _ : r.state) {
        if (r.pattern == Pattern::Sequential) {
            if (next >= used) {
                next = 0;
                ++version;
            }
            const uint32_t n = std::min(kTxnPages, used - next);
            write_txn(pm, page, next, n, nullptr, version);
            next += n;
            written += n;
        } else {
            for (uint32_t &l : logicals) l = rng() % used;
            write_txn(pm, page, 0, kTxnPages, logicals, version++);
            written += kTxnPages;
        }
    }
    const double pages = double(written);
    const double ppb = double(fs_device_pages_per_block(dev));
    r.state.SetItemsProcessed(int64_t(written));
    r.state.counters["programs_per_page"] = double(f.nand->programs() - programs) / pages;
    r.state.counters["erases_per_block_of_pages"] = double(f.nand->erases() - erases) * ppb / pages;
    r.state.counters["floor"] = 1.0;
    fs_device_close(dev);
}

void run(benchmark::State &state, Pattern pattern, uint32_t percent) {
    Run r{state, pattern, percent};
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &f) { body(r, f); });
}

void BM_FsPmSequentialFill(benchmark::State &state) { run(state, Pattern::Sequential, 100); }
void BM_FsPmRandomRewrites(benchmark::State &state) { run(state, Pattern::Random, uint32_t(state.range(0))); }

// Enough transactions that the collector has gone round the partition.
BENCHMARK(BM_FsPmSequentialFill)->Iterations(zv_bench::iterations(600))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsPmRandomRewrites)->Arg(50)->Arg(90)
    ->Iterations(zv_bench::iterations(600))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
