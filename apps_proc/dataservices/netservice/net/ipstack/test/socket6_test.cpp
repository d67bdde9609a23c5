// Datagram sockets over IPv6 against the scripted peer, in virtual time:
// sender records, binds and connects with their errors, port unreachable,
// a flood into a paused reader, and the TLS layer's feeds through test
// hooks.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ip6.h"
#include "ip6_peer_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "socket.h"

namespace {

using ipstack_test::buffers_out;
using ipstack_test::Link;
using ipstack_test::run;
using ipstack_test::settle;
using namespace net_peer;
using namespace ip6_test;

// Both lie under 2001:db8::/32, the prefix set aside for documentation.
const Ip6Addr kMe = ip6("2001:db8::1"), kPeer = ip6("2001:db8::99");

// Gives the interface one IPv6 address, a link-local gateway and an MTU of 1500. Tests call it
// before they open a Link on the interface.
void configure6(const char *name, const Ip6Addr &a) {
    netif_addr_info info{};
    info.family = NET_AF_INET6;
    const Ip6Addr gw = ip6("fe80::ffff");
    memcpy(info.addr.v6, a.data(), 16);
    memcpy(info.gateway.v6, gw.data(), 16);
    ASSERT_EQ(netif_config_addrs(name, &info, 1500), 0);
}

so_sockaddr_in6 addr6(const Ip6Addr &a, uint16_t port, uint32_t scope = 0) {
    so_sockaddr_in6 r{};
    r.family = SO_AF_INET6;
    // The record carries the port in network order: 5000 is 0x1388 and is stored as 0x8813 on a
    // little-endian machine. The address bytes are in network order already and are copied as they
    // are.
    r.port = __builtin_bswap16(port);
    memcpy(r.addr, a.data(), 16);
    r.scope_id = scope;
    return r;
}

// Opens a datagram socket and binds it; without an address it takes the unspecified one and so
// receives on whichever of our addresses is used. EXPECT stands here because gtest's ASSERT cannot
// be used in a function that returns a value.
int32_t udp6_socket_on(uint16_t port, const Ip6Addr &at = Ip6Addr{}) {
    const int32_t fd = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
    EXPECT_GT(fd, 0);
    // The descriptor itself carries a bit that marks it as an IPv6 socket.
    EXPECT_NE(fd & SOCK_DESC_IP6, 0);
    const so_sockaddr_in6 a = addr6(at, port);
    EXPECT_EQ(zvapi_bind(fd, &a, sizeof a), 0);
    return fd;
}

Bytes udp_from_peer(uint16_t sport, uint16_t dport, const Bytes &body, const Ip6Addr &dst = kMe,
                    const Ip6Addr &src = kPeer) {
    // The addresses go in twice: once for the IPv6 header and once for udp6, since the UDP
    // checksum covers them through the pseudo-header. 17 is UDP.
    return datagram(src, dst, 17, udp6(src, dst, Udp{sport, dport}, body));
}

uint16_t port_of(int32_t fd) {
    so_sockaddr_in6 name{};
    int32_t len = sizeof name;
    EXPECT_EQ(zvapi_getsockname(fd, &name, &len), 0);
    // 28 is the full IPv6 record: family 2, port 2, flow 4, address 16 and scope 4 bytes.
    EXPECT_EQ(len, 28);
    return __builtin_bswap16(name.port);
}

// Two datagrams of different length from different ports are queued, so the lengths 3 and 4 and
// the sender port prove which one each receive returned.
TEST(Udp6, ADatagramEachWayWithA28ByteSenderRecordAndTheShortBufferMend) {
    run([] {
        configure6("rmnet_data1", kMe);
        Link link("rmnet_data1");
        const int32_t fd = udp6_socket_on(5000);
        ASSERT_TRUE(link.inject(udp_from_peer(4000, 5000, {'o', 'n', 'e'}), 0x86DD));
        ASSERT_TRUE(link.inject(udp_from_peer(4001, 5000, {'t', 'w', 'o', '!'}), 0x86DD));
        settle();
        uint8_t buf[64];
        uint8_t from[28];
        // Goes in as the room available and comes back as the length of the record.
        int32_t from_len = sizeof from;
        ASSERT_EQ(zvapi_recv_from(fd, buf, sizeof buf, 0, from, &from_len), 3);
        EXPECT_EQ(from_len, 28);
        so_sockaddr_in6 sender;
        memcpy(&sender, from, sizeof sender);
        EXPECT_EQ(sender.family, SO_AF_INET6);
        EXPECT_EQ(__builtin_bswap16(sender.port), 4000);
        EXPECT_EQ(memcmp(sender.addr, kPeer.data(), 16), 0);
        EXPECT_EQ(sender.scope_id, uint32_t(if_index(link.ifp()) + 1)) << "the receiving interface, counted from 1";
        // mend: a module's 16-byte record gets 16 bytes, those after it untouched
        uint8_t small[24];
        // Fills the buffer with a marker so that a write past the 16 bytes offered would show in
        // bytes 16 to 23.
        memset(small, 0xEE, sizeof small);
        int32_t small_len = 16;
        ASSERT_EQ(zvapi_recv_from(fd, buf, sizeof buf, 0, small, &small_len), 4);
        EXPECT_EQ(small_len, 28) << "the whole length is told";
        // Puts the two family bytes together low byte first, without laying the full 28-byte
        // record over a shorter buffer.
        EXPECT_EQ(small[0] | small[1] << 8, SO_AF_INET6);
        for (int i = 16; i < 24; ++i) EXPECT_EQ(small[i], 0xEE) << i;
        // and one back: a sound IPv6 datagram from our address and port
        const so_sockaddr_in6 to = addr6(kPeer, 4000);
        const uint8_t answer[5] = {'r', 'e', 'p', 'l', 'y'};
        ASSERT_EQ(zvapi_sendto(fd, answer, sizeof answer, 0, &to, sizeof to), 5);
        // No settle is needed before this look: the datagram is on the link by the time sendto
        // returns.
        ASSERT_EQ(link.sent.size(), 1u);
        Ip6 h;
        Bytes u;
        ASSERT_TRUE(parse_ipv6(link.sent[0].bytes, &h, &u));
        EXPECT_EQ(h.src, kMe);
        EXPECT_EQ(h.dst, kPeer);
        EXPECT_EQ(h.next, 17);
        ASSERT_EQ(u.size(), 13u);
        EXPECT_EQ(get16(&u[0]), 5000);
        EXPECT_EQ(get16(&u[2]), 4000);
        // Summing over the segment with its stored checksum, plus the pseudo-header, gives 0 when
        // the checksum is right.
        EXPECT_EQ(checksum(u.data(), u.size(), pseudo6(h.src, h.dst, 17, uint32_t(u.size()))), 0);
        EXPECT_EQ(Bytes(u.begin() + 8, u.end()), Bytes(answer, answer + 5));
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Runs the failing calls one after another on a single socket, then checks which sockets may share
// a port. The order matters: a takes port 5000 first, so that the calls on b have something to
// clash with.
TEST(Udp6, BindsConnectsAndSendsAnswerTheirErrors) {
    run([] {
        configure6("rmnet_data1", kMe);
        Link link("rmnet_data1");
        // a new socket already has its port, from the dynamic range
        const int32_t a = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
        EXPECT_GE(port_of(a), 49152);
        const so_sockaddr_in6 p5000 = addr6(Ip6Addr{}, 5000);
        ASSERT_EQ(zvapi_bind(a, &p5000, sizeof p5000), 0);
        struct Case {
            const char *what;
            std::function<int32_t(int32_t)> call;
            int32_t error;
        };
        // Port 5000 on our own address still clashes, because a holds it on the unspecified
        // address. The second record uses the free port 5001, so its address is the one thing that
        // can be refused.
        const so_sockaddr_in6 mine5000 = addr6(kMe, 5000), other = addr6(ip6("2001:db8::77"), 5001);
        const so_sockaddr_in6 ll9 = addr6(ip6("fe80::99"), 7, 9), no_port = addr6(kPeer, 0);
        const so_sockaddr_in v4{SO_AF_INET, __builtin_bswap16(7), 0, {}};
        // Static, to keep 70,000 bytes off the task's stack. The size is beyond the 65,535 that
        // UDP's 16-bit length field can express.
        static uint8_t huge[70000];
        const uint8_t small[4] = {1, 2, 3, 4};
        const so_sockaddr_in6 to = addr6(kPeer, 7);
        const Case cases[] = {
            {"the same port", [&](int32_t fd) { return zvapi_bind(fd, &p5000, sizeof p5000); }, SOE_ADDRINUSE},
            {"our address on a port in use", [&](int32_t fd) { return zvapi_bind(fd, &mine5000, sizeof mine5000); },
             SOE_ADDRINUSE},
            {"an address not ours", [&](int32_t fd) { return zvapi_bind(fd, &other, sizeof other); },
             SOE_ADDRNOTAVAIL},
            {"an IPv4 record", [&](int32_t fd) { return zvapi_bind(fd, &v4, sizeof v4); }, SOE_INVAL},
            {"link-local with scope 9", [&](int32_t fd) { return zvapi_connect(fd, &ll9, sizeof ll9); }, SOE_INVAL},
            {"a peer without port", [&](int32_t fd) { return zvapi_connect(fd, &no_port, sizeof no_port); },
             SOE_ADDRNOTAVAIL},
            {"no destination", [&](int32_t fd) { return zvapi_send(fd, small, 4, 0); }, SOE_DESTADDRREQ},
            {"70,000 bytes", [&](int32_t fd) { return zvapi_sendto(fd, huge, sizeof huge, 0, &to, sizeof to); },
             SOE_MSGSIZE},
        };
        // Takes all the failing calls below, so b also shows that a refused bind or connect leaves
        // the socket usable: it binds to port 6000 afterwards.
        const int32_t b = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
        for (const Case &c : cases) {
            EXPECT_EQ(c.call(b), -1) << c.what;
            // The error is kept per socket and asked for by descriptor, so it must be read before
            // the next call on b.
            EXPECT_EQ(zvapi_errno(b), c.error) << c.what;
        }
        EXPECT_TRUE(link.sent.empty());
        // an IPv4 socket's port is no clash for an IPv6 one: IPv4 datagrams never reach it
        const int32_t v4fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        const so_sockaddr_in v4_6000{SO_AF_INET, __builtin_bswap16(6000), 0, {}};
        ASSERT_EQ(zvapi_bind(v4fd, &v4_6000, sizeof v4_6000), 0);
        const so_sockaddr_in6 p6000 = addr6(Ip6Addr{}, 6000);
        EXPECT_EQ(zvapi_bind(b, &p6000, sizeof p6000), 0);
        // reuse-address lets two sockets share a group's port, not a unicast one
        const Ip6Addr group = ip6("ff05::1:3");
        // The interface must be marked as able to do multicast before the sockets join a group on
        // it.
        link.ifp()->n_flags |= NF_MCAST;
        const int32_t one = 1;
        const int32_t g1 = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0), g2 = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
        const so_sockaddr_in6 gport = addr6(group, 5353);
        for (const int32_t fd : {g1, g2}) {
            // The join record is the 16-byte group followed by a 4-byte interface index, which
            // counts from 1 while if_index counts from 0.
            uint8_t join[20] = {};
            memcpy(join, group.data(), 16);
            const uint32_t index = uint32_t(if_index(link.ifp()) + 1);
            memcpy(join + 16, &index, 4);
            ASSERT_EQ(zvapi_setsockopt(fd, 0xFFFF, 83, join, sizeof join), 0);
        }
        ASSERT_EQ(zvapi_bind(g1, &gport, sizeof gport), 0);
        EXPECT_EQ(zvapi_bind(g2, &gport, sizeof gport), -1) << "without reuse-address";
        EXPECT_EQ(zvapi_errno(g2), SOE_ADDRINUSE);
        // The option goes on both sockets, on g1 after it is already bound, before the bind of g2
        // is tried again.
        ASSERT_EQ(zvapi_setsockopt(g1, 0xFFFF, 4, &one, 4), 0);
        ASSERT_EQ(zvapi_setsockopt(g2, 0xFFFF, 4, &one, 4), 0);
        EXPECT_EQ(zvapi_bind(g2, &gport, sizeof gport), 0) << "with reuse-address";
        const int32_t c = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
        ASSERT_EQ(zvapi_setsockopt(c, 0xFFFF, 4, &one, 4), 0);
        EXPECT_EQ(zvapi_bind(c, &p5000, sizeof p5000), -1) << "reuse-address does not share a unicast port";
        // a group's datagram reaches both members
        ASSERT_TRUE(link.inject(udp_from_peer(4000, 5353, {'m'}, group), 0x86DD));
        settle();
        uint8_t buf[4];
        // Without waiting, a member that got no copy fails the check at once instead of blocking
        // the test.
        EXPECT_EQ(zvapi_recv(g1, buf, sizeof buf, SO_MSG_DONTWAIT), 1);
        EXPECT_EQ(zvapi_recv(g2, buf, sizeof buf, SO_MSG_DONTWAIT), 1);
        for (const int32_t fd : {a, b, v4fd, g1, g2, c}) EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The datagrams differ in length, 3, 1 and 2 bytes, so the single receive that returns 2 proves
// that "ok" from port 7000 came through and the other two did not.
TEST(Udp6, AConnectedSocketTakesOnlyItsPeerAndNamesIt) {
    run([] {
        configure6("rmnet_data1", kMe);
        Link link("rmnet_data1");
        const int32_t fd = udp6_socket_on(5000);
        // Queued from port 4000 while the socket is still unconnected and takes any sender; the
        // connect to port 7000 has to throw it away.
        ASSERT_TRUE(link.inject(udp_from_peer(4000, 5000, {'o', 'l', 'd'}), 0x86DD));
        settle();
        const so_sockaddr_in6 peer = addr6(kPeer, 7000);
        ASSERT_EQ(zvapi_connect(fd, &peer, sizeof peer), 0);
        so_sockaddr_in6 name{};
        int32_t len = sizeof name;
        ASSERT_EQ(zvapi_getpeername(fd, &name, &len), 0);
        EXPECT_EQ(len, 28);
        EXPECT_EQ(__builtin_bswap16(name.port), 7000);
        EXPECT_EQ(memcmp(name.addr, kPeer.data(), 16), 0);
        // the control socket's "net" report names both ends
        std::string report;
        // The report arrives as pieces of text, so they are joined in one string before the
        // search. The callback captures nothing and gets the string through ctx.
        socket_report([](const char *text, void *ctx) { *static_cast<std::string *>(ctx) += text; }, &report);
        EXPECT_NE(report.find("family 3 type 2 state 0x0002 local [::]:5000 peer [2001:DB8::99]:7000"),
                  std::string::npos)
            << report;
        // what came before the connect is gone, another sender's is not taken
        ASSERT_TRUE(link.inject(udp_from_peer(4000, 5000, {'x'}), 0x86DD));
        ASSERT_TRUE(link.inject(udp_from_peer(7000, 5000, {'o', 'k'}), 0x86DD));
        settle();
        uint8_t buf[8];
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), 2);
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), -1);
        const uint8_t hello[2] = {'h', 'i'};
        // Names no destination: the address and port recorded by the connect are used, as the
        // header check below confirms.
        ASSERT_EQ(zvapi_send(fd, hello, 2, 0), 2);
        Ip6 h;
        Bytes u;
        ASSERT_FALSE(link.sent.empty());
        ASSERT_TRUE(parse_ipv6(link.sent.back().bytes, &h, &u));
        EXPECT_EQ(h.dst, kPeer);
        EXPECT_EQ(get16(&u[2]), 7000);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Udp6, AClosedPortDrawsPortUnreachableButAGroupDoesNot) {
    struct Case {
        const char *dst;
        bool answered;
    };
    // Each destination gets a run of its own, with the interface configured anew. ff02::1 is the
    // all-nodes group, and a datagram to a group must not draw errors from its receivers.
    for (const Case c : {Case{"2001:db8::1", true}, Case{"ff02::1", false}}) {
        run([&] {
            configure6("rmnet_data1", kMe);
            Link link("rmnet_data1");
            const Ip6Addr dst = ip6(c.dst);
            ASSERT_TRUE(link.inject(udp_from_peer(4000, 6000, {1, 2, 3, 4}, dst), 0x86DD));
            settle();
            // ICMPv6 type 1 is destination unreachable, and code 4 checked below is port
            // unreachable.
            const auto unreach = icmps_of(datagrams(link.sent, false), 1);
            ASSERT_EQ(unreach.size(), c.answered ? 1u : 0u) << c.dst;
            if (c.answered) {
                EXPECT_EQ(unreach[0].code, 4);
                // The error quotes the datagram that caused it: at least its 40-byte IPv6 header
                // and 8-byte UDP header.
                ASSERT_GE(unreach[0].body.size(), 48u);
            }
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

// The reader paused: a full receive buffer drops what does not fit, what
// was taken arrives byte-exact and in order, and nothing below UDP drops.
TEST(Udp6, AFloodIntoAPausedReaderKeepsWhatFitsByteExact) {
    run([] {
        configure6("rmnet_data1", kMe);
        Link link("rmnet_data1");
        const int32_t fd = udp6_socket_on(5000);
        // 40 datagrams at 1,036 bytes each come to 41,440, well past the 32,768 the buffer takes,
        // so some must be dropped.
        constexpr int kDatagrams = 40;
        for (int i = 0; i < kDatagrams; ++i) {
            Bytes p(1000);
            // The first byte is i * 13 modulo 256, which differs for all 40 datagrams, so a
            // missing or swapped one is noticed at its first byte.
            for (size_t k = 0; k < p.size(); ++k) p[k] = uint8_t(i * 13 + k);
            ASSERT_TRUE(link.inject(udp_from_peer(4000, 5000, p), 0x86DD));
            // Lets the stack take in each datagram before the next, so the order of arrival is
            // certain.
            settle();
        }
        int got = 0;
        uint8_t buf[1500];
        for (;;) {
            const int32_t n = zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT);
            if (n < 0) break;
            ASSERT_EQ(n, 1000);
            // Checks against the count received so far, not against a number in the packet: what
            // is kept must be the first datagrams sent, without a gap.
            for (int k = 0; k < 1000; ++k) ASSERT_EQ(buf[k], uint8_t(got * 13 + k)) << got << "/" << k;
            ++got;
        }
        // 31 times 1,036 is 32,116 and fits; a 32nd would make 33,152. The charge per datagram is
        // its 1,000 bytes of data plus 36.
        EXPECT_EQ(got, 31) << "32,768 bytes of limit, 1,036 per datagram";
        udp_stats st;
        udp_stats_get(&st);
        // Datagrams dropped for a full receive buffer are not counted as UDP input errors, nor as
        // IPv6 discards below.
        EXPECT_EQ(st.in_errors, 0u);
        ip6_counters c;
        ip6_counters_get(&c);
        EXPECT_EQ(c.in_discards, 0u);
        EXPECT_EQ(link.ifp()->ip6.in_discards, 0u);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// ---- the TLS feeds, with hooks standing in for the TLS layer ---------------------------------
struct HookLog {
    std::vector<Bytes> packets;
    std::vector<int> events;
    std::vector<uint16_t> from_ports;
    // Counted down at each packet offered. At 0 or below the hook returns 1 and leaves the packet.
    int take = 1000;      // how many more it takes
    bool reenter = false; // feeds itself again from inside
};
// Global because the hooks get no context argument of their own. Each TLS test resets it before
// use.
HookLog g_log;

Bytes bytes_of(const netbuf *pkt) {
    // A packet may be a chain of buffers, so the data is copied out by total_len and not taken
    // from the first buffer.
    Bytes b(pkt->total_len);
    pkt_chain_read_at(pkt, 0, b.data(), int32_t(b.size()));
    return b;
}

// Return 0 means taken, and the hook then owns the packet and frees it; 1 means left, and the
// packet stays with the caller. Packets are logged only when taken.
int dgram_hook(socket *so, netbuf *pkt, int flags, const void *from, int kind) {
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(kind, 3);
    EXPECT_NE(so->state & SS_TLS_RUNNING, 0);
    if (g_log.reenter) {
        // Feeding the same socket from inside its hook must be refused; otherwise the hook would
        // call itself without end.
        EXPECT_EQ(so_tls_dgram_feed(so, pkt, from), NET_ERR_MALFORMED) << "a running hook is not entered";
    }
    // The test comes before the decrement: with take at 2, two packets are taken and the third is
    // left.
    if (g_log.take-- <= 0) return 1;
    g_log.packets.push_back(bytes_of(pkt));
    g_log.from_ports.push_back(__builtin_bswap16(static_cast<const so_sockaddr_in6 *>(from)->port));
    pk_free(pkt);
    return 0;
}

int stream_hook(socket *, netbuf *pkt, int event) {
    // Logged before the decision, so a record that is left counts as an event as well.
    g_log.events.push_back(event);
    // An event without a packet is just logged and uses up none of the take count.
    if (pkt == nullptr) return 0;
    if (g_log.take-- <= 0) return 1;
    g_log.packets.push_back(bytes_of(pkt));
    pk_free(pkt);
    return 0;
}

TEST(SocketTls, TheDatagramHookSeesEachDatagramFirstAndWakesASelect) {
    run([] {
        configure6("rmnet_data1", kMe);
        Link link("rmnet_data1");
        g_log = HookLog{};
        g_log.reenter = true;
        const int32_t fd = udp6_socket_on(5000);
        // The function pointer itself is passed as the option value, not a pointer to it, and the
        // length is 0.
        ASSERT_EQ(zvapi_setsockopt(fd, 0xFFFF, 4121, reinterpret_cast<const void *>(&dgram_hook), 0), 0);
        // a select waits on the socket while the datagram comes
        static zv_fd_set rd;
        // Static, like the set above, so that the task's lambda can use them without a capture; a
        // lambda with captures would not convert to the plain function pointer a task entry needs.
        static int result;
        zvapi_fd_zero(&rd);
        ASSERT_EQ(zvapi_fd_set(fd, &rd), 0);
        // Marks a select that has not returned yet; the check after 20 ms relies on it.
        result = -2;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create([](void *) { result = zvapi_select(&rd, nullptr, nullptr, -1); }, 4096,
                                     "selector", 9, &t),
                  0);
        ipstack_test::wait_ms(20);
        EXPECT_EQ(result, -2);
        ASSERT_TRUE(link.inject(udp_from_peer(4433, 5000, {'h', 's'}), 0x86DD));
        settle();
        ipstack_test::wait_ms(5);
        EXPECT_EQ(result, 1) << "the hook took a datagram: the select sees the socket readable";
        EXPECT_EQ(zvapi_fd_isset(fd, &rd), 1);
        ASSERT_EQ(g_log.packets.size(), 1u);
        EXPECT_EQ(g_log.packets[0], (Bytes{'h', 's'}));
        EXPECT_EQ(g_log.from_ports[0], 4433);
        socket *so = sock_desc_to_socket(fd);
        ASSERT_NE(so, nullptr);
        EXPECT_EQ(so->rcv.cc, 0u) << "the hook took it; nothing for the plain path";
        EXPECT_EQ(so->state & SS_TLS_RUNNING, 0);
        // The flag records that the hook took something since the last select; the select that
        // reported the socket readable has cleared it.
        EXPECT_EQ(so->state & SS_TLS_SEEN, 0) << "the select took the news";
        // the plain receive path is closed to a hooked socket
        uint8_t buf[4];
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), -1);
        // a hook that leaves a datagram drops it; nothing is held
        g_log.take = 0;
        // With take at 0 the hook returns 1. The packet count stays at 1 and the receive buffer
        // stays empty, so the datagram is not kept for a later try, unlike a record on the stream
        // feed.
        ASSERT_TRUE(link.inject(udp_from_peer(4433, 5000, {'x'}), 0x86DD));
        settle();
        EXPECT_EQ(g_log.packets.size(), 1u);
        EXPECT_EQ(so->rcv.cc, 0u);
        // option 4121 is for datagram sockets only and cannot be read
        int32_t v = 0, len = 4;
        EXPECT_EQ(zvapi_getsockopt(fd, 0xFFFF, 4121, &v, &len), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_NOPROTOOPT);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(SocketTls, TheStreamFeedHandsRecordsInOrderUntilTheHookLeavesOne) {
    run([] {
        g_log = HookLog{};
        // a socket record whose receive buffer holds three records, as a
        // stream's would
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        socket *so = sock_desc_to_socket(fd);
        ASSERT_NE(so, nullptr);
        // Held from here to the end of the checks, because the receive buffer and the hook field
        // are touched directly and not through socket calls.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        for (uint8_t i = 0; i < 3; ++i) {
            const uint8_t data[3] = {i, i, i};
            ASSERT_EQ(sb_append_datagram(&so->rcv, nullptr, 0, pk_from_data(data, 3, 0)), 1);
        }
        // Three records of 3 bytes each, every one charged with SO_ADDR_RECORD on top; the check
        // after the first feed counts down from this.
        const uint32_t full = so->rcv.cc;
        so->stream_tls_hook = stream_hook;
        // Two records are taken and the third is refused, which must stop the feed and leave that
        // record at the head of the buffer.
        g_log.take = 2;
        so_tls_stream_feed(so);
        EXPECT_EQ(g_log.packets, (std::vector<Bytes>{{0, 0, 0}, {1, 1, 1}}));
        EXPECT_EQ(so->rcv.cc, full - 2 * (SO_ADDR_RECORD + 3));
        ASSERT_NE(so->rcv.head, nullptr);
        g_log.take = 10;
        // The feed goes on from the record left behind, not from the start, and empties the
        // buffer.
        so_tls_stream_feed(so);
        EXPECT_EQ(g_log.packets.size(), 3u);
        EXPECT_EQ(so->rcv.cc, 0u);
        EXPECT_EQ(so->rcv.head, nullptr);
        // established is told once, a reset each time
        so_tls_stream_event(so, 15);
        so_tls_stream_event(so, 15);
        so_tls_stream_event(so, 8);
        // Four zeros for three records: records 0 and 1, record 2 refused, and record 2 again in
        // the second feed. Event 15 was sent twice but appears once, then comes 8.
        EXPECT_EQ(g_log.events, (std::vector<int>{0, 0, 0, 0, 15, 8})) << "the left record is offered again";
        // Taken off while the lock is still held, so the close below runs on a socket without a
        // hook.
        so->stream_tls_hook = nullptr;
        net_resource_unlock(NET_LOCK_STACK);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
