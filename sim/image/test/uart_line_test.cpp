// The main UART's line on a pty with socat at the far end, and an echo client
// on port 0x101 in the firmware, in real time: every byte comes back, a
// client that stops reading stalls the host's writes without losing any, and
// a break from the control socket reaches the client's line-state callback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ctl_uart.h"
#include "sim_control.h"
#include "uart_echo_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kCode115200 = 17;
constexpr uint16_t kCode4000000 = 39;

// A fresh run directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/uart_line_XXXXXX";
        if (const char *d = mkdtemp(tmpl)) path_ = d;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    operator const std::string &() const { return path_; }

private:
    std::string path_;
};

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(gen());
    return s;
}

bool write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

std::string read_file(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

std::string line_state(uart_echo::Rig &rig) {
    sim_uart_line_state s{};
    sim_uart_get_state(uart_echo::Rig::kLine, &s);
    char buf[160];
    snprintf(buf, sizeof buf, "line rx %llu tx %llu, ready %d, host holds %d; client echoed %llu, throttled %u",
             (unsigned long long)s.rx_chars, (unsigned long long)s.tx_chars, s.ready, s.host_holds,
             (unsigned long long)rig.echoed(), rig.throttles());
    return buf;
}

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// socat between `from` (its first address) and the pty, in raw mode. The end
// of the input must not end the line (ignoreeof): socat would close the pty
// and read nothing more of what comes back. The pty stays blocking: a write
// the line does not take yet waits, where a non-blocking one that is cut
// short makes socat sleep a second.
// Standard input and output from in_fd and out_fd when given.
pid_t socat(const std::string &from, const std::string &link, int in_fd = -1, int out_fd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        const std::string to = "GOPEN:" + link + ",rawer";
        execlp("socat", "socat", "-b", "4096", "-t", "120", from.c_str(), to.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Waits until the file holds n bytes or the bound passes.
// Waits while the file still grows: a loaded machine moves the bytes slower,
// so only a file that stops growing for the bound counts as stuck.
bool wait_size(const std::string &path, off_t n, std::chrono::seconds bound) {
    off_t seen = file_size(path);
    auto deadline = Clock::now() + bound;
    while (seen < n && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        const off_t now = file_size(path);
        if (now > seen) {
            seen = now;
            deadline = Clock::now() + bound;
        }
    }
    return file_size(path) >= n;
}

#ifdef ZV_SANITIZE
// The sanitizers' build moves bytes some ten times slower: a quarter of the
// megabyte shows the same.
constexpr size_t kFastBytes = 256 << 10;
#else
constexpr size_t kFastBytes = 1 << 20;
#endif

TEST(UartLine, RandomBytesFromSocatComeBackIdenticalAt115200And4000000) {
    struct Case {
        uint16_t code;
        uint32_t rate;
        size_t bytes;
    };
    for (const Case c : {Case{kCode115200, 115200, 64 * 1024}, Case{kCode4000000, 4000000, kFastBytes}}) {
        const TempDir tmp;
        const std::string &dir = tmp;
        uart_echo::Rig rig;
        ASSERT_TRUE(rig.start(dir, c.code)) << c.rate;
        sim_uart_line_state s{};
        sim_uart_get_state(uart_echo::Rig::kLine, &s);
        EXPECT_EQ(s.rate, c.rate);
        const std::string data = random_bytes(c.bytes, c.rate);
        ASSERT_TRUE(write_file(dir + "/in.bin", data));
        const auto t0 = Clock::now();
        const pid_t peer = socat("OPEN:" + dir + "/in.bin,rdonly,ignoreeof!!CREATE:" + dir + "/out.bin",
                                rig.link());
        // Ten bits a character; the bound leaves room for a slow machine.
        const auto least = std::chrono::milliseconds(c.bytes * 10 * 1000 / c.rate);
        EXPECT_TRUE(wait_size(dir + "/out.bin", off_t(c.bytes), std::chrono::seconds(60)))
            << c.rate << ": " << file_size(dir + "/out.bin") << " of " << c.bytes << ", "
            << line_state(rig);
        const auto took = Clock::now() - t0;
        end(peer);
        const std::string got = read_file(dir + "/out.bin");
        size_t same = 0;
        while (same < got.size() && same < data.size() && got[same] == data[same]) ++same;
        EXPECT_TRUE(got == data) << c.rate << ": " << got.size() << " bytes back, the first " << same
                                 << " as sent";
        EXPECT_GE(took, least) << "faster than the line";
        sim_uart_get_state(uart_echo::Rig::kLine, &s);
        EXPECT_EQ(s.overruns, 0u);
        rig.stop();
    }
}

TEST(UartLine, WhileTheClientStopsReadingTheHostsWritesStallThenResumeLosingNothing) {
    const TempDir tmp;
    const std::string &dir = tmp;
    uart_echo::Rig rig;
    ASSERT_TRUE(rig.start(dir, kCode4000000));
    // socat reads what the test writes into its standard input and writes
    // what comes back to a file.
    const std::string out = dir + "/out.bin";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd, 0);
    const pid_t peer = socat("STDIO", rig.link(), pipefd[0], out_fd);
    close(pipefd[0]);
    close(out_fd);
    const int host = pipefd[1];
    fcntl(host, F_SETFL, fcntl(host, F_GETFL) | O_NONBLOCK);

    const std::string data = random_bytes(512 << 10, 42);
    size_t written = 0;
    // Writes for the given time; with `while_moving` the time counts from
    // the last write that went in, so a slow machine still gets it all in.
    auto pump = [&](std::chrono::milliseconds for_how_long, bool while_moving = false) {
        auto until = Clock::now() + for_how_long;
        while (Clock::now() < until && written < data.size()) {
            const ssize_t n = write(host, data.data() + written, std::min<size_t>(65536, data.size() - written));
            if (n > 0) {
                written += size_t(n);
                if (while_moving) until = Clock::now() + for_how_long;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
    };
    rig.pause(true);
    pump(1500ms);
    const size_t stalled_at = written;
    pump(1000ms);
    // Nothing more went in for a second: the writes stall.
    EXPECT_EQ(written, stalled_at);
    EXPECT_LT(written, data.size());
    sim_uart_line_state s{};
    sim_uart_get_state(uart_echo::Rig::kLine, &s);
    EXPECT_EQ(s.ready, 0);
    EXPECT_GT(rig.throttles(), 0u);
    // The client reads again: the rest goes in and all of it comes back.
    rig.pause(false);
    pump(60000ms, true);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(wait_size(out, off_t(data.size()), std::chrono::seconds(60)))
        << file_size(out) << " of " << data.size();
    close(host);
    end(peer);
    EXPECT_TRUE(read_file(out) == data);
    sim_uart_get_state(uart_echo::Rig::kLine, &s);
    EXPECT_EQ(s.overruns, 0u);
}

TEST(UartLine, BreakHeldFromTheControlSocketReachesTheLineStateCallbackAtItsStartAndEnd) {
    const TempDir tmp;
    const std::string &dir = tmp;
    uart_echo::Rig rig;
    ASSERT_TRUE(rig.start(dir, kCode115200));
    SimControlSocket ctl;
    add_uart_commands(ctl);
    EXPECT_EQ(ctl.execute("uart 1"),
              "uart1: 115200 bit/s, 8N1, ready line up (automatic), cts up (honoured), break off\nok\n");
    EXPECT_EQ(rig.line_events(), std::vector<uint32_t>{1});
    EXPECT_NE(ctl.execute("uart 1 break on").find(", break held by the host\nok\n"), std::string::npos);
    const auto until = Clock::now() + 5s;
    while (rig.line_events().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.line_events(), (std::vector<uint32_t>{1, 0x1}));
    ctl.execute("uart 1 break off");
    const auto until2 = Clock::now() + 5s;
    while (rig.line_events().size() < 3 && Clock::now() < until2) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.line_events(), (std::vector<uint32_t>{1, 0x1, 0x1000}));
    // The port came back up with the line.
    const auto until3 = Clock::now() + 5s;
    while (ctl.execute("uart 1").find("115200 bit/s") == std::string::npos && Clock::now() < until3)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ctl.execute("uart 1"),
              "uart1: 115200 bit/s, 8N1, ready line up (automatic), cts up (honoured), break off\nok\n");
    EXPECT_EQ(ctl.execute("uart 9"), "error: no line uart9\n");
    EXPECT_EQ(ctl.execute("uart 1 break maybe"), "error: usage: uart [N [break on|off | cts 0|1]]\n");
}

}  // namespace
