// The assistance downloads through the stack and the modem's packet
// network against python3 servers on the host's loopback (10.0.2.2 from
// the module): HTTP answers of every kind, the request as it arrived, the
// socket settings, and SNTP replies that must and must not count.
#include <gtest/gtest.h>

#include "http_test_net.h"
#include "vorn_net.h"

namespace {

using namespace http_test;
using namespace vemo_vorn;

constexpr const char *kHost = "10.0.2.2";

// An SNTP responder: answers each request by mode from its port (or, for
// "wrongport", from the next one). "good" echoes the transmit stamp as
// originate and gives the host's time; "wrongorigin" changes the echoed
// stamp; "short" sends 40 bytes; "version3" answers as version 3.
const char *kSntpScript = R"PY(
import socket, struct, sys, time
port = int(sys.argv[1]); mode = sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', port))
o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); o.bind(('127.0.0.1', port + 1))
open(__file__ + '.ready.%d' % port, 'w').close()
def stamp(t):
    return struct.pack('>II', int(t) + 2208988800, int((t % 1) * 2**32))
while True:
    req, peer = s.recvfrom(128)
    now = time.time()
    origin = req[40:48]
    if mode == 'wrongorigin': origin = bytes([origin[0] ^ 1]) + origin[1:]
    first = 0x1C if mode == 'version3' else 0x24
    rep = bytes([first, 1, 0, 0]) + bytes(20) + origin + stamp(now) + stamp(now)
    if mode == 'short': rep = rep[:40]
    (o if mode == 'wrongport' else s).sendto(rep, peer)
)PY";

class VornNet : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }
    void on_chip(const std::function<void(Link &)> &body) {
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            body(link);
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
        });
    }
    uint8_t download(Link &link, const std::string &url, std::string *data, const VornDownloadSettings &s = {}) {
        return uint8_t(run_call(n, link, [&] { return int32_t(vornDownloadUrl(url, 0, 0, s, data)); }));
    }
    static VornDownloadSettings plain() {
        VornDownloadSettings s;
        s.url.regionUpdate = false;
        s.url.durationUpdate = false;
        s.userAgent = "UA";
        return s;
    }
    Network n;
    Dir dir;
};

TEST_F(VornNet, AnswersOfTheServerGiveTheirResults) {
    const struct {
        const char *name;
        std::string answer;
        uint8_t want;
    } cases[] = {
        {"no-length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdef", VORN_DL_FAILED},
        {"short-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef", VORN_DL_FAILED},
        {"bad-request", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", VORN_DL_CLIENT_ERROR},
        {"unavailable", "HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n", VORN_DL_SERVER_ERROR},
        {"to-https", "HTTP/1.1 307 Moved\r\nLocation: https://10.0.2.2/x\r\n\r\n", VORN_DL_CROSS_REDIRECT},
        // Always redirected to itself: the sixth redirect ends it.
        {"loop", "HTTP/1.1 301 Moved\r\nLocation: /again.bin\r\n\r\n", VORN_DL_FAILED},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", VORN_DL_FAILED},
    };
    uint16_t offset = 0;
    on_chip([&](Link &link) {
        for (const auto &c : cases) {
            const uint16_t port = host_port(offset++);
            Server srv(script_server(dir, port, "rawclose", dir.write(c.name, c.answer)));
            std::string data;
            EXPECT_EQ(download(link, "http://10.0.2.2:" + std::to_string(port) + "/vorn3gr.bin", &data, plain()),
                      c.want)
                << c.name;
        }
    });
}

TEST_F(VornNet, AMegabyteArrivesWholeAndTwoMegabytesAndOneAreRefused) {
    on_chip([&](Link &link) {
        const uint16_t port = host_port(20);
        {
            Server srv(script_server(dir, port, "big", "1048576"));
            std::string data;
            ASSERT_EQ(download(link, "http://10.0.2.2:" + std::to_string(port) + "/vorn3gr.bin", &data, plain()),
                      VORN_DL_SUCCESS);
            const Bytes want = pattern(1048576);
            EXPECT_TRUE(data.size() == want.size() && std::equal(want.begin(), want.end(),
                                                                 reinterpret_cast<const uint8_t *>(data.data())));
        }
        Server srv(script_server(dir, uint16_t(port + 1), "big", "2097153"));
        std::string data;
        EXPECT_EQ(download(link, "http://10.0.2.2:" + std::to_string(port + 1) + "/vorn3gr.bin", &data, plain()),
                  VORN_DL_FAILED);
    });
}

TEST_F(VornNet, TheRequestArrivesAsBuilt) {
    on_chip([&](Link &link) {
        const uint16_t port = host_port(23);
        Server srv(script_server(dir, port, "echo"));
        VornDownloadSettings s;
        s.url.fileDurationHours = 72;
        s.userAgent = "ZV/3%2F1/-";
        std::string data;
        ASSERT_EQ(download(link, "http://10.0.2.2:" + std::to_string(port) + "/vorn3gr.bin", &data, s),
                  VORN_DL_SUCCESS);
        EXPECT_EQ(data.rfind("GET /vorn3gr_72h.bin HTTP/1.1\r\nHost: 10.0.2.2 \r\n", 0), 0u) << data;
        EXPECT_NE(data.find("\r\nUser-Agent: ZV/3%2F1/-\r\n\r\n"), std::string::npos) << data;
    });
}

TEST_F(VornNet, SocketSettingsAndFailures) {
    on_chip([&](Link &link) {
        // Keep-alive makes a 10 s receive time-out 65 s.
        VornSocketSettings ka;
        ka.keepAlive = true;
        ka.receiveTimeoutS = 10;
        PalNetIf net(false, ka);
        ASSERT_EQ(net.resolve(kHost, 80), VORN_DL_SUCCESS);
        ASSERT_EQ(net.setUpSocket(), VORN_DL_SUCCESS);
        EXPECT_EQ(net.receiveTimeoutS(), 65u);
        VornSocketSettings plainSock;
        plainSock.receiveTimeoutS = 900;
        PalNetIf capped(false, plainSock);
        ASSERT_EQ(capped.setUpSocket(), VORN_DL_SUCCESS);
        EXPECT_EQ(capped.receiveTimeoutS(), 300u);
        // A name without a resolver, nothing listening, a URL without a path.
        std::string data;
        EXPECT_EQ(download(link, "http://assist.test/vorn3gr.bin", &data, plain()), VORN_DL_DNS_FAILED);
        EXPECT_EQ(download(link, "http://10.0.2.2:" + std::to_string(host_port(25)) + "/x.bin", &data, plain()),
                  VORN_DL_CONNECT_FAILED);
        EXPECT_EQ(download(link, "http://10.0.2.2", &data, plain()), VORN_DL_INVALID_URL);
        EXPECT_EQ(download(link, "10.0.2.2/x.bin", &data, plain()), VORN_DL_INVALID_URL);
    });
}

TEST_F(VornNet, SntpRepliesCountOnlyFromTheServerForTheStampSent) {
    const std::string script = dir.write("sntp.py", kSntpScript);
    const struct {
        const char *mode;
        bool counts;
    } cases[] = {{"good", true}, {"version3", true}, {"wrongport", false}, {"wrongorigin", false}, {"short", false}};
    uint16_t offset = 30;
    on_chip([&](Link &link) {
        for (const auto &c : cases) {
            const uint16_t port = host_port(offset);
            offset += 2;
            Server srv({"/usr/bin/python3", script, std::to_string(port), c.mode});
            VornSntpResult r;
            uint64_t ref = 0;
            const int32_t ok = run_call(n, link, [&] { return int32_t(vornSntpExchange(kHost, port, 3000, &r, &ref)); });
            EXPECT_EQ(ok != 0, c.counts) << c.mode;
            if (c.counts) {
                // The host's clock, give or take the exchange.
                const uint64_t host_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
                EXPECT_NEAR(double(r.timeMs), double(host_ms), 120000.0) << c.mode;
                EXPECT_GT(ref, 0u);
            }
        }
    });
}

TEST_F(VornNet, ChronydAnswersWithTheHostsTime) {
    // chronyd of its own: serving its local clock on a port of this test,
    // never setting the host's clock (-x), no command port.
    const uint16_t port = host_port(40);
    const std::string conf = dir.write("chrony.conf", "port " + std::to_string(port) +
                                                          "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                                                          "local stratum 8\ncmdport 0\npidfile " +
                                                          dir.path + "/chronyd.pid\n");
    Server chronyd({"/usr/sbin/chronyd", "-d", "-x", "-u", "root", "-f", conf}, 1500, port);
    ASSERT_TRUE(chronyd.running());
    on_chip([&](Link &link) {
        VornSntpResult r;
        uint64_t ref = 0;
        ASSERT_NE(run_call(n, link, [&] { return int32_t(vornSntpExchange(kHost, port, 30000, &r, &ref)); }), 0);
        const uint64_t host_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        EXPECT_NEAR(double(r.timeMs), double(host_ms), 120000.0);
        EXPECT_GT(ref, 0u);
    });
}

}  // namespace
