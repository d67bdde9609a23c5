// The host-port forward under a flood with its reader paused: Linux in a
// private network namespace plays the context (10.0.2.15 behind a TAP
// device the test joins to the context), the host side is the loopback.
// Every byte arrives, in order, and nothing is dropped on the way. Needs
// root (as CI runs); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packet_net.h"
#include "sim_tap_link.h"
#include "zv_test_ports.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kNsMac[6] = {2, 0, 0, 0, 0, 0x99};       // the TAP's side in the namespace
constexpr uint8_t kNetMac[6] = {2, 0, 0, 0, 0, 0x22};      // the packet network as seen there

Bytes seeded(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 r(seed);
    for (auto &x : b) x = uint8_t(r());
    return b;
}

bool until(const std::function<bool()> &done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fixed receive buffer: a paused reader's window closes soon, whatever
// the system would grow it to.
void small_window(int fd) {
    const int size = 128 << 10;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Context 0 of a packet network joined to the namespace's TAP device, both
// ways; frames the TAP does not take count as the context's drops.
struct Joined {
    sim_tap::TapLink tap;
    packet_net::PacketNet net;
    std::atomic<bool> stop{false};
    std::thread pump;

    bool start(std::string *why) {
        if (!tap.ok()) {
            *why = tap.why();
            return false;
        }
        for (const std::string &step :
             {"ip addr add 10.0.2.15/24 dev " + tap.dev(),
              "ip neigh replace 10.0.2.2 lladdr 02:00:00:00:00:22 dev " + tap.dev() + " nud permanent"})
            if (tap.run(step, why) != 0) return false;
        net.set_output([this](uint32_t context, const uint8_t *p, uint32_t n) {
            Bytes f(14 + n);
            memcpy(&f[0], kNsMac, 6);
            memcpy(&f[6], kNetMac, 6);
            f[12] = 0x08;
            memcpy(&f[14], p, n);
            if (!tap.send(f)) net.count_dropped(context);
        });
        if (!net.up(0)) {
            *why = "context 0 does not come up";
            return false;
        }
        pump = std::thread([this] {
            Bytes f;
            while (!stop)
                // IPv4 to the network's side; the namespace's own chatter
                // (neighbour discovery, multicast reports) stays there
                if (tap.receive(&f, 20) && f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00 && f[30] == 10 &&
                    f[31] == 0 && f[32] == 2)
                    net.input(0, f.data() + 14, uint32_t(f.size() - 14));
        });
        return true;
    }
    ~Joined() {
        stop = true;
        if (pump.joinable()) pump.join();
        net.set_output(nullptr);
    }

    // A socket inside the namespace bound to 10.0.2.15:port (listening
    // for TCP).
    int socket_inside(int type, uint16_t port) {
        int fd = -1;
        std::thread t([&] {
            const int ns = open(("/var/run/netns/" + tap.ns()).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            const bool in = setns(ns, CLONE_NEWNET) == 0;
            close(ns);
            if (!in) return;
            fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            const int one = 1, big = 16 << 20;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (type == SOCK_DGRAM)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            else
                small_window(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, "10.0.2.15", &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                (type == SOCK_STREAM && listen(fd, 1) != 0)) {
                close(fd);
                fd = -1;
            }
        });
        t.join();
        return fd;
    }

    // The namespace's UDP receive errors (buffer overflows included).
    long udp_in_errors() {
        std::string out;
        if (tap.run("cat /proc/net/snmp", &out) != 0) return -1;
        // "Udp: InDatagrams NoPorts InErrors ..." then the values' line
        const size_t names = out.find("Udp: InDatagrams");
        const size_t values = out.find("Udp: ", names + 5);
        if (names == std::string::npos || values == std::string::npos) return -1;
        long in = 0, noports = 0, errors = -1;
        sscanf(out.c_str() + values, "Udp: %ld %ld %ld", &in, &noports, &errors);
        return errors;
    }
};

int host_socket(int type) { return socket(AF_INET, type | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads exactly want bytes (or until the peer ends or 60 s pass).
Bytes read_all(int fd, size_t want) {
    Bytes got;
    got.reserve(want);
    uint8_t buf[65536];
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (got.size() < want && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Writes it all from a thread of its own; written counts what went out.
struct Writer {
    std::atomic<size_t> written{0};
    std::thread t;
    Writer(int fd, const Bytes &data) {
        t = std::thread([this, fd, &data] {
            while (written < data.size()) {
                const ssize_t n = write(fd, data.data() + written, data.size() - written);
                if (n <= 0) return;
                written += size_t(n);
            }
        });
    }
    ~Writer() { t.join(); }
};

// A stream from one end to the other whose reader takes the first 64 KB,
// pauses with the writer far from done (held back, not losing anything),
// then reads the rest: byte for byte what was written.
void pass_with_a_pause(int from, int to, const Bytes &data, const char *what) {
    constexpr size_t kFirst = 64 << 10;
    Writer w(from, data);
    Bytes got = read_all(to, kFirst);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(w.written.load(), data.size()) << what << ": nothing held the writer back";
    const Bytes rest = read_all(to, data.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), data.size()) << what;
    EXPECT_TRUE(got == data) << what << " differs";
}

class PacketNetFlood : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim_tap::TapLink::privileged())
            GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
        std::string why;
        ASSERT_TRUE(j.start(&why)) << why;
    }
    Joined j;
};

// A TCP stream each way through the forward; each reader pauses with the
// writer still far from done, which then waits for it (the window closes)
// instead of losing anything.
TEST_F(PacketNetFlood, TcpBytesArriveWholeBothWaysWhileTheReaderPauses) {
    // The host's side from the process's own block: a fixed number could be
    // any other program's ephemeral port.
    const uint16_t kHostPort = zv_test_port_base();
    constexpr uint16_t kPort = 5001;
    constexpr size_t kSize = 16 << 20;
    const int listener = j.socket_inside(SOCK_STREAM, kPort);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(j.net.forward(0, false, kHostPort, kPort));
    const int host = host_socket(SOCK_STREAM);
    small_window(host);
    const sockaddr_in to = loopback(kHostPort);
    ASSERT_EQ(connect(host, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the forward never reached the namespace";
    const int guest = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(guest, 0);

    pass_with_a_pause(host, guest, seeded(kSize, 1), "the stream to the context");
    pass_with_a_pause(guest, host, seeded(kSize, 2), "the stream to the host");
    EXPECT_EQ(j.net.stats(0).fenced, 0u);
    EXPECT_EQ(j.net.stats(0).dropped, 0u);
    close(host);
    close(guest);
    close(listener);
}

// Datagrams to the forward while the context's reader does not read at
// all; the sender keeps within what the forward has passed on (a datagram
// socket has no backpressure of its own). Every datagram arrives whole and
// in order once the reader resumes.
TEST_F(PacketNetFlood, UdpDatagramsArriveWholeAfterTheReaderResumes) {
    const uint16_t kHostPort = uint16_t(zv_test_port_base() + 1);
    constexpr uint16_t kPort = 5002;
    constexpr uint32_t kCount = 3000, kSize = 1200, kAhead = 64;
    const int guest = j.socket_inside(SOCK_DGRAM, kPort);
    ASSERT_GE(guest, 0);
    ASSERT_TRUE(j.net.forward(0, true, kHostPort, kPort));
    const long errors_before = j.udp_in_errors();
    ASSERT_GE(errors_before, 0);
    const int host = host_socket(SOCK_DGRAM);
    const sockaddr_in to = loopback(kHostPort);
    const uint64_t base = j.net.stats(0).rx;
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < kCount; ++i) {
        Bytes d = seeded(kSize, 100 + i);
        memcpy(d.data(), &i, sizeof i);
        ASSERT_TRUE(until([&] { return j.net.stats(0).rx + kAhead > base + i; }, 20000))
            << "the forward stopped passing datagrams at " << i;
        ASSERT_EQ(sendto(host, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  ssize_t(d.size()));
        sent.push_back(std::move(d));
    }
    ASSERT_TRUE(until([&] { return j.net.stats(0).rx >= base + kCount; }, 20000));
    // The reader resumes.
    uint8_t buf[2048];
    for (uint32_t i = 0; i < kCount; ++i) {
        pollfd p{guest, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "datagram " << i << " never came";
        const ssize_t n = recv(guest, buf, sizeof buf, 0);
        ASSERT_EQ(n, ssize_t(kSize));
        ASSERT_TRUE(Bytes(buf, buf + n) == sent[i]) << "datagram " << i << " differs";
    }
    EXPECT_EQ(j.udp_in_errors(), errors_before);
    EXPECT_EQ(j.net.stats(0).fenced, 0u);
    EXPECT_EQ(j.net.stats(0).dropped, 0u);
    close(host);
    close(guest);
}

}  // namespace
