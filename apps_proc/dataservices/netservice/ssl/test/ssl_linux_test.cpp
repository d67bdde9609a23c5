// TLS 1.2 against a real server: socat's OpenSSL listener echoing in a
// private network namespace, the Ethernet peer of "ecm5" over a TAP device.
// The certificates are made by openssl at run time. Needs root (as CI
// runs); skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

#include "ipstack_testing.h"
#include "net_peer.h"
#include "sim_tap_link.h"
#include "socket.h"
#include "ssl_internal.h"
#include "ssl_test_chip.h"
#include "tcp.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zv_temp_dir.h"

namespace {

using namespace net_ssl;
using ipstack_test::Link;
using ipstack_test::pattern;
using ipstack_test::wait_ms;
using Bytes = std::vector<uint8_t>;

// Sees each frame the namespace sends, when set.
std::function<void(const Bytes &)> g_frame_seen;
// Sees each frame the stack sends, when set.
std::function<void(const Bytes &)> g_frame_sent;

// Drives both ends from the calling thread: a round runs step, tests done, then carries the
// stack's frames to the TAP device and the namespace's frames into the stack. Since done is tested
// before the frames move, frames queued by the last step stay in link.sent on return; callers that
// count frames have to look there too.
bool pump(Link &link, sim_tap::TapLink &tap, const std::function<void()> &step, const std::function<bool()> &done,
          int limit_ms) {
    // The deadline runs on the steady clock, which the tests do not touch when they set the
    // module's time of day.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        step();
        if (done()) return true;
        wait_ms(1);
        for (const ipstack_test::Sent &s : link.sent) {
            if (g_frame_sent) g_frame_sent(s.bytes);
            tap.send(s.bytes);
        }
        // Cleared once handed over, or the next round would send the same frames again.
        link.sent.clear();
        Bytes frame;
        while (tap.receive(&frame, 1)) {
            if (g_frame_seen) g_frame_seen(frame);
            link.inject(frame);
        }
    }
    // Asked once more, so a condition that became true in the last round still counts.
    return done();
}

// Runs f under the stack's lock and hands back its value. The result is stored in a variable, so f
// must return something; lambdas without a natural result return 0. f must not take a path that
// blocks on the stack's progress, as the lock is held throughout.
template <typename F>
auto locked(F f) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    auto r = f();
    net_resource_unlock(NET_LOCK_STACK);
    return r;
}

// A file that does not exist reads as an empty string, so tests can poll a server's log before the
// server has created it.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A test CA and server certificates for "peer.test" that it signed (EC
// and RSA keys).
struct Certs {
    std::string dir;
    bool ok = false;
    // The commands are joined by && so that one failure leaves ok false, which SetUp then reports.
    // The folder belongs to this object and goes with it.
    Certs() {
        char tmpl[] = "/tmp/zv_tls_XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string d = dir;
        // srv.pem and rsa.pem get the alternative names from the file ext. wild.pem is signed
        // without it and carries its wildcard in the common name alone, so both places a name can
        // come from are covered. other.pem is a CA that signed none of the servers' certificates,
        // and enddate records notAfter of srv.pem for the tests that set the clock around it.
        const std::string cmd =
            "cd " + d + " && printf 'subjectAltName=DNS:peer.test,DNS:*.peer.test\\n' > ext && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 60 -subj /CN=zv-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=peer.test && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 "
            "-extfile ext && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
            "-out other.pem -days 30 -subj /CN=zv-other-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout wild.key -out wild.csr "
            "-subj /CN=*.peer.test && "
            "openssl x509 -req -in wild.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wild.pem -days 30 && "
            "openssl x509 -in srv.pem -noout -enddate > enddate && "
            "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=peer.test && "
            "openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out rsa.pem -days 30 "
            "-extfile ext && "
            "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=zv-module && "
            "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 30) "
            ">/dev/null 2>&1";
        // The opening parenthesis added here pairs with the closing one at the end of cmd. The
        // subshell lets a single redirection silence the whole chain, including the cd.
        ok = system(("(" + cmd).c_str()) == 0;
    }
    ~Certs() { (void)system(("rm -rf " + dir).c_str()); }
};


// Waits (up to 20 s) until the namespace has listeners on the TCP ports
// (or bound UDP ports): servers started in the background take their time
// on a loaded machine.
bool listening(sim_tap::TapLink &tap, const char *proto, std::initializer_list<int> ports) {
    // For port 4433 and "ltn" the condition grows by: ss -H -ltn | grep -q ":4433 ". The escaped
    // space ends the number, so a listener on 44330 does not match. All ports must be present in
    // the same pass.
    std::string cond;
    for (int p : ports) cond += " && ss -H -" + std::string(proto) + " | grep -q :" + std::to_string(p) + "\\ ";
    // 200 passes with a sleep of 0.1 s give the 20 s. The dollar sign is escaped so that the inner
    // shell, not the outer one, expands seq.
    return tap.run("sh -c \"for i in \\$(seq 200); do true" + cond + " && exit 0; sleep 0.1; done; exit 1\"") == 0;
}

// Each test: root, a namespace with the peer's address 192.168.225.2 on
// its TAP device, and the certificates.
class SslLinux : public ::testing::Test {
protected:
    // Skipping or failing here keeps the test body from running. The members are built before
    // SetUp, so the certificates are made even for a run that is then skipped.
    void SetUp() override {
        if (!sim_tap::TapLink::privileged())
            GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
        ASSERT_TRUE(certs.ok) << "openssl made no certificates";
        ASSERT_TRUE(tap.ok()) << tap.why();
        ASSERT_EQ(tap.run("ip addr add 192.168.225.2/24 dev " + tap.dev()), 0);
    }
    // Members are destroyed in reverse order: the TAP link goes first, the certificates' folder
    // after it.
    Certs certs;
    sim_tap::TapLink tap;
};

// A stream socket of the stack connected to a port of the namespace's
// 192.168.225.2 (non-blocking); -1 when the connect did not complete.
int32_t tcp_to(Link &link, sim_tap::TapLink &tap, uint16_t port) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    // Non-blocking is required here: the handshake's frames are moved by this same thread in pump,
    // so a connect that waited would wait for frames nobody carries. The flag stays set for the
    // caller, and tests that want blocking writes clear it.
    locked([&] { return sock_desc_to_socket(fd)->state |= SS_NBIO; });
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    // Port and address go into the structure in network byte order, hence the swaps on a
    // little-endian host.
    to.port = __builtin_bswap16(port);
    to.addr = __builtin_bswap32(0xC0A8E102u);   // 192.168.225.2
    zvapi_connect(fd, &to, sizeof to);
    // The return value of the connect is not looked at, as a non-blocking one ends later. The
    // socket's state flag decides, polled under the stack's lock for up to 10 s.
    const bool up = pump(link, tap, [] {}, [&] {
        return locked([&] { return (sock_desc_to_socket(fd)->state & SS_ISCONNECTED) != 0; });
    }, 10000);
    // The descriptor is closed on failure, so a caller that gets -1 owns nothing.
    if (!up) zvapi_socketclose(fd);
    return up ? fd : -1;
}

// SSL_connect on a task of its own while this thread moves the frames;
// its result, or 1 when it did not end within 30 s.
int connect_pumped(Link &link, sim_tap::TapLink &tap, uint32_t con) {
    static ssl_test::Connect k;   // the task may outlive a call that gave up on it
    k.con = con;
    // 1 stands for "still running" and must be set before the task starts, as the pump below ends
    // on the first other value. The connect results the tests expect are compared against this
    // return value.
    k.rc = 1;
    // The task finds its arguments through this global pointer, so one connect can be under way at
    // a time.
    ssl_test::g_connect = &k;
    zvrt_thread t = nullptr;
    if (osport_task_create(ssl_test::connect_entry, 65536, "tls_connect", 9, &t) != 0) return 1;
    pump(link, tap, [] {}, [&] { return k.rc != 1; }, 30000);
    return k.rc;
}

// The writer: the whole pattern in 3000-byte writes, each waiting for room.
struct Writer {
    // con and data are set before the task starts. sent and rc are atomic because the test's
    // thread reads them while the writer runs.
    uint32_t con = 0;
    const Bytes *data = nullptr;
    std::atomic<size_t> sent{0};
    // 1 while the writer runs, 0 once the whole pattern was taken, otherwise what SSL_write
    // returned in place of the full length.
    std::atomic<int> rc{1};
};
// The way writer_entry gets its Writer. The object lives on the test's stack, so the writer has to
// be finished before that scope ends.
Writer *g_writer;
void writer_entry(void *) {
    Writer &w = *g_writer;
    while (w.sent < w.data->size()) {
        // The last write takes the rest: 1,048,576 bytes are 349 writes of 3,000 and one of 1,576.
        const int32_t n = int32_t(std::min<size_t>(3000, w.data->size() - w.sent));
        const int r = SSL_write(w.con, w.data->data() + w.sent, n);
        // A short write counts as a failure too. Its result goes into rc and the loop ends, since
        // going on would leave a hole in the pattern.
        if (r != n) {
            w.rc = r;
            return;
        }
        w.sent += size_t(n);
    }
    w.rc = 0;
}

using ssl_test::set_clock;
using ssl_test::set_clock_now;

// The echo makes one connection carry the data both ways. Writing runs on a task, while reading
// and frame moving share the test's thread, so the writer can fill the buffers during the reader's
// pause without stopping the frames.
TEST_F(SslLinux, Tls12HandshakeWithARealServerThenAMegabyteEachWayThroughAPausedReader) {
    std::string pid;
    // The shell starts the server in the background and prints its process number, which tap.run
    // returns in pid.
    ASSERT_EQ(tap.run("socat OPENSSL-LISTEN:4433,reuseaddr,cert=" + certs.dir + "/srv.pem,key=" + certs.dir +
                          "/srv.key,verify=0 PIPE >/dev/null 2>&1 & echo $!",
                      &pid),
              0);
    // Ends the server on every way out, failed assertions included. The test for p > 0 matters:
    // atoi gives 0 for an empty string, and kill with 0 would signal the test's own process group.
    struct Server {
        pid_t p;
        ~Server() {
            if (p > 0) kill(p, SIGTERM);
        }
    } server{pid_t(atoi(pid.c_str()))};
    ASSERT_TRUE(listening(tap, "ltn", {4433})) << "the server did not start";
    const std::string ca = slurp(certs.dir + "/ca.pem");
    ipstack_test::run([&] {
        // The certificates were made moments ago with the host's clock, so the module's clock has
        // to agree with it for the validity check to pass.
        set_clock_now();
        Link link("ecm5");
        const int32_t fd = tcp_to(link, tap, 4433);
        ASSERT_GT(fd, 0) << "TCP connect";

        // the CA list goes through the sealed store and is loaded by name
        ssl_test::key_manager_up();
        // The structure points into ca, which therefore has to outlive the call that stores it.
        zvapi_Net_SSL_CA_Info_t ca_info{reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())};
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_CA_LIST_TYPE;
        info.info.ca_List.ca_Cnt = 1;
        info.info.ca_List.ca_Info[0] = &ca_info;
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "ca"), 0);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        ASSERT_EQ(SSL_cert_load(obj, SSL_CA_LIST_TYPE, "ca"), 0);
        const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
        zvapi_Net_SSL_Config_t cfg{};
        cfg.verify.domain = 1;
        cfg.verify.time_validity = 1;
        // Upper case and one more label on purpose: this name can match only through the
        // certificate's entry *.peer.test, compared without regard to case.
        snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "A.PEER.TEST");
        ASSERT_EQ(SSL_configure(con, &cfg), 0);
        ASSERT_EQ(SSL_fd_set(con, fd), 0);

        // From here on the handshake needs this thread to pump, which is why SSL_connect runs on a
        // task and is not called directly.
        const int rc = connect_pumped(link, tap, con);
        ASSERT_EQ(rc, SSL_CONNECTED);
        EXPECT_EQ(SSL_connect(con), SSL_CONNECTED) << "a finished handshake answers at once";
        EXPECT_EQ(con_find(con)->max_frag_len, 1024) << "the server answered the fragment length asked for";

        // Counters are taken before and after, and the differences judged, so earlier traffic of
        // the stack does not matter. The lambda returns 0 because locked needs a value.
        tcp_counters before{};
        locked([&] {
            tcp_counts_get(&before);
            return 0;
        });
        const Bytes data = pattern(1 << 20, 7);
        Writer w;
        w.con = con;
        w.data = &data;
        g_writer = &w;
        // the writer waits for room; the test's thread moves the frames
        locked([&] { return sock_desc_to_socket(fd)->state &= uint16_t(~SS_NBIO); });
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(writer_entry, 65536, "tls_writer", 9, &t), 0);
        Bytes got;
        static uint8_t buf[8192];
        // The reader sleeps 3 s once an eighth of the data came back, while
        // the writer goes on.
        std::chrono::steady_clock::time_point pause_to{};
        uint32_t peak_held = 0;
        auto step = [&] {
            // The length of the receive queue is read under the stack's lock, as the stack changes
            // it while frames arrive.
            const uint32_t queued = locked([&] { return sock_desc_to_socket(fd)->rcv.cc; });
            const auto now = std::chrono::steady_clock::now();
            // The default time point means that no pause was set yet, so this happens once. An
            // eighth is 131,072 bytes; after that pause_to keeps its value and the reader resumes
            // when the clock passes it.
            if (pause_to == std::chrono::steady_clock::time_point{} && got.size() >= data.size() / 8)
                pause_to = now + std::chrono::milliseconds(3000);
            if (now < pause_to) {
                // The largest queue seen during the pause shows later that data really piled up,
                // so that the pause tested something.
                peak_held = std::max(peak_held, queued);
                return;   // the reader sleeps
            }
            // SSL_read is called only with data queued. A read that waited here would stop the
            // thread that brings the data in.
            if (queued == 0) return;
            const int r = SSL_read(con, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        };
        // A writer that failed with a negative result ends the wait early, so the failure shows
        // its numbers without using up the 120 s.
        EXPECT_TRUE(pump(link, tap, step, [&] { return got.size() >= data.size() || w.rc < 0; }, 120000))
            << "sent " << w.sent << " got " << got.size() << " writer " << w.rc;
        EXPECT_EQ(con_find(con)->last, SSL_CONNECTED) << "the connection's result";
        EXPECT_EQ(w.rc, 0);
        EXPECT_TRUE(got == data) << "the echo came back byte for byte";
        EXPECT_GT(peak_held, 0u) << "the pause held data";
        tcp_counters after{};
        locked([&] {
            tcp_counts_get(&after);
            return 0;
        });
        // The pause must be absorbed by the receive window: neither count may move although the
        // reader was slower than the writer.
        EXPECT_EQ(after.no_buffer, before.no_buffer) << "nothing refused for want of buffers";
        EXPECT_EQ(after.drops, before.drops);
        // The connection is shut down first, then its object freed, then the socket closed, the
        // order the tests here share.
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        // done is false throughout, so the pump runs its full 200 ms and carries the closing
        // frames to the server.
        pump(link, tap, [] {}, [] { return false; }, 200);
        ssl_test::key_manager_down();
    });
}


// Plaintext of UDP datagrams the stack sent to a port, from captured frames.
std::vector<size_t> udp_sizes_to(const std::vector<ipstack_test::Sent> &sent, uint16_t port) {
    std::vector<size_t> out;
    for (const ipstack_test::Sent &s : sent) {
        const Bytes &f = s.bytes;
        // 14 bytes of Ethernet header, 20 of IPv4 and 8 of UDP are the least. Bytes 12 and 13 must
        // say IPv4 (0x0800), and byte 23, the ninth of the IP header counted from 0, must say UDP
        // (17).
        if (f.size() < 14 + 28 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17) continue;
        // The low half of the first IP byte is the header length in 4-byte words: 0x45 gives 5, so
        // UDP starts at 14 + 20 = 34.
        const size_t udp = 14 + size_t(f[14] & 0x0F) * 4;
        if ((uint16_t(f[udp + 2]) << 8 | f[udp + 3]) != port) continue;
        // The UDP length field counts its own 8-byte header, which is taken off.
        out.push_back(size_t(uint16_t(f[udp + 4]) << 8 | f[udp + 5]) - 8);
    }
    return out;
}

// The record type of a UDP datagram the stack sent to a port (a DTLS
// record's first byte), or -1 for another frame.
int udp_record_type_to(const Bytes &f, uint16_t port) {
    // One byte more than the bare headers, because the first payload byte is what is returned.
    if (f.size() < 14 + 29 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17) return -1;
    const size_t udp = 14 + size_t(f[14] & 0x0F) * 4;
    // Checked again with the real header length, as IP options move the payload further back than
    // the first test assumed.
    if (f.size() <= udp + 8 || (uint16_t(f[udp + 2]) << 8 | f[udp + 3]) != port) return -1;
    return f[udp + 8];
}

// Covers a datagram connection from the handshake to its end: a long write split into records, a
// greeting read back and the server's close-notify answered. The server runs on a timetable of
// sleeps, so the steps below rely on its 3 s and 4 s pauses.
TEST_F(SslLinux, Dtls12WithARealServerCarriesRecordsBothWaysAndEndsOnItsCloseNotify) {
    // the server prints what it receives; it sends a greeting after 3 s and
    // closes when its input ends, 4 s later
    const std::string d = certs.dir;
    ASSERT_EQ(tap.run("sh -c '(sleep 3; printf hello-from-server; sleep 4) | timeout 30 openssl s_server -dtls1_2 "
                      "-accept 4444 -cert " + d + "/srv.pem -key " + d + "/srv.key -cipher ECDHE-ECDSA-AES128-CCM8 -quiet "
                      "-naccept 1 > " + d +
                      "/out.txt 2>" + d + "/err.txt' >/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(listening(tap, "lun", {4444})) << "the server did not start";
    const std::string ca = slurp(d + "/ca.pem");
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(4444);
        to.addr = __builtin_bswap32(0xC0A8E102u);   // 192.168.225.2
        // Connecting a datagram socket sets its peer without an exchange of frames, so this needs
        // no pump, unlike tcp_to.
        ASSERT_EQ(zvapi_connect(fd, &to, sizeof to), 0);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        // The CA goes straight into the object here, without the sealed store, so this test needs
        // no key manager.
        ASSERT_EQ(ssl_obj_use_ca(obj, reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())), 0);
        const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
        zvapi_Net_SSL_Config_t cfg{};
        cfg.protocol = 0xED;
        cfg.cipher[0] = 0xC0AE;   // ECDHE-ECDSA-AES128-CCM8, the one CoAP requires with certificates
        cfg.verify.domain = 1;
        cfg.verify.time_validity = 1;
        snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "peer.test");
        ASSERT_EQ(SSL_configure(con, &cfg), 0);
        ASSERT_EQ(SSL_fd_set(con, fd), 0);
        ASSERT_EQ(connect_pumped(link, tap, con), SSL_CONNECTED);
        zv_tls::Session negotiated{};
        // The engine's state is read under the stack's lock. The negotiated suite is asked from
        // the engine, as the connect's result does not tell it.
        ASSERT_TRUE(locked([&] { return zv_tls::con_session(con_find(con)->eng, &negotiated); }));
        EXPECT_EQ(negotiated.suite, 0xC0AE);

        std::string text;
        for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + " of the DTLS test\n";
        text.resize(3000);
        // Emptied so that link.sent afterwards holds just the frames of this write. Nothing pumps
        // between the write and the count, or the frames would be gone.
        link.sent.clear();
        ASSERT_EQ(SSL_write(con, text.data(), int32_t(text.size())), 3000);
        const std::vector<size_t> sizes = udp_sizes_to(link.sent, 4444);
        // 3,000 bytes at 1,460 per record make 1460 + 1460 + 80. The first two datagrams are
        // therefore equal and the third smaller.
        ASSERT_EQ(sizes.size(), 3u) << "three records, one datagram each";
        EXPECT_EQ(sizes[0], sizes[1]);
        EXPECT_GT(sizes[0], 1460u) << "1460 plaintext bytes and the record's overhead";
        EXPECT_LT(sizes[2], sizes[0]);

        // the alerts the module sends from here on: the answer to the
        // server's close-notify
        int alerts = 0;
        // Record type 21 is an alert. The comparison yields 0 or 1, so the sum counts the alerts
        // sent.
        g_frame_sent = [&](const Bytes &f) { alerts += udp_record_type_to(f, 4444) == 21; };
        std::string got;
        static uint8_t buf[2048];
        int last = 0;
        auto step = [&] {
            // With an empty queue a read could wait, so it is made only once the connection is
            // marked finished. Its result then ends the pump. As long as datagrams are queued they
            // are read first, so the greeting is not lost to the close.
            if (locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) == 0 && last != SSL_CONNECTION_FINISHED) {
                // a finished connection answers its result once the queue is empty
                if (locked([&] { return con_find(con)->finished; })) last = SSL_read(con, buf, sizeof buf);
                return;
            }
            const int r = SSL_read(con, buf, sizeof buf);
            if (r > 0) got.append(reinterpret_cast<const char *>(buf), size_t(r));
        };
        EXPECT_TRUE(pump(link, tap, step, [&] { return last == SSL_CONNECTION_FINISHED; }, 20000))
            << "got " << got << " last " << last;
        // The pump returns as soon as the result is seen, before it carries on the frames of its
        // last round. Those are shown to the counter by hand, otherwise the answering alert could
        // be missed.
        for (const ipstack_test::Sent &s : link.sent) g_frame_sent(s.bytes);
        // The function refers to locals of this block, so it must not stay installed after them.
        g_frame_sent = nullptr;
        EXPECT_EQ(alerts, 1) << "the server's close-notify is answered";
        EXPECT_EQ(got, "hello-from-server");
        EXPECT_EQ(slurp(d + "/out.txt"), text) << "the server printed what it received";
        // The end of the connection is a lasting result: a further read gives it again.
        EXPECT_EQ(SSL_read(con, buf, sizeof buf), SSL_CONNECTION_FINISHED);
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}


// What an echoing server sends back for text written on the connection
// (empty when the write failed), waiting up to 10 s.
std::string echoed(Link &link, sim_tap::TapLink &tap, uint32_t con, int32_t fd, const char *text) {
    const int32_t n = int32_t(strlen(text));
    // A partial write counts as failed too, and the empty result then differs from the text the
    // caller expects.
    if (SSL_write(con, text, n) != n) return {};
    std::string got;
    static uint8_t buf[64];
    pump(link, tap, [&] {
        // Reading waits for queued data, because this thread also moves the frames that bring it.
        if (locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) == 0) return;
        const int r = SSL_read(con, buf, sizeof buf);
        if (r > 0) got.append(reinterpret_cast<const char *>(buf), size_t(r));
    }, [&] { return got.size() >= size_t(n); }, 10000);
    return got;
}

// The length of the largest application-data record in a TCP segment
// from a port that starts with a record header.
size_t record_from(const Bytes &f, uint16_t port) {
    // IPv4 and TCP (protocol 6) headers of at least 20 bytes each. Whatever does not fit the
    // pattern gives 0, which leaves the callers' maximum unchanged.
    if (f.size() < 14 + 20 + 20 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) return 0;
    const size_t tcp = 14 + size_t(f[14] & 0x0F) * 4;
    if (f.size() < tcp + 20 || (uint16_t(f[tcp]) << 8 | f[tcp + 1]) != port) return 0;
    // The high half of byte 12 of the TCP header is its length in 4-byte words, so options such as
    // time stamps are skipped. A segment without payload fails the next test.
    const size_t data = tcp + size_t(f[tcp + 12] >> 4) * 4;
    // 0x17 is application data and 0x03 0x03 the TLS 1.2 version. A segment that begins in the
    // middle of a record normally fails here, so a record is measured by the segment carrying its
    // header.
    if (f.size() < data + 5 || f[data] != 0x17 || f[data + 1] != 0x03 || f[data + 2] != 0x03) return 0;
    // The length field counts the protected bytes, overhead included: 0x04 0x18 gives 1,048.
    return size_t(f[data + 3]) << 8 | f[data + 4];
}

// RSA server certificates of the test CA, at two servers: socat's OpenSSL
// answers the fragment length the client asks for (1,024), Botan's server
// ignores the request, so the client takes whole records of up to 16,384
// bytes from it and its socket's receive buffer holds one.
TEST_F(SslLinux, RsaServerCertificatesPassAndAServerIgnoringTheFragmentLengthSendsWholeRecords) {
    const std::string d = certs.dir;
    std::string p1, p2;
    ASSERT_EQ(tap.run("socat OPENSSL-LISTEN:4446,reuseaddr,cert=" + d + "/rsa.pem,key=" + d +
                          "/rsa.key,verify=0 PIPE >/dev/null 2>&1 & echo $!", &p1), 0);
    // Botan's server echoes each line
    ASSERT_EQ(tap.run("timeout 60 botan tls_server " + d + "/rsa.pem " + d + "/rsa.key --port=4447 > " + d +
                          "/botan.txt 2>&1 & echo $!", &p2), 0);
    // Both servers run in the background and are ended here, also when an assertion leaves the
    // test early. A process number of 0 or less is left alone.
    struct Servers {
        pid_t a, b;
        ~Servers() {
            if (a > 0) kill(a, SIGTERM);
            if (b > 0) kill(b, SIGTERM);
        }
    } servers{pid_t(atoi(p1.c_str())), pid_t(atoi(p2.c_str()))};
    ASSERT_TRUE(listening(tap, "ltn", {4446, 4447})) << "the servers did not start: " << slurp(d + "/botan.txt");
    const std::string ca = slurp(d + "/ca.pem");
    std::string text;
    for (int i = 0; text.size() < 2999; ++i) text += "word" + std::to_string(i) + ' ';
    // 2,999 characters and a newline make 3,000 bytes. Botan's server answers line by line, so the
    // single newline at the end makes the echo come as one piece.
    text.resize(2999);
    text += '\n';
    struct Case {
        const char *what;
        uint16_t port;
        uint16_t frag;   // the fragment length the client ends with
    } cases[] = {
        {"OpenSSL answers the request", 4446, 1024},
        {"Botan ignores the request", 4447, 16384},
    };
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const int32_t fd = tcp_to(link, tap, c.port);
            ASSERT_GT(fd, 0) << "TCP connect";
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            ASSERT_EQ(ssl_obj_use_ca(obj, reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())), 0);
            const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
            zvapi_Net_SSL_Config_t cfg{};
            // Name and time are checked and no alert is asked for; the third value is the one that
            // the alert test sets to 1.
            cfg.verify = {1, 1, 0, "peer.test"};
            ASSERT_EQ(SSL_configure(con, &cfg), 0);
            ASSERT_EQ(SSL_fd_set(con, fd), 0);
            EXPECT_EQ(connect_pumped(link, tap, con), SSL_CONNECTED);
            EXPECT_EQ(con_find(con)->max_frag_len, c.frag);
            // The 5 bytes are the record header. With 16,384 the buffer must take 16,389 bytes at
            // least, as a record larger than the buffer could never be completed.
            EXPECT_GE(locked([&] { return sock_desc_to_socket(fd)->rcv.hiwat; }), uint32_t(c.frag) + 5)
                << "the receive buffer holds a whole record";
            size_t largest = 0;
            // Installed just before the echo, so that handshake records do not count. It refers to
            // c and largest and is removed right after.
            g_frame_seen = [&](const Bytes &f) { largest = std::max(largest, record_from(f, c.port)); };
            EXPECT_EQ(echoed(link, tap, con, fd, text.c_str()), text) << "3,000 bytes back whole";
            g_frame_seen = nullptr;
            if (c.frag == 1024) {
                EXPECT_GT(largest, 0u) << "records seen";
                // The limit of 1,024 is on plaintext, while record_from sees the protected length;
                // the 64 leaves room for the overhead.
                EXPECT_LE(largest, 1024u + 64) << "records of at most 1,024 plaintext bytes";
            } else {
                // At least 3,000 bytes in one record prove that the server did not cut the line
                // into fragments of 1,024.
                EXPECT_GT(largest, 2999u) << "the line came back in one record";
            }
            EXPECT_EQ(SSL_shutdown(con), 0);
            EXPECT_EQ(SSL_obj_free(obj), 0);
            EXPECT_EQ(zvapi_socketclose(fd), 0);
            pump(link, tap, [] {}, [] { return false; }, 100);
        }
    });
}


// One TLS connection to a server of the namespace with a CA list (empty:
// none), a match name and the send-alert flag; the connect's result, and
// whether a write then still goes through.
struct CheckCase {
    const char *what;
    uint16_t port;
    const char *ca;   // file of the certificates' folder, or ""
    const char *match;
    // Decides what a failed check does to the connection: in the rows below a failure with 0
    // leaves it usable, and one with 1 ends it.
    uint8_t alert;
    int64_t clock_shift;   // seconds after notAfter; 0: the real time
    int want;
    // False in exactly those rows that combine a failed check with the alert flag. The connect's
    // result is the same with and without the flag.
    bool usable;
};

TEST_F(SslLinux, TheServerCertificateCheckGivesTrustNameAndValidityTheirOwnResults) {
    const std::string d = certs.dir;
    std::string p1, p2;
    // With fork the server goes on listening after a connection, which the many cases on one port
    // need.
    ASSERT_EQ(tap.run("socat OPENSSL-LISTEN:4433,reuseaddr,fork,cert=" + d + "/srv.pem,key=" + d +
                          "/srv.key,verify=0 PIPE >/dev/null 2>&1 & echo $!", &p1), 0);
    ASSERT_EQ(tap.run("socat OPENSSL-LISTEN:4434,reuseaddr,fork,cert=" + d + "/wild.pem,key=" + d +
                          "/wild.key,verify=0 PIPE >/dev/null 2>&1 & echo $!", &p2), 0);
    struct Servers {
        pid_t a, b;
        ~Servers() {
            if (a > 0) kill(a, SIGTERM);
            if (b > 0) kill(b, SIGTERM);
        }
    } servers{pid_t(atoi(p1.c_str())), pid_t(atoi(p2.c_str()))};
    ASSERT_TRUE(listening(tap, "ltn", {4433, 4434})) << "the server did not start";
    // notAfter of the server's certificate, from openssl
    std::string end = slurp(d + "/enddate");
    // openssl prints "notAfter=" before the date, and the part behind '=' is kept. Without a '='
    // npos + 1 wraps to 0, the whole text stays and strptime refuses it.
    end = end.substr(end.find('=') + 1);
    struct tm na{};
    ASSERT_NE(strptime(end.c_str(), "%b %d %H:%M:%S %Y", &na), nullptr) << end;
    // timegm reads the broken-down time as UTC, the zone of the certificate's date; mktime would
    // shift it by the host's zone.
    const time_t not_after = timegm(&na);
    // The rows change one condition at a time against the first. Two boundaries stand out:
    // notAfter itself is still valid while a second later is expired, and the wildcard matches one
    // further label but not two. A wrong name together with an expired time is reported as
    // untrusted, not as either result alone.
    const CheckCase cases[] = {
        {"trusted, name and time good", 4433, "ca.pem", "peer.test", 1, 0, SSL_CONNECTED, true},
        {"another CA", 4433, "other.pem", "peer.test", 0, 0, SSL_CERT_UNTRUSTED, true},
        {"another CA, alert", 4433, "other.pem", "peer.test", 1, 0, SSL_CERT_UNTRUSTED, false},
        {"no CA list", 4433, "", "peer.test", 0, 0, SSL_CERT_UNTRUSTED, true},
        {"one second past notAfter", 4433, "ca.pem", "peer.test", 0, 1, SSL_CERT_EXPIRED, true},
        {"on notAfter", 4433, "ca.pem", "peer.test", 0, -0, SSL_CONNECTED, true},
        {"past notAfter, alert", 4433, "ca.pem", "peer.test", 1, 1, SSL_CERT_EXPIRED, false},
        {"wrong name", 4433, "ca.pem", "other.test", 0, 0, SSL_CERT_NAME_MISMATCH, true},
        {"wrong name and expired", 4433, "ca.pem", "other.test", 0, 1, SSL_CERT_UNTRUSTED, true},
        {"wildcard, upper case", 4434, "ca.pem", "A.PEER.TEST", 0, 0, SSL_CONNECTED, true},
        {"wildcard, its rest", 4434, "ca.pem", "peer.test", 0, 0, SSL_CONNECTED, true},
        {"wildcard, two labels more", 4434, "ca.pem", "a.b.peer.test", 0, 0, SSL_CERT_NAME_MISMATCH, true},
    };
    ipstack_test::run([&] {
        Link link("ecm5");
        for (const CheckCase &c : cases) {
            SCOPED_TRACE(c.what);
            // the shift 0 of "on notAfter" is the notAfter itself; others the real time
            if (c.clock_shift != 0 || strcmp(c.what, "on notAfter") == 0) set_clock(not_after + c.clock_shift);
            else set_clock_now();
            const int32_t fd = tcp_to(link, tap, c.port);
            ASSERT_GT(fd, 0) << "TCP connect";
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            // With an empty name no CA is set on the object at all, which has to end as untrusted
            // just like a foreign CA.
            if (c.ca[0] != 0) {
                const std::string pem = slurp(d + "/" + c.ca);
                ASSERT_EQ(ssl_obj_use_ca(obj, reinterpret_cast<const uint8_t *>(pem.data()), uint32_t(pem.size())), 0);
            }
            const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
            zvapi_Net_SSL_Config_t cfg{};
            cfg.verify.domain = 1;
            cfg.verify.time_validity = 1;
            cfg.verify.send_alert = c.alert;
            snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "%s", c.match);
            ASSERT_EQ(SSL_configure(con, &cfg), 0);
            ASSERT_EQ(SSL_fd_set(con, fd), 0);
            const int rc = connect_pumped(link, tap, con);
            // The verdict is the connect's own result, even where the connection stays usable. An
            // application therefore has to look at the value and not just at whether traffic
            // flows.
            EXPECT_EQ(rc, c.want);
            // the echo answers a usable connection; a refused one answers its result
            const char hello[] = "ping";
            if (c.usable) {
                EXPECT_EQ(echoed(link, tap, con, fd, hello), "ping");
            } else {
                EXPECT_EQ(SSL_write(con, hello, 4), c.want) << "a refused connection answers its result";
            }
            EXPECT_EQ(SSL_shutdown(con), 0);
            EXPECT_EQ(SSL_obj_free(obj), 0);
            EXPECT_EQ(zvapi_socketclose(fd), 0);
            pump(link, tap, [] {}, [] { return false; }, 100);
        }
    });
}


// With the send-alert flag a failed check ends the connection with an
// alert the server sees: bad certificate (42) when the time was good,
// certificate expired (45) when it was not.
TEST_F(SslLinux, AFailedCheckWithTheAlertFlagSendsTheServerItsAlert) {
    const std::string d = certs.dir;
    // The servers accept a single connection each, so each case has its own port and log file. The
    // sleep in front keeps their input open, as s_server could otherwise end before the client
    // arrives.
    for (const char *port : {"4439", "4440"})
        ASSERT_EQ(tap.run("sh -c 'sleep 30 | timeout 30 openssl s_server -tls1_2 -accept " + std::string(port) +
                          " -cert " + d + "/srv.pem -key " + d + "/srv.key -naccept 1 > " + d + "/alert" + port +
                          ".txt 2>&1' >/dev/null 2>&1 &"), 0);
    ASSERT_TRUE(listening(tap, "ltn", {4439, 4440})) << "the servers did not start";
    std::string end = slurp(d + "/enddate");
    struct tm na{};
    ASSERT_NE(strptime(end.substr(end.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &na), nullptr) << end;
    struct Case {
        uint16_t port;
        const char *ca;
        int64_t after;   // seconds past notAfter, 0: now
        int want;
        const char *alert;
    } cases[] = {
        {4439, "other.pem", 0, SSL_CERT_UNTRUSTED, "alert number 42"},
        {4440, "ca.pem", 1, SSL_CERT_EXPIRED, "alert number 45"},
    };
    ipstack_test::run([&] {
        Link link("ecm5");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.port);
            // One second past notAfter is enough to expire the certificate. The zero case needs
            // the real time set again, because the clock is shared by the cases.
            if (c.after != 0) set_clock(timegm(&na) + c.after);
            else set_clock_now();
            const int32_t fd = tcp_to(link, tap, c.port);
            ASSERT_GT(fd, 0) << "TCP connect";
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            const std::string pem = slurp(d + "/" + c.ca);
            ASSERT_EQ(ssl_obj_use_ca(obj, reinterpret_cast<const uint8_t *>(pem.data()), uint32_t(pem.size())), 0);
            const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
            zvapi_Net_SSL_Config_t cfg{};
            // The same settings as in the RSA test but with the third value 1, so that a failure
            // is told to the server.
            cfg.verify = {1, 1, 1, "peer.test"};
            ASSERT_EQ(SSL_configure(con, &cfg), 0);
            ASSERT_EQ(SSL_fd_set(con, fd), 0);
            EXPECT_EQ(connect_pumped(link, tap, con), c.want);
            const std::string log = d + "/alert" + std::to_string(c.port) + ".txt";
            // The server writes its log in its own time, so the file is read again until the
            // alert's text shows or 10 s are over. The check after it repeats the search to report
            // the whole log on failure.
            pump(link, tap, [] {}, [&] { return slurp(log).find(c.alert) != std::string::npos; }, 10000);
            EXPECT_NE(slurp(log).find(c.alert), std::string::npos) << slurp(log);
            EXPECT_EQ(SSL_shutdown(con), 0);
            EXPECT_EQ(SSL_obj_free(obj), 0);
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
    });
}

// Device-identity references: without any CA list, the server is trusted
// only by presenting a copy of the stored certificate, whose identifier is
// the name checked; another certificate of the same name ends the handshake
// with a bad-certificate alert before the client sends anything more.
TEST_F(SslLinux, ADeviceIdentityReferenceAdmitsOnlyTheServerPresentingIt) {
    const std::string d = certs.dir;
    // Both certificates come from this one command and differ only in their keys. Name and
    // validity are thus alike, and a client that compared those instead of the certificate would
    // accept the wrong server.
    const std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
                           "-subj /CN=192.168.225.2 ";
    ASSERT_EQ(system(("cd " + d + " && " + mk + "-keyout di.key -out di.pem >/dev/null 2>&1 && " + mk +
                      "-keyout di2.key -out di2.pem >/dev/null 2>&1").c_str()), 0);
    std::string p1;
    ASSERT_EQ(tap.run("socat OPENSSL-LISTEN:4436,reuseaddr,fork,cert=" + d + "/di.pem,key=" + d +
                          "/di.key,verify=0 PIPE >/dev/null 2>&1 & echo $!", &p1), 0);
    struct Server {
        pid_t p;
        ~Server() {
            if (p > 0) kill(p, SIGTERM);
        }
    } server{pid_t(atoi(p1.c_str()))};
    // the impostor: same name, another key; its log shows the alert it got
    ASSERT_EQ(tap.run("sh -c 'sleep 30 | timeout 30 openssl s_server -accept 4437 -cert " + d + "/di2.pem -key " + d +
                      "/di2.key -naccept 1 > " + d + "/imp.txt 2>&1' >/dev/null 2>&1 &"), 0);
    ASSERT_TRUE(listening(tap, "ltn", {4436, 4437})) << "the server did not start";
    const std::string di = slurp(d + "/di.pem");
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        ssl_test::key_manager_up();
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_DI_CERT_TYPE;
        // The size comes first in this structure, unlike the CA entry, where the pointer does.
        info.info.di = {uint32_t(di.size()), reinterpret_cast<const uint8_t *>(di.data())};
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "peer_di"), 0);
        // The right server goes first and the impostor second, both against the one stored
        // reference; each round loads it into a new object.
        for (const uint16_t port : {uint16_t(4436), uint16_t(4437)}) {
            SCOPED_TRACE(port);
            const int32_t fd = tcp_to(link, tap, port);
            ASSERT_GT(fd, 0) << "TCP connect";
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            zvapi_Net_SSL_Identifier_t id{};
            // Loads the reference into the object and returns the name it contains, so the name to
            // check comes from the stored certificate and not from the test.
            ASSERT_EQ(SSL_cert_load_get_identifier(obj, &id, "peer_di"), 0);
            EXPECT_EQ(id.type, 1) << "the common name";
            EXPECT_STREQ(id.name, "192.168.225.2");
            const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
            zvapi_Net_SSL_Config_t cfg{};
            cfg.verify.domain = 1;
            cfg.verify.time_validity = 1;
            // The source need not be terminated within the field, hence strnlen. cfg was zeroed,
            // so a name shorter than the field ends in a zero.
            memcpy(cfg.verify.match_name, id.name, strnlen(id.name, sizeof cfg.verify.match_name));
            ASSERT_EQ(SSL_configure(con, &cfg), 0);
            ASSERT_EQ(SSL_fd_set(con, fd), 0);
            const int rc = connect_pumped(link, tap, con);
            if (port == 4436) {
                EXPECT_EQ(rc, SSL_CONNECTED);
                EXPECT_EQ(echoed(link, tap, con, fd, "ping"), "ping");
            } else {
                // Unlike a failed check without the alert flag, which leaves a usable connection,
                // a mismatch with the reference ends it during the handshake. The write below must
                // meet the same result.
                EXPECT_EQ(rc, SSL_CONNECTION_FINISHED) << "the client ended the handshake";
                EXPECT_EQ(SSL_write(con, "ping", 4), SSL_CONNECTION_FINISHED);
                pump(link, tap, [] {}, [&] { return slurp(d + "/imp.txt").find("alert number 42") != std::string::npos; },
                     10000);
                EXPECT_NE(slurp(d + "/imp.txt").find("alert number 42"), std::string::npos)
                    << "s_server got a bad-certificate alert: " << slurp(d + "/imp.txt");
            }
            EXPECT_EQ(SSL_shutdown(con), 0);
            EXPECT_EQ(SSL_obj_free(obj), 0);
            EXPECT_EQ(zvapi_socketclose(fd), 0);
            pump(link, tap, [] {}, [] { return false; }, 100);
        }
        ssl_test::key_manager_down();
    });
}

// No certificate takes part, so neither a CA nor a set clock is needed. The key reaches the client
// through the store and the server through its command line, and the two texts must agree for the
// handshake to succeed.
TEST_F(SslLinux, Dtls12WithAPskFromTheSealedStore) {
    const ZvTempDir dir("zv_tls");
    const std::string &d = dir.path();
    // The server's input stays open for 15 s, which bounds the time the client has for the
    // handshake and its data.
    ASSERT_EQ(tap.run("sh -c 'sleep 15 | timeout 30 openssl s_server -dtls1_2 -nocert -psk 00112233445566778899aabbccddeeff "
                      "-psk_identity client-7 -cipher PSK-AES128-CCM8 -accept 4445 -quiet -naccept 1 > " + d +
                      "/out.txt 2>" + d + "/err.txt' >/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(listening(tap, "lun", {4445})) << "the server did not start";
    ipstack_test::run([&] {
        Link link("ecm5");
        ssl_test::key_manager_up();
        // A line in the form of ssl_psk.cpp: the identity, a colon and 32 hexadecimal digits for
        // 16 key bytes. Identity and key repeat the server's options.
        const std::string text = "client-7:00112233445566778899aabbccddeeff\n";
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_PSK_TABLE_TYPE;
        info.info.psk_Tbl.psk_Buf = reinterpret_cast<const uint8_t *>(text.data());
        info.info.psk_Tbl.psk_Size = uint32_t(text.size());
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "psk1"), 0);
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(4445);
        to.addr = __builtin_bswap32(0xC0A8E102u);
        ASSERT_EQ(zvapi_connect(fd, &to, sizeof to), 0);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        ASSERT_EQ(SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, "psk1"), 0);
        const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
        zvapi_Net_SSL_Config_t cfg{};
        cfg.cipher[0] = 0xC0A8;
        ASSERT_EQ(SSL_configure(con, &cfg), 0);
        ASSERT_EQ(SSL_fd_set(con, fd), 0);
        const int rc = connect_pumped(link, tap, con);
        EXPECT_EQ(rc, SSL_CONNECTED);
        zv_tls::Session negotiated{};
        ASSERT_TRUE(locked([&] { return zv_tls::con_session(con_find(con)->eng, &negotiated); }));
        EXPECT_EQ(negotiated.suite, 0xC0A8);
        // 3,000 bytes go as three records of at most 1,460 plaintext bytes
        std::string data;
        for (int i = 0; data.size() < 3000; ++i) data += "psk line " + std::to_string(i) + "\n";
        data.resize(3000);
        // Leaves only the records of the following write to be counted.
        link.sent.clear();
        ASSERT_EQ(SSL_write(con, data.data(), int32_t(data.size())), 3000);
        const std::vector<size_t> sizes = udp_sizes_to(link.sent, 4445);
        ASSERT_EQ(sizes.size(), 3u) << "three records, one datagram each";
        EXPECT_EQ(sizes[0], sizes[1]);
        // Every record carries the same overhead, so it cancels out in the difference: 1,380 bytes
        // whatever the suite adds.
        EXPECT_EQ(sizes[0] - sizes[2], 1460u - 80u) << "1460, 1460 and 80 plaintext bytes";
        // Polls the server's output file, which fills as the datagrams arrive. Datagrams are not
        // sent again by this layer, so a lost one shows as a difference.
        pump(link, tap, [] {}, [&] { return slurp(d + "/out.txt") == data; }, 10000);
        EXPECT_EQ(slurp(d + "/out.txt"), data) << slurp(d + "/err.txt");
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        ssl_test::key_manager_down();
    });
}


// One connection to s_server's page with the object's CA list "ca" and a
// session name; the connect's result and the page's first lines.
struct PageVisit {
    // Stays 1 when the TCP connection fails, which is no result the tests expect.
    int rc = 1;
    std::string page;
};

PageVisit visit(Link &link, sim_tap::TapLink &tap, const char *session, uint16_t port = 4436,
                const char *client_cert = nullptr, uint16_t suite = 0, bool ca = true) {
    PageVisit out;
    const int32_t fd = tcp_to(link, tap, port);
    if (fd < 0) return out;
    const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
    // Without a CA list, and without a client certificate, the object has no credential path, so
    // file_name in ssl_session.cpp finds nothing to name a session file after.
    if (ca) {
        EXPECT_EQ(SSL_cert_load(obj, SSL_CA_LIST_TYPE, "ca"), 0);
    }
    if (client_cert != nullptr) {
        EXPECT_EQ(SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, client_cert), 0);
    }
    const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
    zvapi_Net_SSL_Config_t cfg{};
    // 0 is what the zeroed structure holds anyway, so the default argument configures no suite.
    cfg.cipher[0] = suite;
    cfg.verify.domain = 1;
    cfg.verify.time_validity = 1;
    snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "peer.test");
    EXPECT_EQ(SSL_configure(con, &cfg), 0);
    // The length includes the terminating zero. The name becomes part of the session file's name,
    // so visits with the same name share a session.
    EXPECT_EQ(SSL_Set_Extended_Option(con, 0, session, uint32_t(strlen(session) + 1)), 0);
    EXPECT_EQ(SSL_fd_set(con, fd), 0);
    const int rc = connect_pumped(link, tap, con);
    out.rc = rc;
    // An expired certificate without the alert flag leaves the connection usable, and the page is
    // wanted then too, as it tells whether the session was resumed.
    if (rc == SSL_CONNECTED || rc == SSL_CERT_EXPIRED) {
        EXPECT_EQ(SSL_write(con, "GET / HTTP/1.0\r\n\r\n", 18), 18);
        static uint8_t buf[4096];
        pump(link, tap, [&] {
            if (locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) == 0) return;
            const int r = SSL_read(con, buf, sizeof buf);
            if (r > 0) out.page.append(reinterpret_cast<const char *>(buf), size_t(r));
        }, [&] { return out.page.find("Cipher is") != std::string::npos; }, 10000);
    }
    EXPECT_EQ(SSL_shutdown(con), 0);
    EXPECT_EQ(SSL_obj_free(obj), 0);
    EXPECT_EQ(zvapi_socketclose(fd), 0);
    // Lets the closing frames of this visit out before the next one connects.
    pump(link, tap, [] {}, [] { return false; }, 100);
    return out;
}

TEST_F(SslLinux, ASecondConnectResumesTheSessionFromItsSealedFile) {
    const std::string d = certs.dir;
    // Session tickets are turned off so that resumption has to go by session id, the way the
    // module offers it. The page that -www serves says whether the server took the offer.
    ASSERT_EQ(tap.run("sh -c 'timeout 60 openssl s_server -tls1_2 -no_ticket -www -accept 4436 -cert " + d +
                      "/srv.pem -key " + d + "/srv.key > /dev/null 2>&1' >/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(listening(tap, "ltn", {4436})) << "the server did not start";
    const std::string ca = slurp(d + "/ca.pem");
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        ssl_test::key_manager_up();
        zvapi_Net_SSL_CA_Info_t ca_info{reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())};
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_CA_LIST_TYPE;
        info.info.ca_List.ca_Cnt = 1;
        info.info.ca_List.ca_Info[0] = &ca_info;
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "ca"), 0);
        const PageVisit first = visit(link, tap, "s1");
        EXPECT_EQ(first.rc, SSL_CONNECTED);
        EXPECT_NE(first.page.find("New,"), std::string::npos) << first.page;
        // The path made by file_name: the credential's path, an underscore, the session name and
        // ".session".
        const char *file = "/datatx/private/ssl/ca_lists/ca_s1.session";
        efs_stat_info st{};
        ASSERT_EQ(efs_stat(file, &st), 0) << "the session file";
        const PageVisit second = visit(link, tap, "s1");
        EXPECT_EQ(second.rc, SSL_CONNECTED) << "the first connect's verdict";
        // The word comes from the server, so it proves that the stored id and master secret were
        // accepted, not merely offered.
        EXPECT_NE(second.page.find("Reused,"), std::string::npos) << second.page;
        // two days on, the session's lifetime of one day is over
        set_clock(time(nullptr) + 2 * 86400);
        const PageVisit third = visit(link, tap, "s1");
        EXPECT_EQ(third.rc, SSL_CONNECTED);
        EXPECT_NE(third.page.find("New,"), std::string::npos) << "an expired session is not offered";
        // a file of another length is not offered
        set_clock_now();
        // ssl_session_save fills fields up to byte 107, so a record of 107 bytes is one short of
        // holding them. It is sealed properly and opens without error; only its length gives it
        // away.
        const std::vector<uint8_t> short_record(107, 1);
        ASSERT_EQ(ssl_store_encrypt_file("/datatx/private/ssl/ca_lists/ca_s2.session", short_record.data(), 107), 0);
        const PageVisit fourth = visit(link, tap, "s2");
        EXPECT_EQ(fourth.rc, SSL_CONNECTED);
        EXPECT_NE(fourth.page.find("New,"), std::string::npos);
        // replacing the credential takes its sessions along
        // a session whose suite the connection was not configured with is not offered
        EXPECT_NE(visit(link, tap, "s3", 4436, nullptr, 0xC02C).page.find("New,"), std::string::npos);
        // The first visit with "s3" stored a session of suite 0xC02C. The same configuration
        // resumes it, while the next visit, set to 0xC02B alone, must turn it down and make a full
        // handshake.
        EXPECT_NE(visit(link, tap, "s3", 4436, nullptr, 0xC02C).page.find("Reused,"), std::string::npos);
        EXPECT_NE(visit(link, tap, "s3", 4436, nullptr, 0xC02B).page.find("New,"), std::string::npos);
        // a resumed connect answers the verdict the full one stored: past notAfter
        std::string end = slurp(d + "/enddate");
        struct tm na{};
        ASSERT_NE(strptime(end.substr(end.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &na), nullptr) << end;
        // With the clock one second past notAfter the full handshake ends as expired, and that
        // verdict is stored with the session "s4".
        set_clock(timegm(&na) + 1);
        EXPECT_EQ(visit(link, tap, "s4").rc, SSL_CERT_EXPIRED);
        set_clock_now();
        // The clock is back at the present, so the session's creation time lies about 30 days
        // ahead. The signed age in ssl_session_load is negative and thus within the lifetime, and
        // the session is offered. A fresh check would now pass, so the expired result can only be
        // the stored one.
        const PageVisit again = visit(link, tap, "s4");
        EXPECT_EQ(again.rc, SSL_CERT_EXPIRED) << "the stored verdict, not a new check";
        EXPECT_NE(again.page.find("Reused,"), std::string::npos);
        // an object without credentials has no session file
        EXPECT_EQ(visit(link, tap, "s5", 4436, nullptr, 0, false).rc, SSL_CERT_UNTRUSTED);
        // The file could be in the folder of whatever credential it was named after, so the four
        // folders are searched for it.
        for (const char *dir : {"certs", "ca_lists", "psk_table", "di_certs"}) {
            EFSDIR *e = efs_opendir((std::string("/datatx/private/ssl/") + dir).c_str());
            ASSERT_NE(e, nullptr);
            while (efs_dir_entry *f = efs_readdir(e)) EXPECT_EQ(strstr(f->d_name, "s5.session"), nullptr) << f->d_name;
            efs_closedir(e);
        }
        // Storing the CA list under its old name again must remove the sessions made with it. The
        // file of "s1" is there until now because the third visit wrote it anew.
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "ca"), 0);
        EXPECT_NE(efs_stat(file, &st), 0);
        ssl_test::key_manager_down();
    });
}


TEST_F(SslLinux, AClientCertificateFromTheSealedStorePassesAServerThatAsksForOne) {
    const std::string d = certs.dir;
    // The capital -Verify makes the server insist on a client certificate; the small option would
    // let a client without one pass.
    ASSERT_EQ(tap.run("sh -c 'timeout 60 openssl s_server -tls1_2 -no_ticket -www -Verify 1 -CAfile " + d +
                      "/ca.pem -accept 4437 -cert " + d + "/srv.pem -key " + d + "/srv.key > /dev/null 2>&1' "
                      ">/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(listening(tap, "ltn", {4437})) << "the server did not start";
    const std::string ca = slurp(d + "/ca.pem"), cert = slurp(d + "/cli.pem"), key = slurp(d + "/cli.key");
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        ssl_test::key_manager_up();
        zvapi_Net_SSL_CA_Info_t ca_info{reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())};
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_CA_LIST_TYPE;
        info.info.ca_List.ca_Cnt = 1;
        info.info.ca_List.ca_Info[0] = &ca_info;
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "ca"), 0);
        zvapi_Net_SSL_Cert_Info_t mine{};
        mine.type = SSL_CERTIFICATE_TYPE;
        mine.info.cert.cert_Buf = reinterpret_cast<const uint8_t *>(cert.data());
        mine.info.cert.cert_Size = uint32_t(cert.size());
        // a key that is not the certificate's is refused
        mine.info.cert.key_Buf = reinterpret_cast<const uint8_t *>(ca.data());
        mine.info.cert.key_Size = uint32_t(ca.size());
        // A refused pair must not be stored, and the right key is then accepted under the same
        // name.
        EXPECT_EQ(SSL_cert_convert_and_store(&mine, "module"), -1);
        mine.info.cert.key_Buf = reinterpret_cast<const uint8_t *>(key.data());
        mine.info.cert.key_Size = uint32_t(key.size());
        ASSERT_EQ(SSL_cert_convert_and_store(&mine, "module"), 0);
        // the file on the flash holds the key sealed: no run of its PEM text
        // nor of the certificate's DER shows
        efs_stat_info st{};
        ASSERT_EQ(efs_stat("/datatx/private/ssl/certs/module", &st), 0);
        std::vector<uint8_t> raw(st.st_size);
        // Read straight from the file system, past ssl_store_decrypt_file, to see the bytes as
        // they lie on the flash.
        ASSERT_EQ(efs_get("/datatx/private/ssl/certs/module", raw.data(), st.st_size), int(st.st_size));
        const std::string flat(raw.begin(), raw.end());
        // Position 40 lies behind the 28 characters of the PEM header line and its newline, and 24
        // characters on are still in the first line of key text. The piece is thus key material
        // without a line break.
        EXPECT_EQ(flat.find(key.substr(40, 24)), std::string::npos);
        // The common name stands as plain characters in a certificate's DER, so finding it would
        // mean that the certificate was stored unsealed.
        EXPECT_EQ(flat.find("zv-module"), std::string::npos);
        // The two visits use different session names, so the second cannot profit from a session
        // of the first.
        const PageVisit without = visit(link, tap, "c0", 4437);
        EXPECT_EQ(without.rc, SSL_CONNECTION_FINISHED) << "the server ends a handshake without a client certificate";
        const PageVisit v = visit(link, tap, "c1", 4437, "module");
        EXPECT_EQ(v.rc, SSL_CONNECTED);
        EXPECT_NE(v.page.find("Cipher is"), std::string::npos) << "the server took the client's certificate";
        ssl_test::key_manager_down();
    });
}

// The module as a TLS server: its certificate and key from the sealed
// store, openssl's s_client in the namespace as the peer, checking the
// chain against the test CA and the name "peer.test". The client's hello
// can arrive before the accepted socket is bound to the connection.
struct Accepting {
    uint32_t con = 0;
    // 1 until SSL_accept has returned, as with the connecting task; atomic because the test's
    // thread polls it.
    std::atomic<int> rc{1};
};
// accept_entry finds its object here, so one accept runs at a time.
Accepting *g_accepting;
void accept_entry(void *) { g_accepting->rc = SSL_accept(g_accepting->con); }

// The roles are turned round: here openssl checks the module's certificate. The steps follow a
// server application's order: listen, take the TCP connection, bind it to a new SSL connection,
// accept, then exchange data.
TEST_F(SslLinux, AsATlsServerTheModuleServesOpensslsClient) {
    const std::string d = certs.dir;
    const std::string cert = slurp(d + "/srv.pem"), key = slurp(d + "/srv.key");
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        ssl_test::key_manager_up();
        zvapi_Net_SSL_Cert_Info_t mine{};
        mine.type = SSL_CERTIFICATE_TYPE;
        mine.info.cert.cert_Buf = reinterpret_cast<const uint8_t *>(cert.data());
        mine.info.cert.cert_Size = uint32_t(cert.size());
        mine.info.cert.key_Buf = reinterpret_cast<const uint8_t *>(key.data());
        mine.info.cert.key_Size = uint32_t(key.size());
        ASSERT_EQ(SSL_cert_convert_and_store(&mine, "server"), 0);
        const uint32_t obj = SSL_obj_new(SSL_SERVER_ROLE);
        ASSERT_EQ(SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, "server"), 0);

        const int32_t ls = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        so_sockaddr_in at{};
        at.family = SO_AF_INET;
        // The address is left at 0, so the socket listens on whatever address the stack has on the
        // link.
        at.port = __builtin_bswap16(4500);
        ASSERT_EQ(zvapi_bind(ls, &at, sizeof at), 0);
        ASSERT_EQ(zvapi_listen(ls, 1), 0);
        // Without this the accept in the step below could wait for a connection whose frames this
        // very thread has to deliver.
        locked([&] { return sock_desc_to_socket(ls)->state |= SS_NBIO; });
        // the client sends a line once connected and keeps its end open
        ASSERT_EQ(tap.run("sh -c '(sleep 2; printf hello-from-client; sleep 6) | timeout 20 openssl s_client "
                          "-connect 192.168.225.1:4500 -tls1_2 -CAfile " + d + "/ca.pem -verify_return_error "
                          "-verify_hostname peer.test -quiet > " + d + "/client_out.txt 2> " + d +
                          "/client_err.txt' >/dev/null 2>&1 &"),
                  0);
        int32_t fd = -1;
        ASSERT_TRUE(pump(link, tap, [&] {
            // Tried in each round until a descriptor comes; afterwards fd keeps its value, so a
            // further connection would not replace it.
            if (fd < 0) fd = zvapi_accept(ls, nullptr, nullptr);
        }, [&] { return fd > 0; }, 10000)) << "the client's TCP connection";
        // its hello reaches the socket before the bind
        EXPECT_TRUE(pump(link, tap, [] {}, [&] { return locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) > 0; },
                         3000)) << "the hello before the bind";
        const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
        ASSERT_EQ(SSL_fd_set(con, fd), 0);
        // Static, so that the task still has a valid object should the test give up on it after 15
        // s.
        static Accepting a;
        a.con = con;
        a.rc = 1;
        g_accepting = &a;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(accept_entry, 65536, "tls_accept", 9, &t), 0);
        pump(link, tap, [] {}, [&] { return a.rc != 1; }, 15000);
        ASSERT_EQ(a.rc, SSL_CONNECTED) << slurp(d + "/client_err.txt");

        std::string got;
        static uint8_t buf[256];
        pump(link, tap, [&] {
            if (locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) == 0) return;
            const int r = SSL_read(con, buf, sizeof buf);
            if (r > 0) got.append(reinterpret_cast<const char *>(buf), size_t(r));
        }, [&] { return got.size() >= 17; }, 10000);
        EXPECT_EQ(got, "hello-from-client");
        std::string reply;
        for (int i = 0; reply.size() < 3000; ++i) reply += "reply line " + std::to_string(i) + "\n";
        reply.resize(3000);
        // The reply has to go out in one blocking call. This thread moves no frames meanwhile, so
        // the send buffer must have room for the 3,000 bytes with their overhead; the pump
        // afterwards delivers them.
        locked([&] { return sock_desc_to_socket(fd)->state &= uint16_t(~SS_NBIO); });
        EXPECT_EQ(SSL_write(con, reply.data(), int32_t(reply.size())), 3000);
        pump(link, tap, [] {}, [&] { return slurp(d + "/client_out.txt").size() >= 3000; }, 10000);
        EXPECT_EQ(slurp(d + "/client_out.txt"), reply) << slurp(d + "/client_err.txt");
        EXPECT_EQ(SSL_shutdown(con), 0);
        // The frames of the shutdown are delivered before the object and the sockets go.
        pump(link, tap, [] {}, [] { return false; }, 200);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(zvapi_socketclose(ls), 0);
        ssl_test::key_manager_down();
    });
}


// The module as a DTLS server, its certificate and key from the sealed
// store, openssl's s_client in the namespace as the peer. The application
// takes the client's first datagram to learn its address and connects its
// UDP socket to it; the client repeats its hello, which either comes after
// the bind or waits in the socket until the bind and then goes to the
// engine, never to the reader. The handshake goes through the cookie
// exchange and records flow both ways.
TEST_F(SslLinux, AsADtlsServerTheModuleServesOpensslsClient) {
    const std::string d = certs.dir;
    const std::string cert = slurp(d + "/srv.pem"), key = slurp(d + "/srv.key");
    struct Case {
        const char *name;
        uint16_t port;
        // True makes the round wait until the client's second hello is in the socket before it
        // binds; false binds right after the first was taken.
        bool hello_waits;
    };
    const Case cases[] = {
        {"bound at once", 4501, false},
        {"the repeated hello waits for the bind", 4502, true},
    };
    ipstack_test::run([&] {
        set_clock_now();
        Link link("ecm5");
        ssl_test::key_manager_up();
        zvapi_Net_SSL_Cert_Info_t mine{};
        mine.type = SSL_CERTIFICATE_TYPE;
        mine.info.cert.cert_Buf = reinterpret_cast<const uint8_t *>(cert.data());
        mine.info.cert.cert_Size = uint32_t(cert.size());
        mine.info.cert.key_Buf = reinterpret_cast<const uint8_t *>(key.data());
        mine.info.cert.key_Size = uint32_t(key.size());
        ASSERT_EQ(SSL_cert_convert_and_store(&mine, "server"), 0);
        const uint32_t obj = SSL_obj_new(SSL_SERVER_ROLE);
        ASSERT_EQ(SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, "server"), 0);
        // Both rounds use the one server object with its loaded certificate, while the socket and
        // the SSL connection are new each time. Separate ports keep a late datagram of the first
        // client out of the second round.
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            const std::string out = d + "/dclient_out" + std::to_string(k.port) + ".txt";
            const std::string err = d + "/dclient_err" + std::to_string(k.port) + ".txt";
            const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
            so_sockaddr_in at{};
            at.family = SO_AF_INET;
            at.port = __builtin_bswap16(k.port);
            ASSERT_EQ(zvapi_bind(fd, &at, sizeof at), 0);
            // the client sends a line once connected and keeps its end open
            ASSERT_EQ(tap.run("sh -c '(sleep 3; printf hello-from-client; sleep 6) | timeout 20 openssl s_client "
                              "-dtls1_2 -connect 192.168.225.1:" + std::to_string(k.port) + " -CAfile " + d +
                              "/ca.pem -verify_return_error -verify_hostname peer.test -quiet > " + out + " 2> " + err +
                              "' >/dev/null 2>&1 &"),
                      0);
            so_sockaddr_in from{};
            static uint8_t first[2048];
            int32_t got_first = 0;
            ASSERT_TRUE(pump(link, tap, [&] {
                int32_t from_len = sizeof from;
                // The length is reset for each try since the call can change it. Once a datagram
                // came the condition holds the step back, so a repeated hello stays queued and is
                // not taken by the test.
                if (got_first <= 0) got_first = zvapi_recv_from(fd, first, sizeof first, SO_MSG_DONTWAIT, &from, &from_len);
            }, [&] { return got_first > 0; }, 10000)) << "the client's first hello";
            EXPECT_EQ(first[0], 22) << "a handshake record";
            // From now on the socket has the client as its peer, which the handshake needs for its
            // answers. The first hello is used up and not given to the engine; the client's
            // repetition starts the handshake.
            ASSERT_EQ(zvapi_connect(fd, &from, sizeof from), 0);
            // the handshake type of the module's first answer to the client
            const uint16_t client_port = __builtin_bswap16(from.port);
            int first_answer = -1;
            g_frame_sent = [&](const Bytes &f) {
                if (first_answer < 0 && udp_record_type_to(f, client_port) == 22 && f.size() > 14 + 20 + 8 + 13)
                    first_answer = f[14 + size_t(f[14] & 0x0F) * 4 + 8 + 13];
            };
            if (k.hello_waits) {
                EXPECT_TRUE(pump(link, tap, [] {}, [&] { return locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) > 0; },
                                 5000)) << "the repeated hello";
            }
            const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
            ASSERT_EQ(SSL_fd_set(con, fd), 0);
            // The bind itself has to take a waiting hello out of the socket. Left there, it would
            // later be handed to SSL_read as if it were data.
            EXPECT_EQ(locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }), 0u) << "the hello went to the engine";
            static Accepting a;
            a.con = con;
            a.rc = 1;
            g_accepting = &a;
            zvrt_thread t = nullptr;
            ASSERT_EQ(osport_task_create(accept_entry, 65536, "dtls_accept", 9, &t), 0);
            pump(link, tap, [] {}, [&] { return a.rc != 1; }, 15000);
            // The function refers to first_answer and client_port of this round, so it is removed
            // before they go out of scope.
            g_frame_sent = nullptr;
            ASSERT_EQ(a.rc, SSL_CONNECTED) << slurp(err);
            // Type 3 is the hello-verify request. A first answer of type 2, a server hello, would
            // mean that the client's address was not tested by a cookie.
            EXPECT_EQ(first_answer, 3) << "a hello-verify request with a cookie comes first";

            std::string got;
            static uint8_t buf[256];
            pump(link, tap, [&] {
                if (locked([&] { return sock_desc_to_socket(fd)->rcv.cc; }) == 0) return;
                const int r = SSL_read(con, buf, sizeof buf);
                if (r > 0) got.append(reinterpret_cast<const char *>(buf), size_t(r));
            }, [&] { return got.size() >= 17; }, 10000);
            EXPECT_EQ(got, "hello-from-client");
            std::string reply;
            for (int i = 0; reply.size() < 3000; ++i) reply += "reply line " + std::to_string(i) + "\n";
            reply.resize(3000);
            // Cleared for the count two lines on, which again relies on no pump running in
            // between.
            link.sent.clear();
            EXPECT_EQ(SSL_write(con, reply.data(), int32_t(reply.size())), 3000);
            // The same split as on the client side: 1460, 1460 and 80 plaintext bytes.
            EXPECT_EQ(udp_sizes_to(link.sent, client_port).size(), 3u) << "three records";
            pump(link, tap, [] {}, [&] { return slurp(out).size() >= 3000; }, 10000);
            EXPECT_EQ(slurp(out), reply) << slurp(err);
            EXPECT_EQ(SSL_shutdown(con), 0);
            pump(link, tap, [] {}, [] { return false; }, 200);
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
        // Freed after the loop, since both rounds made their connections from it.
        EXPECT_EQ(SSL_obj_free(obj), 0);
        ssl_test::key_manager_down();
    });
}

}  // namespace
