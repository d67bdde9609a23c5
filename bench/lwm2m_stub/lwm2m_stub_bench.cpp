// The APN-profile stub loading its instance file at start, against reading
// the same file whole with efs_read into a buffer in the same run.
//   x_read   load time over the plain read's
// Files: 255 valid records (the most instances the client's APN object
// takes) and 65,535 (every instance id the stub can store), in ascending
// id order as the console creates them, and the larger one in descending
// order (every record goes to the head of the list).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "efs.h"
#include "std_obj_id_list.h"
#include "smoke_iterations.h"

namespace {

constexpr const char *kPath = "/apn_conn_obj_app_pr";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_file(uint32_t records, bool descending) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < records; ++i) {
        const uint16_t id = uint16_t(descending ? records - 1 - i : i);
        const uint8_t rec[STUB_PERSIST_RECORD_SIZE] = {11, 0, uint8_t(id), uint8_t(id >> 8), 1, 0};
        bytes.insert(bytes.end(), rec, rec + sizeof rec);
    }
    efs_write_file(kPath, bytes.data(), uint32_t(bytes.size()));
}

double plain_read(uint32_t records) {
    std::vector<uint8_t> buffer(records * STUB_PERSIST_RECORD_SIZE);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = efs_open(kPath, EFS_O_RDONLY, 0);
    const int32_t n = efs_read(fd, buffer.data(), uint32_t(buffer.size()));
    efs_close(fd);
    const double t = seconds_since(t0);
    benchmark::DoNotOptimize(n);
    return t;
}

void BM_ApnStubLoad(benchmark::State &state) {
    const uint32_t records = uint32_t(state.range(0));
    write_file(records, state.range(1) != 0);
    double load = 0, read = 0;
    for (auto _ : state) {
        std_obj_id_node *head = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = stub_persist_load(kPath, &head);
        const double t = seconds_since(t0);
        stub_persist_list_free(&head);
        if (rc != 0) state.SkipWithError("load failed");
        state.SetIterationTime(t);
        load += t;
        read += plain_read(records);
    }
    state.counters["x_read"] = load / read;
}
BENCHMARK(BM_ApnStubLoad)
    ->Args({255, 0})
    ->Args({65535, 0})
    ->Args({65535, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(zv_bench::iterations(5));

}  // namespace

BENCHMARK_MAIN();
