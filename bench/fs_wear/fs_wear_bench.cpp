// Write amplification of the whole file-system stack: what each user page
// (bytes written / 2,048) costs the NAND, through the public file calls
// with the task "fs" up on a 64-block "0:EFS2APPS", for three workloads in
// one run:
// - BM_WearSequential: large files written in 16 KiB calls (1 MiB each),
//   then unlinked, over and over;
// - BM_WearRandomRewrite: 2 KiB rewrites at random page offsets inside a
//   file that fills half of the free space;
// - BM_WearSmallChurn: create, write 100 bytes, close, unlink.
// Counters: "programs_per_user_page" (NAND page programs per user page,
// floor 1.0), "erases_per_block_of_user_pages" (block erases per 64 user
// pages, floor 1.0), "programs_per_call" (NAND page programs per
// iteration: one 1 MiB file, one 2 KiB rewrite, one small-file cycle),
// the programs per user page split by who made them ("of_which_writes":
// the stack's page writes, data and metadata; "of_which_moves": the
// collector; "of_which_log"; "of_which_page_table"; superblocks are the
// rest), and the spread of the erase counts over the
// partition's blocks during the workload ("erase_min", "erase_max",
// "erase_mean", "erase_stddev").
#include <benchmark/benchmark.h>

#include <math.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_task.h"
#include "efs_task_testing.h"
#include "efs_workload_testing.h"
#include "fs_counters.h"
#include "fs_device_testing.h"
#include "sim_nand_ctrl.h"
#include "zvrt_test_util.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlocks = 64;
constexpr uint32_t kPagesPerBlock = 64;
// The page manager's tags on its device writes, for the breakdown.
constexpr uint32_t kTagWrite = 1, kTagMove = 3, kTagMoveRetry = 4, kTagWriteRetry = 5, kTagPageTableMove = 6,
                   kTagPageTable = 7, kTagLog = 8;


std::vector<uint32_t> erase_counts(SimNandController *nand) {
    std::vector<uint32_t> v(kBlocks);
    for (uint32_t b = 0; b < kBlocks; ++b) v[b] = nand->erase_count(fs_device_testing::nand_block(b));
    return v;
}

// Runs step (which adds the bytes it wrote) under the benchmark's loop,
// with setup before the counting starts.
template <typename Setup, typename Step>
void measure(benchmark::State &state, Setup setup, Step step) {
    fs_device_testing::Options o;
    o.blocks = kBlocks;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &f) {
        if (!efs_task_testing::start()) {
            state.SkipWithError("file system not up");
            return;
        }
        if (!setup()) {
            state.SkipWithError("setup failed");
            return;
        }
        const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        const std::vector<uint32_t> before = erase_counts(f.nand);
        fs_counter_stats w0;
        fs_counters_get(FS_COUNT_WRITE, &w0);
        uint64_t bytes = 0;
        for (auto _ : state) {
            if (!step(&bytes)) {
                state.SkipWithError("file call failed");
                return;
            }
        }
        const double user_pages = double(bytes) / kPage;
        state.SetBytesProcessed(int64_t(bytes));
        state.counters["programs_per_user_page"] = double(f.nand->programs() - programs) / user_pages;
        state.counters["erases_per_block_of_user_pages"] =
            double(f.nand->erases() - erases) * kPagesPerBlock / user_pages;
        const std::vector<uint32_t> after = erase_counts(f.nand);
        fs_counter_stats w1;
        fs_counters_get(FS_COUNT_WRITE, &w1);
        auto by = [&](std::initializer_list<uint32_t> tags) {
            uint32_t n = 0;
            for (uint32_t t : tags) n += w1.by_tag[t] - w0.by_tag[t];
            return double(n) / user_pages;
        };
        state.counters["of_which_writes"] = by({kTagWrite, kTagWriteRetry});
        state.counters["of_which_moves"] = by({kTagMove, kTagMoveRetry});
        state.counters["of_which_log"] = by({kTagLog});
        state.counters["of_which_page_table"] = by({kTagPageTableMove, kTagPageTable});
        state.counters["programs_per_call"] = double(f.nand->programs() - programs) / double(state.iterations());
        double sum = 0, sq = 0, lo = 1e9, hi = 0;
        for (uint32_t b = 0; b < kBlocks; ++b) {
            const double d = double(after[b] - before[b]);
            sum += d;
            sq += d * d;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        const double mean = sum / kBlocks;
        state.counters["erase_min"] = lo;
        state.counters["erase_max"] = hi;
        state.counters["erase_mean"] = mean;
        state.counters["erase_stddev"] = sqrt(std::max(0.0, sq / kBlocks - mean * mean));
    });
}

bool write_all(int fd, const std::string &data, uint32_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk) {
        const uint32_t n = uint32_t(std::min<size_t>(chunk, data.size() - at));
        if (efs_write(fd, data.data() + at, n) != int32_t(n)) return false;
    }
    return true;
}

void BM_WearSequential(benchmark::State &state) {
    const std::string data = efs_workload::bytes(1, 1u << 20);
    uint32_t n = 0;
    measure(
        state, [] { return true; },
        [&](uint64_t *bytes) {
            const std::string path = "/seq" + std::to_string(n++ % 2);
            const int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
            if (fd < 0 || !write_all(fd, data, 16384) || efs_close(fd) != 0) return false;
            *bytes += data.size();
            // The other file goes: at most two are there.
            efs_unlink(("/seq" + std::to_string(n % 2)).c_str());
            return true;
        });
}

void BM_WearRandomRewrite(benchmark::State &state) {
    efs_workload::Rng r(7);
    uint32_t file_pages = 0;
    int fd = -1;
    const std::string page = efs_workload::bytes(2, kPage);
    measure(
        state,
        [&] {
            efs_statvfs_info sv;
            if (efs_statvfs("/", &sv) != 0) return false;
            file_pages = sv.f_bfree / 2;
            fd = efs_open("/half", EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC, 0644);
            return fd >= 0 && write_all(fd, efs_workload::bytes(3, file_pages * kPage), 16384);
        },
        [&](uint64_t *bytes) {
            const int32_t at = int32_t(r.below(file_pages) * kPage);
            if (efs_lseek(fd, at, 0) != at || efs_write(fd, page.data(), kPage) != int32_t(kPage)) return false;
            *bytes += kPage;
            return true;
        });
    if (fd >= 0) efs_close(fd);
}

void BM_WearSmallChurn(benchmark::State &state) {
    const std::string data = efs_workload::bytes(4, 100);
    uint32_t n = 0;
    measure(
        state, [] { return efs_mkdir("/small", 0755) == 0; },
        [&](uint64_t *bytes) {
            const std::string path = "/small/f" + std::to_string(n++ % 50);
            const int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
            if (fd < 0 || efs_write(fd, data.data(), 100) != 100 || efs_close(fd) != 0) return false;
            if (efs_unlink(path.c_str()) != 0) return false;
            *bytes += data.size();
            return true;
        });
}

BENCHMARK(BM_WearSequential)->Iterations(zv_bench::iterations(40))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WearRandomRewrite)->Iterations(zv_bench::iterations(8000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WearSmallChurn)->Iterations(zv_bench::iterations(5000))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
