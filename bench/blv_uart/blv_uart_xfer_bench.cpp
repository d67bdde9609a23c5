// The image transfer's throughput on debug UART 1: 16,000 bytes pushed by
// the host at the UART model's end into a file (the file store in RAM), as
// a multiple of the baseline measured in the same run: the same bytes
// written at the line's end and read out of the channel's receive ring
// ("x_raw_line").
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "blv_uart.h"
#include "blv_uart2.h"
#include "blv_uart_testing.h"
#include "blv_uart_xfer.h"
#include "blv_uart_xfer_testing.h"
#include "efs_pending_testing.h"
#include "sim_uart.h"
#include "uart_test_chip.h"
#include "zv_rtos.h"
#include "zvapi_dispatch.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kLine = 0;
constexpr uint32_t kBytes = 16000;   // what a file of the store in RAM holds

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peer's bytes are counted from the start of the transfer, two for each answer, so the wait
// after the third step is for 6 bytes in all. False when they do not come within the time limit.
bool answered(uart_test::Peer &peer, size_t answers) {
    return uart_test::wait_until([&] { return peer.got.size() >= 2 * answers; }, 5000);
}

// Returns the seconds from the start of the receiver to its end, hand-shake included, or -1 on
// failure. The peer's bytes are cleared first because answered() counts from zero.
double transfer(uart_test::Peer &peer, const std::string &data) {
    peer.got.clear();
    const auto t0 = std::chrono::steady_clock::now();
    if (!blv_uart_xfer_testing::start(5000)) return -1;
    const std::string name = "bench.bin";
    // The hand-shake in order: greeting, file length, name length, name. The length goes as four
    // bytes, highest first: 16000 is 0x3E80, sent as 00 3E 80 after one more 00. The name's length
    // is one byte, here 9.
    const std::string steps[] = {"Connected",
                                 std::string{char(kBytes >> 24), char(kBytes >> 16), char(kBytes >> 8), char(kBytes)},
                                 std::string(1, char(name.size())), name};
    for (size_t i = 0; i < 4; ++i) {
        uart_test::host_send_all(kLine, steps[i]);
        if (!answered(peer, i + 1)) return -1;
    }
    uart_test::host_send_all(kLine, data);
    const int result = blv_uart_xfer_testing::finish();
    const double s = seconds_since(t0);
    return result == 0 ? s : -1;
}

// Reads in blocks of 1000, so the data's size must be a multiple of that: 16000 bytes take 16
// reads. A block that comes up short gives -1.
double raw(const std::string &data) {
    const auto t0 = std::chrono::steady_clock::now();
    uart_test::host_send_all(kLine, data);
    char buf[1000];
    for (uint32_t got = 0; got < data.size(); got += sizeof buf)
        if (blv_uart_rx(buf, sizeof buf, 5000) != int(sizeof buf)) return -1;
    return seconds_since(t0);
}

void BM_ImageTransfer16000Bytes(benchmark::State &state) {
    uart_test::run(
        [&] {
            zvapi_dispatch_init();
            efs_pending_reset();
            blv_uart_pending_forget();
            uart_test::Peer peer;
            sim_uart::attach(kLine, &peer);
            blv_uart_port_give();
            if (blv_uart_start() != 0) {
                state.SkipWithError("no channel");
                return;
            }
            std::string data(kBytes, '\0');
            // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but
            // byte 256 is 36.
            for (uint32_t i = 0; i < kBytes; ++i) data[i] = char(i * 131 + i / 7);
            double xfer_s = 0, raw_s = 0;
            for (auto _ : state) {
                // The transfer has finished before raw() reads from the same channel, so the two
                // do not compete for bytes.
                const double t = transfer(peer, data);
                state.PauseTiming();
                const double r = raw(data);
                state.ResumeTiming();
                if (t < 0 || r < 0) {
                    state.SkipWithError("bytes did not arrive");
                    break;
                }
                xfer_s += t;
                raw_s += r;
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
            // A ratio of sums over the same rounds: 6 ms of transfers against 4 ms of raw reads
            // gives 1.5.
            state.counters["x_raw_line"] = raw_s > 0 ? xfer_s / raw_s : 0;
            blv_uart_pending_stop();
            // The peer is a local of this lambda, so the line is detached from it before it goes
            // out of scope.
            sim_uart::attach(kLine, nullptr);
        },
        nullptr, SIM_CLOCK_REAL);
}
BENCHMARK(BM_ImageTransfer16000Bytes)->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
