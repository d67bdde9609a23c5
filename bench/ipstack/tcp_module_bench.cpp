// TCP through a booted module: "benchtx" typed on the console (debug UART
// 1) sends messages of 1,400 bytes over a data call, through the stack, the
// BAM multiplexer, the modem's packet network (libslirp) and the host's
// socket, into a sink on the host's loopback (10.0.2.2 from the module) that
// lives through the whole run. The baseline, in the same run: this process
// sending as many bytes in the same 1,400-byte writes to the same sink over
// 127.0.0.1. The sink times both, from a connection's first byte to its end
// (no process start, no connection set-up in either):
//   MBps_module, MBps_loopback
//   of_loopback   the module's rate as a share of the loopback's
//   of_loopback_mss1460  the same against the loopback with its segments
//                 capped at the module's (1,460 bytes: a 1,500-byte MTU)
//   csw_per_MB    host context switches of apps_image and modem_sim per MB
//   cpu_s_per_MB  CPU seconds of the two per MB
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "echo_round_trip.h"
#include "loopback_sink.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kSize = 1400, kMessages = 3000;   // 4.2 MB a transfer
constexpr uint64_t kBytes = uint64_t(kSize) * kMessages;
constexpr int kModuleMss = 1460;

// The console: types a line and reads until text comes (or bound_ms).
bool typed(int fd, const std::string &line, const std::string &text, int bound_ms) {
    if (!line.empty() && write(fd, line.data(), line.size()) != ssize_t(line.size())) return false;
    static std::string seen;
    const int64_t deadline = system_test::now_ms() + bound_ms;
    for (;;) {
        const size_t at = seen.find(text);
        if (at != std::string::npos) {
            seen.erase(0, at + text.size());
            return true;
        }
        const int64_t left = deadline - system_test::now_ms();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(std::min<int64_t>(left, 100))) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) seen.append(buf, size_t(n));
        if (getenv("TCP_MODULE_BENCH_DEBUG") != nullptr && n > 0) fwrite(buf, 1, size_t(n), stderr);
    }
}

// CPU seconds and context switches of a process, its threads summed.
struct Usage {
    double cpu_s = 0;
    uint64_t switches = 0;
};
Usage usage(pid_t pid) {
    Usage u;
    if (pid <= 0) return u;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return u;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (FILE *f = fopen((dir + "/" + e->d_name + "/status").c_str(), "r")) {
            char line[256];
            unsigned long long n;
            while (fgets(line, sizeof line, f) != nullptr)
                if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                    sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                    u.switches += n;
            fclose(f);
        }
    }
    closedir(d);
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[1024] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // utime and stime: the 14th and 15th fields, counted after the name's ')'.
        const char *p = strrchr(buf, ')');
        unsigned long long ut = 0, st = 0;
        if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
            u.cpu_s = double(ut + st) / double(sysconf(_SC_CLK_TCK));
    }
    return u;
}

// The module, booted once, with the Net group's shell on the console and a
// data call up.
struct Module {
    system_test::ChipRunner chip;
    int fd = -1;
    bool ok = false;
    std::string why;

    Module() {
        chip.set_messages(false);
        if (!chip.start("zv_tcp_module_bench", {"--env", "profile_certification=1"})) return;
        for (int i = 0; i < 300 && fd < 0; ++i) {
            fd = bench_line::open_raw(chip.dir() + "/tty/uart3");
            if (fd < 0) usleep(100000);
        }
        if (fd < 0 || !typed(fd, "", "Successfully Started App 1", 120000)) {
            why = "the demo's tasks did not start";
            return;
        }
        std::string call;
        for (int i = 0; i < 50 && call.find("ok\n") == std::string::npos; ++i) {
            call = chip.control("call up internet ipv4\n");
            if (call.find("ok\n") == std::string::npos) usleep(200000);
        }
        if (call.find("ok\n") == std::string::npos) {
            why = "no data call: " + call;
            return;
        }
        ok = typed(fd, "blv\r", "BLV_Shell> ", 10000) && typed(fd, "Net\r", "BLV_Shell/Net> ", 10000);
        if (!ok) why = "the console's Net group did not come";
    }
    ~Module() {
        if (fd >= 0) close(fd);
        chip.stop(20000);
    }
    Usage used() {
        const Usage a = usage(chip.child("apps_image")), m = usage(chip.child("modem_sim"));
        return Usage{a.cpu_s + m.cpu_s, a.switches + m.switches};
    }
    // One benchtx of kMessages to 10.0.2.2:port, ended and quit.
    bool benchtx(uint16_t port) {
        const std::string line = "benchtx 10.0.2.2 " + std::to_string(port) + " tcp " + std::to_string(kSize) +
                                 " 1 " + std::to_string(kMessages) + " 0\r";
        return typed(fd, line, "Successfully processed the command on App 0", 120000) &&
               typed(fd, "benchquit tx\r", "BLV_Shell/Net> ", 10000);
    }
};

void BM_TcpThroughTheModuleToALoopbackSink(benchmark::State &state) {
    static Module m;
    if (!m.ok) {
        state.SkipWithError((m.why + "; " + m.chip.why_not_up()).c_str());
        return;
    }
    bench_net::LoopbackSink sink;
    if (sink.port() == 0) {
        state.SkipWithError("no sink on the loopback");
        return;
    }
    const std::vector<uint8_t> bytes(kBytes, 'x');
    double module = 0, base = 0, base_mss = 0, cpu = 0;
    uint64_t switches = 0;
    for (auto _ : state) {
        const Usage before = m.used();
        const bool sent = m.benchtx(sink.port());
        const bench_net::LoopbackSink::Transfer s = sink.next(sent ? 10000 : 0);
        const Usage after = m.used();
        const bool base_sent = bench_net::loopback_send(sink.port(), bytes.data(), bytes.size(), kSize);
        const bench_net::LoopbackSink::Transfer b = sink.next(10000);
        const bool mss_sent = bench_net::loopback_send(sink.port(), bytes.data(), bytes.size(), kSize, kModuleMss);
        const bench_net::LoopbackSink::Transfer c = sink.next(10000);
        if (!sent || s.bytes != kBytes || !base_sent || b.bytes != kBytes || !mss_sent || c.bytes != kBytes) {
            state.SkipWithError(s.bytes != kBytes ? "benchtx did not end whole"
                                                  : "the loopback's transfer did not end whole");
            return;
        }
        module += s.seconds;
        base += b.seconds;
        base_mss += c.seconds;
        cpu += after.cpu_s - before.cpu_s;
        switches += after.switches - before.switches;
        state.SetIterationTime(s.seconds);
    }
    const double mb = double(kBytes) * double(state.iterations()) / 1e6;
    state.counters["MBps_module"] = mb / module;
    state.counters["MBps_loopback"] = mb / base;
    state.counters["of_loopback"] = base / module;
    state.counters["of_loopback_mss1460"] = base_mss / module;
    state.counters["csw_per_MB"] = double(switches) / mb;
    state.counters["cpu_s_per_MB"] = cpu / mb;
}
BENCHMARK(BM_TcpThroughTheModuleToALoopbackSink)
    ->UseManualTime()->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
