// What a name costs the flash file system's directories: the look-up of
// one name among 1,000 and among 10,000 entries of one directory through
// the directory keys and the database, with the pages it needs in the
// buffer cache, against a std::map of the same names in the same run
// ("x_map": how many times slower); and entries inserted per second, ten
// to a transaction, each commit written through the page manager to the
// NAND model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs_db_testing.h"
#include "fs_efs2_names.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kDir = 2;
constexpr uint32_t kBatch = 10;   // entries per transaction
constexpr uint32_t kRounds = 64;  // look-ups timed together

std::string name_of(uint32_t i) { return "file-" + std::to_string(i * 7919u % 100003u) + ".dat"; }
const uint8_t kValue[24] = {1, 0, 0, 0, 0x81, 0xA4};

void fill(fs_db_testing::DbStack &s, uint32_t count) {
    for (uint32_t n = 0; n < count; n += kBatch) {
        s.ops()->begin(s.b);
        for (uint32_t i = n; i < n + kBatch && i < count; ++i) {
            const std::string name = name_of(i);
            int created = 0;
            fs_efs2_names_put(s.db, name.data(), uint32_t(name.size()), kDir, kValue, sizeof kValue, 0, 0, &created);
        }
        s.ops()->end(s.b);
    }
}

void BM_FsDbLookUp(benchmark::State &state) {
    const uint32_t count = uint32_t(state.range(0));
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        fs_db_testing::DbStack s;
        fill(s, count);
        std::map<std::string, std::vector<uint8_t>> model;
        for (uint32_t i = 0; i < count; ++i) model[name_of(i)] = std::vector<uint8_t>(kValue, kValue + sizeof kValue);
        const std::string name = name_of(count / 2);
        if (fs_efs2_names_lookup(s.db, name.data(), uint32_t(name.size()), kDir) != 0) {
            state.SkipWithError("name not found");
            return;
        }
        using Clock = std::chrono::steady_clock;
        Clock::duration db{}, host{};
        uint64_t found = 0;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            for (uint32_t r = 0; r < kRounds; ++r)
                found += fs_efs2_names_lookup(s.db, name.data(), uint32_t(name.size()), kDir) == 0;
            const auto t1 = Clock::now();
            for (uint32_t r = 0; r < kRounds; ++r) {
                const auto it = model.find(name);
                benchmark::DoNotOptimize(it);
                found += it != model.end();
            }
            const auto t2 = Clock::now();
            db += t1 - t0;
            host += t2 - t1;
        }
        const double lookups = double(state.iterations()) * kRounds;
        state.SetItemsProcessed(int64_t(lookups));
        state.counters["height"] = double(fs_db_height(s.db));
        state.counters["ns_db"] = double(std::chrono::duration_cast<std::chrono::nanoseconds>(db).count()) / lookups;
        state.counters["ns_map"] = double(std::chrono::duration_cast<std::chrono::nanoseconds>(host).count()) / lookups;
        state.counters["x_map"] = double(db.count()) / double(host.count() > 0 ? host.count() : 1);
        if (found != uint64_t(2 * lookups)) state.SkipWithError("a look-up failed");
    });
}

void BM_FsDbInserts(benchmark::State &state) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        fs_db_testing::DbStack s;
        uint32_t next = 0;
        for (auto _ : state) {
            s.ops()->begin(s.b);
            for (uint32_t i = 0; i < kBatch; ++i, ++next) {
                const std::string name = name_of(next);
                int created = 0;
                if (fs_efs2_names_put(s.db, name.data(), uint32_t(name.size()), kDir, kValue, sizeof kValue, 0, 0,
                                      &created) != 0)
                    state.SkipWithError("insert failed");
            }
            s.ops()->end(s.b);
        }
        state.SetItemsProcessed(int64_t(next));
        state.counters["inserts_per_s"] = benchmark::Counter(double(next), benchmark::Counter::kIsRate);
    });
}

// Fixed counts: each run fills its directory first.
BENCHMARK(BM_FsDbLookUp)->Arg(1000)->Arg(10000)->Iterations(zv_bench::iterations(2000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsDbInserts)->Iterations(zv_bench::iterations(500))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
