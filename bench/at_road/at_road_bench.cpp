// The tethering bridge on the running module: bytes written to tty/uart1 go
// through the UART, the serial I/O layer and the bridge to the modem's "DS"
// channel, whose far end echoes them ("at loopback DS on" on modem.ctl), and
// back. Each figure is also taken for a direct copy between two ptys in this
// process (an echo thread on a pty's master) with the same bytes:
//   x_direct     how many times longer the road takes than the direct copy
//   line_ratio   bytes echoed per second over the line's character rate
//                (the bridge runs the UART at 1,000,000 bit/s, ten bits a
//                character: 100,000 bytes/s)
// The sender keeps at most 512 bytes on their way. `exact` is 1 when every
// echo came back byte for byte (a changed echo ends the benchmark with an
// error). The pipelined commands and the single command's round trip run on
// tty/uart1 and on tty/usb-modem.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "echo_round_trip.h"
#include "smoke_iterations.h"

namespace {

constexpr double kLineBytesPerS = 1000000.0 / 10;

// Seconds for data to go out and come back whole (written and read at once,
// as a terminal does); -1 when it does not, or comes back changed.
constexpr size_t kWindow = 512;

double round_trip(int fd, const std::string &data) {
    return bench_line::round_trip(fd, data, kWindow, {}, "AT_ROAD_BENCH_DEBUG");
}

// The module, booted once for all benchmarks, with the bridge on the UART
// and the modem echoing on "DS".
struct Module {
    system_test::ChipRunner chip;
    int fd = -1;
    bool ok = false;

    Module() {
        if (!chip.start("zv_at_road_bench") || !chip.wait_for(system_test::kStartUpEnd, 60000)) return;
        if (system_test::dial_up_on_uart1(chip).find("ok\n") == std::string::npos) return;
        fd = bench_line::open_raw(chip.dir() + "/tty/uart1");
        if (fd < 0) return;
        // The first AT opens the modem's channel; then it echoes.
        const std::string at = "AT\r";
        for (int i = 0; i < 100 && chip.control("at loopback DS on\n", "modem.ctl") != "ok\n"; ++i) {
            if (write(fd, at.data(), at.size()) < 0) return;
            usleep(100000);
        }
        usleep(200000);
        ok = round_trip(fd, "ready") > 0;
    }
    ~Module() {
        if (fd >= 0) close(fd);
        chip.stop(20000);
    }
};

Module &module() {
    static Module m;
    return m;
}

// A pty whose master answers what its slave is given, as fast as this
// process can: reply takes what came so far and gives what goes back.
struct PtyPeer {
    int master = -1, slave = -1, fd = -1;
    std::thread serve;
    std::atomic<bool> stop{false};

    explicit PtyPeer(std::function<std::string(std::string &came)> reply) {
        char name[64];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        fd = bench_line::open_raw(name);
        serve = std::thread([this, reply = std::move(reply)] {
            std::string came;
            char buf[4096];
            while (!stop) {
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) came.append(buf, size_t(n));
                const std::string out = reply(came);
                for (size_t done = 0; done < out.size();) {
                    const ssize_t w = write(master, out.data() + done, out.size() - done);
                    if (w > 0) done += size_t(w);
                }
            }
        });
    }
    ~PtyPeer() {
        stop = true;
        if (serve.joinable()) serve.join();
        for (int f : {fd, slave, master})
            if (f >= 0) close(f);
    }
};

// The direct copy: the pty echoes what it is given.
struct DirectEcho : PtyPeer {
    DirectEcho() : PtyPeer([](std::string &came) { return std::exchange(came, std::string()); }) {}
};

std::string random_bytes(size_t n) {
    std::mt19937 gen(11);
    std::string s(n, '\0');
    for (char &c : s) c = char(gen());
    return s;
}

void BM_BridgeEchoThroughput(benchmark::State &state) {
    Module &m = module();
    if (!m.ok) {
        state.SkipWithError((std::string("the module did not come up with the bridge on tty/uart1") + ": " + m.chip.why_not_up()).c_str());
        return;
    }
    DirectEcho direct;
    const std::string data = random_bytes(size_t(state.range(0)));
    double road = 0, base = 0;
    for (auto _ : state) {
        const double r = round_trip(m.fd, data);
        const double b = round_trip(direct.fd, data);
        if (r < 0 || b < 0) {
            state.SkipWithError(r < 0 ? "bytes did not come back through the bridge"
                                      : "bytes did not come back through the direct copy");
            return;
        }
        road += r;
        base += b;
        state.SetIterationTime(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    const double per_s = double(state.iterations()) * double(state.range(0)) / road;
    state.counters["line_ratio"] = per_s / kLineBytesPerS;
    state.counters["x_direct"] = road / base;
    state.counters["exact"] = 1;
}
BENCHMARK(BM_BridgeEchoThroughput)->Arg(16 << 10)->Arg(64 << 10)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zv_bench::iterations(3));

// One character out and back: the latency the road adds.
void BM_BridgeRoundTrip(benchmark::State &state) {
    Module &m = module();
    if (!m.ok) {
        state.SkipWithError((std::string("the module did not come up with the bridge on tty/uart1") + ": " + m.chip.why_not_up()).c_str());
        return;
    }
    DirectEcho direct;
    double road = 0, base = 0;
    char c = 'a';
    for (auto _ : state) {
        const std::string one(1, c);
        c = c == 'z' ? 'a' : char(c + 1);
        const double r = round_trip(m.fd, one);
        const double b = round_trip(direct.fd, one);
        if (r < 0 || b < 0) {
            state.SkipWithError(r < 0 ? "the byte did not come back through the bridge"
                                      : "the byte did not come back through the direct copy");
            return;
        }
        road += r;
        base += b;
        state.SetIterationTime(r);
    }
    state.counters["us"] = road / double(state.iterations()) * 1e6;
    state.counters["x_direct"] = road / base;
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(zv_bench::iterations(200));

// Seconds since t0 until n answers ("\r\nOK\r\n") came in on fd; -1 past
// bound_s.
double until_answers(int fd, size_t n, std::chrono::steady_clock::time_point t0, int bound_s = 30) {
    static const std::string kOk = "\r\nOK\r\n";
    std::string got;
    size_t seen = 0, from = 0;
    while (seen < n) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(bound_s)) return -1;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) continue;
        got.append(buf, size_t(r));
        for (size_t at; (at = got.find(kOk, from)) != std::string::npos; from = at + kOk.size()) ++seen;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool write_all(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w > 0) {
            done += size_t(w);
        } else {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 50);
        }
    }
    return true;
}

// The dial-up service on the USB modem port (the module's own choice): a
// second module, booted for the pipelined commands only.
struct UsbModule {
    system_test::ChipRunner chip;
    int fd = -1;
    bool ok = false;

    UsbModule() {
        if (!chip.start("zv_at_road_bench_usb") || !chip.wait_for(system_test::kStartUpEnd, 60000)) return;
        for (int i = 0; i < 300 && chip.control("usb\n").find("tty/usb-modem") == std::string::npos; ++i)
            usleep(100000);
        fd = bench_line::open_raw(chip.dir() + "/tty/usb-modem");
        ok = fd >= 0;
    }
    ~UsbModule() {
        if (fd >= 0) close(fd);
        chip.stop(20000);
    }
};

// The port for AT commands (0 tty/uart1, with the modem's loopback off; 1
// tty/usb-modem), once its first command, which opens the modem's side, was
// answered (untimed); -1 when the road did not come up.
int at_port(bool usb) {
    int fd = -1;
    if (usb) {
        static UsbModule m;
        fd = m.ok ? m.fd : -1;
    } else {
        Module &m = module();
        if (m.ok && m.chip.control("at loopback DS off\n", "modem.ctl") == "ok\n") fd = m.fd;
    }
    if (fd < 0) return -1;
    for (int i = 0; i < 30; ++i) {
        write_all(fd, "AT\r");
        if (until_answers(fd, 1, std::chrono::steady_clock::now(), 1) > 0) break;
    }
    usleep(200000);
    tcflush(fd, TCIFLUSH);
    return fd;
}

// 160 commands in one write, read while they are answered, against the same
// 160 sent one at a time (each after the last one's answer), in the same run:
//   per_s         commands answered per second with all 160 in flight
//   x_one_by_one  how many times faster than one at a time
// The first argument is the port: 0 tty/uart1, 1 tty/usb-modem.
void BM_PipelinedAt(benchmark::State &state) {
    constexpr size_t kCommands = 160;
    const bool usb = state.range(0) != 0;
    const int fd = at_port(usb);
    if (fd < 0) {
        state.SkipWithError("the road to the modem's AT processor did not come up");
        return;
    }
    std::string all;
    for (size_t i = 0; i < kCommands; ++i) all += "AT\r";
    double piped = 0, single = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        write_all(fd, all);
        const double p = until_answers(fd, kCommands, t0);
        t0 = std::chrono::steady_clock::now();
        double s = 0;
        for (size_t i = 0; i < kCommands && s >= 0; ++i) {
            write_all(fd, "AT\r");
            s = until_answers(fd, 1, t0);
        }
        if (p < 0 || s < 0) {
            state.SkipWithError("not every command was answered");
            break;
        }
        piped += p;
        single += s;
        state.SetIterationTime(p);
    }
    if (!usb) module().chip.control("at loopback DS on\n", "modem.ctl");
    if (piped <= 0) return;
    state.counters["per_s"] = double(kCommands) * double(state.iterations()) / piped;
    state.counters["x_one_by_one"] = single / piped;
}
BENCHMARK(BM_PipelinedAt)->Arg(0)->Arg(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zv_bench::iterations(3));

// The round trip's baseline: the pty answers every "AT\r" with "\r\nOK\r\n".
struct PtyAnswerer : PtyPeer {
    PtyAnswerer()
        : PtyPeer([](std::string &came) {
              std::string out;
              for (size_t at; (at = came.find('\r')) != std::string::npos; came.erase(0, at + 1)) out += "\r\nOK\r\n";
              return out;
          }) {}
};

// Seconds for one "AT\r" to be answered "OK" on fd; -1 when it is not.
double one_at(int fd) {
    const auto t0 = std::chrono::steady_clock::now();
    write_all(fd, "AT\r");
    return until_answers(fd, 1, t0, 5);
}

// The median of n commands sent one after another, each once the last one
// was answered; -1 when one was not.
double median_at(int fd, size_t n) {
    std::vector<double> t;
    for (size_t i = 0; i < n; ++i) {
        const double s = one_at(fd);
        if (s < 0) return -1;
        t.push_back(s);
    }
    std::nth_element(t.begin(), t.begin() + long(n / 2), t.end());
    return t[n / 2];
}

// "AT\r" out and "OK" back, as a user at a terminal has it: 200 commands in
// sequence, their median, against a pty answered by a thread of this
// process in the same run:
//   median_us   the median round trip through the module
//   x_pty       how many times the pty's median it is
// The first argument is the port: 0 tty/uart1, 1 tty/usb-modem.
void BM_AtRoundTrip(benchmark::State &state) {
    constexpr size_t kCommands = 200;
    const bool usb = state.range(0) != 0;
    const int fd = at_port(usb);
    if (fd < 0) {
        state.SkipWithError("the road to the modem's AT processor did not come up");
        return;
    }
    PtyAnswerer pty;
    double road = 0, base = 0;
    for (auto _ : state) {
        const double r = median_at(fd, kCommands);
        const double b = median_at(pty.fd, kCommands);
        if (r < 0 || b < 0) {
            state.SkipWithError(r < 0 ? "a command was not answered" : "the pty did not answer");
            break;
        }
        road += r;
        base += b;
        state.SetIterationTime(r);
    }
    if (!usb) module().chip.control("at loopback DS on\n", "modem.ctl");
    if (road <= 0) return;
    state.counters["median_us"] = road / double(state.iterations()) * 1e6;
    state.counters["x_pty"] = road / base;
}
BENCHMARK(BM_AtRoundTrip)->Arg(0)->Arg(1)
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(zv_bench::iterations(3));

}  // namespace

BENCHMARK_MAIN();
