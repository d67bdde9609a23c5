// Writing 1 MiB into "apps_1" through a partition stream and reading it
// back, each as a multiple of the baseline measured in the same run: the
// flash-partition interface's own erases and page writes of the same bytes
// ("x_ftl_write"), and its page reads ("x_ftl_read").
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "blv_ffile.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "zvapi_ftl.h"
#include "smoke_iterations.h"

namespace {

// Writes a buffer through a partition stream, reads it back and compares it, then puts the same
// amount of data through the raw page calls. ftl_write and ftl_read time themselves, opening and
// closing included, and return seconds; the benchmark sums its own intervals, so each counter is a
// quotient of two wall-clock sums. ftl_write has to run before ftl_read, which reads the pages
// just programmed. A failed stream step ends the loop before that iteration's baseline.
constexpr uint32_t kPage = 2048, kPagesPerBlock = 64;
constexpr uint32_t kBytes = 1u << 20;
constexpr uint32_t kPages = kBytes / kPage;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ftl_write(const std::vector<uint8_t> &data) {
    zvapi_FTL_handle h = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    zvapi_FTL_Open(&h, "apps_1");
    // The erase counts blocks while the writes count pages: 1 MiB is 512 pages, so 512 / 64 = 8
    // blocks are erased, from block 0. Flash has to be erased before its pages are programmed.
    zvapi_FTL_Erase_block(h, 0, kPages / kPagesPerBlock);
    for (uint32_t p = 0; p < kPages; ++p) zvapi_FTL_Write_lpa(h, p, 1, &data[size_t(p) * kPage]);
    zvapi_FTL_Close(&h);
    return seconds_since(t0);
}

double ftl_read(std::vector<uint8_t> &out) {
    zvapi_FTL_handle h = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    zvapi_FTL_Open(&h, "apps_1");
    for (uint32_t p = 0; p < kPages; ++p) zvapi_FTL_Read_lpa(h, p, 1, &out[size_t(p) * kPage]);
    zvapi_FTL_Close(&h);
    return seconds_since(t0);
}

void BM_StreamWriteAndRead1MiB(benchmark::State &state) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        if (!efs_task_testing::start()) {
            state.SkipWithError("no file system");
            return;
        }
        efs_mkdir("/belvra_cfg", 0755);
        std::vector<uint8_t> data(kBytes), back(kBytes);
        // 7 * 2048 is a multiple of 256, so i * 7 alone would make all pages alike; i / 2048 adds
        // one per page. Byte 0 is 0 and byte 2048 is 1, so swapped neighbouring pages fail the
        // comparison.
        for (uint32_t i = 0; i < kBytes; ++i) data[i] = uint8_t(i * 7 + i / 2048);
        double write_s = 0, read_s = 0, base_write_s = 0, base_read_s = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            FFILE *f = ffopen("app1", "w");
            const size_t written = f != nullptr ? ffwrite(data.data(), 1, kBytes, f) : 0;
            // ffclose comes before the count check, so a short write still closes the stream, and
            // the close is part of write_s.
            if (f == nullptr || ffclose(f) != 0 || written != kBytes) {
                state.SkipWithError("stream not written");
                break;
            }
            write_s += seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            f = ffopen("app1", "r");
            const size_t read = f != nullptr ? ffread(back.data(), 1, kBytes, f) : 0;
            if (f == nullptr || ffclose(f) != 0 || read != kBytes || back != data) {
                state.SkipWithError("stream not read back");
                break;
            }
            read_s += seconds_since(t0);
            state.PauseTiming();
            base_write_s += ftl_write(data);
            base_read_s += ftl_read(back);
            state.ResumeTiming();
        }
        const uint8_t *const sample = back.data();
        benchmark::DoNotOptimize(sample);
        state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kBytes);
        state.counters["x_ftl_write"] = base_write_s > 0 ? write_s / base_write_s : 0;
        state.counters["x_ftl_read"] = base_read_s > 0 ? read_s / base_read_s : 0;
        ftl_testing::forget();
    });
}
BENCHMARK(BM_StreamWriteAndRead1MiB)->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
