// The console's "file md5sum" of a 1 MiB file and "partition_to_afs" of a
// 1 MiB partition, each as a multiple of a baseline measured in the same
// run: md5_update over the same bytes in RAM ("x_md5_ram"), and ffread of
// the same partition into RAM ("x_ffread").
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "blv_ffile.h"
#include "blv_test_cmds.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "md5.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kBytes = 1u << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Finds the command's row by name and calls its handler directly, past the console's line editor
// and word splitter. Returns what the handler returns, or -1 when the group has no such row.
int32_t run_row(const char *name, std::vector<const char *> words) {
    const zvcli_command_row *row = blv_test_row(blv_utility_group(), name);
    std::vector<zvcli_parameter> params;
    // Each parameter borrows its word's pointer, so the words must outlive the handler call. The
    // command's own name is not passed as a parameter.
    for (const char *w : words) params.push_back({const_cast<char *>(w), 0, 0});
    blv_uart_pending_clear();
    return row == nullptr ? -1 : row->handler(uint32_t(params.size()), params.data());
}

// Runs body with the file system up and 1 MiB of test data. A return inside body leaves only body,
// so the forget call after it still runs.
template <typename F>
void on_chip(benchmark::State &state, F body) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        if (!efs_task_testing::start()) {
            state.SkipWithError("no file system");
            return;
        }
        efs_mkdir("/belvra_cfg", 0755);
        std::vector<uint8_t> data(kBytes);
        // The first term repeats every 256 bytes and the second adds one per 2048-byte block, so
        // neighbouring blocks differ: byte 0 is 0, while byte 2048 is 14336 + 1 cut to 8 bits,
        // which is 1.
        for (uint32_t i = 0; i < kBytes; ++i) data[i] = uint8_t(i * 7 + i / 2048);
        body(data);
        ftl_testing::forget();
    });
}

void BM_FileMd5sum1MiB(benchmark::State &state) {
    on_chip(state, [&](const std::vector<uint8_t> &data) {
        const int fd = efs_open("/m.bin", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
        uint32_t done = 0;
        // A short write is carried on from where it stopped. n starts at 1 only to let the first
        // round in; zero or an error ends the loop, and a negative n is not added to the unsigned
        // count. A failed open leaves done at 0, which the check below also catches.
        for (int32_t n = 1; fd >= 0 && done < kBytes && n > 0; done += uint32_t(n > 0 ? n : 0))
            n = efs_write(fd, data.data() + done, kBytes - done);
        if (fd >= 0) efs_close(fd);
        if (done != kBytes) {
            state.SkipWithError("file not written");
            return;
        }
        double row_s = 0, base_s = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            if (run_row("file", {"md5sum", "/m.bin"}) != 0) {
                state.SkipWithError("md5sum failed");
                break;
            }
            row_s += seconds_since(t0);
            // The baseline runs with the library's timer stopped, so the reported time leaves it
            // out; row_s and base_s are summed separately for the ratio.
            state.PauseTiming();
            t0 = std::chrono::steady_clock::now();
            md5_context ctx;
            uint8_t digest[MD5_DIGEST_LEN];
            md5_init(&ctx);
            md5_update(&ctx, data.data(), kBytes);
            md5_final(digest, &ctx);
            benchmark::DoNotOptimize(digest);
            base_s += seconds_since(t0);
            state.ResumeTiming();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
        state.counters["x_md5_ram"] = base_s > 0 ? row_s / base_s : 0;
    });
}
BENCHMARK(BM_FileMd5sum1MiB)->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

void BM_PartitionToAfs1MiB(benchmark::State &state) {
    on_chip(state, [&](const std::vector<uint8_t> &data) {
        FFILE *f = ffopen("apps_1", "w");
        // The conditions run left to right: the close is reached only after a full write, and it
        // must succeed before the copies start.
        if (f == nullptr || ffwrite(data.data(), 1, kBytes, f) != kBytes || ffclose(f) != 0) {
            state.SkipWithError("partition not written");
            return;
        }
        std::vector<uint8_t> back(kBytes);
        double row_s = 0, base_s = 0;
        for (auto _ : state) {
            // Removed before t0, so row_s leaves the removal out, though the library's own timer
            // counts it.
            efs_unlink("/p.bin");
            auto t0 = std::chrono::steady_clock::now();
            if (run_row("partition_to_afs", {"apps_1", "/p.bin"}) != 0) {
                state.SkipWithError("copy failed");
                break;
            }
            row_s += seconds_since(t0);
            state.PauseTiming();
            t0 = std::chrono::steady_clock::now();
            FFILE *r = ffopen("apps_1", "r");
            // The baseline includes the open and the close as well as the read. A failed open
            // counts as 0 bytes.
            const size_t got = r != nullptr ? ffread(back.data(), 1, kBytes, r) : 0;
            if (r != nullptr) ffclose(r);
            base_s += seconds_since(t0);
            if (got != kBytes) state.SkipWithError("partition not read");
            state.ResumeTiming();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
        state.counters["x_ffread"] = base_s > 0 ? row_s / base_s : 0;
    });
}
BENCHMARK(BM_PartitionToAfs1MiB)->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
