// What the public file calls cost over EFS2 on the NAND model, with the
// task "fs" up as in the image:
// - BM_EfsWrite1MiB / BM_EfsRead1MiB: 1 MiB in 4 KiB efs_write (efs_read)
//   calls, as a multiple of the time the NAND model itself takes to
//   program (read) the same 512 pages in the same run ("x_raw"), with the
//   NAND page programs per page of data ("programs_per_page", floor 1.0).
// - BM_EfsSmallFiles: a 64-byte efs_put of a new name, efs_stat of it and
//   efs_unlink, as operations per second each, with the NAND page programs
//   per put and per unlink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_task.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "sim_nand_ctrl.h"
#include "zvrt_test_util.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kTotal = 1u << 20;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kPageSize = 2048;
constexpr uint32_t kPages = kTotal / kPageSize;
// Scratch pages of the model's own runs: the partition "apps", outside
// the file system's.
constexpr uint32_t kScratchBlock = 48;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


// The model's own time for pages programs (or reads) of 2048 + 64 bytes.
double model_seconds(SimNandController *nand, uint64_t pages, bool program) {
    std::vector<uint8_t> m(kPageSize, 0x5A), s(64, 0xA5);
    double t = 0;
    for (uint64_t done = 0; done < pages;) {
        const uint64_t n = std::min<uint64_t>(pages - done, kPages);
        for (uint32_t b = 0; b < kPages / 64; ++b) nand->array()->erase(kScratchBlock + b);
        if (!program)
            for (uint64_t p = 0; p < n; ++p) nand->program_page_direct(kScratchBlock * 64 + uint32_t(p), m.data(), s.data());
        const auto t0 = Clock::now();
        for (uint64_t p = 0; p < n; ++p) {
            if (program) nand->program_page_direct(kScratchBlock * 64 + uint32_t(p), m.data(), s.data());
            else nand->read_page_direct(kScratchBlock * 64 + uint32_t(p), m.data(), s.data());
        }
        t += seconds_since(t0);
        done += n;
    }
    return t;
}

bool write_file(const char *path, const std::vector<uint8_t> &data) {
    const int fd = efs_open(path, 577, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t at = 0; ok && at < kTotal; at += kChunk) ok = efs_write(fd, data.data() + at, kChunk) == int32_t(kChunk);
    return efs_close(fd) == 0 && ok;
}

void run_big(benchmark::State &state, bool write) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &f) {
        if (!efs_task_testing::start()) {
            state.SkipWithError("file system not up");
            return;
        }
        std::vector<uint8_t> data(kTotal);
        for (uint32_t i = 0; i < kTotal; ++i) data[i] = uint8_t(i * 13 + (i >> 11));
        if (!write && !write_file("/big", data)) {
            state.SkipWithError("no file to read");
            return;
        }
        std::vector<uint8_t> back(kChunk);
        const uint32_t programs = f.nand->programs();
        double efs_s = 0;
        uint64_t rounds = 0;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            bool ok = true;
            if (write) {
                ok = write_file("/big", data);
            } else {
                const int fd = efs_open("/big", EFS_O_RDONLY, 0);
                for (uint32_t at = 0; fd >= 0 && ok && at < kTotal; at += kChunk)
                    ok = efs_read(fd, back.data(), kChunk) == int32_t(kChunk);
                ok = ok && fd >= 0 && efs_close(fd) == 0;
            }
            efs_s += seconds_since(t0);
            ++rounds;
            if (!ok) {
                state.SkipWithError("file call failed");
                return;
            }
        }
        const double pages = double(rounds) * kPages;
        const double raw_s = model_seconds(f.nand, rounds * kPages, write);
        state.SetBytesProcessed(int64_t(rounds) * kTotal);
        state.counters["x_raw"] = raw_s > 0 ? efs_s / raw_s : 0;
        state.counters["programs_per_page"] = double(f.nand->programs() - programs) / pages;
    });
}

void BM_EfsWrite1MiB(benchmark::State &state) { run_big(state, true); }
void BM_EfsRead1MiB(benchmark::State &state) { run_big(state, false); }

void BM_EfsSmallFiles(benchmark::State &state) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &f) {
        if (!efs_task_testing::start() || efs_mkdir("/small", 0755) != 0) {
            state.SkipWithError("file system not up");
            return;
        }
        const std::string bytes(64, 'x');
        double put_s = 0, stat_s = 0, unlink_s = 0;
        uint64_t put_programs = 0, unlink_programs = 0, n = 0;
        for (auto _ : state) {
            const std::string path = "/small/f" + std::to_string(n % 1000);
            uint32_t p0 = f.nand->programs();
            auto t0 = Clock::now();
            const bool put = efs_put(path.c_str(), bytes.data(), uint32_t(bytes.size()), EFS_O_CREAT, 0644) == 0;
            put_s += seconds_since(t0);
            put_programs += f.nand->programs() - p0;
            efs_stat_info st;
            t0 = Clock::now();
            const bool stat = efs_stat(path.c_str(), &st) == 0;
            stat_s += seconds_since(t0);
            p0 = f.nand->programs();
            t0 = Clock::now();
            const bool unlink = efs_unlink(path.c_str()) == 0;
            unlink_s += seconds_since(t0);
            unlink_programs += f.nand->programs() - p0;
            ++n;
            if (!put || !stat || !unlink) {
                state.SkipWithError("file call failed");
                return;
            }
        }
        const double ops = double(n);
        state.counters["puts_per_s"] = put_s > 0 ? ops / put_s : 0;
        state.counters["stats_per_s"] = stat_s > 0 ? ops / stat_s : 0;
        state.counters["unlinks_per_s"] = unlink_s > 0 ? ops / unlink_s : 0;
        state.counters["programs_per_put"] = double(put_programs) / ops;
        state.counters["programs_per_unlink"] = double(unlink_programs) / ops;
    });
}

BENCHMARK(BM_EfsWrite1MiB)->Iterations(zv_bench::iterations(8))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EfsRead1MiB)->Iterations(zv_bench::iterations(8))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EfsSmallFiles)->Iterations(zv_bench::iterations(2000))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
