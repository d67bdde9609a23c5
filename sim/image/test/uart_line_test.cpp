// The main UART's line on a pty with a host program at the far end, and an echo client
// on port 0x101 in the firmware, in real time: every byte comes back, a
// client that stops reading stalls the host's writes without losing any, and
// a break from the control socket reaches the client's line-state callback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ctl_uart.h"
#include "hw_io.h"
#include "sim_bam.h"
#include "sim_chip.h"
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

// What the line, the client, the controller and (in transfer-engine mode)
// the serial BAM's two pipes of the line show, for a failure's message.
std::string line_state(uart_echo::Rig &rig) {
    sim_uart_line_state s{};
    sim_uart_get_state(uart_echo::Rig::kLine, &s);
    const uint32_t uart = SIM_UART_BASE(uart_echo::Rig::kLine);
    auto pipe = [](uint32_t p, uint32_t r) {
        return in_dword(SIM_BAM_SERIAL_BASE + sim_bam::kPipeBase + p * sim_bam::kPipeStride + r);
    };
    const uint32_t tx = SIM_UART_BAM_TX_PIPE(uart_echo::Rig::kLine), rx = SIM_UART_BAM_RX_PIPE(uart_echo::Rig::kLine);
    char buf[400];
    snprintf(buf, sizeof buf,
             "line rx %llu tx %llu, ready %d, host holds %d; client echoed %llu, throttled %u; "
             "isr 0x%x imr 0x%x sr 0x%x; pipes (done/queued status enable) tx %x/%x %x %x, rx %x/%x %x %x",
             (unsigned long long)s.rx_chars, (unsigned long long)s.tx_chars, s.ready, s.host_holds,
             (unsigned long long)rig.echoed(), rig.throttles(), in_dword(uart + SIM_UART_ISR),
             in_dword(uart + SIM_UART_IMR), in_dword(uart + SIM_UART_SR), pipe(tx, sim_bam::kPipeSwOffset),
             pipe(tx, sim_bam::kPipeEvent) & 0xFFFFu, pipe(tx, sim_bam::kPipeIrqStatus),
             pipe(tx, sim_bam::kPipeIrqEnable), pipe(rx, sim_bam::kPipeSwOffset), pipe(rx, sim_bam::kPipeEvent) & 0xFFFFu,
             pipe(rx, sim_bam::kPipeIrqStatus), pipe(rx, sim_bam::kPipeIrqEnable));
    return buf;
}

// The host's end of a line, full duplex as a terminal program is: one thread
// writes what it is given whenever the pty takes it and reads whatever comes
// back meanwhile. A peer that blocks in a write without reading (socat with
// a whole block for the pty) deadlocks against a client that holds the line
// until its echoes are read, which a loaded machine makes likely.
class HostPeer {
public:
    explicit HostPeer(const std::string &link) {
        fd_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        thread_ = std::thread([this] { run(); });
    }
    ~HostPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    HostPeer(const HostPeer &) = delete;
    HostPeer &operator=(const HostPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    void send(const std::string &data) {
        std::lock_guard<std::mutex> l(m_);
        out_ += data;
    }
    size_t sent() const { return sent_; }
    size_t received_count() const { return received_n_; }
    std::string received() {
        std::lock_guard<std::mutex> l(m_);
        return in_;
    }
    // Waits until n bytes came back; only a count that stops growing for
    // the bound counts as stuck, so a loaded machine only slows it.
    bool wait_received(size_t n, std::chrono::seconds bound) const {
        size_t seen = received_n_;
        auto deadline = Clock::now() + bound;
        while (seen < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            if (received_n_ > seen) {
                seen = received_n_;
                deadline = Clock::now() + bound;
            }
        }
        return received_n_ >= n;
    }
    // Waits until nothing more went out for `quiet`, at most `bound`.
    void wait_sending_stops(std::chrono::milliseconds quiet, std::chrono::seconds bound) const {
        const auto end = Clock::now() + bound;
        size_t last = sent_;
        auto since = Clock::now();
        while (Clock::now() < end && Clock::now() - since < quiet) {
            std::this_thread::sleep_for(20ms);
            if (sent_ != last) {
                last = sent_;
                since = Clock::now();
            }
        }
    }

private:
    void run() {
        char buf[65536];
        while (!stop_) {
            size_t pending;
            {
                std::lock_guard<std::mutex> l(m_);
                pending = out_.size() - sent_;
            }
            pollfd p{fd_, short(POLLIN | (pending > 0 ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (p.revents & POLLIN) {
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> l(m_);
                    in_.append(buf, size_t(n));
                    received_n_ = in_.size();
                }
            }
            if ((p.revents & POLLOUT) && pending > 0) {
                std::lock_guard<std::mutex> l(m_);
                const ssize_t n = write(fd_, out_.data() + sent_, std::min<size_t>(4096, out_.size() - sent_));
                if (n > 0) sent_ += size_t(n);
            }
            if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(5ms);
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string out_, in_;
    std::atomic<size_t> sent_{0}, received_n_{0};
};

#ifdef ZV_SANITIZE
// The sanitizers' build moves bytes some ten times slower: a quarter of the
// megabyte shows the same.
constexpr size_t kFastBytes = 256 << 10;
#else
constexpr size_t kFastBytes = 1 << 20;
#endif

// 64 KB at 115,200 bit/s and 1 MB at 4,000,000 bit/s through the echo
// client, the line's bytes moved as the mode has them.
void echo_at_both_rates(uart_echo::Rig::Mode mode) {
    struct Case {
        uint16_t code;
        uint32_t rate;
        size_t bytes;
    };
    for (const Case c : {Case{kCode115200, 115200, 64 * 1024}, Case{kCode4000000, 4000000, kFastBytes}}) {
        const TempDir tmp;
        const std::string &dir = tmp;
        uart_echo::Rig rig;
        ASSERT_TRUE(rig.start(dir, c.code, mode)) << c.rate;
        sim_uart_line_state s{};
        sim_uart_get_state(uart_echo::Rig::kLine, &s);
        EXPECT_EQ(s.rate, c.rate);
        const std::string data = random_bytes(c.bytes, c.rate);
        HostPeer host(rig.link());
        ASSERT_TRUE(host.ok());
        const auto t0 = Clock::now();
        host.send(data);
        // Ten bits a character; the bound leaves room for a slow machine.
        const auto least = std::chrono::milliseconds(c.bytes * 10 * 1000 / c.rate);
        EXPECT_TRUE(host.wait_received(c.bytes, std::chrono::seconds(60)))
            << c.rate << ": " << host.received_count() << " of " << c.bytes << ", " << line_state(rig);
        const auto took = Clock::now() - t0;
        const std::string got = host.received();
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

TEST(UartLine, RandomBytesFromTheHostComeBackIdenticalAt115200And4000000) {
    echo_at_both_rates(uart_echo::Rig::Mode::fifo);
}

// The device driver's transfer-engine mode (not shipped): the same through
// the serial BAM's pipes.
TEST(UartLine, InTransferEngineModeRandomBytesComeBackIdenticalAt115200And4000000) {
    echo_at_both_rates(uart_echo::Rig::Mode::transfer_engine);
}

TEST(UartLine, WhileTheClientStopsReadingTheHostsWritesStallThenResumeLosingNothing) {
    const TempDir tmp;
    const std::string &dir = tmp;
    uart_echo::Rig rig;
    ASSERT_TRUE(rig.start(dir, kCode4000000));
    HostPeer host(rig.link());
    ASSERT_TRUE(host.ok());
    const std::string data = random_bytes(512 << 10, 42);
    rig.pause(true);
    host.send(data);
    // Nothing more goes in for a second: the writes stall.
    host.wait_sending_stops(1000ms, 60s);
    const size_t stalled_at = host.sent();
    EXPECT_LT(stalled_at, data.size());
    sim_uart_line_state s{};
    sim_uart_get_state(uart_echo::Rig::kLine, &s);
    EXPECT_EQ(s.ready, 0);
    EXPECT_GT(rig.throttles(), 0u);
    // The client reads again: the rest goes in and all of it comes back.
    rig.pause(false);
    EXPECT_TRUE(host.wait_received(data.size(), std::chrono::seconds(60)))
        << host.received_count() << " of " << data.size() << ", sent " << host.sent() << ", " << line_state(rig);
    EXPECT_EQ(host.sent(), data.size());
    EXPECT_TRUE(host.received() == data);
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
              "uart1: 115200 bit/s, 8N1, ready line up (automatic), cts up (honoured), break off, dropped 0\nok\n");
    EXPECT_EQ(rig.line_events(), std::vector<uint32_t>{1});
    EXPECT_NE(ctl.execute("uart 1 break on").find(", break held by the host, dropped 0\nok\n"), std::string::npos);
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
              "uart1: 115200 bit/s, 8N1, ready line up (automatic), cts up (honoured), break off, dropped 0\nok\n");
    EXPECT_EQ(ctl.execute("uart 9"), "error: no line uart9\n");
    EXPECT_EQ(ctl.execute("uart 1 break maybe"), "error: usage: uart [N [break on|off | cts 0|1]]\n");
}


// The host's ready line set from the control socket is the controller's CTS:
// while it is down the echo waits in the transmitter, and it all comes back
// once it is up.
TEST(UartLine, CtsLoweredFromTheControlSocketHoldsTheEchoUntilItIsRaised) {
    const TempDir tmp;
    const std::string &dir = tmp;
    uart_echo::Rig rig;
    ASSERT_TRUE(rig.start(dir, kCode115200));
    SimControlSocket ctl;
    add_uart_commands(ctl);
    HostPeer host(rig.link());
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(ctl.execute("uart 1 cts 0"),
              "uart1: 115200 bit/s, 8N1, ready line up (automatic), cts down (honoured), break off, dropped 0\nok\n");
    const std::string data = random_bytes(2000, 7);
    host.send(data);
    // The client echoes what it gets (about 180 ms of the line), but nothing
    // leaves while CTS is down.
    const auto until = Clock::now() + 10s;
    while (rig.echoed() < data.size() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.echoed(), data.size());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.received_count(), 0u);
    EXPECT_NE(ctl.execute("uart 1 cts 1").find("cts up (honoured)"), std::string::npos);
    EXPECT_TRUE(host.wait_received(data.size(), std::chrono::seconds(30))) << line_state(rig);
    EXPECT_TRUE(host.received() == data);
    EXPECT_EQ(ctl.execute("uart 1 cts 2"), "error: usage: uart [N [break on|off | cts 0|1]]\n");
}

}  // namespace
