// One second of NMEA output (ten sentences) batched into the message loop
// by the GNSS module, as a multiple of posting the same ten sentences to
// the loop one by one in the same run ("x_one_by_one").
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "blv_gnss.h"
#include "blv_gnss_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "zv_kernel_test.h"
#include "smoke_iterations.h"

namespace {

const char *const kSecond[] = {
    "$GPGSV,3,1,10,01,45,120,38,03,30,045,35,07,60,270,41,09,12,310,28,1*6A\r\n",
    "$GPGSV,3,2,10,11,22,180,33,14,70,010,44,17,05,090,20,19,40,200,36,1*6E\r\n",
    "$GPGSV,3,3,10,22,15,330,30,28,55,150,39,1*61\r\n",
    "$GLGSV,2,1,06,65,35,100,34,66,50,220,40,72,20,300,29,73,10,030,22,1*7A\r\n",
    "$GLGSV,2,2,06,80,65,160,42,81,25,250,31,1*73\r\n",
    "$GNGSA,A,3,01,03,07,09,11,14,17,19,,,,,1.2,0.8,0.9,1*3D\r\n",
    "$GNVTG,54.7,T,,M,5.5,N,10.2,K,A*2B\r\n",
    "$GNRMC,010000.00,A,3330.7407,S,15116.5926,E,5.5,54.7,151226,,,A,V*2C\r\n",
    "$GNGGA,010000.00,3330.7407,S,15116.5926,E,1,09,0.8,40.0,M,,M,,*6E\r\n",
    "$GNGNS,010000.00,3330.7407,S,15116.5926,E,AA,09,0.8,40.0,,,,V*1F\r\n",
};

// An empty callback keeps the loop's own handling of each message as small as possible.
void drop(blv_msg_id, void *, uint32_t) {}

void BM_NmeaOneSecondBatched(benchmark::State &state) {
    zv_test::run_in_kernel([&] {
        // The order matters: the environment comes up first, then the loop, then the callback
        // registered with it. The first failure stops the chain.
        if (fw_env_testing_ram_start() != 0 || blv_loop_init() != 0 || blv_loop_msg_callback_register(drop) != 0) {
            state.SkipWithError("no environment or loop");
            return;
        }
        // The strings are built once, so neither timed pass pays for measuring or allocating them.
        // Each length includes the sentence's CR LF but not the terminating NUL.
        std::vector<std::string> second(std::begin(kSecond), std::end(kSecond));
        double batched_s = 0, single_s = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            for (const std::string &s : second) blv_gnss_nmea_collect(s.data(), uint32_t(s.size()));
            batched_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.PauseTiming();
            // Sleeping gives the loop's thread time to run, so the batched messages do not compete
            // with the single posts that follow. It lies outside both measured spans, which
            // therefore hold only the caller's cost of handing the sentences over.
            tx_thread_sleep(2);   // the loop takes what was posted
            t0 = std::chrono::steady_clock::now();
            for (const std::string &s : second) blv_loop_msg_enqueue(OEM_GPS_NMEA_EVENT_MSG, s.data(), uint32_t(s.size()));
            single_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // The same wait again, so that the next iteration's batch does not start behind ten
            // single messages.
            tx_thread_sleep(2);
            state.ResumeTiming();
        }
        // A value below 1 means batching was cheaper for the caller: 4 us against 10 us gives 0.4.
        state.counters["x_one_by_one"] = single_s > 0 ? batched_s / single_s : 0;
        fw_env_core_deinit();
        blv_gnss_testing::forget();
    });
    // This runs after the kernel run has ended, and also when the setup above returned early.
    blv_loop_testing_forget();
}
BENCHMARK(BM_NmeaOneSecondBatched)->Iterations(zv_bench::iterations(500))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
