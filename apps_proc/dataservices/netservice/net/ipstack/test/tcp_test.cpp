// TCP against the scripted peer, in virtual time: handshakes, transfer,
// closing, resets, retransmission and its timers, listener queues, the
// options on the control block, and a flood into a paused reader.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "ip4_test_util.h"
#include "ip6_peer_testing.h"
#include "netmgr_testing.h"
#include "socket.h"
#include "tcp.h"
#include "tcp_internal.h"
#include "zvrt.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// Both addresses lie in the /24 that one_link() configures, so the peer is a direct neighbour.
// They are kept in the order that n32() takes as input; addr4() converts them when it fills a
// socket address.
const uint32_t kMe = ip4(10, 1, 2, 7), kPeer = ip4(10, 1, 2, 9);

// The port is byte-swapped by hand, which gives network order on a little-endian processor: port
// 80 is 0x0050 and is stored as 0x5000. local_port() undoes the same swap.
so_sockaddr_in addr4(uint32_t host, uint16_t port) {
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.port = __builtin_bswap16(port);
    a.addr = n32(host);
    return a;
}

// One TCP segment the stack sent, split up: t has the header fields and the options, data the
// payload without any header, so data.size() can be compared with the MSS directly.
struct Seg {
    Tcp t;
    Bytes data;
};

// The peer's side of the link: what the stack sent, parsed, and segments
// handed in.
struct Peer {
    // The link is tied to rmnet_data0 by name, so a test configures that interface before it
    // expects traffic here. Connected relies on its member order for this.
    Link link{"rmnet_data0"};
    uint16_t port = 7000;

    // Drains the link: a second call returns only what was sent after the first. Tests lean on
    // that to tell an answer to one event from the traffic before it, so a take() whose result is
    // thrown away is there to empty the link. A segment that fails to parse fails the test but is
    // still returned, which keeps the counts honest.
    std::vector<Seg> take() {
        std::vector<Seg> out;
        for (const Bytes &d : datagrams(link)) {
            Ip4 h;
            Bytes payload;
            if (!parse_ipv4(d, &h, &payload) || h.protocol != kTcp) continue;
            Seg s;
            EXPECT_TRUE(parse_tcp4(h.src, h.dst, payload, &s.t, &s.data)) << "a checksum that holds";
            out.push_back(s);
        }
        // This also drops the datagrams the loop skipped. A test that needs raw bytes, for
        // instance to quote them in an ICMP error, has to call datagrams() on the link before any
        // take().
        link.sent.clear();
        return out;
    }
    // Lets the stack run before returning, so the answer to t is already waiting for take(). The
    // ASSERT leaves only this function: a refused injection marks the test as failed, but the
    // caller goes on. A dst other than kMe serves the broadcast case.
    void send(const Tcp &t, const Bytes &data = {}, uint32_t dst = kMe) {
        ASSERT_TRUE(link.inject(tcp4_datagram(kPeer, dst, t, data), 0x0800));
        settle();
    }
};

// Sockets are non-blocking unless asked otherwise, because the test body plays the peer as well: a
// call that blocked here would wait for a segment that only the same body can hand in. The flag is
// set straight in the socket's state, under the lock.
int32_t stream_socket(bool nonblocking = true) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    EXPECT_GT(fd, 0);
    if (nonblocking) locked([&] { return sock_desc_to_socket(fd)->state |= SS_NBIO; });
    return fd;
}

// Copies the stack's counters under the lock. The tests compare them with absolute numbers, not
// with differences, so they count on each run() starting from zero.
tcp_counters tcp_counts() {
    tcp_counters c{};
    locked([&] {
        tcp_counts_get(&c);
        return 0;
    });
    return c;
}

// The name is copied into a std::string while the lock is still held, so the caller's comparison
// touches no socket memory. A socket for which there is no name gives "-", which matches none of
// the expected states.
std::string state_of(int32_t fd) {
    return locked([&] {
        const char *s = tcp_state_name(sock_desc_to_socket(fd));
        return std::string(s != nullptr ? s : "-");
    });
}

// An active open on fd to the peer: answers the SYN, returns the stack's ISS.
uint32_t open_to_peer(Peer &p, int32_t fd, uint32_t peer_iss = 5000, uint16_t window = 65535) {
    const so_sockaddr_in to = addr4(kPeer, p.port);
    // A non-blocking connect cannot finish before the peer has answered, so -1 with "in progress"
    // is the good outcome here. A socket made with stream_socket(false) would wait in this call
    // for a SYN+ACK that is only sent further down.
    EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
    EXPECT_EQ(zvapi_errno(fd), SOE_INPROGRESS);
    settle();
    std::vector<Seg> out = p.take();
    EXPECT_EQ(out.size(), 1u);
    // gtest's ASSERT macros work only in functions returning void, so this helper uses EXPECT and
    // has to leave by itself before out[0] is read from an empty vector.
    if (out.empty()) return 0;
    const Tcp syn = out[0].t;
    EXPECT_EQ(syn.flags, kSyn);
    Tcp sa;
    sa.sport = p.port;
    sa.dport = syn.sport;
    sa.seq = peer_iss;
    // A SYN takes one sequence number, hence the + 1. The same holds for the peer's: with the
    // default peer_iss of 5000 its first data byte is 5001, the number the tests below start from.
    sa.ack = syn.seq + 1;
    sa.flags = kSyn | kAck;
    sa.window = window;
    sa.options = {2, 4, 0x05, 0xB4};   // MSS 1460
    p.send(sa);
    out = p.take();
    EXPECT_EQ(out.size(), 1u) << "the handshake's last ACK";
    if (!out.empty()) {
        EXPECT_EQ(out[0].t.flags, kAck);
        EXPECT_EQ(out[0].t.ack, peer_iss + 1);
    }
    // The handshake is complete by now, but the application learns of it from this second connect,
    // which answers 0. Making the call here also means that later errors read from the socket are
    // not left over from the "in progress" answer.
    EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), 0) << "the call that finds the connect done";
    EXPECT_EQ(state_of(fd), "ESTABLISHED");
    // The caller gets the sequence number of the SYN itself, so the first byte the stack sends as
    // data is at the returned value plus 1.
    return syn.seq;
}

// Builds a segment as the peer would send it: seq counts the peer's own bytes, ack the stack's. It
// carries no options and no urgent pointer; tests that need them set the fields on the result.
Tcp from_peer(const Peer &p, uint16_t my_port, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window = 65535) {
    Tcp t;
    t.sport = p.port;
    t.dport = my_port;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.window = window;
    return t;
}

// Acknowledges what the stack sends from first on until want bytes came
// (or nothing more comes); the bytes in order.
Bytes collect(Peer &p, uint16_t me, uint32_t first, uint32_t peer_seq, size_t want) {
    Bytes got;
    // The round limit ends the loop when the stack falls silent: 400 empty rounds of 50 ms are 20
    // s of virtual time. The caller then sees the shortfall when it compares the bytes.
    for (int round = 0; round < 400 && got.size() < want; ++round) {
        settle();
        std::vector<Seg> out = p.take();
        if (out.empty()) {
            wait_ms(50);
            continue;
        }
        for (const Seg &s : out) {
            // Only a segment starting exactly at the next missing byte is taken. Repeats and
            // segments beyond a gap add nothing, so the acknowledgement below stays cumulative and
            // the stack has to resend whatever is missing.
            if (s.t.seq == first + got.size()) got.insert(got.end(), s.data.begin(), s.data.end());
            EXPECT_LE(s.data.size(), 1460u);
        }
        // One acknowledgement answers the whole batch and opens the full window again. It covers
        // data only: a FIN that came along with the last bytes stays unacknowledged, and the
        // caller has to acknowledge it separately with one more sequence number.
        p.send(from_peer(p, me, peer_seq, first + uint32_t(got.size()), kAck));
    }
    return got;
}

// The port the stack chose or was given, in host order. It is meaningful only once a bind, listen
// or connect has given the socket one.
uint16_t local_port(int32_t fd) {
    so_sockaddr_in a{};
    int32_t len = sizeof a;
    EXPECT_EQ(zvapi_getsockname(fd, &a, &len), 0);
    return __builtin_bswap16(a.port);
}

// Gives bytes that betray a shifted or swapped block. As 131 * 256 is a multiple of 256, the first
// term repeats every 256 bytes; adding i >> 8 breaks that. With seed 1, byte 0 is 7 and byte 256
// is 8. Different seeds keep the blocks of one test apart.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

void one_link() { configure("rmnet_data0", kMe, 0xFFFFFF00, ip4(10, 1, 2, 1)); }

// A connection with the peer, opened actively on rmnet_data0; window: the
// peer's in its SYN+ACK.
struct Connected {
    // Exists so that one_link() runs first: members are initialised in the order they are
    // declared, whatever the order in the initialiser list. The interface is thus configured
    // before the link is made and before the connect needs a route. Moving a member breaks this,
    // and also the five-name bindings the tests make from this struct.
    bool linked;
    Peer p;
    int32_t fd;
    uint32_t iss;
    uint16_t me;
    // The comma expression turns the void one_link() into a value for linked. The peer's ISS is
    // fixed at 5000, so tests built on this write 5001 for the peer's first byte without asking
    // for it.
    explicit Connected(uint16_t window = 65535)
        : linked((one_link(), true)), fd(stream_socket()), iss(open_to_peer(p, fd, 5000, window)), me(local_port(fd)) {}
};

TEST(TcpSockets, StreamProtocolsAndPortRanges) {
    run([] {
        one_link();
        // 6 is TCP's own protocol number, yet naming it is refused. The stream sockets in these
        // tests are therefore made with protocol 0.
        EXPECT_EQ(zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 6), -1) << "type 1 with protocol 6";
        const int32_t fd = stream_socket();
        const int32_t fd6 = zvapi_socket(SO_AF_INET6, SOCK_STREAM_T, 0);
        ASSERT_GT(fd6, 0);
        // Neither socket was bound, so it is listen that has to pick a local port. The checks
        // below show a range per family: 1024 to 4999 for IPv4, from 49152 up for IPv6.
        EXPECT_EQ(zvapi_listen(fd, 2), 0);
        EXPECT_EQ(zvapi_listen(fd6, 2), 0);
        const uint16_t p4 = local_port(fd);
        EXPECT_GE(p4, 1024);
        EXPECT_LE(p4, 4999);
        so_sockaddr_in6 a6{};
        int32_t len = sizeof a6;
        ASSERT_EQ(zvapi_getsockname(fd6, &a6, &len), 0);
        EXPECT_GE(__builtin_bswap16(a6.port), 49152);
        EXPECT_EQ(state_of(fd), "LISTEN");
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(zvapi_socketclose(fd6), 0);
    });
}

// With "40000-40100" reserved for this processor's applications, both
// families take their local ports from that range.
TEST(TcpSockets, TheReservedRangeGivesThePorts) {
    ipstack_test::Options opts;
    // The file is put in place through the run's options, so it exists before
    // netmgr_testing_read_start_files() reads it. The sockets come after that call, because the
    // range has to be known when their ports are picked.
    opts.files["/datatx/apps_emb_port_filter_list"] = "40000-40100";
    run(opts, [] {
        // A guard object rather than a call at the end: an ASSERT that fails returns from the body
        // early, and the destructor still drops the reserved range so that it cannot reach a later
        // test.
        struct Forget {
            ~Forget() { netmgr_testing_forget_start_files(); }
        } forget;
        netmgr_testing_read_start_files();
        one_link();
        std::vector<int32_t> fds;
        for (int family : {SO_AF_INET, SO_AF_INET6}) {
            SCOPED_TRACE(family);
            const int32_t fd = zvapi_socket(family, SOCK_STREAM_T, 0);
            ASSERT_GT(fd, 0);
            fds.push_back(fd);
            // Listening on an unbound socket makes the stack choose the port. Both sockets stay
            // open until the end, so the second family picks its port while the first still holds
            // one.
            ASSERT_EQ(zvapi_listen(fd, 1), 0);
            uint16_t port = 0;
            if (family == SO_AF_INET) {
                port = local_port(fd);
            } else {
                so_sockaddr_in6 a6{};
                int32_t len = sizeof a6;
                ASSERT_EQ(zvapi_getsockname(fd, &a6, &len), 0);
                port = __builtin_bswap16(a6.port);
            }
            EXPECT_GE(port, 40000);
            EXPECT_LE(port, 40100);
        }
        for (int32_t fd : fds) EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpActiveOpen, TransfersBothWaysAndClosesThroughTimeWait) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        // data from the peer, in order and then one segment early
        const Bytes a = pattern(1000, 1), b = pattern(700, 2), c = pattern(300, 3);
        // The three blocks cover the peer's bytes 5001 to 7000: a is 5001 to 6000, b is 6001 to
        // 6700 and c is 6701 to 7000. They are sent in the order a, c, b, which leaves a hole of
        // 700 bytes until b arrives.
        p.send(from_peer(p, me, 5001, iss + 1, kAck | kPsh), a);
        p.send(from_peer(p, me, 5001 + 1000 + 700, iss + 1, kAck), c);   // out of order
        std::vector<Seg> out = p.take();
        ASSERT_FALSE(out.empty());
        // The acknowledgement stays at 6001, the first byte of the hole, although c has arrived.
        // When b fills the hole it jumps to 7001, past both blocks, which shows that c was kept
        // and not asked for again.
        EXPECT_EQ(out.back().t.ack, 5001u + 1000) << "the hole is acknowledged at once";
        p.send(from_peer(p, me, 5001 + 1000, iss + 1, kAck | kPsh), b);
        out = p.take();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().t.ack, 5001u + 2000) << "the queued segment follows";
        uint8_t buf[4096];
        // A single read returns all 2000 bytes: once the hole is closed the three blocks form one
        // run of bytes in the receive buffer, with no trace of segment borders.
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, 0), 2000);
        Bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        all.insert(all.end(), c.begin(), c.end());
        EXPECT_EQ(Bytes(buf, buf + 2000), all);
        // data to the peer
        const Bytes mine = pattern(3000, 4);
        EXPECT_EQ(zvapi_send(fd, mine.data(), int32_t(mine.size()), 0), 3000) << zvapi_errno(fd);
        const Bytes got = collect(p, me, iss + 1, 5001 + 2000, mine.size());
        EXPECT_EQ(got, mine);
        // our close: FIN, the peer's ACK and FIN, our ACK, TIME-WAIT
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        settle();
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].t.flags, kFin | kAck);
        // The FIN follows the 3000 bytes of data that began at iss + 1. It takes a sequence number
        // of its own, so the peer acknowledges 3001 in the next step, and the peer's FIN moves our
        // acknowledgement from 7001 to 7002 in the same way.
        EXPECT_EQ(out[0].t.seq, iss + 1 + 3000);
        p.send(from_peer(p, me, 5001 + 2000, iss + 1 + 3001, kAck | kFin));
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].t.ack, 5001u + 2001);
        EXPECT_EQ(locked([] { return socket_count(); }), 1u) << "the connection lives on in TIME-WAIT";
        // The two waits bracket the 4 s: the connection must still be there after 3.5 s and be
        // gone after 4.5 s. The descriptor was closed long before; what is counted is the
        // connection itself.
        wait_ms(3500);
        EXPECT_EQ(locked([] { return socket_count(); }), 1u);
        wait_ms(1000);
        EXPECT_EQ(locked([] { return socket_count(); }), 0u) << "TIME-WAIT lasts 4 s";
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(TcpInput, ClosedPortsAnswerWithResetsExceptForBroadcasts) {
    run([] {
        one_link();
        Peer p;
        // Nothing listens on port 81. The SYN carries no acknowledgement to take a sequence from,
        // so the reset has to have its ACK flag set and acknowledge 1234 + 1, the one counting for
        // the SYN.
        Tcp syn;
        syn.sport = 7000;
        syn.dport = 81;
        syn.seq = 1234;
        syn.flags = kSyn;
        p.send(syn);
        std::vector<Seg> out = p.take();
        const tcp_counters tc = tcp_counts();
        ASSERT_EQ(out.size(), 1u) << tc.seg_in << " " << tc.no_socket << " " << tc.resets_sent << " " << tc.seg_out << " " << p.link.sent.size();
        EXPECT_EQ(out[0].t.flags, kRst | kAck);
        EXPECT_EQ(out[0].t.ack, 1235u);
        // The very same SYN that drew a reset above, now sent to the limited broadcast address.
        // Any difference in the answer can come only from the destination.
        p.send(syn, {}, 0xFFFFFFFFu);
        EXPECT_TRUE(p.take().empty()) << "nothing answers a broadcast";
        // an ACK gets a reset with its acknowledgement as sequence
        Tcp ack = syn;
        ack.flags = kAck;
        ack.ack = 999;
        p.send(ack);
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].t.flags, kRst);
        // A reset is believed by the sender of the stray ACK only if it fits that sender's view,
        // so it starts at 999, the number the ACK said it expects next, and needs no ACK flag.
        EXPECT_EQ(out[0].t.seq, 999u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(TcpPassiveOpen, ListenersMatchTheirAddressAndAFullQueueLetsItsOldestHalfOpenOneGo) {
    run([] {
        configure("rmnet_data0", kMe, 0xFFFFFF00, ip4(10, 1, 2, 1));
        configure("rmnet_data1", ip4(10, 1, 3, 7), 0xFFFFFF00, ip4(10, 1, 3, 1));
        Peer p;
        const int32_t specific = stream_socket(), any = stream_socket();
        const so_sockaddr_in s = addr4(kMe, 80), w = addr4(0, 80);
        ASSERT_EQ(zvapi_bind(specific, &s, sizeof s), 0);
        // The specific address is bound first, and then the wildcard asks for the same port. That
        // fails until the second socket has the reuse option, which is enough on that socket
        // alone.
        ASSERT_EQ(zvapi_bind(any, &w, sizeof w), -1) << "the port is taken without the reuse option";
        locked([&] { return sock_desc_to_socket(any)->options |= SO_OPT_REUSEADDR; });
        ASSERT_EQ(zvapi_bind(any, &w, sizeof w), 0);
        ASSERT_EQ(zvapi_listen(specific, 9), 0);
        ASSERT_EQ(zvapi_listen(any, 9), 0);
        // 8 connections wait on the specific listener (backlog 9 is 5, and
        // 5 * 3 / 2 + 1 wait); the 9th SYN takes the place of the oldest
        // half-open one, which gets a reset
        for (uint16_t i = 0; i < 9; ++i) {
            Tcp syn;
            syn.sport = uint16_t(9000 + i);
            syn.dport = 80;
            // Each SYN has its own source port and sequence number, so the answers can be matched:
            // the one to port 9001 has to acknowledge 100 + 1, as checked below.
            syn.seq = 100u * i;
            syn.flags = kSyn;
            p.send(syn);
        }
        std::vector<Seg> out = p.take();
        // Nine SYNs draw ten segments: eight SYN+ACKs, then the reset for the evicted connection
        // of port 9000, and then the SYN+ACK for port 9008. The order matters, as room is made
        // before the newcomer is answered.
        ASSERT_EQ(out.size(), 10u);
        for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(out[i].t.flags, kSyn | kAck) << i;
        EXPECT_EQ(out[8].t.flags, kRst | kAck);
        EXPECT_EQ(out[8].t.dport, 9000);
        EXPECT_EQ(out[9].t.flags, kSyn | kAck);
        EXPECT_EQ(out[9].t.dport, 9008);
        EXPECT_EQ(tcp_counts().syn_evicted, 1u);
        EXPECT_EQ(out[1].t.ack, 101u);
        ASSERT_GE(out[1].t.options.size(), 4u);
        EXPECT_EQ(out[1].t.options[0], 2) << "our SYN carries the MSS";
        EXPECT_EQ((out[1].t.options[2] << 8) | out[1].t.options[3], 1460);
        // complete the oldest left, accept it, read its data
        Tcp ack;
        ack.sport = 9001;
        ack.dport = 80;
        ack.seq = 101;
        ack.ack = out[1].t.seq + 1;
        ack.flags = kAck | kPsh;
        // The ACK that ends the handshake brings two bytes along. They must not be lost although
        // no one has accepted the connection yet; the recv below finds them.
        p.send(ack, {'h', 'i'});
        so_sockaddr_in from{};
        int32_t flen = sizeof from;
        const int32_t conn = zvapi_accept(specific, &from, &flen);
        ASSERT_GT(conn, 0);
        EXPECT_EQ(from.addr, n32(kPeer));
        EXPECT_EQ(__builtin_bswap16(from.port), 9001);
        uint8_t buf[8];
        locked([&] { return sock_desc_to_socket(conn)->state |= SS_NBIO; });
        EXPECT_EQ(zvapi_recv(conn, buf, sizeof buf, 0), 2);
        EXPECT_EQ(zvapi_accept(specific, nullptr, nullptr), -1) << "none completed";
        EXPECT_EQ(zvapi_errno(specific), SOE_WOULDBLOCK);
        // Asked twice on purpose: the first failure left an error on the listener, and the second
        // call has to work out its answer afresh and arrive at the same one.
        EXPECT_EQ(zvapi_accept(specific, nullptr, nullptr), -1) << "the last call's error does not stick";
        EXPECT_EQ(zvapi_errno(specific), SOE_WOULDBLOCK);
        // the wildcard listener takes the other address
        Tcp other;
        other.sport = 9100;
        other.dport = 80;
        other.seq = 77;
        other.flags = kSyn;
        // Injected directly because the destination is the address of rmnet_data1, although it
        // comes in on the link of rmnet_data0. The specific listener on port 80 does not match
        // that address, so the wildcard one gets the connection.
        ASSERT_TRUE(p.link.inject(tcp4_datagram(kPeer, ip4(10, 1, 3, 7), other, {}), 0x0800));
        settle();
        // The two listeners, eight connections of the specific one (the accepted one and the seven
        // half-open ones of ports 9002 to 9008) and the new one of the wildcard listener.
        EXPECT_EQ(locked([&] { return socket_count(); }), 2u + 8u + 1u);
        Tcp rst = ack;
        // The reset has to sit exactly at the next expected byte: the data began at 101 and was
        // two bytes long, so that is 103. Any other number in the window would only draw a
        // challenge ACK.
        rst.seq = 103;
        rst.flags = kRst;
        p.send(rst);
        EXPECT_EQ(zvapi_recv(conn, buf, sizeof buf, 0), -1);
        EXPECT_EQ(zvapi_errno(conn), SOE_CONNRESET);
        EXPECT_EQ(zvapi_socketclose(conn), 0);
        EXPECT_EQ(zvapi_socketclose(specific), 0);
        EXPECT_EQ(zvapi_socketclose(any), 0);
        settle();
        p.take();
        // Longer than the 4 s that a connection may spend in TIME-WAIT, so the count of zero
        // afterwards speaks about leaks and not about timing.
        wait_ms(5000);
        EXPECT_EQ(locked([&] { return socket_count(); }), 0u) << "closing listeners abort their queues";
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(TcpTimers, ASynToASilentPeerIsResentAt3_6_12AndDroppedAt75s) {
    run([] {
        one_link();
        Peer p;
        const int32_t fd = stream_socket();
        const so_sockaddr_in to = addr4(kPeer, 7000);
        EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_INPROGRESS);
        // A second connect on an unfinished one must neither start over nor fail for good. The
        // single SYN counted below shows that it sent nothing either.
        EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_INPROGRESS) << "still connecting";
        settle();
        EXPECT_EQ(p.take().size(), 1u);
        const uint32_t at[] = {3000, 6000, 12000};
        for (uint32_t ms : at) {
            // The check closes in on each resend from both sides: nothing until 300 ms before it
            // is due, one SYN by 100 ms after. A round thus takes its interval plus 100 ms and the
            // checks end at 3.1, 9.2 and 21.3 s, around resends due at 3, 9 and 21 s.
            wait_ms(ms - 300);
            EXPECT_TRUE(p.take().empty()) << ms;
            wait_ms(400);
            EXPECT_EQ(p.take().size(), 1u) << ms;
        }
        // The rounds above used 3,100 + 6,100 + 12,100 = 21,300 ms, so this wait ends at 74.5 s
        // after the connect and the next one at 76 s, on either side of the 75 s limit. A change
        // to the list of intervals must be carried over here.
        wait_ms(74500 - 21300);
        EXPECT_EQ(state_of(fd), "SYN-SENT") << "still trying just before 75 s";
        wait_ms(1500);
        EXPECT_EQ(state_of(fd), "CLOSED");
        EXPECT_EQ(zvapi_errno(fd), SOE_TIMEDOUT);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpRetransmission, ThreeDuplicateAcksResendOnceAndShrinkTheWindow) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        const Bytes data = pattern(4 * 1460, 9);
        // The buffer takes all 5,840 bytes at once, but only the initial window goes out. The rest
        // stays queued, so whatever appears after the duplicate ACKs could be either old or new
        // data; the sequence check below settles which.
        EXPECT_EQ(zvapi_send(fd, data.data(), int32_t(data.size()), 0), int32_t(data.size()));
        settle();
        std::vector<Seg> out = p.take();
        ASSERT_GE(out.size(), 2u) << "the initial window of two segments";
        // the peer lost the first segment and acknowledges the start thrice
        for (int i = 0; i < 3; ++i) p.send(from_peer(p, me, 5001, iss + 1, kAck));
        out = p.take();
        // The ACKs carry no data and repeat the window of the handshake, 65535, as a duplicate ACK
        // has to. A different window would make them window updates. No time is allowed to pass,
        // so the resend cannot come from the retransmission timer.
        ASSERT_EQ(out.size(), 1u) << "one fast retransmission";
        EXPECT_EQ(out[0].t.seq, iss + 1);
        EXPECT_EQ(out[0].data.size(), 1460u);
        p.send(from_peer(p, me, 5001, iss + 1, kAck));
        EXPECT_TRUE(p.take().empty()) << "the fourth resends nothing";
        EXPECT_EQ(tcp_counts().fast_rexmt, 1u);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpRetransmission, MaxRxtDropsAtTheFourthExpiryAndALeftSegmentFreesTheBuffer) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        uint32_t three = 3;
        // The init-capture fd = fd is needed because fd is a structured binding, which a C++17
        // lambda cannot capture by reference. The other lambdas that use such a name do the same
        // or go through an ordinary variable.
        ASSERT_EQ(locked([&, fd = fd] { return tcp_setopt(sock_desc_to_socket(fd), 8197, &three, 4); }), 0);
        const Bytes data = pattern(500, 1);
        EXPECT_EQ(zvapi_send(fd, data.data(), 500, 0), 500);
        settle();
        EXPECT_EQ(p.take().size(), 1u);
        // a segment left of the window that acknowledges 200 new bytes
        p.send(from_peer(p, me, 4000, iss + 201, kAck), {'x'});
        // Sequence 4000 lies before the expected 5001, so the byte 'x' is old. The acknowledgement
        // in that segment counts all the same: iss + 201 covers 200 of the 500 bytes, and 300 stay
        // in the send buffer.
        EXPECT_EQ(locked([fd = fd] { return sock_desc_to_socket(fd)->snd.cc; }), 300u);
        // Whatever the old segment drew as an answer is thrown away here, so that the loop below
        // counts retransmissions alone.
        p.take();
        int sent = 0;
        // The loop ends when the connection leaves ESTABLISHED. The 200 rounds of one second only
        // keep a connection that is never dropped from hanging the test.
        for (int i = 0; i < 200 && state_of(fd) == "ESTABLISHED"; ++i) {
            wait_ms(1000);
            // Resets are left out of the count, since one may go out when the connection is
            // dropped and would look like a fourth retransmission.
            for (const Seg &s : p.take()) sent += (s.t.flags & kRst) ? 0 : 1;
        }
        EXPECT_EQ(sent, 3) << "three retransmissions, the fourth expiry drops";
        EXPECT_EQ(zvapi_errno(fd), SOE_TIMEDOUT);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpOptions, RangesDefaultsAndReadBack) {
    run([] {
        one_link();
        const int32_t fd = stream_socket(), fd6 = zvapi_socket(SO_AF_INET6, SOCK_STREAM_T, 0);
        socket *so = sock_desc_to_socket(fd), *so6 = sock_desc_to_socket(fd6);
        auto set = [](socket *s, int opt, uint32_t v) { return locked([&] { return tcp_setopt(s, opt, &v, 4); }); };
        auto get = [](socket *s, int opt) {
            // Starts from a value none of the options is expected to return, so a getter that
            // answers 0 without writing anything shows up as a mismatch.
            uint32_t v = 0xDEAD, len = 4;
            EXPECT_EQ(locked([&] { return tcp_getopt(s, opt, &v, &len); }), 0) << opt;
            return v;
        };
        // One attempt to set an option: answer is what the call returns, reads what the option
        // holds afterwards. For a refused value that is the value from before, which shows that a
        // refusal changes nothing.
        struct Case {
            socket *s;
            int opt;
            uint32_t value;
            int answer;
            uint32_t reads;
        };
        // The rows build on each other and cannot be reordered freely. For option 8193, the
        // refused 1005 leaves the default 200, then 995 is accepted but reads back as 990, and the
        // refused 5 leaves that 990 in place.
        const Case cases[] = {
            {so, 4112, 1961, SOE_INVAL, 1460},   {so, 4112, 1960, 0, 1960},  {so6, 8195, 1941, SOE_INVAL, 1440},
            {so6, 8195, 1940, 0, 1940},          {so, 8193, 1005, SOE_INVAL, 200}, {so, 8193, 995, 0, 990},
            {so, 8193, 5, SOE_INVAL, 990},       {so, 8196, 1, 0, 1},        {so, 8197, 0, SOE_INVAL, 12},
            {so, 8197, 3, 0, 3},                 {so, 8200, 60, 0, 60},      {so, 8201, 10, 0, 10},
            {so, 8208, 3, 0, 3},                 {so, 8198, 65536, SOE_INVAL, 0}, {so, 8199, 2, 0, 2},
        };
        // Defaults are read from the IPv6 socket, and before the table runs, because the table
        // sets these options on the IPv4 one.
        EXPECT_EQ(get(so6, 8200), 14400u) << "never set";
        EXPECT_EQ(get(so6, 8201), 150u);
        EXPECT_EQ(get(so6, 8208), 8u);
        EXPECT_EQ(get(so6, 8199), 57600u);
        for (const Case &c : cases) {
            // For options other than these three, a refused value is checked by its answer alone
            // and not read back, so the reads column of those rows is not compared with anything.
            if (c.answer == SOE_INVAL && c.opt != 4112 && c.opt != 8195 && c.opt != 8193) {
                EXPECT_EQ(set(c.s, c.opt, c.value), c.answer) << c.opt << "=" << c.value;
                continue;
            }
            EXPECT_EQ(set(c.s, c.opt, c.value), c.answer) << c.opt << "=" << c.value;
            EXPECT_EQ(get(c.s, c.opt), c.reads) << c.opt << "=" << c.value;
        }
        // Options 8193 and 8194 are linked: setting 8194 to 1 makes 8193 read 0, although the
        // table left it at 990.
        EXPECT_EQ(set(so, 8194, 1), 0);
        EXPECT_EQ(get(so, 8194), 1u);
        EXPECT_EQ(get(so, 8193), 0u);
        int32_t dfd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        EXPECT_EQ(set(sock_desc_to_socket(dfd), 8196, 1), SOE_INVAL) << "TCP only";
        EXPECT_EQ(zvapi_socketclose(dfd), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(zvapi_socketclose(fd6), 0);
    });
}

// A socket call made on a kernel thread of its own, where it may block;
// its answer and the socket's error once it returned.
struct CallBeside {
    int32_t (*call)(int32_t fd);
    int32_t fd;
    // Set last by the thread and read by the test. As it is atomic, a test that sees true also
    // sees the rc and err written before it.
    std::atomic<bool> done{false};
    int32_t rc = 0, err = 0;
    // The thread starts inside the constructor and keeps a pointer to this object, so the object
    // must stay where it is and outlive the call. The members have their starting values by then,
    // as initialisers run before the constructor's body.
    CallBeside(int32_t (*c)(int32_t), int32_t f) : call(c), fd(f) {
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "blocked_call");
        zvrt_thread_attr_set_priority(&attr, 150);
        // A small stack: whatever call runs on it must keep large buffers elsewhere, as
        // send_more_than_fits() does with its static one.
        zvrt_thread_attr_set_stack_size(&attr, 8192);
        zvrt_thread t = nullptr;
        EXPECT_EQ(zvrt_thread_create(&t, &attr, body, this), 0);
    }
    static void body(void *arg) {
        auto *self = static_cast<CallBeside *>(arg);
        self->rc = self->call(self->fd);
        // Read on the same thread straight after the call, before the test is told that the call
        // is over and goes on to use the socket again.
        self->err = zvapi_errno(self->fd);
        self->done = true;
    }
};

void blocking(int32_t fd) {
    // Undoes what stream_socket() set and has to come before the call meant to block. The cast is
    // there because ~ widens its operand to int.
    locked([&] { return sock_desc_to_socket(fd)->state &= uint16_t(~SS_NBIO); });
}

int32_t recv_some(int32_t fd) {
    uint8_t buf[64];
    return zvapi_recv(fd, buf, sizeof buf, 0);
}
int32_t send_more_than_fits(int32_t fd) {
    // Static because 60,000 bytes would overrun the 8,192-byte stack that CallBeside gives its
    // thread. The contents do not matter, as no test compares them.
    static uint8_t big[60000];
    return zvapi_send(fd, big, sizeof big, 0);
}
int32_t accept_one(int32_t fd) { return zvapi_accept(fd, nullptr, nullptr); }
int32_t connect_to_peer(int32_t fd) {
    // The port has to match the default of Peer::port, since this function is used as a plain
    // function pointer and has no Peer to ask.
    const so_sockaddr_in to = addr4(kPeer, 7000);
    return zvapi_connect(fd, &to, sizeof to);
}

// What ends a data call's address: the call going down, or the next call
// giving the interface another address.
enum class Loss { cleared, changed };

// Each blocked call on a connection or listener of the data call's address
// fails at once with "connection aborted" when the address goes, the peer
// hears a reset for a synchronised connection, a wildcard listener stays,
// and no socket is left behind.
TEST(TcpAddressLoss, BlockedCallsOfTheLostAddressFailAtOnceWithConnectionAborted) {
    run([] {
        // Listens on no particular address and lives through all five cases, so it shows that
        // losing an address five times over does not touch it.
        const int32_t wildcard = stream_socket();
        const so_sockaddr_in any = addr4(0, 81);
        ASSERT_EQ(zvapi_bind(wildcard, &any, sizeof any), 0);
        ASSERT_EQ(zvapi_listen(wildcard, 1), 0);
        // reset tells whether the peer should hear of the loss. Only recv and send run on an
        // established connection; a listener has no peer, and the connect is still waiting for its
        // SYN+ACK, so there is nothing synchronised to reset.
        const struct {
            const char *what;
            int32_t (*call)(int32_t fd);
            Loss how;
            bool reset;   // the peer hears of it
        } kCases[] = {{"recv", recv_some, Loss::cleared, true},
                      {"send", send_more_than_fits, Loss::cleared, true},
                      {"accept", accept_one, Loss::cleared, false},
                      {"connect", connect_to_peer, Loss::cleared, false},
                      {"recv", recv_some, Loss::changed, true}};
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (c.how == Loss::cleared ? " (cleared)" : " (changed)"));
            // Run again for each case, because the case before it took the address away or
            // replaced it.
            one_link();
            Peer p;
            const int32_t fd = stream_socket();
            // The function pointer decides how far the socket is prepared. The connect case needs
            // nothing here, since the blocked call itself sends the SYN. For send, a peer window
            // of 1000 that is never acknowledged leaves most of the 60,000 bytes with no place to
            // go, so the call has to wait.
            if (c.call == recv_some || c.call == send_more_than_fits) {
                // a small window keeps the sender's buffer full
                open_to_peer(p, fd, 5000, c.call == send_more_than_fits ? 1000 : 65535);
            } else if (c.call == accept_one) {
                const so_sockaddr_in mine = addr4(kMe, 80);
                ASSERT_EQ(zvapi_bind(fd, &mine, sizeof mine), 0);
                ASSERT_EQ(zvapi_listen(fd, 1), 0);
            }
            blocking(fd);
            // Made on the heap so that it can be given up: if the call never returns, the object
            // is released below and deliberately leaked, as its thread would otherwise write into
            // freed memory.
            CallBeside &beside = *new CallBeside(c.call, fd);
            std::unique_ptr<CallBeside> owned(&beside);
            // Gives the thread time to enter the call and block. It is well below the 3 s after
            // which an unanswered SYN is resent, so no timer interferes.
            wait_ms(500);
            ASSERT_FALSE(beside.done) << "the call waits for the peer";
            // Empties the link of the SYN or data sent so far, so that the segments looked at
            // below were caused by the loss of the address.
            p.take();
            if (c.how == Loss::cleared) ASSERT_EQ(netif_clear_addrs("rmnet_data0", NET_AF_INET), 0);
            else configure("rmnet_data0", ip4(10, 1, 2, 8), 0xFFFFFF00, ip4(10, 1, 2, 1));
            settle();
            // "At once" is meant strictly: 10 ms suffice for the blocked thread to run and store
            // its result, and no TCP timer in these tests is nearly that short.
            wait_ms(10);
            EXPECT_TRUE(beside.done) << "the call returned at once";
            if (!beside.done) (void)owned.release();   // its thread still holds it
            EXPECT_EQ(beside.rc, -1);
            EXPECT_EQ(beside.err, SOE_CONNABORTED);
            const std::vector<Seg> out = p.take();
            // The reset is expected as the last segment. With nothing sent, the left side is
            // false, which is what the accept and connect cases want.
            EXPECT_EQ(!out.empty() && (out.back().t.flags & kRst) != 0, c.reset) << out.size();
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
        EXPECT_EQ(state_of(wildcard), "LISTEN") << "a wildcard listener keeps serving the other addresses";
        EXPECT_EQ(zvapi_socketclose(wildcard), 0);
        wait_ms(5000);
        EXPECT_EQ(locked([&] { return socket_count(); }), 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A blocking IPv6 listener on every address and that port.
int32_t listen6(uint16_t port) {
    const int32_t fd = zvapi_socket(SO_AF_INET6, SOCK_STREAM_T, 0);
    so_sockaddr_in6 a{};
    a.family = SO_AF_INET6;
    a.port = __builtin_bswap16(port);
    EXPECT_EQ(zvapi_bind(fd, &a, sizeof a), 0);
    EXPECT_EQ(zvapi_listen(fd, 1), 0);
    return fd;
}

// The IPv6 peer's SYN to the listener of listen6(8080).
Tcp peer_syn6() {
    Tcp syn;
    // The port and sequence fit the tests that use it: listen6(8080) has the destination port, and
    // as the SYN takes sequence 700, the peer continues at 701.
    syn.sport = 4444;
    syn.dport = 8080;
    syn.seq = 700;
    syn.flags = kSyn;
    return syn;
}

// The same over IPv6: a connection accepted on the call's global address
// ends with it, its blocked receive failing with "connection aborted".
TEST(TcpAddressLoss, AnIp6ConnectionEndsWithItsAddress) {
    run([] {
        const Ip6Addr me = ip6("2001:db8::1"), gw = ip6("fe80::ffff"), peer = ip6("2001:db8::99");
        ASSERT_EQ(ip6_test::config_ip6("rmnet_data1", me, gw), 0);
        Link link("rmnet_data1");
        const int32_t lfd = listen6(8080);
        auto send = [&](const Tcp &t) {
            ASSERT_TRUE(link.inject(ip6_test::datagram(peer, me, kTcp, tcp6(peer, me, t, {})), 0x86DD));
            settle();
        };
        const Tcp syn = peer_syn6();
        send(syn);
        // The stack's ISS is read from the control block instead of from the SYN+ACK, which saves
        // parsing an IPv6 segment. It relies on the connection being the first in the listener's
        // q0, which holds because a single SYN was sent.
        const uint32_t iss = locked([&] { return tcpi::ctl_of(tcpi::ctl_of(sock_desc_to_socket(lfd))->q0)->iss; });
        Tcp ack = syn;
        ack.seq = 701;
        ack.ack = iss + 1;
        ack.flags = kAck;
        send(ack);
        // The listener is blocking, but the handshake was completed by the ACK just sent, so the
        // call finds a connection and does not wait.
        const int32_t fd = zvapi_accept(lfd, nullptr, nullptr);
        ASSERT_GT(fd, 0);
        blocking(fd);
        CallBeside &beside = *new CallBeside(recv_some, fd);
        std::unique_ptr<CallBeside> owned(&beside);
        wait_ms(500);
        ASSERT_FALSE(beside.done);
        ASSERT_EQ(netif_clear_addrs("rmnet_data1", NET_AF_INET6), 0);
        settle();
        wait_ms(10);
        EXPECT_TRUE(beside.done);
        if (!beside.done) (void)owned.release();   // its thread still holds it
        EXPECT_EQ(beside.rc, -1);
        EXPECT_EQ(beside.err, SOE_CONNABORTED);
        EXPECT_EQ(state_of(lfd), "LISTEN") << "bound to no address, the listener stays";
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(zvapi_socketclose(lfd), 0);
        wait_ms(5000);
        EXPECT_EQ(locked([&] { return socket_count(); }), 0u);
    });
}

TEST(TcpFlood, APausedReaderGetsEveryByteAndNothingIsDropped) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        const Bytes data = pattern(200000, 11);
        // Both are offsets into data: sent is how far the peer has got, acked how far the stack
        // has confirmed. Their difference is what is in flight and must stay within window.
        size_t acked = 0, sent = 0;
        uint32_t window = 65535;
        Bytes got;
        uint8_t buf[8192];
        int paused_rounds = 0;
        for (int round = 0; round < 20000 && got.size() < data.size(); ++round) {
            // the peer fills what the window allows
            while (sent < data.size() && sent - acked < window) {
                // The next segment is the smallest of a full MSS, the rest of the data and the
                // room left in the window. With 65,535 offered and 65,000 in flight, for example,
                // it is 535 bytes.
                const size_t n = std::min<size_t>({1460, data.size() - sent, window - (sent - acked)});
                p.send(from_peer(p, me, uint32_t(5001 + sent), iss + 1, kAck),
                       Bytes(data.begin() + long(sent), data.begin() + long(sent + n)));
                sent += n;
            }
            wait_ms(250);   // delayed acknowledgements go out
            for (const Seg &s : p.take()) {
                if (s.t.flags & kAck) {
                    // Turns the acknowledgement into an offset, as the peer's first byte is 5001.
                    // It only ever moves acked forward, while the window is taken from the latest
                    // ACK even when that one confirms nothing new.
                    const size_t a = s.t.ack - 5001;
                    if (a > acked) acked = a;
                    window = s.t.window;
                }
            }
            if (sent - acked >= window || window == 0) {
                // the window closed: every byte sent so far is held
                if (window == 0) ++paused_rounds;
                // Skips the read in the first two rounds that find the window at zero, so the
                // stack has to hold a full buffer for a while. The counter is not set back, so
                // after that the reader takes something in every round.
                if (paused_rounds < 3 && window == 0) continue;
            }
            // the reader wakes and takes a little
            const int32_t n = zvapi_recv(fd, buf, int32_t(sizeof buf), 0);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            // Every eighth round the peer goes back to the last confirmed byte and sends from
            // there again. This replaces a retransmission timer on its side, without which bytes
            // sent past what the stack took would never come again.
            if (acked < sent && window > 0 && round % 8 == 7) sent = acked;   // the peer resends what was not taken
        }
        EXPECT_GT(paused_rounds, 0) << "the window closed while the reader was paused";
        ASSERT_EQ(got.size(), data.size());
        EXPECT_EQ(got, data);
        const tcp_counters c = tcp_counts();
        // Getting all bytes would also be possible with losses made good by the resending above.
        // These counters rule that out: no segment was refused for want of a buffer or dropped
        // from the reassembly queue.
        EXPECT_EQ(c.no_buffer, 0u);
        EXPECT_EQ(c.reass_dropped, 0u);
        EXPECT_EQ(c.bad_header + c.bad_offset, 0u);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpOutput, SackHolesAreResentOnceAndTheSynCarriesItsOptions) {
    run([] {
        one_link();
        Peer p;
        const int32_t fd = stream_socket();
        // Set before the connect, since the offer to use SACK travels in the SYN and cannot be
        // made later.
        locked([&] { return sock_desc_to_socket(fd)->options |= 0x200u; });   // TCPSACK
        const so_sockaddr_in to = addr4(kPeer, p.port);
        EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
        settle();
        std::vector<Seg> out = p.take();
        ASSERT_EQ(out.size(), 1u);
        const Bytes want = {2, 4, 0x05, 0xB4, 4, 2, 3, 3, 0, 1};   // MSS 1460, SACK permitted, scale 0, NOP
        EXPECT_EQ(Bytes(out[0].t.options.begin(), out[0].t.options.begin() + 10), want);
        const uint32_t iss = out[0].t.seq;
        const uint16_t me = out[0].t.sport;
        Tcp sa = from_peer(p, me, 5000, iss + 1, kSyn | kAck);
        // The peer has to permit SACK as well: kind 4 with length 2, followed by two NOPs that
        // bring the options to a multiple of four bytes. It leaves out the window scale, so
        // windows are taken as they stand.
        sa.options = {2, 4, 0x05, 0xB4, 4, 2, 1, 1};
        p.send(sa);
        p.take();
        // four segments out; the peer has the second and reports the first missing
        const Bytes data = pattern(4 * 1460, 5);
        EXPECT_EQ(zvapi_send(fd, data.data(), int32_t(data.size()), 0), int32_t(data.size()));
        settle();
        out = p.take();
        ASSERT_GE(out.size(), 2u);
        const uint32_t una = iss + 1;
        Tcp sack = from_peer(p, me, 5001, una, kAck);
        // Two NOPs for alignment, then kind 5 with length 10: two bytes of its own and one block
        // of two 4-byte edges. The loop below appends the edges, high byte first. The right edge,
        // una + 2920, is the first byte after the block, so exactly the second segment is
        // reported.
        sack.options = {1, 1, 5, 10};
        for (uint32_t v : {una + 1460, una + 2920})
            for (int sh = 24; sh >= 0; sh -= 8) sack.options.push_back(uint8_t(v >> sh));
        p.send(sack);
        out = p.take();
        // One report is enough to resend the hole; the three duplicate ACKs of the fast
        // retransmission are not needed.
        ASSERT_EQ(out.size(), 1u) << "the hole is resent";
        EXPECT_EQ(out[0].t.seq, una);
        EXPECT_EQ(out[0].data.size(), 1460u);
        EXPECT_EQ(Bytes(out[0].data.begin(), out[0].data.end()), Bytes(data.begin(), data.begin() + 1460));
        sack.window = 65534;   // a window update, the same report
        p.send(sack);
        EXPECT_TRUE(p.take().empty()) << "the same report resends nothing before the timer";
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpOutput, SmallWritesWaitForTheAckUnlessNoDelay) {
    for (const bool nodelay : {false, true}) {
        run([&] {
            Connected conn;
            auto &[linked, p, fd, iss, me] = conn;
            if (nodelay) {
                uint32_t one = 1;
                ASSERT_EQ(locked([&, fd = fd] { return tcp_setopt(sock_desc_to_socket(fd), 8196, &one, 4); }), 0);
            }
            // The sizes sit around the limit for sending while data is in flight, 1460 / 3 = 486.
            // The 500 bytes are above it and go out, the 400 are below it and wait unless option
            // 8196 is set.
            const Bytes a = pattern(100, 1), b = pattern(500, 2), c = pattern(400, 3);
            EXPECT_EQ(zvapi_send(fd, a.data(), 100, 0), 100);
            settle();
            EXPECT_EQ(p.take().size(), 1u) << "an idle connection sends at once";
            EXPECT_EQ(zvapi_send(fd, b.data(), 500, 0), 500);
            settle();
            EXPECT_EQ(p.take().size(), 1u) << "500 > 1460 / 3 goes with data in flight";
            EXPECT_EQ(zvapi_send(fd, c.data(), 400, 0), 400);
            settle();
            EXPECT_EQ(p.take().size(), nodelay ? 1u : 0u) << "400 waits for the acknowledgement";
            // Acknowledges 100 + 500 bytes, all that is in flight in the waiting case. The
            // connection is idle again, and that is what releases the 400 bytes.
            p.send(from_peer(p, me, 5001, iss + 1 + 600, kAck));
            if (!nodelay) {
                EXPECT_EQ(p.take().size(), 1u) << "the acknowledgement lets it go";
            }
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        });
    }
}

TEST(TcpInput, UrgentDataStaysInLineByDefaultAndIsPulledOutOtherwise) {
    for (const bool inline_urgent : {true, false}) {
        run([&] {
            one_link();
            Peer p;
            const int32_t fd = stream_socket();
            // The bit is set on a new socket and clearing it takes urgent data out of the stream.
            // It is changed before the connection exists, so the first urgent byte already meets
            // the new setting.
            if (!inline_urgent) locked([&] { return sock_desc_to_socket(fd)->options &= ~0x100u; });
            const uint32_t iss = open_to_peer(p, fd);
            const uint16_t me = local_port(fd);
            // 0x20 is the URG flag of the TCP header; without it the urgent pointer set on the
            // next line has no meaning.
            Tcp t = from_peer(p, me, 5001, iss + 1, kAck | kPsh | 0x20);
            // The pointer gives the position just after the urgent byte, counted from the
            // segment's start: 3 means the byte at index 2, the '!'. Taken out of line, it leaves
            // "abc" for the ordinary read.
            t.urgent = 3;   // the third byte is urgent
            p.send(t, {'a', 'b', '!', 'c'});
            uint8_t buf[16];
            const int32_t n = zvapi_recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "error " << zvapi_errno(fd);
            if (inline_urgent) {
                EXPECT_EQ(Bytes(buf, buf + n), (Bytes{'a', 'b', '!', 'c'}));
            } else {
                EXPECT_EQ(Bytes(buf, buf + n), (Bytes{'a', 'b', 'c'}));
                uint8_t oob = 0;
                EXPECT_EQ(locked([&] { return tcp_usrreq(sock_desc_to_socket(fd), 13, nullptr, &oob, 1); }), 0);
                EXPECT_EQ(oob, '!');
                // The byte is handed out a single time: the second request for it fails, instead
                // of returning the same '!' again.
                EXPECT_EQ(locked([&] { return tcp_usrreq(sock_desc_to_socket(fd), 13, nullptr, &oob, 1); }), SOE_INVAL)
                    << "read once";
            }
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        });
    }
}

TEST(TcpIp6, APassiveOpenOverIp6CarriesDataBothWays) {
    run([] {
        const Ip6Addr me = ip6("2001:db8::1"), gw = ip6("fe80::ffff"), peer = ip6("2001:db8::99");
        ASSERT_EQ(ip6_test::config_ip6("rmnet_data1", me, gw), 0);
        Link link("rmnet_data1");
        const int32_t lfd = listen6(8080);
        // Does for IPv6 what Peer::take() does for IPv4, including emptying the link, but reads
        // the header fields by hand.
        auto segs = [&] {
            std::vector<Seg> out;
            for (const Bytes &d : ip6_test::datagrams(link.sent, false)) {
                Ip6 h;
                Bytes payload;
                if (!parse_ipv6(d, &h, &payload) || h.next != kTcp || payload.size() < 20) continue;
                uint32_t sum = pseudo6(h.src, h.dst, kTcp, uint32_t(payload.size()));
                for (size_t i = 0; i + 1 < payload.size(); i += 2) sum += uint32_t(payload[i] << 8 | payload[i + 1]);
                // With an odd length the last byte counts as the high half of a word whose low
                // half is zero, as the Internet checksum demands.
                if (payload.size() & 1) sum += uint32_t(payload.back()) << 8;
                while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
                // The sum includes the checksum field itself, so a correct segment always folds to
                // 0xFFFF, whatever its contents.
                EXPECT_EQ(sum, 0xFFFFu) << "the checksum over the IPv6 pseudo header holds";
                Seg s;
                s.t.sport = uint16_t(payload[0] << 8 | payload[1]);
                s.t.seq = uint32_t(payload[4]) << 24 | uint32_t(payload[5]) << 16 | uint32_t(payload[6]) << 8 | payload[7];
                s.t.ack = uint32_t(payload[8]) << 24 | uint32_t(payload[9]) << 16 | uint32_t(payload[10]) << 8 | payload[11];
                s.t.flags = payload[13];
                // The upper four bits of byte 12 count 32-bit words. A SYN+ACK with just an MSS
                // option has 6 there, so the data would begin at byte 24 and bytes 20 to 23 are
                // the option.
                const size_t off = size_t(payload[12] >> 4) * 4;
                s.t.options.assign(payload.begin() + 20, payload.begin() + long(off));
                s.data.assign(payload.begin() + long(off), payload.end());
                out.push_back(s);
            }
            link.sent.clear();
            return out;
        };
        auto send = [&](const Tcp &t, const Bytes &data) {
            ASSERT_TRUE(link.inject(ip6_test::datagram(peer, me, kTcp, tcp6(peer, me, t, data)), 0x86DD));
            settle();
        };
        const Tcp syn = peer_syn6();
        send(syn, {});
        std::vector<Seg> out = segs();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].t.flags, kSyn | kAck);
        EXPECT_EQ(out[0].t.ack, 701u);
        ASSERT_GE(out[0].t.options.size(), 4u);
        EXPECT_EQ(out[0].t.options[2] << 8 | out[0].t.options[3], 1440) << "MTU 1500 less 60";
        const uint32_t iss = out[0].t.seq;
        Tcp ack = syn;
        ack.seq = 701;
        ack.ack = iss + 1;
        ack.flags = kAck | kPsh;
        send(ack, {'v', '6'});
        so_sockaddr_in6 from{};
        int32_t flen = sizeof from;
        const int32_t fd = zvapi_accept(lfd, &from, &flen);
        ASSERT_GT(fd, 0);
        // The length argument is both input and output; 28 bytes is the size of an IPv6 socket
        // address.
        EXPECT_EQ(flen, 28);
        EXPECT_EQ(memcmp(from.addr, peer.data(), 16), 0);
        uint8_t buf[8];
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, 0), 2);
        const Bytes reply = pattern(2000, 6);
        EXPECT_EQ(zvapi_send(fd, reply.data(), 2000, 0), 2000);
        settle();
        Bytes got;
        // The 2000 bytes need two segments, 1440 and 560, and both fit the initial window. That is
        // why the whole reply is there without a single ACK from the peer. The payloads are joined
        // in the order they were sent.
        for (const Seg &s : segs()) got.insert(got.end(), s.data.begin(), s.data.end());
        EXPECT_EQ(got, reply);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(zvapi_socketclose(lfd), 0);
    });
}

TEST(TcpRoundTrip, AFirstSampleOf3840UnitsGivesTheOneSecondFloor) {
    run([] {
        one_link();
        const int32_t fd = stream_socket();
        locked([&] {
            // Works on the control block directly, with no connection or peer involved. The units
            // run at 19,200 to the second, so 3840 is a sample of 0.2 s.
            tcpi::tcp_ctl *tp = tcpi::ctl_of(sock_desc_to_socket(fd));
            tcpi::tcp_rtt_update(tp, 3840);
            EXPECT_EQ(tp->rxtcur, 19200u) << "3 x 3,840 = 11,520, raised to 1 s";
            // The smoothed time is kept times 8, and the deviation starts at half the sample kept
            // times 4, hence 2 x 3840. The timeout follows as 3840 + 7680 = 11,520 before the
            // floor applies.
            EXPECT_EQ(tp->srtt, 8u * 3840);
            EXPECT_EQ(tp->rttvar, 2u * 3840);
            tcpi::tcp_rtt_update(tp, 96000);   // a 5 s sample moves it up
            EXPECT_GT(tp->rxtcur, 19200u);
            // The ceiling in the same units: 1,228,800 / 19,200 = 64 s.
            EXPECT_LE(tp->rxtcur, 1228800u);
            return 0;
        });
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpTimers, KeepAliveProbesAnIdleConnectionAndDropsItAfter90s) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        // An ordinary pointer, so that the lambdas below can capture it; the bound names could not
        // be captured that way in C++17.
        socket *so = sock_desc_to_socket(fd);
        auto set = [&](int opt, uint32_t v) { return locked([&] { return tcp_setopt(so, opt, &v, 4); }); };
        locked([&] { return so->options |= 0x8u; });   // SO_KEEPALIVE
        // 60 s of silence before the first probe, then one every 10 s and three in all. The peer
        // never answers, so the limit is 60 + 3 x 10 = 90 s. The options are set on a connection
        // already open and must still take effect.
        ASSERT_EQ(set(8200, 60), 0);
        ASSERT_EQ(set(8201, 10), 0);
        ASSERT_EQ(set(8208, 3), 0);
        // The waits add up to 59, 61, 88 and 101 s. The last leaves slack past 90 s, because the
        // drop comes with a timer's expiry and not at the exact moment.
        wait_ms(59000);
        EXPECT_TRUE(p.take().empty()) << "no probe before 60 s";
        wait_ms(2000);
        std::vector<Seg> out = p.take();
        ASSERT_EQ(out.size(), 1u) << "the first probe";
        EXPECT_EQ(out[0].t.flags, kAck);
        EXPECT_EQ(out[0].data.size(), 1u) << "the probe carries one byte below SND.UNA";
        wait_ms(27000);
        EXPECT_EQ(state_of(fd), "ESTABLISHED") << "at 88 s";
        wait_ms(13000);
        EXPECT_EQ(state_of(fd), "CLOSED") << "dropped at the expiry after 90 s of silence";
        EXPECT_EQ(zvapi_errno(fd), SOE_TIMEDOUT);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

TEST(TcpTimers, ZeroWindowProbesKeepAnAnsweringPeerAndDropASilentOne) {
    for (const bool answers : {true, false}) {
        run([&] {
            // A window of 0 in the SYN+ACK completes the handshake but lets no data out, so the
            // 100 bytes stay queued and only the probe timer can send anything.
            Connected conn(0);   // the peer offers no window
            auto &[linked, p, fd, iss, me] = conn;
            const Bytes data = pattern(100, 1);
            EXPECT_EQ(zvapi_send(fd, data.data(), 100, 0), 100);
            settle();
            EXPECT_TRUE(p.take().empty()) << "nothing goes into a zero window";
            int probes = 0;
            for (int i = 0; i < 30; ++i) {
                wait_ms(1000);
                for (const Seg &s : p.take()) {
                    // In the silent case a reset may go out when the connection is dropped; it is
                    // not a probe and has no byte of data to check.
                    if (s.t.flags & kRst) continue;
                    ++probes;
                    EXPECT_EQ(s.data.size(), 1u);
                    // Confirms nothing beyond the SYN and still offers no window, so the probe's
                    // byte counts as not taken. The answer alone is the sign of life that keeps
                    // the connection.
                    if (answers) p.send(from_peer(p, me, 5001, iss + 1, kAck, 0));
                }
            }
            EXPECT_GE(probes, 6) << tcp_counts().probes << " probes counted by the stack";
            EXPECT_EQ(state_of(fd), answers ? "ESTABLISHED" : "CLOSED");
            if (!answers) {
                EXPECT_EQ(zvapi_errno(fd), SOE_TIMEDOUT);
            }
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        });
    }
}

TEST(TcpTimers, LingerWithoutAnAnswerToTheFinEndsWithAResetAfterItsTime) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        socket *so = sock_desc_to_socket(fd);
        locked([&] {
            so->options |= 0x80u;   // SO_LINGER
            return tcp_linger_set(so, 5);
        });
        // The socket has to be blocking, as the point is that close itself waits for the linger
        // time while the peer stays silent.
        locked([&] { return so->state &= uint16_t(~SS_NBIO); });
        EXPECT_EQ(zvapi_socketclose(fd), 0) << "the close waits its linger time";
        std::vector<Seg> out = p.take();
        // Both flags are gathered over everything sent, since the reset may go out while close
        // still waits or shortly after it returned; the second take() adds to rst for that reason.
        bool fin = false, rst = false;
        for (const Seg &s : out) {
            fin |= (s.t.flags & kFin) != 0;
            rst |= (s.t.flags & kRst) != 0;
        }
        EXPECT_TRUE(fin);
        wait_ms(500);
        for (const Seg &s : p.take()) rst |= (s.t.flags & kRst) != 0;
        EXPECT_TRUE(rst) << "the linger slot ends the connection with a reset";
        EXPECT_EQ(locked([] { return socket_count(); }), 0u);
    });
}

TEST(TcpSockets, ACloseWithDataQueuedAnswersAtOnceAndTheDataStillArrives) {
    run([] {
        Connected conn;
        auto &[linked, p, fd, iss, me] = conn;
        const Bytes data = pattern(6000, 3);
        EXPECT_EQ(zvapi_send(fd, data.data(), 6000, 0), 6000);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        // The descriptor is already closed here, so the bytes come from a connection that no
        // application holds any more. It has to keep sending as the peer's ACKs open the way.
        const Bytes got = collect(p, me, iss + 1, 5001, data.size());
        EXPECT_EQ(got, data);
        // 6000 bytes and the FIN make 6001 sequence numbers after iss + 1. The peer's own FIN
        // comes in the same segment, and 5 s are enough for TIME-WAIT to run out.
        p.send(from_peer(p, me, 5001, iss + 1 + 6001, kAck | kFin));
        wait_ms(5000);
        EXPECT_EQ(locked([] { return socket_count(); }), 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(TcpInput, PortUnreachableFailsAConnectAndFragmentationNeededDoesNot) {
    for (const uint8_t code : {3, 4}) {
        run([&] {
            one_link();
            Peer p;
            const int32_t fd = stream_socket();
            const so_sockaddr_in to = addr4(kPeer, 7000);
            EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
            settle();
            // take() would parse the SYN and throw the raw bytes away, but the ICMP error has to
            // quote them, so the datagram is read from the link here and the link emptied by hand.
            std::vector<Bytes> ds = datagrams(p.link);
            ASSERT_EQ(ds.size(), 1u);
            p.link.sent.clear();
            // An ICMP error quotes the IP header, 20 bytes, and the first 8 of TCP: the ports and
            // the sequence number, which is what the stack has to find the connection by.
            const Bytes quote(ds[0].begin(), ds[0].begin() + 28);
            ASSERT_TRUE(p.link.inject(ipv4(header(kIcmp, kPeer, kMe), icmp4(3, code, code == 4 ? 576 : 0, quote)), 0x0800));
            settle();
            if (code == 3) {
                EXPECT_EQ(state_of(fd), "CLOSED");
                EXPECT_EQ(zvapi_errno(fd), SOE_CONNREFUSED);
            } else {
                EXPECT_EQ(state_of(fd), "SYN-SENT");
            }
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        });
    }
}

TEST(TcpInput, ASynBeyondTimeWaitOpensANewConnectionAndTheWindowIsTheLimit) {
    run([] {
        one_link();
        Peer p;
        const int32_t lfd = stream_socket();
        const so_sockaddr_in a = addr4(0, 80);
        ASSERT_EQ(zvapi_bind(lfd, &a, sizeof a), 0);
        ASSERT_EQ(zvapi_listen(lfd, 2), 0);
        Tcp syn;
        syn.sport = 7000;
        syn.dport = 80;
        syn.seq = 100;
        syn.flags = kSyn;
        p.send(syn);
        std::vector<Seg> out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].t.window, 24820) << "an empty receive buffer offers its whole limit";
        const uint32_t iss = out[0].t.seq;
        Tcp ack = syn;
        ack.seq = 101;
        ack.ack = iss + 1;
        ack.flags = kAck;
        p.send(ack);
        const int32_t fd = zvapi_accept(lfd, nullptr, nullptr);
        ASSERT_GT(fd, 0);
        // the peer closes first, we follow: TIME-WAIT is ours
        ack.flags = kAck | kFin;
        p.send(ack);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        settle();
        // Each FIN took one sequence number: the peer's was 101, so it goes on at 102, and ours
        // was iss + 1, so it is acknowledged with iss + 2.
        ack.seq = 102;
        ack.ack = iss + 2;
        ack.flags = kAck;
        p.send(ack);
        p.take();
        // the peer's next SYN beyond the old sequence space opens a new one
        syn.seq = 100000;
        p.send(syn);
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].t.flags, kSyn | kAck);
        EXPECT_EQ(out[0].t.ack, 100001u);
        EXPECT_EQ(zvapi_socketclose(lfd), 0);
    });
}

int32_t so_error_of(int32_t fd) {
    // Starts at -1, which no case expects, so a call that fails to fill it in cannot pass for "no
    // error".
    int32_t v = -1;
    int32_t len = sizeof v;
    EXPECT_EQ(zvapi_getsockopt(fd, 0xFFFF, 4103, &v, &len), 0);
    return v;
}

// ICMP errors about a connection, from an address that never took part in
// it: only one quoting a sequence number this side sent and has not seen
// acknowledged reaches the connection; a hard one aborts only a connection
// still opening; anything else is kept as the socket's last error and the
// connection goes on.
TEST(TcpInput, IcmpErrorsReachAConnectionOnlyAboutItsSentDataAndAbortOnlyAnOpeningOne) {
    // The sequence difference is added modulo 2^32, so uint32_t(-1) means one less. With 100 bytes
    // sent from iss + 1 on, 0 to 99 quote data in flight, 100 is one past it, and -1 is the SYN's
    // number, long acknowledged.
    struct Case {
        const char *what;
        bool established;    // else SYN-SENT
        uint8_t code;        // destination unreachable's
        uint32_t seq_delta;  // added to the quoted segment's sequence number
        const char *state;
        int32_t so_error;    // 0: what the last call left (22 after a non-blocking connect)
    };
    const Case cases[] = {
        {"port unreachable while opening", false, 3, 0, "CLOSED", SOE_CONNREFUSED},
        {"protocol unreachable while opening", false, 2, 0, "CLOSED", SOE_CONNREFUSED},
        {"administratively prohibited while opening", false, 13, 0, "CLOSED", SOE_HOSTUNREACH},
        {"host unreachable while opening", false, 1, 0, "SYN-SENT", SOE_HOSTUNREACH},
        {"network unreachable while opening", false, 0, 0, "SYN-SENT", SOE_NETUNREACH},
        {"port unreachable quoting a sequence not sent", false, 3, 1000, "SYN-SENT", 0},
        {"fragmentation needed", false, 4, 0, "SYN-SENT", 0},
        {"host unreachable on an established one", true, 1, 0, "ESTABLISHED", SOE_HOSTUNREACH},
        {"network unreachable on an established one", true, 0, 99, "ESTABLISHED", SOE_NETUNREACH},
        {"port unreachable on an established one", true, 3, 0, "ESTABLISHED", SOE_HOSTUNREACH},
        {"protocol unreachable on an established one", true, 2, 50, "ESTABLISHED", SOE_HOSTUNREACH},
        {"a sequence already acknowledged", true, 3, uint32_t(-1), "ESTABLISHED", 0},
        {"a sequence past what was sent", true, 3, 100, "ESTABLISHED", 0},
        {"a random sequence", true, 3, 0x40000000, "ESTABLISHED", 0},
    };
    // An address on the same network that no segment came from. Routers on the path send such
    // errors too, so the source cannot decide whether one is believed; the quoted sequence number
    // does.
    const uint32_t stranger = ip4(10, 1, 2, 200);
    for (const Case &c : cases) {
        run([&] {
            one_link();
            Peer p;
            const int32_t fd = stream_socket();
            uint32_t iss = 0;
            if (c.established) {
                iss = open_to_peer(p, fd);
                const Bytes data = pattern(100, 1);
                ASSERT_EQ(zvapi_send(fd, data.data(), int32_t(data.size()), 0), 100);
            } else {
                const so_sockaddr_in to = addr4(kPeer, p.port);
                EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
            }
            settle();
            std::vector<Bytes> ds = datagrams(p.link);
            // One datagram in either case: the SYN, or the 100 bytes in a single segment, since
            // open_to_peer() has already taken the handshake off the link.
            ASSERT_EQ(ds.size(), 1u) << c.what;
            p.link.sent.clear();
            Bytes quote(ds[0].begin(), ds[0].begin() + 28);
            // Bytes 24 to 27 of the quote are the sequence number: 20 of IP header and 4 of ports
            // come before it. The changed number is written back high byte first. The quoted IP
            // header checksum still holds, as it does not cover these bytes.
            uint32_t seq = uint32_t(quote[24] << 24 | quote[25] << 16 | quote[26] << 8 | quote[27]) + c.seq_delta;
            for (int i = 0; i < 4; ++i) quote[24 + i] = uint8_t(seq >> (24 - 8 * i));
            ASSERT_TRUE(p.link.inject(
                ipv4(header(kIcmp, stranger, kMe), icmp4(3, c.code, c.code == 4 ? 576 : 0, quote)), 0x0800));
            settle();
            EXPECT_EQ(state_of(fd), c.state) << c.what;
            // What the socket's error must still be when the ICMP message was ignored: nothing on
            // an established connection, and the "in progress" of the unfinished connect
            // otherwise.
            const int32_t untouched = c.established ? 0 : SOE_INPROGRESS;
            EXPECT_EQ(so_error_of(fd), c.so_error != 0 ? c.so_error : untouched) << c.what;
            if (c.established) {
                // the connection goes on: our data acknowledged, the peer's read
                p.send(from_peer(p, local_port(fd), 5001, iss + 101, kAck | kPsh), {'o', 'k'});
                uint8_t buf[8];
                EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, 0), 2) << c.what;
            }
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        });
    }
}

// A reset or a SYN on a synchronised connection is believed only at exactly
// the next expected sequence (a reset) or never (a SYN): in the window
// otherwise it draws a challenge ACK, at most ten a second.
TEST(TcpInput, AResetOrSynNotAtTheExpectedSequenceDrawsAChallengeAck) {
    struct Case {
        const char *what;
        uint8_t flags;
        uint32_t seq;       // the next expected is 5001; the window 24,820
        const char *state;
        size_t acks;        // ACKs the stack sends
    };
    const Case cases[] = {
        {"a reset at the next expected sequence", kRst, 5001, "CLOSED", 0},
        {"a reset in the window", kRst, 5002, "ESTABLISHED", 1},
        {"a reset at the window's end", kRst, 5001 + 24819, "ESTABLISHED", 1},
        {"a reset beyond the window", kRst, 5001 + 100000, "ESTABLISHED", 0},
        {"a reset before the window", kRst, 4000, "ESTABLISHED", 0},
        {"a SYN at the next expected sequence", kSyn, 5001, "ESTABLISHED", 1},
        {"a SYN in the window", kSyn, 9999, "ESTABLISHED", 1},
        {"a reset with an ACK in the window", kRst | kAck, 5100, "ESTABLISHED", 1},
    };
    for (const Case &c : cases) {
        run([&] {
            Connected k;
            // Everything but seq and flags is right, including the acknowledgement, so the
            // sequence number alone decides what happens. The last number in the window is 5001 +
            // 24819, as the window's 24,820 bytes start at 5001.
            k.p.send(from_peer(k.p, k.me, c.seq, k.iss + 1, c.flags));
            const std::vector<Seg> out = k.p.take();
            EXPECT_EQ(state_of(k.fd), c.state) << c.what;
            size_t acks = 0;
            for (const Seg &s : out) {
                EXPECT_EQ(s.t.flags & (kRst | kSyn), 0) << c.what;
                // A challenge ACK repeats the connection's true state: it expects 5001 and stands
                // at iss + 1 itself. The size check below makes sure that nothing else was sent
                // along with it.
                if (s.t.flags == kAck && s.t.ack == 5001 && s.t.seq == k.iss + 1) ++acks;
            }
            EXPECT_EQ(acks, c.acks) << c.what;
            EXPECT_EQ(out.size(), c.acks) << c.what;
            if (c.acks != 0) {
                // the connection still carries data
                k.p.send(from_peer(k.p, k.me, 5001, k.iss + 1, kAck | kPsh), {'h', 'i'});
                uint8_t buf[4];
                EXPECT_EQ(zvapi_recv(k.fd, buf, sizeof buf, 0), 2) << c.what;
            }
            EXPECT_EQ(zvapi_socketclose(k.fd), 0);
        });
    }
    run([] {
        Connected k;
        // The sequences run from 5002 to 5026, all inside the window and none equal to 5001, so no
        // reset in the burst can close the connection. The whole burst arrives within one second,
        // which makes the limit visible.
        for (int i = 0; i < 25; ++i) k.p.send(from_peer(k.p, k.me, 5002 + i, k.iss + 1, kRst));
        EXPECT_EQ(k.p.take().size(), 10u) << "ten challenge ACKs a second";
        // Exactly ten, although cases in the loop above drew challenge ACKs of their own: the
        // counter belongs to one run() and starts afresh.
        EXPECT_EQ(tcp_counts().challenge_acks, 10u);
        wait_ms(1100);
        k.p.send(from_peer(k.p, k.me, 5002, k.iss + 1, kRst));
        EXPECT_EQ(k.p.take().size(), 1u) << "and ten more the next";
        EXPECT_EQ(state_of(k.fd), "ESTABLISHED");
        EXPECT_EQ(zvapi_socketclose(k.fd), 0);
    });
}

// The peer's MSS option has a floor: what every IPv4 host must take (536
// after 576-byte datagrams), whatever smaller it asks for.
TEST(TcpOptions, APeersMssBelow536GetsTheFloor) {
    struct Case {
        uint16_t offered;
        size_t segment;   // the size of the first segment sent
    };
    // Covers both sides of the floor: 535 is raised to 536, while 536 and 600 are taken as asked.
    // The 0 matters because a segment size of zero would leave no way to send data at all.
    const Case cases[] = {{1, 536}, {0, 536}, {535, 536}, {536, 536}, {600, 600}, {1460, 1460}};
    for (const Case &c : cases) {
        run([&] {
            one_link();
            Peer p;
            const int32_t fd = stream_socket();
            // The handshake is written out here because open_to_peer() always offers an MSS of
            // 1460.
            const so_sockaddr_in to = addr4(kPeer, p.port);
            EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
            settle();
            std::vector<Seg> out = p.take();
            ASSERT_EQ(out.size(), 1u);
            Tcp sa = from_peer(p, out[0].t.sport, 5000, out[0].t.seq + 1, kSyn | kAck);
            sa.options = {2, 4, uint8_t(c.offered >> 8), uint8_t(c.offered)};
            p.send(sa);
            p.take();
            // More than two full segments even at 1460, so the first one is cut by the MSS and not
            // by running out of data.
            const Bytes data = pattern(3000, 2);
            ASSERT_EQ(zvapi_send(fd, data.data(), int32_t(data.size()), 0), 3000);
            settle();
            out = p.take();
            ASSERT_FALSE(out.empty()) << c.offered;
            EXPECT_EQ(out[0].data.size(), c.segment) << c.offered;
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        });
    }
}

// ICMPv6 errors about a passive open's SYN+ACK, from a stranger: a hard one
// quoting what was sent ends it, a soft one or one quoting anything else
// does not; a packet-too-big shrinks its segments (never below 1,280 less
// the headers), and a peer asking for an MSS below 1,220 gets 1,220.
TEST(TcpIp6, Icmp6ErrorsAboutAnOpeningConnectionAndItsSegmentSize) {
    // A type of 0 stands for a case without any ICMPv6 message, where the peer's MSS option is
    // under test. mtu counts only for the packet-too-big rows, and segment is not looked at when
    // the connection was ended.
    struct Case {
        const char *what;
        uint8_t type, code;
        uint32_t seq_delta;   // added to the quoted SYN+ACK's sequence number
        uint32_t mtu;         // a packet-too-big's
        uint16_t peer_mss;    // 0: no option
        bool accepted;
        size_t segment;       // the largest data segment sent
    };
    const Case cases[] = {
        {"port unreachable", 1, 4, 0, 0, 0, false, 0},
        {"administratively prohibited", 1, 1, 0, 0, 0, false, 0},
        {"port unreachable quoting a sequence not sent", 1, 4, 5000, 0, 0, true, 1440},
        {"address unreachable is soft", 1, 3, 0, 0, 0, true, 1440},
        {"time exceeded is soft", 3, 0, 0, 0, 0, true, 1440},
        {"packet too big 1300", 2, 0, 0, 1300, 0, true, 1240},
        {"packet too big 600 counts as 1280", 2, 0, 0, 600, 0, true, 1220},
        {"packet too big quoting a sequence not sent", 2, 0, 7, 1300, 0, true, 1440},
        {"a peer asking for an MSS of 1", 0, 0, 0, 0, 1, true, 1220},
        {"a peer asking for 1300", 0, 0, 0, 0, 1300, true, 1300},
    };
    for (const Case &c : cases) {
        run([&] {
            netif_addr_info info{};
            info.family = NET_AF_INET6;
            const Ip6Addr me = ip6("2001:db8::1"), gw = ip6("fe80::ffff"), peer = ip6("2001:db8::99"),
                          stranger = ip6("2001:db8::77");
            memcpy(info.addr.v6, me.data(), 16);
            memcpy(info.gateway.v6, gw.data(), 16);
            ASSERT_EQ(netif_config_addrs("rmnet_data1", &info, 1500), 0);
            Link link("rmnet_data1");
            const int32_t lfd = zvapi_socket(SO_AF_INET6, SOCK_STREAM_T, 0);
            so_sockaddr_in6 a{};
            a.family = SO_AF_INET6;
            a.port = __builtin_bswap16(8080);
            ASSERT_EQ(zvapi_bind(lfd, &a, sizeof a), 0);
            ASSERT_EQ(zvapi_listen(lfd, 1), 0);
            // In the cases where the connection is ended, accept finds nothing. On a blocking
            // listener it would then wait for good, so the listener is made non-blocking.
            locked([&] { return sock_desc_to_socket(lfd)->state |= SS_NBIO; });
            auto send = [&](const Tcp &t, const Bytes &data) {
                ASSERT_TRUE(link.inject(ip6_test::datagram(peer, me, kTcp, tcp6(peer, me, t, data)), 0x86DD));
                settle();
            };
            Tcp syn;
            syn.sport = 4444;
            syn.dport = 8080;
            syn.seq = 700;
            syn.flags = kSyn;
            if (c.peer_mss != 0) syn.options = {2, 4, uint8_t(c.peer_mss >> 8), uint8_t(c.peer_mss)};
            send(syn, {});
            const std::vector<Bytes> ds = ip6_test::datagrams(link.sent, false);
            link.sent.clear();
            ASSERT_EQ(ds.size(), 1u) << c.what;
            // 40 bytes of IPv6 header and the first 8 of TCP, so the sequence number is at 44 to
            // 47. It is read before the change, because the peer's ACK below needs the true ISS.
            Bytes quote(ds[0].begin(), ds[0].begin() + 48);
            const uint32_t iss = uint32_t(quote[44] << 24 | quote[45] << 16 | quote[46] << 8 | quote[47]);
            const uint32_t seq = iss + c.seq_delta;
            for (int i = 0; i < 4; ++i) quote[44 + i] = uint8_t(seq >> (24 - 8 * i));
            if (c.type != 0) {
                ASSERT_TRUE(link.inject(ip6_test::datagram(stranger, me, kIcmp6,
                                                           icmp6(stranger, me, c.type, c.code, c.mtu, quote)),
                                        0x86DD));
            }
            settle();
            link.sent.clear();
            Tcp ack = syn;
            ack.options.clear();
            ack.seq = 701;
            ack.ack = iss + 1;
            ack.flags = kAck;
            // Completes the handshake if the connection survived the error. If it did not, this
            // ACK finds no connection to complete, and the accept below comes back without a
            // descriptor.
            send(ack, {});
            const int32_t fd = zvapi_accept(lfd, nullptr, nullptr);
            EXPECT_EQ(fd > 0, c.accepted) << c.what;
            if (fd > 0) {
                const Bytes reply = pattern(3000, 7);
                EXPECT_EQ(zvapi_send(fd, reply.data(), 3000, 0), 3000);
                settle();
                size_t largest = 0;
                // Takes the 40 bytes of IPv6 and 20 of TCP header off each datagram; one of 60
                // bytes or less has no data. The largest is a full segment, as 3000 bytes fill at
                // least two: a reported MTU of 1300 gives 1240, and 600 is treated as 1280 and
                // gives 1220.
                for (const Bytes &d : ip6_test::datagrams(link.sent, false))
                    if (d.size() > 60) largest = std::max(largest, d.size() - 60);
                EXPECT_EQ(largest, c.segment) << c.what;
                EXPECT_EQ(zvapi_socketclose(fd), 0);
            }
            EXPECT_EQ(zvapi_socketclose(lfd), 0);
        });
    }
}

}  // namespace
