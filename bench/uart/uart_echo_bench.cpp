// Echo throughput through the main UART's pty: the host writes random bytes
// to tty/uart1 while it reads them back from the echo client on port 0x101.
// `line_ratio` is the bytes echoed per second over the line's character rate
// (ten bits a character); 1 would be a line never idle. The second argument
// is the device driver's mode: 0 FIFO (as shipped), 1 transfer engine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "uart_echo_rig.h"

namespace {

struct Rate {
    uint32_t bit_s;
    uint16_t code;     // the serial I/O layer's rate code
    size_t bytes;      // a few seconds of the line
};
constexpr Rate kRates[] = {{115200, 17, 32 << 10}, {4000000, 39, 1 << 20}};

// Writes all of data to fd (blocking).
bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void BM_UartEchoThroughPty(benchmark::State &state) {
    const Rate &rate = kRates[state.range(0)];
    const auto mode = state.range(1) != 0 ? uart_echo::Rig::Mode::transfer_engine : uart_echo::Rig::Mode::fifo;
    char tmpl[] = "/tmp/uart_bench_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        state.SkipWithError("no run directory");
        return;
    }
    std::string data(rate.bytes, '\0');
    std::mt19937 gen(rate.bit_s);
    for (char &c : data) c = char(gen());
    {
        uart_echo::Rig rig;
        if (!rig.start(dir, rate.code, mode)) {
            state.SkipWithError("the echo client did not start");
        } else {
            const int fd = open(rig.link().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            double seconds = 0;
            for (auto _ : state) {
                const auto t0 = std::chrono::steady_clock::now();
                std::thread writer([&] { write_all(fd, data); });
                std::string got;
                char buf[4096];
                while (got.size() < data.size()) {
                    const ssize_t n = read(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, size_t(n));
                }
                writer.join();
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (got != data) {
                    state.SkipWithError("the echo differs from what was sent");
                    break;
                }
            }
            close(fd);
            state.counters["throttles"] = rig.throttles();
            const double chars_per_second = rate.bit_s / 10.0;
            state.counters["line_ratio"] = double(rate.bytes) * double(state.iterations()) / seconds / chars_per_second;
            state.counters["bit_s"] = rate.bit_s;
            state.counters["exact"] = 1;   // a changed echo ends the run with an error
            state.SetBytesProcessed(int64_t(rate.bytes) * state.iterations());
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// Both rates in the same run, each a single pass of a few seconds, in both
// modes.
BENCHMARK(BM_UartEchoThroughPty)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
