// The packet network with real slirp stacks: the test builds the context's
// packets itself and reads the answers at the context's output.
#include "packet_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Internet checksum over n bytes read as big-endian 16-bit words; an odd last byte counts as the
// high half of a word. {1, 2, 3} sums to 0x0102 + 0x0300 = 0x0402 and gives 0xFBFD. acc lets
// udp4() start from its pseudo-header's sum. Run over data that already holds its correct
// checksum, the result is 0.
uint16_t csum(const uint8_t *p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) acc += uint32_t(p[n - 1]) << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc);
}

// Builds an IPv4 packet with a 20-byte header and no options, so the body starts at p[20], the
// offset the tests read from. The default src is 10.0.2.15. The total length travels in 16 bits,
// so header and body together must stay below 65536 bytes.
Bytes ip4(uint8_t proto, uint32_t dst, const Bytes &body, uint32_t src = 0x0a00020f) {
    Bytes p(20 + body.size());
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    // Don't-fragment set, fragment offset 0. The fence test changes this byte and the next to make
    // fragments.
    p[6] = 0x40;
    p[8] = 64;
    p[9] = proto;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = uint8_t(src >> (24 - 8 * i));
        p[16 + i] = uint8_t(dst >> (24 - 8 * i));
    }
    // Bytes 10 and 11 are still zero here, as the header sum needs them to be; it covers the
    // header and not the body.
    const uint16_t c = csum(p.data(), 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
    std::copy(body.begin(), body.end(), p.begin() + 20);
    return p;
}

// An ICMP echo request (type 8) to the gateway, 10.0.2.2. Its checksum covers the ICMP header and
// data with no pseudo-header, so it is complete before ip4() wraps it.
Bytes echo_request(uint16_t id, uint16_t seq, const Bytes &data) {
    Bytes b(8 + data.size());
    b[0] = 8;
    b[4] = uint8_t(id >> 8);
    b[5] = uint8_t(id);
    b[6] = uint8_t(seq >> 8);
    b[7] = uint8_t(seq);
    std::copy(data.begin(), data.end(), b.begin() + 8);
    const uint16_t c = csum(b.data(), b.size());
    b[2] = uint8_t(c >> 8);
    b[3] = uint8_t(c);
    return ip4(1, 0x0a000202, b);
}

// The UDP checksum also covers the IP addresses, so the IP packet is built first with that field
// at zero. The sum is then taken over the finished packet and written in at p[26], which is 20
// bytes of IP header plus 6 of UDP.
Bytes udp4(uint32_t dst, uint16_t sport, uint16_t dport, const Bytes &data, uint32_t src = 0x0a00020f) {
    Bytes u(8 + data.size());
    u[0] = uint8_t(sport >> 8);
    u[1] = uint8_t(sport);
    u[2] = uint8_t(dport >> 8);
    u[3] = uint8_t(dport);
    u[4] = uint8_t(u.size() >> 8);
    u[5] = uint8_t(u.size());
    std::copy(data.begin(), data.end(), u.begin() + 8);
    Bytes p = ip4(17, dst, u, src);
    // The pseudo-header: protocol 17, the UDP length and, from bytes 12 to 19, both addresses.
    uint32_t acc = 17 + uint32_t(u.size());
    for (int i = 12; i < 20; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
    uint16_t c = csum(&p[20], u.size(), acc);
    // Over IPv4 a UDP checksum of 0 means that none was computed, so a sum that comes out as 0
    // travels as its equivalent 0xFFFF.
    if (c == 0) c = 0xFFFF;
    p[26] = uint8_t(c >> 8);
    p[27] = uint8_t(c);
    return p;
}

// Collects the output's packets under a lock, since they arrive on another thread than the test's.
// Packets stay in got after a match, so wait() also finds one that came before it was called.
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, Bytes>> got;
    void put(uint32_t ctx, const uint8_t *p, uint32_t n) {
        std::lock_guard<std::mutex> g(mu);
        got.emplace_back(ctx, Bytes(p, p + n));
        cv.notify_all();
    }
    template <typename F>
    bool wait(F match, Bytes *out) {
        std::unique_lock<std::mutex> g(mu);
        // The predicate scans everything collected at each wake, so unrelated packets in between
        // do no harm. After 5 seconds without a match it gives false and *out is untouched.
        return cv.wait_for(g, std::chrono::seconds(5), [&] {
            for (auto &x : got)
                if (match(x.first, x.second)) {
                    *out = x.second;
                    return true;
                }
            return false;
        });
    }
};

// A UDP echo on the host's loopback.
struct Echo {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread t;
    Echo() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in a is 0, so the kernel picks a free one; getsockname() then reads back which,
        // for the tests to aim at.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                // The 50 ms limit lets the loop look at stop again even when no datagram comes;
                // without it the destructor's join could wait forever.
                if (poll(&p, 1, 50) <= 0) continue;
                uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n > 0) sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        });
    }
    ~Echo() {
        // The order matters: the thread must have ended before fd is closed, or it could poll a
        // descriptor that is gone or reused.
        stop = true;
        t.join();
        close(fd);
    }
};

// Counts this process's descriptors that are sockets, whichever thread opened them, by reading
// where each link in /proc/self/fd points.
int sockets_open() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink() adds no terminator; the zeroed array and the byte held back keep link a
        // proper string for strncmp.
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) == 0) ++n;
    }
    closedir(d);
    return n;
}

TEST(PacketNet, EchoToTheGatewayIsAnswered) {
    Sink sink;
    // Declared after sink so that it is destroyed first: its output callback holds a reference to
    // sink.
    packet_net::PacketNet net;
    net.set_output([&](uint32_t c, const uint8_t *p, uint32_t n) { sink.put(c, p, n); });
    ASSERT_TRUE(net.up(0));
    // A context that is up already cannot be brought up again.
    EXPECT_FALSE(net.up(0));
    const Bytes data = {'p', 'i', 'n', 'g', 1, 2, 3};
    net.input(0, echo_request(0x1234, 1, data).data(), uint32_t(echo_request(0x1234, 1, data).size()));
    Bytes reply;
    // Protocol 1 with ICMP type 0 is an echo reply; the request had type 8.
    ASSERT_TRUE(sink.wait(
        [](uint32_t c, const Bytes &p) { return c == 0 && p.size() >= 28 && p[9] == 1 && p[20] == 0; }, &reply));
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{10, 0, 2, 2}));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{10, 0, 2, 15}));
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), data);
    EXPECT_EQ(net.stats(0).tx, 1u);
    // At least one rather than exactly one, as the stack may send the context other packets
    // besides the reply.
    EXPECT_GE(net.stats(0).rx, 1u);
    // Bytes are the IP packets' own.
    EXPECT_EQ(net.stats(0).tx_bytes, 28u + data.size());
    EXPECT_GE(net.stats(0).rx_bytes, 28u + data.size());
    EXPECT_NE(net.describe().find("pdn 0 - 10.0.2.15 tx 1 rx"), std::string::npos) << net.describe();
    // a packet the output could not take shows in the line
    net.count_dropped(0);
    net.count_dropped(3);   // not up: nothing
    EXPECT_EQ(net.stats(0).dropped, 1u);
    EXPECT_NE(net.describe().find(" dropped 1 fenced 0\n"), std::string::npos) << net.describe();
}

// Packets given one after another are taken a batch at each wake of the
// network's thread, and the answers leave a batch at a time: the output's
// after call runs once behind each batch, never for an empty one.
TEST(PacketNet, AnswersLeaveInBatchesEachFollowedByOneAfterCall) {
    constexpr uint32_t kCount = 300;
    std::mutex mu;
    std::condition_variable cv;
    uint32_t replies = 0, in_batch = 0, afters = 0, empty_batches = 0;
    // Also destroyed before the mutex, the condition variable and the counters above, which both
    // callbacks use.
    packet_net::PacketNet net;
    net.set_output(
        [&](uint32_t c, const uint8_t *p, uint32_t n) {
            std::lock_guard<std::mutex> g(mu);
            ++in_batch;
            if (c == 0 && n >= 28 && p[9] == 1 && p[20] == 0) ++replies;
        },
        [&] {
            std::lock_guard<std::mutex> g(mu);
            // Adds 1 when the after call comes with no packet since the last one.
            empty_batches += in_batch == 0;
            in_batch = 0;
            ++afters;
            cv.notify_all();
        });
    ASSERT_TRUE(net.up(0));
    const Bytes data(64, 'x');
    for (uint32_t i = 0; i < kCount; ++i) {
        const Bytes r = echo_request(0x4242, uint16_t(i), data);
        net.input(0, r.data(), uint32_t(r.size()));
    }
    std::unique_lock<std::mutex> g(mu);
    // in_batch must be back at 0 too: the last reply may be counted while its batch's after call
    // is still to come, and the checks below read what that call updates.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return replies == kCount && in_batch == 0; }))
        << replies << " replies";
    EXPECT_EQ(empty_batches, 0u);
    EXPECT_GE(afters, 1u);
    // Had each of the 300 replies left alone, there would be at least 300 after calls.
    EXPECT_LT(afters, kCount) << "answers left one at a time";
    EXPECT_EQ(net.stats(0).dropped, 0u);
}

TEST(PacketNet, UdpToTheGatewayReachesTheHostsLoopbackAndComesBack) {
    Echo echo;
    Sink sink;
    packet_net::PacketNet net;
    net.set_output([&](uint32_t c, const uint8_t *p, uint32_t n) { sink.put(c, p, n); });
    ASSERT_TRUE(net.up(1));
    const Bytes data = {'h', 'e', 'l', 'l', 'o'};
    // The gateway's address stands for the host's loopback here, so the datagram lands at the
    // echo's port on 127.0.0.1.
    const Bytes pkt = udp4(0x0a000202, 40000, echo.port, data);
    net.input(1, pkt.data(), uint32_t(pkt.size()));
    Bytes reply;
    ASSERT_TRUE(sink.wait([](uint32_t c, const Bytes &p) { return c == 1 && p.size() >= 28 && p[9] == 17; }, &reply));
    // The ports come back swapped: the answer's source is the port the datagram was sent to, its
    // destination the context's 40000.
    EXPECT_EQ(reply[20] << 8 | reply[21], echo.port);
    EXPECT_EQ(reply[22] << 8 | reply[23], 40000);
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), data);
}

// Datagrams a context was given just before it goes down still leave: the
// network's thread had not handed them to the stack yet, flush() does, on
// the caller's thread, in order.
TEST(PacketNet, FlushLetsOutWhatWaitsForTheStackBeforeTheContextGoesDown) {
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len), 0);
    constexpr uint32_t kDatagrams = 120;
    {
        // The network is gone at the end of this block, before anything is read, so what arrives
        // below had to leave by then. It waits in rx's receive buffer meanwhile.
        packet_net::PacketNet net;
        ASSERT_TRUE(net.up(0));
        for (uint32_t i = 0; i < kDatagrams; ++i) {
            // The payload starts with the datagram's number, high byte first: number 5 travels as
            // {0, 5, 'x'}.
            const Bytes pkt = udp4(0x0a000202, 40000, ntohs(a.sin_port), {uint8_t(i >> 8), uint8_t(i), 'x'});
            net.input(0, pkt.data(), uint32_t(pkt.size()));
        }
        net.flush();
        EXPECT_TRUE(net.down(0));
    }
    uint32_t got = 0, out_of_order = 0;
    uint8_t buf[64];
    // Ends once all have come, or after a second of silence if some were lost.
    for (pollfd p{rx, POLLIN, 0}; got < kDatagrams && poll(&p, 1, 1000) > 0;) {
        const ssize_t n = recv(rx, buf, sizeof buf, 0);
        if (n != 3) break;
        // got is the number expected next, so one lost datagram makes each later one count as out
        // of order as well.
        out_of_order += uint32_t(buf[0] << 8 | buf[1]) != got;
        ++got;
    }
    close(rx);
    EXPECT_EQ(got, kDatagrams);
    EXPECT_EQ(out_of_order, 0u);
}

// A context made with another address of the network: its datagrams'
// answers come back to that address (the stack's ARP for it answered), and
// its line shows it.
TEST(PacketNet, AContextWithAnotherAddressGetsItsAnswers) {
    Echo echo;
    Sink sink;
    packet_net::PacketNet net;
    net.set_output([&](uint32_t c, const uint8_t *p, uint32_t n) { sink.put(c, p, n); });
    ASSERT_TRUE(net.up(2, "iot.test", 0x0a000210));
    EXPECT_EQ(net.stats(2).address4, 0x0a000210u);
    const Bytes data = {'n', 'e', 'w'};
    const Bytes pkt = udp4(0x0a000202, 40001, echo.port, data, 0x0a000210);
    net.input(2, pkt.data(), uint32_t(pkt.size()));
    Bytes reply;
    ASSERT_TRUE(sink.wait([](uint32_t c, const Bytes &p) { return c == 2 && p.size() >= 28 && p[9] == 17; }, &reply));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{10, 0, 2, 16}));
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), data);
    // rfind() from position 0 matches at the start of the text or not at all, so this checks that
    // the line begins this way.
    EXPECT_EQ(net.describe().rfind("pdn 2 iot.test 10.0.2.16 tx 1 rx", 0), 0u) << net.describe();
}

TEST(PacketNet, TheFenceDropsAndCountsAndOpensNoSocket) {
    Sink sink;
    packet_net::PacketNet net;
    net.set_output([&](uint32_t c, const uint8_t *p, uint32_t n) { sink.put(c, p, n); });
    ASSERT_TRUE(net.up(0));
    // Lets the network's thread settle first, so that a socket it opens while starting is not
    // taken for one the fenced packets caused.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = sockets_open();
    const Bytes outside = udp4(0xC0000201, 40001, 9, {1, 2, 3});       // 192.0.2.1
    const Bytes dns_unset = udp4(0x0a000203, 40002, 53, {4, 5, 6});    // no DNS server set
    const Bytes not_dns = udp4(0x0a000203, 40003, 80, {7});
    for (const Bytes *p : {&outside, &dns_unset, &not_dns}) net.input(0, p->data(), uint32_t(p->size()));
    const Bytes junk = {0x45, 0};
    net.input(0, junk.data(), uint32_t(junk.size()));
    // A query whose UDP length passes its end, even with a server set.
    ASSERT_TRUE(net.set_dns("127.0.0.1:9"));
    Bytes long_udp = udp4(0x0a000203, 40004, 53, {1, 2});
    // Bytes 24 and 25 are the UDP length, now 65535 in a packet of 30 bytes. The IP header's
    // checksum does not cover them, so it still holds.
    long_udp[24] = 0xFF;
    long_udp[25] = 0xFF;
    net.input(0, long_udp.data(), uint32_t(long_udp.size()));
    // A fragment, a bad header checksum and a total length past the end,
    // each to the gateway.
    Bytes fragment = udp4(0x0a000202, 40005, 9, {1, 2, 3, 4});
    fragment[6] |= 0x20;   // more fragments
    // The flag changed the header, so its checksum is redone with the field at zero; otherwise the
    // packet would be dropped for its checksum and not for being a fragment.
    fragment[10] = fragment[11] = 0;
    const uint16_t c = csum(fragment.data(), 20);
    fragment[10] = uint8_t(c >> 8);
    fragment[11] = uint8_t(c);
    Bytes bad_sum = udp4(0x0a000202, 40006, 9, {5});
    bad_sum[10] ^= 0xFF;
    Bytes long_total = udp4(0x0a000202, 40007, 9, {6});
    long_total[3] += 4;
    // The last piece of a datagram whose first never came (the stack's
    // reassembly faults on it).
    Bytes lone_tail = udp4(0x0a000202, 40008, 9, {1, 2, 3, 4, 5, 6, 7, 8});
    // The offset counts in units of 8 bytes, so 1 means byte 8 of the datagram.
    lone_tail[7] = 1;   // offset 8, no more fragments
    lone_tail[10] = lone_tail[11] = 0;
    const uint16_t t = csum(lone_tail.data(), 20);
    lone_tail[10] = uint8_t(t >> 8);
    lone_tail[11] = uint8_t(t);
    for (const Bytes *p : {&fragment, &bad_sum, &long_total, &lone_tail})
        net.input(0, p->data(), uint32_t(p->size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Three to addresses or ports outside, the two-byte junk, the overlong query and the four
    // malformed or fragmented ones: 3 + 1 + 1 + 4 = 9.
    EXPECT_EQ(net.stats(0).fenced, 9u);
    EXPECT_EQ(net.stats(0).tx, 0u);
    EXPECT_EQ(sockets_open(), before);
}

TEST(PacketNet, DnsGoesToTheServerSetAndAnswersAsTheNameServer) {
    Echo server;
    Sink sink;
    packet_net::PacketNet net;
    net.set_output([&](uint32_t c, const uint8_t *p, uint32_t n) { sink.put(c, p, n); });
    // Both are turned down: an address off the loopback, and port 0.
    EXPECT_FALSE(net.set_dns("10.1.1.1:53"));
    EXPECT_FALSE(net.set_dns("127.0.0.1:0"));
    ASSERT_TRUE(net.set_dns("127.0.0.1:" + std::to_string(server.port)));
    ASSERT_TRUE(net.up(2));
    // Just a DNS header: id 0x1234, recursion desired, one question announced. The question itself
    // can be left out, since the echo server sends back whatever it gets.
    const Bytes query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const Bytes pkt = udp4(0x0a000203, 40004, 53, query);
    net.input(2, pkt.data(), uint32_t(pkt.size()));
    Bytes reply;
    ASSERT_TRUE(sink.wait([](uint32_t c, const Bytes &p) { return c == 2 && p.size() >= 28 && p[9] == 17; }, &reply));
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{10, 0, 2, 3}));
    EXPECT_EQ(reply[20] << 8 | reply[21], 53);
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), query);
    // The checksums a stack checks hold after the rewrite.
    EXPECT_EQ(csum(reply.data(), 20), 0);
    // The same pseudo-header sum as in udp4(). With the stored checksum included in the range, a
    // correct datagram gives 0.
    uint32_t acc = 17 + uint32_t(reply.size() - 20);
    for (int i = 12; i < 20; i += 2) acc += uint32_t(reply[i] << 8 | reply[i + 1]);
    EXPECT_EQ(csum(&reply[20], reply.size() - 20, acc), 0);
}

}  // namespace
