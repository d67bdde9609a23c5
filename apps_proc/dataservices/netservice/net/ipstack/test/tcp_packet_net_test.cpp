// TCP against real servers on the host's loopback through the modem's
// packet network (libslirp: the module at 10.0.2.15, the host as
// 10.0.2.2): a socat echo and nginx. The network runs in real time on its
// own thread; the stack's clock moves a millisecond a turn of the pump.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ip4_test_util.h"
#include "host_program.h"
#include "packet_net.h"
#include "socket.h"
#include "tcp.h"
#include "zv_test_ports.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// Frames from the network the stack had no buffer for.
uint32_t g_link_drops = 0;

// Hand-over point between two threads: the output callback set in Network appends packets on the
// network's thread, and pump takes them on the test's thread. Hold mu for each access to packets.
struct Inbox {
    std::mutex mu;
    std::deque<Bytes> packets;
};

// Moves packets both ways and runs step() until done() or the real-time
// limit.
bool pump(packet_net::PacketNet &net, Link &link, Inbox &inbox, const std::function<void()> &step,
          const std::function<bool()> &done, int limit_ms) {
    // The limit is in real time because the network runs in real time, while wait_ms below moves
    // the stack's own clock, so the two need not advance at the same rate.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        step();
        // Returning here leaves this turn's frames in link.sent. The next pump on the same link
        // sends them, so a last acknowledgement may wait for that call.
        if (done()) return true;
        for (const ipstack_test::Sent &s : link.sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
        link.sent.clear();
        std::deque<Bytes> got;
        {
            // The lock covers just the swap, so the network's thread can go on appending while the
            // batch is injected below.
            std::lock_guard<std::mutex> g(inbox.mu);
            got.swap(inbox.packets);
        }
        // A burst from the network can outrun the stack's receive buffers:
        // the stack takes what it has first, and a frame that still finds
        // no buffer is lost on the link as on a real one (TCP resends it).
        for (const Bytes &p : got)
            if (!link.inject(p, 0x0800)) {
                settle();
                if (!link.inject(p, 0x0800)) ++g_link_drops;
            }
        if (!got.empty()) settle();
        wait_ms(1);
        // A turn without packets yields real time to the network's thread, while a busy turn goes
        // straight on to fetch more. Since an idle turn sleeps at least 200 microseconds per stack
        // millisecond, the stack's clock gains at most about 5 ms per real one there.
        if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The last turn may have delivered what done() waits for just as the time ran out, so it is
    // asked once more.
    return done();
}

// A port of the host's loopback for this process's servers (the host's
// socket calls share their names with the stack's, so no probing here).
uint16_t host_port(uint16_t offset) { return uint16_t(zv_test_port_base() + offset); }

using Server = ipstack_test::HostProgram;

struct Network {
    packet_net::PacketNet net;
    Inbox inbox;
    Network() {
        // The callback keeps a pointer to this object and copies each packet into the inbox.
        // Context 0 is the one the tests bring up and pump feeds; packets of others are ignored.
        net.set_output([this](uint32_t context, const uint8_t *p, uint32_t len) {
            if (context != 0) return;
            std::lock_guard<std::mutex> g(inbox.mu);
            inbox.packets.emplace_back(p, p + len);
        });
    }
    // Members are destroyed after this body, inbox before net, so the callback has to be removed
    // first or it could reach a destroyed inbox.
    ~Network() { net.set_output(nullptr); }
};

// Starts a connection and returns while it is still in progress. The caller must run pump until
// connected(fd) holds, since the handshake frames travel only there.
int32_t connect_host(uint16_t port) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    EXPECT_GT(fd, 0);
    // Set before connecting: a blocking connect would wait on the very thread that has to run
    // pump.
    locked([&] { return sock_desc_to_socket(fd)->state |= SS_NBIO; });
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = n32(ip4(10, 0, 2, 2));
    EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
    EXPECT_EQ(zvapi_errno(fd), SOE_INPROGRESS);
    return fd;
}

bool connected(int32_t fd) {
    return locked([&] { return (sock_desc_to_socket(fd)->state & SS_ISCONNECTED) != 0; });
}

// The fixed seed gives the same bytes on each call. The top byte of x is used because the low bits
// of such a generator repeat quickly: the lowest one merely alternates. The first step gives x =
// 0x0B719151, so b[0] is 0x0B.
Bytes pattern(size_t n) {
    Bytes b(n);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

TEST(TcpPacketNet, OneMegabyteEachWayThroughASocatEchoComesBackIntact) {
    const uint16_t port = host_port(0);
    // Without fork socat serves a single connection, the one made below, and -T 30 ends it after
    // 30 idle seconds.
    Server echo({"socat", "-T", "30", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"}, port);
    ASSERT_TRUE(echo.running());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        const int32_t fd = connect_host(port);
        ASSERT_TRUE(pump(n.net, link, n.inbox, [] {}, [&] { return connected(fd); }, 5000));
        const Bytes data = pattern(1 << 20);
        size_t sent = 0;
        Bytes got;
        got.reserve(data.size());
        static uint8_t buf[16384];
        // Each turn offers at most 8192 bytes, so 1 MB takes at least 128 turns, and then reads
        // all that has come back. Both belong in one step: if the echo were left unread, the
        // windows would fill in both directions and sending would stall.
        auto step = [&] {
            if (sent < data.size()) {
                const int32_t k = zvapi_send(fd, data.data() + sent, int32_t(std::min<size_t>(8192, data.size() - sent)), 0);
                // The send may take fewer bytes than offered or none; sent moves by what was
                // accepted and the rest is offered again next turn.
                if (k > 0) sent += size_t(k);
            }
            for (;;) {
                const int32_t r = zvapi_recv(fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                got.insert(got.end(), buf, buf + r);
            }
        };
        EXPECT_TRUE(pump(n.net, link, n.inbox, step, [&] { return got.size() >= data.size(); }, 90000)) << "link drops " << g_link_drops << ", "
            << "sent " << sent << " got " << got.size();
        // Ends at the shorter length if one side is a prefix of the other, which tells missing
        // data from altered data.
        size_t first_bad = 0;
        while (first_bad < std::min(got.size(), data.size()) && got[first_bad] == data[first_bad]) ++first_bad;
        EXPECT_TRUE(got == data) << "the echo is byte-exact: " << got.size() << " bytes, first difference at "
                                 << first_bad;
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        // Closing needs frames in both directions too, so the pump runs on until the stack holds
        // no socket, for 5 seconds at most.
        pump(n.net, link, n.inbox, [] {}, [] { return locked([] { return socket_count(); }) == 0; }, 5000);
        EXPECT_EQ(n.net.stats(0).fenced, 0u);
    });
}

TEST(TcpPacketNet, AGetOfOneMegabyteFromNginxArrivesWithTheFilesDigest) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    // A writable array, as mkdtemp replaces the X characters in place.
    char dir_tmpl[] = "/tmp/zv_nginx_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    mkdir((dir + "/www").c_str(), 0755);
    const Bytes file = pattern(1 << 20);
    {
        // The inner scope closes the stream, so the whole file is on disk before nginx serves it;
        // the configuration below is written the same way.
        std::ofstream f(dir + "/www/one_mb.bin", std::ios::binary);
        f.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    }
    const uint16_t port = host_port(1);
    {
        std::ofstream c(dir + "/nginx.conf");
        // With no daemon and no master, nginx stays the one process that Server started. Its pid,
        // log and temporary paths lie in the test's own directory.
        c << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
          << "error_log " << dir << "/error.log;\nevents { worker_connections 16; }\n"
          << "http { access_log off; client_body_temp_path " << dir << "; proxy_temp_path " << dir
          << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
          << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www; } }\n";
    }
    Server nginx({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, port);
    ASSERT_TRUE(nginx.running());
    uint8_t want[32];
    ASSERT_EQ(mbedtls_sha256_ret(file.data(), file.size(), want, 0), 0);
    Network n;
    ASSERT_TRUE(n.net.up(0));
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        const int32_t fd = connect_host(port);
        ASSERT_TRUE(pump(n.net, link, n.inbox, [] {}, [&] { return connected(fd); }, 5000));
        // "Connection: close" makes nginx close after the body, and step takes that as the end of
        // the reply. On a connection kept open, eof would not follow the last byte.
        const std::string req = "GET /one_mb.bin HTTP/1.1\r\nHost: 10.0.2.2\r\nConnection: close\r\n\r\n";
        // The 63 bytes must be accepted by one call; nothing here sends a remainder.
        ASSERT_EQ(zvapi_send(fd, req.data(), int32_t(req.size()), 0), int32_t(req.size()));
        Bytes reply;
        bool eof = false;
        static uint8_t buf[16384];
        auto step = [&] {
            for (;;) {
                const int32_t r = zvapi_recv(fd, buf, sizeof buf, 0);
                // Zero means the peer has closed; a negative result only ends this turn's reading,
                // and the next turn tries again.
                if (r == 0) eof = true;
                if (r <= 0) break;
                reply.insert(reply.end(), buf, buf + r);
            }
        };
        EXPECT_TRUE(pump(n.net, link, n.inbox, step, [&] { return eof; }, 90000)) << reply.size() << " bytes";
        const std::string text(reply.begin(), reply.end());
        // The first blank line ends the headers, so the body starts 4 bytes after this position
        // and must be exactly 1048576 bytes long.
        const size_t body = text.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(text.compare(0, 15, "HTTP/1.1 200 OK"), 0) << text.substr(0, 40);
        ASSERT_EQ(reply.size() - body - 4, file.size());
        uint8_t got[32];
        ASSERT_EQ(mbedtls_sha256_ret(reply.data() + body + 4, reply.size() - body - 4, got, 0), 0);
        EXPECT_EQ(memcmp(got, want, 32), 0) << "the body's SHA-256 is the file's";
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        pump(n.net, link, n.inbox, [] {}, [] { return locked([] { return socket_count(); }) == 0; }, 5000);
        EXPECT_EQ(n.net.stats(0).fenced, 0u);
    });
    // An ASSERT that fails inside the lambda leaves only the lambda, so the directory is removed
    // in that case too.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
