// The 27.010 multiplexer on the running module: bytes written to tty/uart1
// as UIH frames on DLCI 1 go through the UART, the bridge, the multiplexer
// and the logical port to the modem's "DATA1", whose far end echoes them
// ("at loopback DATA1 on" on modem.ctl), and come back framed. The same
// bytes are first sent through the plain bridge to an echoing "DS" on the
// same port, in the same run:
//   x_plain   how many times longer the multiplexed road takes
// The sender keeps at most 512 bytes of data on their way; frames carry N1
// (127) octets at the most.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <random>
#include <string>

#include "chip_runner.h"
#include "echo_round_trip.h"

namespace {

constexpr size_t kWindow = 512;
constexpr size_t kN1 = 127;

// ---- 27.010 as the host speaks it (basic option, initiator) ----

uint8_t fcs(const std::string &b) {
    uint8_t crc = 0xFF;
    for (unsigned char c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0xE0) : uint8_t(crc >> 1);
    }
    return uint8_t(~crc);
}

std::string frame(int dlci, uint8_t control, const std::string &info = "") {
    std::string h;
    h += char((dlci << 2) | 3);
    h += char(control);
    h += char((info.size() << 1) | 1);   // at most 127 octets
    return "\xF9" + h + info + char(fcs(h)) + "\xF9";
}

// Takes the data of DLCI 1's UIH frames off the front of in.
void deframe(std::string &in, std::string &data) {
    for (;;) {
        size_t at = in.find('\xF9');
        if (at == std::string::npos) {
            in.clear();
            return;
        }
        while (at + 1 < in.size() && uint8_t(in[at + 1]) == 0xF9) ++at;
        if (at + 4 > in.size()) {
            in.erase(0, at);
            return;
        }
        const uint8_t a = in[at + 1], c = in[at + 2], l = in[at + 3];
        const size_t n = l >> 1;   // this side's N1 keeps lengths to one octet
        if (at + 6 + n > in.size()) {
            in.erase(0, at);
            return;
        }
        if ((a >> 2) == 1 && (c & ~0x10) == 0xEF) data.append(in, at + 4, n);
        in.erase(0, at + 5 + n);
    }
}

// Seconds for data to go out and come back whole; -1 when it does not.
double round_trip(int fd, const std::string &data, bool framed) {
    if (!framed) return bench_line::round_trip(fd, data, kWindow);
    bench_line::Framing f;
    f.piece = kN1;
    f.wrap = [](const std::string &piece) { return frame(1, 0xEF, piece); };
    f.unwrap = deframe;
    return bench_line::round_trip(fd, data, kWindow, f);
}

std::string random_bytes(size_t n) {
    std::mt19937 gen(11);
    std::string s(n, '\0');
    for (char &c : s) c = char(gen());
    return s;
}

void BM_CmuxEchoThroughput(benchmark::State &state) {
    system_test::ChipRunner chip;
    if (!chip.start("zv_cmux_bench") || !chip.wait_for(system_test::kStartUpEnd, 60000) ||
        system_test::dial_up_on_uart1(chip).find("ok\n") == std::string::npos) {
        state.SkipWithError(("the module did not come up with the bridge on tty/uart1: " + chip.why_not_up()).c_str());
        return;
    }
    const int fd = bench_line::open_raw(chip.dir() + "/tty/uart1");
    const std::string at = "AT\r";
    for (int i = 0; fd >= 0 && i < 100 && chip.control("at loopback DS on\n", "modem.ctl") != "ok\n"; ++i) {
        if (write(fd, at.data(), at.size()) < 0) break;
        usleep(100000);
    }
    usleep(200000);
    const std::string data = random_bytes(size_t(state.range(0)));
    const double plain = fd >= 0 && round_trip(fd, "ready", false) > 0 ? round_trip(fd, data, false) : -1;
    if (plain < 0) {
        state.SkipWithError("bytes did not come back through the plain bridge");
        return;
    }
    // The host asks for multiplexing as any 27.010 host does: "AT+CMUX=" on
    // the plain port, answered by the AT processor again.
    bool up = chip.control("at loopback DS off\n", "modem.ctl") == "ok\n";
    usleep(200000);
    const std::string cmux = "AT+CMUX=0,0,5," + std::to_string(kN1) + "\r";
    up = up && write(fd, cmux.data(), cmux.size()) == ssize_t(cmux.size());
    std::string answer;
    for (int i = 0; up && i < 100 && answer.find("OK\r\n") == std::string::npos; ++i) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) answer.append(buf, size_t(n));
        else usleep(50000);
    }
    up = up && answer.find("OK\r\n") != std::string::npos;
    for (int i = 0; up && i < 60 && chip.control("cmux\n").rfind("cmux: on", 0) != 0; ++i) usleep(50000);
    const std::string open = frame(0, 0x3F) + frame(1, 0x3F);
    up = up && write(fd, open.data(), open.size()) == ssize_t(open.size());
    usleep(200000);
    for (int i = 0; up && i < 50 && chip.control("at loopback DATA1 on\n", "modem.ctl") != "ok\n"; ++i)
        usleep(100000);
    usleep(200000);
    if (!up || round_trip(fd, "ready", true) < 0) {
        state.SkipWithError(("the port did not come up multiplexed: " + chip.why_not_up()).c_str());
        return;
    }
    double mux = 0;
    for (auto _ : state) {
        const double r = round_trip(fd, data, true);
        if (r < 0) {
            state.SkipWithError("bytes did not come back through DLCI 1");
            return;
        }
        mux += r;
        state.SetIterationTime(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["x_plain"] = mux / double(state.iterations()) / plain;
    close(fd);
    chip.stop(20000);
}
BENCHMARK(BM_CmuxEchoThroughput)->Arg(16 << 10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
