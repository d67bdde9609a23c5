// Verifying a 4 MiB apps image in its slot (the scan for its trailing header
// with the running MD5), as a multiple of the baseline measured in the same
// run: reading the same 4 MiB page by page through the flash-partition
// interface into RAM and running md5_update over it ("x_read_md5").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "blv_fota.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "md5.h"
#include "zvapi_ftl.h"
#include "smoke_iterations.h"

namespace {

// The page size and the count both come to 2048, since 4 MiB / 2048 = 2048. Data therefore fills
// logical pages 0 to 2047, and the header goes to page 2048.
constexpr uint32_t kPage = 2048;
constexpr uint32_t kDataPages = 4u * 1024 * 1024 / kPage;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 4 MiB of data and its header page in "apps_1".
bool write_image() {
    zvapi_FTL_handle h = nullptr;
    if (zvapi_FTL_Open(&h, "apps_1") != 0) return false;
    zvapi_FTL_info info{};
    zvapi_FTL_Get_info(h, &info);
    // The whole partition is erased before any page is written. From here `ok` gates each later
    // write, so a failure skips the rest but still reaches the close.
    bool ok = zvapi_FTL_Erase_block(h, 0, info.erase_block_count) == 0;
    std::vector<uint8_t> page(kPage);
    md5_context c;
    md5_init(&c);
    for (uint32_t p = 0; p < kDataPages && ok; ++p) {
        for (uint32_t i = 0; i < kPage; ++i) page[i] = uint8_t(p * 31 + i * 7);
        md5_update(&c, page.data(), kPage);
        ok = zvapi_FTL_Write_lpa(h, p, 1, page.data()) == 0;
    }
    // The header is built after the last md5_update, so the digest covers the data pages only. The
    // magic takes bytes 0 to 7 without its terminator, the length 4194304 bytes 8 to 11 in host
    // byte order, and the digest bytes 64 to 79.
    std::fill(page.begin(), page.end(), 0);
    memcpy(page.data(), "#BELVRA#", 8);
    const uint32_t len = kDataPages * kPage;
    memcpy(&page[8], &len, 4);
    page[13] = 1;
    md5_final(&page[64], &c);
    ok = ok && zvapi_FTL_Write_lpa(h, kDataPages, 1, page.data()) == 0;
    zvapi_FTL_Close(&h);
    return ok;
}

double read_and_digest() {
    zvapi_FTL_handle h = nullptr;
    if (zvapi_FTL_Open(&h, "apps_1") != 0) return 0;
    // The buffer is allocated and zeroed before the clock starts, so the baseline times only the
    // page reads and the digest.
    std::vector<uint8_t> ram(size_t(kDataPages) * kPage);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t p = 0; p < kDataPages; ++p) zvapi_FTL_Read_lpa(h, p, 1, &ram[size_t(p) * kPage]);
    md5_context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, ram.data(), uint32_t(ram.size()));
    md5_final(d, &c);
    const double s = seconds_since(t0);
    zvapi_FTL_Close(&h);
    benchmark::DoNotOptimize(d);
    return s;
}

void BM_VerifyAppsImage4MiB(benchmark::State &state) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        fw_env_init();
        if (!write_image()) {
            state.SkipWithError("image not written");
            return;
        }
        double verify_s = 0, base_s = 0;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            // The verifier takes the name "apps1", while the flash interface opens the same slot
            // as "apps_1". Zero means the image verified.
            const int rc = blv_partition_image_verify("apps1", nullptr, 1);
            verify_s += seconds_since(t0);
            if (rc != 0) {
                state.SkipWithError("image not verified");
                break;
            }
            state.PauseTiming();
            base_s += read_and_digest();
            state.ResumeTiming();
        }
        // The cast comes first so that the product is 64-bit: 1024 iterations of 4 MiB would
        // already reach 2^32.
        state.SetBytesProcessed(int64_t(state.iterations()) * kDataPages * kPage);
        // Both sums cover the same iterations, so 30 ms against 20 ms gives 1.5. A failed first
        // verification leaves base_s at 0, which the guard turns into 0.
        state.counters["x_read_md5"] = base_s > 0 ? verify_s / base_s : 0;
        fw_env_testing_forget();
        ftl_testing::forget();
    });
}
BENCHMARK(BM_VerifyAppsImage4MiB)->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
