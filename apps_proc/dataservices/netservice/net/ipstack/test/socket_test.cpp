// Datagram sockets over IPv4 against the scripted peer, in virtual time:
// descriptors, the socket calls' errors, UDP input and output, buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "ip4_test_util.h"
#include "socket.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;

// Addresses are kept as plain numbers with the first octet on top; addr4 turns them into wire
// order with n32. The UDP checksum test relies on the plain form when it splits them into 16-bit
// halves.
const uint32_t kMe = ip4(10, 1, 2, 7), kPeer = ip4(10, 1, 2, 9);

// Port and address go in as network byte order: 5000 is 0x1388 and is stored as 0x8813. Tests that
// read a port back must swap it again before comparing.
so_sockaddr_in addr4(uint32_t host, uint16_t port) {
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.port = __builtin_bswap16(port);
    a.addr = n32(host);
    return a;
}

// Binds to address 0, so just the port is fixed and the socket takes datagrams for any address of
// ours. The checks are EXPECT because ASSERT cannot be used in a function that returns a value; a
// failed socket call therefore still hands its -1 to the caller. The caller closes the descriptor.
int32_t udp_socket_on(uint16_t port) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
    EXPECT_GT(fd, 0);
    const so_sockaddr_in a = addr4(0, port);
    EXPECT_EQ(zvapi_bind(fd, &a, sizeof a), 0);
    return fd;
}

void one_link() { configure("rmnet_data0", kMe, 0xFFFFFF00, ip4(10, 1, 2, 1)); }

// The count is read through locked, like the other direct calls into the socket layer in these
// tests.
uint32_t live_sockets() {
    return locked([] { return socket_count(); });
}

// Runs the stack once with its default table of 20 and once with 74 read from the settings file,
// fills the table, and then tries descriptors that are wrong in one way each. A descriptor is the
// index, counted from 1, joined with a family bit.
TEST(SocketDescriptors, TheTableLimitsSocketsAndRefusesBadDescriptors) {
    struct Case {
        const char *count;
        uint32_t max;
    };
    for (const Case c : {Case{nullptr, 20}, Case{"74", 74}}) {
        ipstack_test::Options opts;
        // The file has to be in the options before run starts; the null case leaves it out, which
        // gives the default of 20.
        if (c.count != nullptr) opts.files["/datatx/max_socket_supported"] = c.count;
        run(opts, [&] {
            std::vector<int32_t> fds;
            for (uint32_t i = 0; i < c.max; ++i) {
                const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
                // The first socket gets index 1, the last one index c.max. Indexes come out in
                // order because nothing is closed while the table fills.
                ASSERT_EQ(fd, int32_t((i + 1) | SOCK_DESC_IP4)) << i;
                fds.push_back(fd);
            }
            EXPECT_EQ(zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0), -1);
            EXPECT_EQ(live_sockets(), c.max) << "no socket left behind by the refused one";
            const int32_t first = fds[0];
            EXPECT_EQ(zvapi_errno(first | SOCK_DESC_IP6), -1) << "both family bits";
            // Masking with 0x3FFF strips the family bits and keeps the index, so a live index is
            // asked for under the wrong family.
            EXPECT_EQ(zvapi_errno((first & 0x3FFF) | SOCK_DESC_IP6), -1) << "an IPv4 socket named as IPv6";
            EXPECT_EQ(zvapi_errno(0x4000), -1) << "index 0";
            // One past the last index: 21 or 75.
            EXPECT_EQ(zvapi_errno(int32_t((c.max + 1) | SOCK_DESC_IP4)), -1);
            // The pointer has to be fetched while the descriptor is live, since the descriptor no
            // longer resolves after the close. t_errno is then asked through this kept pointer.
            socket *so = sock_desc_to_socket(first);
            ASSERT_NE(so, nullptr);
            EXPECT_EQ(zvapi_socketclose(first), 0);
            EXPECT_EQ(zvapi_errno(first), -1) << "a closed socket's descriptor";
            EXPECT_EQ(zvapi_socketclose(first), -1);
            EXPECT_EQ(t_errno(so), SOE_NOTSOCK) << "the last-error slot on a freed socket";
            // Starts at 1 because fds[0] is closed already and a second close answers -1.
            for (size_t i = 1; i < fds.size(); ++i) EXPECT_EQ(zvapi_socketclose(fds[i]), 0);
            EXPECT_EQ(live_sockets(), 0u);
        });
    }
}

// Tries family, type and protocol together. A datagram socket takes protocol 0 and refuses even
// UDP's own number 17. The final count shows that a refused call leaves no socket in the table.
TEST(SocketDescriptors, FamiliesTypesAndProtocolsAreChecked) {
    run([] {
        struct Case {
            int32_t family, type, protocol;
            bool made;
        };
        const Case cases[] = {
            {SO_AF_INET, SOCK_DGRAM_T, 0, true},   {SO_AF_INET6, SOCK_DGRAM_T, 0, true},
            {SO_AF_NONIP, SOCK_STREAM_T, 0, false}, {SO_AF_INET, SOCK_DGRAM_T, 17, false},
            {SO_AF_INET, 5, 0, false},             {SO_AF_INET, 0, 0, false},
            {7, SOCK_DGRAM_T, 0, false},
        };
        for (const Case &c : cases) {
            const int32_t fd = zvapi_socket(c.family, c.type, c.protocol);
            EXPECT_EQ(fd > 0, c.made) << c.family << "/" << c.type << "/" << c.protocol;
            if (fd > 0) {
                // The family bit in the descriptor follows the requested family, as the
                // zvapi_errno checks on wrong families depend on it.
                EXPECT_NE(fd & (c.family == SO_AF_INET6 ? SOCK_DESC_IP6 : SOCK_DESC_IP4), 0);
                EXPECT_EQ(zvapi_socketclose(fd), 0);
            }
        }
        EXPECT_EQ(live_sockets(), 0u);
    });
}

// The link is up and the socket bound, so the one bad argument in each call is what makes it fail.
TEST(SocketCalls, BadArgumentsAnswerMinusOne) {
    run([] {
        one_link();
        const int32_t fd = udp_socket_on(5000);
        uint8_t buf[8];
        const so_sockaddr_in to = addr4(kPeer, 7);
        int32_t len = 16;
        EXPECT_EQ(zvapi_sendto(fd, nullptr, 8, 0, &to, sizeof to), -1);
        EXPECT_EQ(zvapi_sendto(fd, buf, 0, 0, &to, sizeof to), -1);
        // 0x4333 holds index 0x333, which is 819 and far beyond the default table of 20.
        EXPECT_EQ(zvapi_sendto(0x4333, buf, 8, 0, &to, sizeof to), -1);
        EXPECT_EQ(zvapi_recv(fd, nullptr, 8, 0), -1);
        EXPECT_EQ(zvapi_recv(fd, buf, 0, 0), -1);
        EXPECT_EQ(zvapi_recv(-1, buf, 8, 0), -1);
        EXPECT_EQ(zvapi_bind(fd, nullptr, 16), -1);
        // The address itself is good here; the length of 0 is what gets refused.
        EXPECT_EQ(zvapi_connect(fd, &to, 0), -1);
        EXPECT_EQ(zvapi_getsockname(fd, nullptr, &len), -1);
        EXPECT_EQ(zvapi_getpeername(fd, buf, nullptr), -1);
        EXPECT_EQ(zvapi_setsockopt(fd, 0xFFFF, 4, nullptr, 4), -1);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

// One datagram makes one read: a short buffer gets the front and the rest is discarded. The two
// datagrams come from ports 4000 and 4001, so the sender tells which one a read returned.
TEST(Udp, ALongDatagramReadShortLosesItsRestAndNamesItsSender) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t fd = udp_socket_on(5000);
        Bytes big(2000);
        // Multiplying by the odd 7 gives 256 different values before the pattern repeats, so a
        // piece copied from a wrong offset shows up unless it is off by a multiple of 256.
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
        ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4000, 5000}, big), 0x0800, {700, 700, 700}));
        ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4001, 5000}, {1, 2, 3}), 0x0800));
        // Lets the stack work through the injected packets, so that the reads below find them
        // waiting and do not block.
        settle();
        uint8_t buf[500];
        uint8_t from[16];
        int32_t from_len = sizeof from;
        ASSERT_EQ(zvapi_recv_from(fd, buf, sizeof buf, 0, from, &from_len), 500);
        EXPECT_EQ(Bytes(buf, buf + 500), Bytes(big.begin(), big.begin() + 500));
        EXPECT_EQ(from_len, 16);
        so_sockaddr_in sender;
        // The address was received into a plain byte array; copying it into the struct avoids
        // reading through a misaligned pointer.
        memcpy(&sender, from, sizeof sender);
        EXPECT_EQ(sender.family, SO_AF_INET);
        EXPECT_EQ(__builtin_bswap16(sender.port), 4000);
        EXPECT_EQ(sender.addr, n32(kPeer));
        // the rest of the long one is gone: the next read is the next datagram
        // mend: a short sender buffer gets only what fits, its length the whole
        uint8_t small[24];
        // The marker bytes show how far the copy went. The call is told of 8 bytes of room, so
        // bytes 8 to 15, where the rest of a 16-byte address would land, must keep 0xEE.
        memset(small, 0xEE, sizeof small);
        int32_t small_len = 8;
        ASSERT_EQ(zvapi_recv_from(fd, buf, sizeof buf, 0, small, &small_len), 3);
        EXPECT_EQ(small_len, 16);
        EXPECT_EQ(small[8], 0xEE);
        EXPECT_EQ(small[15], 0xEE);
        // the socket layer's own read fills no more than the room it is told
        // (a heap block of exactly that room, so a longer copy is seen)
        ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4002, 5000}, {4, 5}), 0x0800));
        settle();
        auto room = std::make_unique<uint8_t[]>(4);
        uint32_t room_len = 4;
        // Both lengths work in two directions: room going in, result coming out. n goes from 500
        // to the 2 bytes read, while room_len goes from 4 to 16, the whole address length and not
        // the 4 bytes copied.
        int32_t n = sizeof buf;
        ASSERT_EQ(locked([&] { return sorecv(sock_desc_to_socket(fd), room.get(), &room_len, buf, &n, 0); }), 0);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(room_len, 16u);
        EXPECT_EQ(Bytes(room.get(), room.get() + 2), Bytes(from, from + 2));   // the family, as before
        // Three datagrams were injected and three reads made, so the queue must be empty; leftover
        // bytes of the long one would turn up here.
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_WOULDBLOCK);
        EXPECT_TRUE(link.sent.empty());
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        // Counted after the close, so a buffer still held by the socket or lost on the way through
        // the stack shows as a number other than 0.
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// In UDP over IPv4 a checksum field of 0 means that none was computed. Input must therefore accept
// 0, and output must send a computed 0 as 0xFFFF, or the receiver would take it for unchecked.
TEST(Udp, ChecksumZeroIsAcceptedAndAComputedZeroIsSentAsAllOnes) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t fd = udp_socket_on(5000);
        Bytes d = udp4_datagram(kPeer, kMe, Udp{4000, 5000}, {9, 9});
        // Byte 26 is the 20-byte IP header plus offset 6, where the UDP checksum sits.
        d[26] = d[27] = 0;   // no checksum
        ASSERT_TRUE(link.inject(d, 0x0800));
        Bytes bad = udp4_datagram(kPeer, kMe, Udp{4000, 5000}, {9, 8});
        // Damages the checksum and leaves the payload alone, so the sum is the one thing wrong.
        bad[27] ^= 0x01;
        ASSERT_TRUE(link.inject(bad, 0x0800));
        settle();
        uint8_t buf[8];
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), 2);
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), -1) << "the damaged one was dropped";
        udp_stats st;
        udp_stats_get(&st);
        // Counts the damaged datagram; the one without a checksum is no error.
        EXPECT_EQ(st.in_errors, 1u);
        // two payload bytes chosen so that the sum folds to all ones
        auto sum16 = [](uint32_t s) {
            while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
            return s;
        };
        // The pseudo header: both addresses as 16-bit halves, protocol 17, and the UDP length of 8
        // + 2 = 10. The sum is 2561 + 519 + 2561 + 521 + 17 + 10 = 6189.
        const uint32_t pseudo = (kMe >> 16) + (kMe & 0xFFFF) + (kPeer >> 16) + (kPeer & 0xFFFF) + 17 + 10;
        // The real header adds both ports and the length once more, 9010 in all; the checksum
        // field itself counts as 0.
        const uint32_t head = 5000 + 4000 + 10;
        // 6189 + 9010 = 15199, and 65535 - 15199 = 50336, or 0xC4A0. With that word as payload the
        // whole sums to 0xFFFF, whose complement is 0. Changing an address, a port or the payload
        // length changes the sum, so all of them must match the send below.
        const uint16_t word = uint16_t(0xFFFF - sum16(pseudo + head));
        const uint8_t payload[2] = {uint8_t(word >> 8), uint8_t(word)};
        const so_sockaddr_in to = addr4(kPeer, 4000);
        ASSERT_EQ(zvapi_sendto(fd, payload, 2, 0, &to, sizeof to), 2);
        ASSERT_EQ(link.sent.size(), 1u);
        Ip4 h;
        Bytes dgram, body;
        Udp u;
        std::string why4;
        ASSERT_TRUE(parse_ipv4(link.sent[0].bytes, &h, &dgram, &why4)) << why4;
        ASSERT_EQ(dgram.size(), 10u);
        // Bytes 6 and 7 of the UDP header are the checksum.
        EXPECT_EQ(dgram[6], 0xFF);
        EXPECT_EQ(dgram[7], 0xFF);
        std::string why;
        EXPECT_TRUE(parse_udp4(h.src, h.dst, dgram, &u, &body, &why)) << why;
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Udp, AClosedPortDrawsPortUnreachableButBroadcastsDoNot) {
    struct Case {
        uint32_t dst;
        bool answered;
    };
    for (const Case c : {Case{ip4(192, 168, 1, 7), true}, Case{ip4(192, 168, 1, 255), false},
                         Case{0xFFFFFFFFu, false}}) {
        run([&] {
            configure("rmnet_data0", ip4(192, 168, 1, 7), 0xFFFFFF00, ip4(192, 168, 1, 1));
            Link link("rmnet_data0");
            ASSERT_TRUE(link.inject(udp4_datagram(ip4(192, 168, 1, 9), c.dst, Udp{4000, 6000}, {1, 2, 3, 4}),
                                    0x0800));
            settle();
            ASSERT_EQ(link.sent.size(), c.answered ? 1u : 0u) << std::hex << c.dst;
            if (c.answered) {
                Ip4 h;
                Bytes icmp;
                ASSERT_TRUE(parse_ipv4(link.sent[0].bytes, &h, &icmp));
                EXPECT_EQ(h.protocol, 1);
                EXPECT_EQ(h.dst, ip4(192, 168, 1, 9));
                // 8 bytes of ICMP header, then the quoted 20-byte IP header and the 8 bytes of UDP
                // header behind it.
                ASSERT_GE(icmp.size(), 8u + 28u);
                // Type 3 with code 3 is destination unreachable, port unreachable.
                EXPECT_EQ(icmp[0], 3);
                EXPECT_EQ(icmp[1], 3);
            }
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

// Socket b collects its errors one after another and stays unbound through them, which the later
// send from an ephemeral port needs.
TEST(Udp, PortsBindsAndSendsAnswerTheirErrors) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t a = udp_socket_on(5000);
        const int32_t b = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        const so_sockaddr_in same = addr4(0, 5000);
        // Neither socket has set the reuse option, so a port already taken is refused.
        EXPECT_EQ(zvapi_bind(b, &same, sizeof same), -1);
        EXPECT_EQ(zvapi_errno(b), SOE_ADDRINUSE);
        // No interface was configured with this address.
        const so_sockaddr_in foreign = addr4(ip4(10, 9, 9, 9), 5001);
        EXPECT_EQ(zvapi_bind(b, &foreign, sizeof foreign), -1);
        EXPECT_EQ(zvapi_errno(b), SOE_ADDRNOTAVAIL);
        uint8_t buf[16] = {};
        // The socket is neither connected nor given a destination.
        EXPECT_EQ(zvapi_send(b, buf, sizeof buf, 0), -1);
        EXPECT_EQ(zvapi_errno(b), SOE_DESTADDRREQ);
        // More than the 65,535 bytes an IPv4 datagram can have. It is static to keep 70,000 bytes
        // off the stack of the running task.
        static uint8_t huge[70000];
        const so_sockaddr_in to = addr4(kPeer, 7);
        EXPECT_EQ(zvapi_sendto(b, huge, sizeof huge, 0, &to, sizeof to), -1);
        EXPECT_EQ(zvapi_errno(b), SOE_MSGSIZE);
        // an unbound socket sends from a port of the ephemeral range
        ASSERT_EQ(zvapi_sendto(b, buf, 4, 0, &to, sizeof to), 4);
        so_sockaddr_in name{};
        int32_t name_len = sizeof name;
        ASSERT_EQ(zvapi_getsockname(b, &name, &name_len), 0);
        EXPECT_EQ(name_len, 16);
        // 49152 is where the dynamic port range begins.
        EXPECT_GE(__builtin_bswap16(name.port), 49152);
        // Just the good send got out; the two refused ones left nothing on the link.
        ASSERT_EQ(link.sent.size(), 1u);
        Ip4 h;
        Bytes dgram, body;
        Udp u;
        std::string why4;
        ASSERT_TRUE(parse_ipv4(link.sent[0].bytes, &h, &dgram, &why4)) << why4;
        ASSERT_TRUE(parse_udp4(h.src, h.dst, dgram, &u, &body));
        EXPECT_EQ(h.src, kMe);
        // The port reported by getsockname has to be the one on the wire, or a peer's answer would
        // not reach this socket.
        EXPECT_EQ(u.sport, __builtin_bswap16(name.port));
        EXPECT_EQ(u.dport, 7);
        EXPECT_EQ(zvapi_getpeername(b, &name, &name_len), -1);
        EXPECT_EQ(zvapi_errno(b), SOE_NOTCONN);
        EXPECT_EQ(zvapi_socketclose(a), 0);
        EXPECT_EQ(zvapi_socketclose(b), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// An ICMP error arrives outside any call, so it is kept on the socket and handed to the next one.
// The error finds its socket through the packet it quotes.
TEST(Udp, APortUnreachableFailsTheConnectedSocketWithRefused) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t fd = udp_socket_on(5000);
        const so_sockaddr_in peer = addr4(kPeer, 7000);
        ASSERT_EQ(zvapi_connect(fd, &peer, sizeof peer), 0);
        const uint8_t hello[4] = {'h', 'e', 'l', 'o'};
        ASSERT_EQ(zvapi_send(fd, hello, 4, 0), 4);
        ASSERT_EQ(link.sent.size(), 1u);
        // The 20-byte IP header and the 8-byte UDP header, which hold the addresses and the ports
        // 5000 and 7000.
        const Bytes quote(link.sent[0].bytes.begin(), link.sent[0].bytes.begin() + 28);
        Ip4 h = header(1, kPeer, kMe);
        ASSERT_TRUE(link.inject(ipv4(h, icmp4(3, 3, 0, quote)), 0x0800));
        settle();
        uint8_t buf[8];
        // Nothing was received, yet the error must read as refused and not as would-block: the
        // pending error comes before the empty queue.
        EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_CONNREFUSED);
        so_sockaddr_in name{};
        int32_t name_len = sizeof name;
        // The error does not undo the connect; the peer is still known.
        ASSERT_EQ(zvapi_getpeername(fd, &name, &name_len), 0);
        EXPECT_EQ(name.addr, n32(kPeer));
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Works on a bare so_buffer with no socket around it. The second limit, mbmax, is twice the byte
// limit but stops at 16384: 35040 gives 16384, and 100 gives 200.
TEST(SocketBuffers, LimitsAndTheRoomForASender) {
    run([] {
        so_buffer sb{};
        sb_set_limit(&sb, 35040);
        EXPECT_EQ(sb.hiwat, 35040u);
        EXPECT_EQ(sb.mbmax, 16384u);
        sb_set_limit(&sb, 100);
        EXPECT_EQ(sb.mbmax, 200u);
        const so_sockaddr_in from = addr4(kPeer, 1);
        // A sender address of 16 bytes with no data is charged 36 bytes. From 65 that would make
        // 101, over the limit of 100, and 0 says it was refused. From 64 it makes exactly 100,
        // which still fits.
        sb.cc = 100 - 35;
        EXPECT_EQ(sb_append_datagram(&sb, &from, 16, nullptr), 0) << "35 bytes of room";
        sb.cc = 100 - 36;
        EXPECT_EQ(sb_append_datagram(&sb, &from, 16, nullptr), 1);
        EXPECT_EQ(sb.cc, 100u);
        sb_release(&sb);
        EXPECT_EQ(sb.cc, 0u);
        EXPECT_EQ(sb.hiwat, 0u);
    });
}

// The reader paused: a full receive buffer drops what does not fit, and
// what was taken arrives byte-exact.
TEST(Udp, AFloodIntoAPausedReaderKeepsWhatFitsByteExact) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t fd = udp_socket_on(5000);
        // More than the buffer holds: 31 datagrams are charged 31 x 1036 = 32,116 bytes, and a
        // 32nd would make 33,152, over the limit of 32,768.
        constexpr int kDatagrams = 40;
        for (int i = 0; i < kDatagrams; ++i) {
            Bytes p(1000, uint8_t(i));
            p[0] = uint8_t(i);
            ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4000, 5000}, p), 0x0800));
            settle();   // the receive queue may hold only so many
        }
        settle();
        int got = 0;
        uint8_t buf[1500];
        for (;;) {
            // Must not wait, since the loop ends on the -1 of an empty queue.
            const int32_t n = zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT);
            if (n < 0) break;
            ASSERT_EQ(n, 1000);
            // The numbers run from 0 without a gap, so the late arrivals are the ones dropped and
            // the queued ones keep their order.
            EXPECT_EQ(buf[0], uint8_t(got));
            EXPECT_EQ(Bytes(buf + 1, buf + 1000), Bytes(999, uint8_t(got)));
            ++got;
        }
        // 32,768 bytes of limit, 1,036 per datagram
        EXPECT_EQ(got, 31);
        udp_stats st;
        udp_stats_get(&st);
        // A datagram dropped for lack of room is not counted as an input error.
        EXPECT_EQ(st.in_errors, 0u);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Select takes -1 as no time limit and otherwise rewrites the sets to the descriptors that are
// ready. The steps share sockets a and b, and b is closed near the end, so the dead-socket check
// has to come last.
TEST(Select, TimeOutsEmptySetsAndDeadSockets) {
    run([] {
        one_link();
        const int32_t a = udp_socket_on(5000), b = udp_socket_on(5001);
        zv_fd_set rd;
        zvapi_fd_zero(&rd);
        ASSERT_EQ(zvapi_fd_set(a, &rd), 0);
        const uint32_t before = stack_ticks();
        EXPECT_EQ(zvapi_select(&rd, nullptr, nullptr, 0), 0);
        EXPECT_LE(stack_ticks() - before, 1u) << "at most one unit";
        // Nothing was ready, so the time-out leaves the set empty and a caller must fill it again
        // before the next select.
        EXPECT_EQ(rd.fd_count, 0u);
        zv_fd_set e1, e2, e3;
        zvapi_fd_zero(&e1);
        zvapi_fd_zero(&e2);
        zvapi_fd_zero(&e3);
        const uint32_t t0 = stack_ticks();
        // With no descriptor nothing could ever end a wait of -1, so the call returns at once.
        EXPECT_EQ(zvapi_select(&e1, &e2, &e3, -1), 0);
        EXPECT_EQ(stack_ticks(), t0) << "at once";
        // an unconnected datagram socket can be written
        zv_fd_set wr;
        zvapi_fd_zero(&wr);
        zvapi_fd_set(a, &wr);
        zvapi_fd_set(b, &wr);
        // The result counts the ready descriptors, here both.
        EXPECT_EQ(zvapi_select(nullptr, &wr, nullptr, -1), 2);
        EXPECT_EQ(zvapi_fd_isset(a, &wr), 1);
        // a set holds 16; the 17th is ignored
        zv_fd_set full;
        zvapi_fd_zero(&full);
        // Duplicates are not merged: the same descriptor takes all 16 places.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(zvapi_fd_set(a, &full), 0);
        // Answers 0 although b was not stored; the count and the isset below are what show it.
        EXPECT_EQ(zvapi_fd_set(b, &full), 0);
        EXPECT_EQ(full.fd_count, 16u);
        EXPECT_EQ(zvapi_fd_isset(b, &full), 0);
        // Clearing removes all copies of the descriptor, so one call takes the count from 16 to 0.
        EXPECT_EQ(zvapi_fd_clr(a, &full), 0);
        EXPECT_EQ(full.fd_count, 0u);
        EXPECT_EQ(zvapi_fd_set(a, nullptr), -1);
        // Index 30 is outside the default table of 20, which answers -1, unlike the 0 for a good
        // descriptor that is not in the set.
        EXPECT_EQ(zvapi_fd_isset(0x4000 | 30, &full), -1);
        // a closed socket left in a set
        zvapi_fd_zero(&rd);
        zvapi_fd_set(a, &rd);
        zvapi_fd_set(b, &rd);
        EXPECT_EQ(zvapi_socketclose(b), 0);
        // One dead descriptor fails the whole call, even though a is still open.
        EXPECT_EQ(zvapi_select(&rd, nullptr, nullptr, 10), -1);
        EXPECT_EQ(zvapi_socketclose(a), 0);
    });
}

// A second task blocks in select while this one injects the datagram. The port 6001 belongs to
// fds[1], so that is the descriptor that must remain in the set.
TEST(Select, ADatagramForOneOfThreeEndsTheWaitWithOnlyThatOne) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        // Static, because the task's entry is a lambda without captures and can reach nothing
        // local to this function.
        static int32_t fds[3];
        static zv_fd_set rd;
        static int result;
        for (int i = 0; i < 3; ++i) fds[i] = udp_socket_on(uint16_t(6000 + i));
        zvapi_fd_zero(&rd);
        for (const int32_t fd : fds) zvapi_fd_set(fd, &rd);
        // Select answers a count or -1, so -2 means it has not returned yet.
        result = -2;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create([](void *) { result = zvapi_select(&rd, nullptr, nullptr, -1); }, 4096,
                                     "selector", 9, &t),
                  0);
        // Moves virtual time on so that the new task runs and settles into its wait before the
        // datagram comes.
        ipstack_test::wait_ms(50);
        EXPECT_EQ(result, -2) << "still waiting";
        ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4000, 6001}, {7}), 0x0800));
        settle();
        ipstack_test::wait_ms(5);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(rd.fd_count, 1u);
        EXPECT_EQ(zvapi_fd_isset(fds[1], &rd), 1);
        EXPECT_EQ(zvapi_fd_isset(fds[0], &rd), 0);
        // a blocking receive on a socket that was in the set still wakes
        uint8_t buf[4];
        // Select reported the datagram without consuming it, so it is still there to be read.
        EXPECT_EQ(zvapi_recv(fds[1], buf, sizeof buf, 0), 1);
        for (const int32_t fd : fds) EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
