// The flash-log service on the running module: a 100 KB file pushed into
// "/datatx/" with flog_client on tty/uart1 ("/datatx/zvflog_config" holding
// "1;UART"), and the same file pushed with diag_client on the diagnostic
// port (tty/usb-diag) in the same run. The time is the flash-log push's;
//   x_diag   how many times longer the flash-log push takes than
//            diag_client's push of the same bytes
// `exact` is 1 when the file pulled back with flog_client equals what was
// pushed (a changed file ends the benchmark with an error); `retries` counts
// pushes made again after two packets ran together on a starved host. The
// tool keeps 30 ms between packets (FLOG_BENCH_GAP_MS).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include "chip_runner.h"
#include "diag_files.h"
#include "host_files.h"
#include "temp_dir.h"
#include "smoke_iterations.h"

namespace {

constexpr size_t kFileBytes = 100 * 1024;

using system_test::slurp;
using system_test::write_file;

// The module, booted once, restarted with the service on the main UART.
struct Module {
    system_test::ChipRunner chip;
    TempDir host{"zv_flog_bench_host"};
    std::string file, back;
    bool ok = false;

    // The pause between packets: what keeps them apart on a pty, made long
    // enough for a loaded host (FLOG_BENCH_GAP_MS sets another).
    const long gap_ms = system_test::env_number("FLOG_BENCH_GAP_MS", 30);
    std::string last_out;

    std::string flog(const std::string &args) const {
        return std::string(FLOG_CLIENT_BIN) + " --port " + chip.dir() + "/tty/uart1 --timeout 10000 --gap " +
               std::to_string(gap_ms) + " " + args;
    }
    bool flog_ok(const std::string &args) {
        const system_test::Ran r = system_test::run(chip, flog(args));
        last_out = r.out;
        return r.status == 0 && r.out == "1\n";
    }

    Module() {
        using system_test::run;
        file = host.path() + "/big.bin";
        back = host.path() + "/back.bin";
        const std::string data = system_test::pattern(kFileBytes, 11);
        const std::string config = host.path() + "/zvflog_config";
        if (host.path().empty() || !write_file(file, data) || !write_file(config, "1;UART")) return;
        if (!chip.start("zv_flog_bench") || !chip.wait_for(system_test::kStartUpEnd, 60000) ||
            !system_test::files_answering(chip))
            return;
        run(system_test::diag_client(chip, "mkdir /datatx"));
        if (run(system_test::diag_client(chip, "push " + config + " /datatx/zvflog_config")).status != 0) return;
        chip.control("pshold\n");
        if (!chip.wait_for(system_test::kStartUpEnd, 60000, 2) || !system_test::files_answering(chip)) return;
        const int64_t deadline = system_test::now_ms() + 60000;
        while (!ok && system_test::now_ms() < deadline) ok = flog_ok("hello");
    }
    ~Module() { chip.stop(20000); }
};

Module &module() {
    static Module m;
    return m;
}

double seconds_of(const std::function<bool()> &step, bool *done) {
    const auto t0 = std::chrono::steady_clock::now();
    *done = step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FlogPushVsDiagPush(benchmark::State &state) {
    Module &m = module();
    if (!m.ok) {
        state.SkipWithError((std::string("the module or its flash-log service did not come up") + ": " + m.chip.why_not_up()).c_str());
        return;
    }
    double flog_s = 0, diag_s = 0;
    int retries = 0;
    for (auto _ : state) {
        bool done = false;
        double f = 0;
        // Two packets run together on a starved host are refused (255): the
        // push is made again, and counted.
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            if (attempt > 0) ++retries;
            f = seconds_of([&] { return m.flog_ok("push " + m.file); }, &done);
        }
        if (!done) {
            state.SkipWithError(("flog_client push failed: " + m.last_out).c_str());
            return;
        }
        const double d = seconds_of(
            [&] {
                return system_test::run(m.chip, system_test::diag_client(m.chip, "push " + m.file + " /datatx/diag.bin"))
                           .status == 0;
            },
            &done);
        if (!done) {
            state.SkipWithError("diag_client push failed");
            return;
        }
        state.SetIterationTime(f);
        flog_s += f;
        diag_s += d;
    }
    if (!m.flog_ok("pull big.bin " + m.back) || slurp(m.back) != slurp(m.file)) {
        state.SkipWithError("the file pulled back differs");
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    state.counters["x_diag"] = diag_s > 0 ? flog_s / diag_s : 0;
    state.counters["exact"] = 1;
    state.counters["retries"] = retries;
}
BENCHMARK(BM_FlogPushVsDiagPush)->UseManualTime()->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
