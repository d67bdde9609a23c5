// Socket options, multicast memberships over IPv4 and IPv6, raw sockets and
// address-capture sockets, against the scripted peer in virtual time.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "ip4_test_util.h"
#include "ip6.h"
#include "ip6_peer_testing.h"
#include "raw.h"
#include "socket.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;

// The level that set_int and get_int pass. Option numbers have a meaning per level: 4 is the
// address reuse bit here but the time to live at SO_LEVEL_IP.
constexpr int32_t kLevel = 0xFFFF;
// kP and kQ are two peers on our subnet. The capture tests put P on the filter list and leave Q
// off it.
const uint32_t kMe = ip4(10, 1, 2, 7), kP = ip4(10, 1, 2, 9), kQ = ip4(10, 1, 2, 10);
const Ip6Addr kMe6 = ip6("2001:db8::1"), kP6 = ip6("2001:db8::99"), kQ6 = ip6("2001:db8::98");

void one_link() { configure("rmnet_data0", kMe, 0xFFFFFF00, ip4(10, 1, 2, 1)); }

// Sets up its own interface, rmnet_data1, with the link-local gateway fe80::ffff. A failing ASSERT
// here leaves just this helper, and the test body goes on.
void one_link6() {
    netif_addr_info info{};
    info.family = NET_AF_INET6;
    const Ip6Addr gw = ip6("fe80::ffff");
    memcpy(info.addr.v6, kMe6.data(), 16);
    memcpy(info.gateway.v6, gw.data(), 16);
    ASSERT_EQ(netif_config_addrs("rmnet_data1", &info, 1500), 0);
}

// The port is swapped and the address converted to wire order, so 5000 (0x1388) is stored as
// 0x8813.
so_sockaddr_in addr4(uint32_t host, uint16_t port) {
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.port = __builtin_bswap16(port);
    a.addr = n32(host);
    return a;
}

// An Ip6Addr is already a string of bytes in wire order, so the port alone is swapped.
so_sockaddr_in6 addr6(const Ip6Addr &a, uint16_t port) {
    so_sockaddr_in6 r{};
    r.family = SO_AF_INET6;
    r.port = __builtin_bswap16(port);
    memcpy(r.addr, a.data(), 16);
    return r;
}

// Returns the call's result unchecked, so that tests can use it for refusals as well.
int32_t set_int(int32_t fd, int32_t option, int32_t v) { return zvapi_setsockopt(fd, kLevel, option, &v, 4); }

// The odd starting value shows up in the caller's comparison if the call reports success without
// writing anything.
int32_t get_int(int32_t fd, int32_t option) {
    int32_t v = -12345, len = 4;
    EXPECT_EQ(zvapi_getsockopt(fd, kLevel, option, &v, &len), 0) << option;
    return v;
}

// ---- options ------------------------------------------------------------------------------
TEST(SocketOptions, EachOptionSetsAndReadsBackAsItShould) {
    run([] {
        one_link();
        // All cases share this one socket and run in table order, so a setting left behind by one
        // case is seen by the next.
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        // Gives the checks a view of the stored fields, next to what the socket calls report.
        socket *so = sock_desc_to_socket(fd);
        ASSERT_NE(so, nullptr);
        struct Case {
            const char *what;
            // The checks capture fd and so by reference, so they have to run inside this function.
            std::function<void()> check;
        };
        const Case cases[] = {
            {"SO_RCVTIMEO {1, 500000}",
             [&] {
                 // The value is seconds and microseconds. It is kept in stack ticks, 1.5 s x
                 // 19,200 = 28,800, and read back as one integer in milliseconds, 1500, not as the
                 // pair that was set.
                 const int32_t tv[2] = {1, 500000};
                 ASSERT_EQ(zvapi_setsockopt(fd, kLevel, 4102, tv, sizeof tv), 0);
                 EXPECT_EQ(so->rcv.timeo, 28800u);
                 EXPECT_EQ(get_int(fd, 4102), 1500);
             }},
            {"SO_SNDTIMEO {0, 250000}",
             [&] {
                 // The same conversion on the send side: 0.25 s x 19,200 = 4800 ticks.
                 const int32_t tv[2] = {0, 250000};
                 ASSERT_EQ(zvapi_setsockopt(fd, kLevel, 4101, tv, sizeof tv), 0);
                 EXPECT_EQ(so->snd.timeo, 4800u);
                 EXPECT_EQ(get_int(fd, 4101), 250);
             }},
            {"blocking switches",
             [&] {
                 // 4116 turns non-blocking on and 4117 turns it off, both without a value. 4118
                 // reads the state, or sets it from a value.
                 ASSERT_EQ(zvapi_setsockopt(fd, kLevel, 4116, nullptr, 0), 0);
                 EXPECT_EQ(get_int(fd, 4118), 1);
                 ASSERT_EQ(zvapi_setsockopt(fd, kLevel, 4117, nullptr, 0), 0);
                 EXPECT_EQ(get_int(fd, 4118), 0);
                 // Any value other than 0 turns it on, not just 1.
                 ASSERT_EQ(set_int(fd, 4118, 7), 0);
                 EXPECT_NE(so->state & SS_NBIO, 0);
                 ASSERT_EQ(set_int(fd, 4118, 0), 0);
                 EXPECT_EQ(so->state & SS_NBIO, 0);
             }},
            {"SO_SNDBUF at once",
             [&] {
                 ASSERT_EQ(set_int(fd, 4097, 2000), 0);
                 EXPECT_EQ(get_int(fd, 4097), 2000);
                 // 3000 bytes against the new limit of 2000. A datagram cannot be sent in parts,
                 // so it is refused whole.
                 static uint8_t big[3000];
                 const so_sockaddr_in to = addr4(kP, 7);
                 EXPECT_EQ(zvapi_sendto(fd, big, sizeof big, 0, &to, sizeof to), -1);
                 EXPECT_EQ(zvapi_errno(fd), SOE_MSGSIZE) << "the new limit holds for the next send";
                 // The receive limit is an option of its own and does not touch the send limit.
                 ASSERT_EQ(set_int(fd, 4098, 4000), 0);
                 EXPECT_EQ(get_int(fd, 4098), 4000);
             }},
            {"linger {1, 5}",
             [&] {
                 // An on/off word followed by the linger time.
                 const int32_t l[2] = {1, 5};
                 ASSERT_EQ(zvapi_setsockopt(fd, kLevel, 128, l, sizeof l), 0);
                 int32_t back[2] = {}, len = sizeof back;
                 ASSERT_EQ(zvapi_getsockopt(fd, kLevel, 128, back, &len), 0);
                 // Checked as not 0 rather than as 1, since option bits can read back as the bit's
                 // own value, as option 4 does.
                 EXPECT_NE(back[0], 0);
                 EXPECT_EQ(back[1], 5);
                 EXPECT_EQ(len, 8);
             }},
            {"option bits",
             [&] {
                 ASSERT_EQ(set_int(fd, 4, 1), 0);
                 // A set bit reads back as its own value, 4, and not as 1.
                 EXPECT_EQ(get_int(fd, 4), 4);
                 // Clearing the bit also matters to the last case, which expects option 4 to read
                 // 0 at this level.
                 ASSERT_EQ(set_int(fd, 4, 0), 0);
                 EXPECT_EQ(get_int(fd, 4), 0);
                 EXPECT_EQ(get_int(fd, 256), 256) << "urgent in line by default";
                 EXPECT_EQ(set_int(fd, 16, 1), -1) << "not settable";
                 EXPECT_EQ(zvapi_errno(fd), SOE_NOPROTOOPT);
             }},
            {"SO_TYPE and unknown options",
             [&] {
                 // The type can be read but not set.
                 EXPECT_EQ(get_int(fd, 4104), SOCK_DGRAM_T);
                 EXPECT_EQ(set_int(fd, 4104, 1), -1);
                 EXPECT_EQ(set_int(fd, 777, 1), -1);
                 EXPECT_EQ(zvapi_errno(fd), SOE_NOPROTOOPT);
                 int32_t v = 0, len = 4;
                 EXPECT_EQ(zvapi_getsockopt(fd, kLevel, 777, &v, &len), -1);
                 EXPECT_EQ(zvapi_errno(fd), SOE_NOPROTOOPT);
             }},
            {"null values and TCP options",
             [&] {
                 // so_setopt and so_getopt are called directly here, below the descriptor calls,
                 // so the test takes the stack lock itself. It gives the lock back before it uses
                 // zvapi_setsockopt again.
                 net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
                 // A null value answers -10, which is a different answer from the SOE_ codes that
                 // follow.
                 EXPECT_EQ(so_setopt(so, kLevel, 4097, nullptr, 4), -10);
                 EXPECT_EQ(so_getopt(so, kLevel, 4097, nullptr, nullptr), -10);
                 // The string is the 4-byte integer 1 in little-endian order.
                 EXPECT_EQ(so_setopt(so, kLevel, 8196, "\1\0\0\0", 4), SOE_INVAL) << "a TCP option on UDP";
                 EXPECT_EQ(so_setopt(so, kLevel, 4096, "\1\0\0\0", 4), SOE_INVAL);
                 // a stream socket without a control block (as every one is until TCP gives it one)
                 socket stream{};
                 // This socket lives on the stack of the test and has no descriptor. Being zeroed,
                 // it has no control block.
                 stream.type = SOCK_STREAM_T;
                 EXPECT_EQ(so_setopt(&stream, kLevel, 8196, "\1\0\0\0", 4), SOE_NOTCONN);
                 int32_t v = 0;
                 uint32_t len = 4;
                 EXPECT_EQ(so_getopt(&stream, kLevel, 8197, &v, &len), SOE_NOTCONN);
                 // 4096 is not an option that can be read, so the answer differs from the
                 // SOE_NOTCONN that 8197 gets.
                 EXPECT_EQ(so_getopt(&stream, kLevel, 4096, &v, &len), SOE_NOPROTOOPT);
                 net_resource_unlock(NET_LOCK_STACK);
                 // Through the descriptor the same refusal becomes -1, with the code kept for
                 // zvapi_errno.
                 EXPECT_EQ(zvapi_setsockopt(fd, kLevel, 8196, "\1\0\0\0", 4), -1);
                 EXPECT_EQ(zvapi_errno(fd), SOE_INVAL);
             }},
            {"IP level",
             [&] {
                 const uint8_t ttl = 9;
                 // The time to live is accepted as a single byte, and reads back below as a 4-byte
                 // integer.
                 ASSERT_EQ(zvapi_setsockopt(fd, SO_LEVEL_IP, 4, &ttl, 1), 0);
                 int32_t v = 0, len = 4;
                 ASSERT_EQ(zvapi_getsockopt(fd, SO_LEVEL_IP, 4, &v, &len), 0);
                 EXPECT_EQ(v, 9);
                 EXPECT_EQ(get_int(fd, 4), 0) << "level 1's option 4 is not the reuse bit";
                 EXPECT_EQ(zvapi_setsockopt(fd, SO_LEVEL_IP, 99, &ttl, 1), -1);
             }},
        };
        for (const Case &c : cases) {
            // Names the case in the failure messages, as the checks themselves do not say which
            // one they belong to.
            SCOPED_TRACE(c.what);
            c.check();
        }
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

// The wait is made by a second task while this one moves virtual time, because a receive blocking
// here would leave nobody to run the clock. The same socket is then connected and used for the
// error half of the test.
TEST(SocketOptions, AReceiveTimeOutEndsAfterItsTimeAndSoErrorReadsOnce) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        const so_sockaddr_in me = addr4(0, 5000);
        ASSERT_EQ(zvapi_bind(fd, &me, sizeof me), 0);
        // Two seconds and no microseconds.
        const int32_t tv[2] = {2, 0};
        ASSERT_EQ(zvapi_setsockopt(fd, kLevel, 4102, tv, sizeof tv), 0);
        // a reader task waits; the test's clock runs on
        static int32_t s_fd, s_result, s_error;
        // Static for the same reason as the others: the task's entry captures nothing.
        static uint32_t s_ended;
        s_fd = fd;
        // The receive answers a length or -1, so -2 stands for not finished.
        s_result = -2;
        // Taken before the task exists, so the measured time also covers its start.
        const uint32_t t0 = stack_ticks();
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(
                      [](void *) {
                          uint8_t buf[8];
                          s_result = zvapi_recv(s_fd, buf, sizeof buf, 0);
                          // Read in the same task straight after the receive, before another call
                          // on the socket can change it.
                          s_error = zvapi_errno(s_fd);
                          s_ended = stack_ticks();
                      },
                      4096, "reader", 9, &t),
                  0);
        // The two waits look at the reader at 1950 ms and at 2050 ms, on both sides of the 2 s
        // limit.
        ipstack_test::wait_ms(1950);
        EXPECT_EQ(s_result, -2) << "still waiting before 2 s";
        ipstack_test::wait_ms(100);
        ASSERT_EQ(s_result, -1);
        EXPECT_EQ(s_error, SOE_WOULDBLOCK);
        const uint32_t waited = s_ended - t0;
        // the OS's tick (1 ms) is the time-out's grain
        EXPECT_GE(waited, 2u * STACK_TICKS_PER_SEC - STACK_TICKS_PER_SEC / 1000);
        // The reader may be up to a tenth of a second late, for its start and for being scheduled.
        EXPECT_LE(waited, 2u * STACK_TICKS_PER_SEC + STACK_TICKS_PER_SEC / 10);
        // a port unreachable for the connected socket: SO_ERROR reads 7, then 0
        const so_sockaddr_in peer = addr4(kP, 7000);
        // Connecting ties the socket to this peer, so that the unreachable message for port 7000
        // can be matched to it.
        ASSERT_EQ(zvapi_connect(fd, &peer, sizeof peer), 0);
        ASSERT_EQ(zvapi_send(fd, "hey", 3, 0), 3);
        ASSERT_EQ(link.sent.size(), 1u);
        // The IP header (20 bytes) and the UDP header (8 bytes) of what was sent, as an ICMP error
        // quotes them.
        const Bytes quote(link.sent[0].bytes.begin(), link.sent[0].bytes.begin() + 28);
        ASSERT_TRUE(link.inject(ipv4(header(1, kP, kMe), icmp4(3, 3, 0, quote)), 0x0800));
        settle();
        // Reading the pending error also clears it, which is why the second read must give 0.
        EXPECT_EQ(get_int(fd, 4103), SOE_CONNREFUSED);
        EXPECT_EQ(get_int(fd, 4103), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// ---- multicast ------------------------------------------------------------------------------
int32_t join4(int32_t fd, uint32_t group, uint32_t ifaddr = 0, int32_t option = 12) {
    // The record is the group followed by the address of the interface, both in wire order. An
    // interface of 0 leaves the choice to the stack. Option 12 joins and 13 leaves, and both take
    // this same record.
    const uint32_t rec[2] = {n32(group), ifaddr != 0 ? n32(ifaddr) : 0};
    return zvapi_setsockopt(fd, kLevel, option, rec, sizeof rec);
}

// Three sockets share port 5000 and two of them join the group. Delivery must follow membership
// and not the port alone. The rest of the test follows the membership record from its defaults,
// through its limit of twenty, to its release.
TEST(Multicast, MembersOfAGroupEachGetItsDatagramsOthersNone) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        // The flag is put on the interface by hand, before the first join.
        link.ifp()->n_flags |= NF_MCAST;
        const uint32_t group = ip4(239, 1, 1, 1);
        int32_t fds[3];
        for (int32_t &fd : fds) {
            fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
            // The reuse option has to be set before the bind, or the second socket would be
            // refused port 5000.
            ASSERT_EQ(set_int(fd, 4, 1), 0);
            const so_sockaddr_in a = addr4(0, 5000);
            ASSERT_EQ(zvapi_bind(fd, &a, sizeof a), 0);
        }
        ASSERT_EQ(join4(fds[0], group), 0);
        // Names the interface by its address, where the join above left it open. Both reach the
        // same interface, which the refused repeat below shows.
        ASSERT_EQ(join4(fds[1], group, kMe), 0);
        EXPECT_EQ(join4(fds[1], group), -1) << "twice on the same interface";
        EXPECT_EQ(zvapi_errno(fds[1]), SOE_ADDRINUSE);
        EXPECT_EQ(join4(fds[2], ip4(10, 1, 1, 1)), -1) << "not class D";
        EXPECT_EQ(zvapi_errno(fds[2]), SOE_INVAL);
        EXPECT_EQ(join4(fds[2], group, ip4(10, 9, 9, 9)), -1) << "no such interface";
        EXPECT_EQ(zvapi_errno(fds[2]), SOE_ADDRNOTAVAIL);
        for (uint8_t i = 0; i < 3; ++i) {
            // Each body differs in length (100, 101, 102) and in fill (0xA0, 0xA1, 0xA2), so a
            // lost, doubled or swapped datagram is noticed.
            Bytes body(100 + i, uint8_t(0xA0 + i));
            ASSERT_TRUE(link.inject(udp4_datagram(kP, group, Udp{4000, 5000}, body), 0x0800));
        }
        settle();
        uint8_t buf[200];
        // Both members are read in full: each has its own copy, and one member's reading does not
        // use up the other's.
        for (int k = 0; k < 2; ++k)
            for (uint8_t i = 0; i < 3; ++i) {
                ASSERT_EQ(zvapi_recv(fds[k], buf, sizeof buf, SO_MSG_DONTWAIT), 100 + i) << k;
                EXPECT_EQ(buf[0], 0xA0 + i);
            }
        EXPECT_EQ(zvapi_recv(fds[2], buf, sizeof buf, SO_MSG_DONTWAIT), -1) << "bound there but not a member";
        EXPECT_TRUE(link.sent.empty()) << "no port unreachable for a group";
        // options' defaults and the record's life
        EXPECT_EQ(get_int(fds[2], 10), 1);
        // Option 11 is a switch that starts at 1; the 2 tried next is refused.
        EXPECT_EQ(get_int(fds[2], 11), 1);
        EXPECT_EQ(set_int(fds[2], 11, 2), -1);
        // The value is cut to one byte: 0x120 becomes 0x20.
        ASSERT_EQ(set_int(fds[2], 10, 0x120), 0);
        EXPECT_EQ(get_int(fds[2], 10), 0x20) << "the low byte";
        ASSERT_EQ(set_int(fds[2], 9, int32_t(n32(kMe))), 0);
        EXPECT_EQ(uint32_t(get_int(fds[2], 9)), n32(kMe));
        EXPECT_EQ(set_int(fds[2], 9, int32_t(n32(ip4(1, 2, 3, 4)))), -1);
        // a datagram to the group leaves by that interface
        const so_sockaddr_in to_group = addr4(group, 5000);
        // fds[2] never joined the group: sending to it takes no membership.
        ASSERT_EQ(zvapi_sendto(fds[2], "g", 1, 0, &to_group, sizeof to_group), 1);
        ASSERT_EQ(link.sent.size(), 1u);
        Ip4 out;
        Bytes udp;
        ASSERT_TRUE(parse_ipv4(link.sent[0].bytes, &out, &udp));
        EXPECT_EQ(out.dst, group);
        // The socket is bound to address 0, so the source is taken from the interface chosen
        // above.
        EXPECT_EQ(out.src, kMe);
        // twenty memberships and no more
        for (uint8_t i = 2; i <= 20; ++i) ASSERT_EQ(join4(fds[0], ip4(239, 1, 1, i)), 0) << int(i);
        EXPECT_EQ(join4(fds[0], ip4(239, 1, 1, 21)), -1);
        EXPECT_EQ(zvapi_errno(fds[0]), SOE_TOOMANY);
        // leaving every group frees the record
        EXPECT_EQ(join4(fds[0], ip4(239, 9, 9, 9), 0, 13), -1) << "not a member";
        EXPECT_EQ(zvapi_errno(fds[0]), SOE_ADDRNOTAVAIL);
        // Starts at 1 so that the very first membership is left as well.
        for (uint8_t i = 1; i <= 20; ++i) ASSERT_EQ(join4(fds[0], ip4(239, 1, 1, i), 0, 13), 0) << int(i);
        // The socket's multicast record goes away with its last membership.
        EXPECT_EQ(sock_desc_to_socket(fds[0])->mcast, nullptr);
        // Memberships are kept per socket, but the group is kept per interface and lasts until its
        // last member is gone. Here fds[1] still has it.
        EXPECT_NE(ip_group_find(n32(group), link.ifp()), nullptr) << "the other member still holds the group";
        // Closing fds[1] without leaving has to drop its membership too, or the interface would
        // keep the group with no member.
        for (const int32_t fd : fds) EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(ip_group_find(n32(group), link.ifp()), nullptr) << "closing left it";
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The IPv6 side uses other options and names the interface by number instead of by address. Socket
// a goes through join, settings and leave; socket b shows that binding to the group's address is
// not the same as joining, and later what a close does to a membership.
TEST(Multicast, Ipv6GroupsHopsAndMemberships) {
    run([] {
        one_link6();
        Link link("rmnet_data1");
        link.ifp()->n_flags |= NF_MCAST;
        // The options count interfaces from 1 where if_index counts from 0, which leaves 0 free to
        // mean no particular interface.
        const uint32_t index = uint32_t(if_index(link.ifp()) + 1);
        // The record is 20 bytes: the 16 of the group and then the interface number in the
        // machine's own byte order. Option 83 joins and 84 leaves.
        auto join = [&](int32_t fd, const Ip6Addr &g, int32_t option = 83) {
            uint8_t rec[20];
            memcpy(rec, g.data(), 16);
            memcpy(rec + 16, &index, 4);
            return zvapi_setsockopt(fd, kLevel, option, rec, sizeof rec);
        };
        const Ip6Addr group = ip6("ff05::1:3");
        const int32_t a = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0), b = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
        // An IPv6 group begins with ff; this is a unicast address.
        EXPECT_EQ(join(a, ip6("2001:db8::5")), -1) << "not a group";
        EXPECT_EQ(zvapi_errno(a), SOE_INVAL);
        ASSERT_EQ(join(a, group), 0);
        // both on the group's port: a a member, b only sending there
        ASSERT_EQ(set_int(b, 80, int32_t(index)), 0);
        for (const int32_t fd : {a, b}) {
            const so_sockaddr_in6 p = addr6(group, 5000);
            // As with IPv4, reuse comes before the bind so that both sockets can hold the same
            // address and port.
            ASSERT_EQ(set_int(fd, 4, 1), 0);
            ASSERT_EQ(zvapi_bind(fd, &p, sizeof p), 0);
        }
        // The membership was made before the bind and is still in force, so a repeat is refused.
        EXPECT_EQ(join(a, group), -1);
        EXPECT_EQ(zvapi_errno(a), SOE_ADDRINUSE);
        // hops: -1 is 1, 256 is refused
        ASSERT_EQ(set_int(a, 81, -1), 0);
        EXPECT_EQ(get_int(a, 81), 1);
        // The hop limit is one byte wide, so 255 is the highest value that could be sent.
        EXPECT_EQ(set_int(a, 81, 256), -1);
        EXPECT_EQ(zvapi_errno(a), SOE_INVAL);
        ASSERT_EQ(set_int(a, 80, int32_t(index)), 0);
        EXPECT_EQ(get_int(a, 80), int32_t(index));
        // There is no interface number 99.
        EXPECT_EQ(set_int(a, 80, 99), -1);
        // One datagram, sent to the address and port both sockets are bound to, so that membership
        // alone decides who gets it.
        ASSERT_TRUE(link.inject(ip6_test::datagram(kP6, group, 17, udp6(kP6, group, Udp{4000, 5000}, {'g'})), 0x86DD));
        settle();
        uint8_t buf[8];
        EXPECT_EQ(zvapi_recv(a, buf, sizeof buf, SO_MSG_DONTWAIT), 1);
        EXPECT_EQ(zvapi_recv(b, buf, sizeof buf, SO_MSG_DONTWAIT), -1) << "not a member";
        // leaving frees the group and the record (defaults again)
        ASSERT_EQ(set_int(a, 80, 0), 0);
        // The interface choice was put back to 0 just before this leave. With the group gone as
        // well, the record holds nothing but defaults and can be freed.
        ASSERT_EQ(join(a, group, 84), 0);
        EXPECT_EQ(join(a, group, 84), -1);
        EXPECT_EQ(zvapi_errno(a), SOE_ADDRNOTAVAIL);
        EXPECT_EQ(sock_desc_to_socket(a)->mcast, nullptr);
        // a was the one member, so the interface forgets the group with it.
        EXPECT_EQ(ip6_mcast_find(group.data(), link.ifp()), nullptr);
        // a member closed without leaving gives its group up
        ASSERT_EQ(join(b, group), 0);
        // The group is there again before the close, so the null found afterwards comes from the
        // close itself.
        EXPECT_NE(ip6_mcast_find(group.data(), link.ifp()), nullptr);
        EXPECT_EQ(zvapi_socketclose(b), 0);
        EXPECT_EQ(ip6_mcast_find(group.data(), link.ifp()), nullptr);
        EXPECT_EQ(zvapi_socketclose(a), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// ---- raw and capture sockets --------------------------------------------------------------------
Bytes echo4(uint32_t src, uint32_t dst, uint16_t id) {
    // An ICMP echo request (type 8) of 20 + 8 + 4 = 32 bytes. The id serves both as the IP
    // identification and as the upper half of the echo's id and sequence word; the sequence is 1.
    return ipv4(header(1, src, dst, id), icmp4(8, 0, uint32_t(id) << 16 | 1, {'p', 'i', 'n', 'g'}));
}

// Protocol 255 makes a capture socket, protocol 1 an ordinary raw one. First cap is made ready
// step by step, then the table tries calls that clash with it or with the socket's own state.
TEST(RawSockets, BindsConnectsAndSendsAnswerTheirErrors) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t cap = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 255);
        const int32_t cap2 = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 255);
        const int32_t icmp = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 1);
        ASSERT_GT(cap, 0);
        ASSERT_GT(icmp, 0);
        const so_sockaddr_in me = addr4(kMe, 0), peer = addr4(kP, 0);
        // not ready until bound with own headers
        uint8_t buf[64] = {};
        zv_fd_set set;
        zvapi_fd_zero(&set);
        // A socket that is not ready cannot even enter a descriptor set, so select does not come
        // to wait on it.
        EXPECT_EQ(zvapi_fd_set(cap, &set), -1);
        EXPECT_EQ(zvapi_recv(cap, buf, sizeof buf, SO_MSG_DONTWAIT), -1);
        EXPECT_EQ(zvapi_sendto(cap, buf, 28, 0, &peer, sizeof peer), -1);
        ASSERT_EQ(zvapi_bind(cap, &me, sizeof me), 0);
        EXPECT_EQ(zvapi_fd_set(cap, &set), -1) << "still without own headers";
        // Option 2 says that the sender writes the IP header itself. Together with the bind above
        // it makes the capture socket ready.
        ASSERT_EQ(set_int(cap, 2, 1), 0);
        EXPECT_EQ(get_int(cap, 2), 1);
        EXPECT_EQ(zvapi_fd_set(cap, &set), 0);
        struct Case {
            const char *what;
            std::function<int32_t()> call;
            int32_t fd, error;
        };
        const so_sockaddr_in any = addr4(0, 0), not_mine = addr4(ip4(10, 9, 9, 9), 0);
        // cap holds kMe by now, which is what the first and third rows run into. The rows are run
        // in order.
        const Case cases[] = {
            {"a second capture of the address", [&] { return zvapi_bind(cap2, &me, sizeof me); }, cap2, SOE_INVAL},
            {"a capture without address", [&] { return zvapi_bind(cap2, &any, sizeof any); }, cap2, SOE_INVAL},
            {"a captured address for protocol 1", [&] { return zvapi_bind(icmp, &me, sizeof me); }, icmp, SOE_INVAL},
            {"an address not ours", [&] { return zvapi_bind(icmp, &not_mine, sizeof not_mine); }, icmp,
             SOE_ADDRNOTAVAIL},
            {"connecting a capture", [&] { return zvapi_connect(cap, &peer, sizeof peer); }, cap, SOE_INVAL},
            {"a destination on a connected socket",
             [&] {
                 // The connect has to succeed first, as it creates the state the next call is
                 // refused for. From here on icmp is a connected socket.
                 EXPECT_EQ(zvapi_connect(icmp, &peer, sizeof peer), 0);
                 return zvapi_sendto(icmp, buf, 8, 0, &peer, sizeof peer);
             },
             icmp, SOE_ISCONN},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(c.call(), -1) << c.what;
            // Read right after the refused call, from the socket that the row names.
            EXPECT_EQ(zvapi_errno(c.fd), c.error) << c.what;
        }
        // Address 0 is refused to a capture socket but accepted for protocol 1, and the failed
        // binds before it have not spoiled the socket.
        EXPECT_EQ(zvapi_bind(icmp, &any, sizeof any), 0);
        EXPECT_TRUE(link.sent.empty());
        for (const int32_t fd : {cap, cap2, icmp}) EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A capture socket needs both its address and its own headers before a
// receive, a send or a descriptor set takes it; with both, the same send
// leaves.
TEST(RawSockets, ACaptureSocketIsRefusedUntilItHasAnAddressAndOwnHeaders) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const so_sockaddr_in me = addr4(kMe, 0), peer = addr4(kP, 0);
        // A complete datagram with a good header from kMe to kP, so that whether it leaves depends
        // on the socket's state alone.
        const Bytes d = echo4(kMe, kP, 0x55);
        struct Case {
            const char *what;
            bool bound, own_header;
        };
        // All four combinations of the two conditions, each on a new socket.
        for (const Case c : {Case{"neither", false, false}, Case{"an address only", true, false},
                             Case{"own headers only", false, true}, Case{"both", true, true}}) {
            SCOPED_TRACE(c.what);
            const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 255);
            ASSERT_GT(fd, 0);
            if (c.bound) {
                ASSERT_EQ(zvapi_bind(fd, &me, sizeof me), 0);
            }
            if (c.own_header) {
                ASSERT_EQ(set_int(fd, 2, 1), 0);
            }
            const bool ready = c.bound && c.own_header;
            // The list of sent packets grows over the cases, so each one compares with the count
            // at its own start.
            const size_t sent_before = link.sent.size();
            zv_fd_set set;
            zvapi_fd_zero(&set);
            EXPECT_EQ(zvapi_fd_set(fd, &set), ready ? 0 : -1);
            EXPECT_EQ(zvapi_sendto(fd, d.data(), int32_t(d.size()), 0, &peer, sizeof peer), ready ? int32_t(d.size()) : -1);
            EXPECT_EQ(link.sent.size(), sent_before + (ready ? 1 : 0));
            uint8_t buf[64];
            // Answers -1 whether the socket is refused or merely has nothing to read; the error
            // code below tells the two apart for the ready one.
            EXPECT_EQ(zvapi_recv(fd, buf, sizeof buf, SO_MSG_DONTWAIT), -1);
            if (ready) {
                EXPECT_EQ(zvapi_errno(fd), SOE_WOULDBLOCK) << "taken, and nothing held";
            }
            // Closing in each round gives kMe back. A second capture socket on the same address
            // would be refused its bind in the next round.
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// With option 2 the caller's bytes are the IP packet. The stack completes two fields, the
// identification when it is 0 and the header checksum, and refuses a header that contradicts the
// length it was given.
TEST(RawSockets, AnOwnHeaderDatagramLeavesAsWrittenWithIdAndChecksumFilled) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 1);
        ASSERT_EQ(set_int(fd, 2, 1), 0);
        Bytes d = echo4(kMe, kP, 0x77);
        d[4] = d[5] = 0;     // identification left to the stack
        d[10] = d[11] = 0;   // and the header checksum
        const so_sockaddr_in to = addr4(kP, 0);
        ASSERT_EQ(zvapi_sendto(fd, d.data(), int32_t(d.size()), 0, &to, sizeof to), int32_t(d.size()));
        ASSERT_EQ(link.sent.size(), 1u);
        const Bytes &out = link.sent[0].bytes;
        // The same size shows that no second IP header was put in front.
        ASSERT_EQ(out.size(), d.size());
        EXPECT_NE(out[4] | out[5], 0) << "identification filled";
        // Summing a header together with its correct checksum gives 0, so this checks the filled
        // field without knowing its value.
        EXPECT_EQ(checksum(out.data(), 20), 0) << "header checksum computed";
        // The three comparisons cover bytes 0 to 3, 6 to 9 and 12 to the end. Left out are 4 and 5
        // (identification) and 10 and 11 (checksum), the two fields the stack fills.
        EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(d.begin() + 12, d.end())) << "the rest as written";
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(d.begin(), d.begin() + 4));
        EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 10), Bytes(d.begin() + 6, d.begin() + 10));
        // an identification of the writer's own is kept
        Bytes own = d;
        // The checksum bytes are still 0 in this copy, so the stack has to compute it over the
        // header with the identification 0x1234.
        own[4] = 0x12, own[5] = 0x34;
        ASSERT_EQ(zvapi_sendto(fd, own.data(), int32_t(own.size()), 0, &to, sizeof to), int32_t(own.size()));
        ASSERT_EQ(link.sent.size(), 2u);
        EXPECT_EQ(link.sent[1].bytes[4], 0x12);
        EXPECT_EQ(link.sent[1].bytes[5], 0x34);
        EXPECT_EQ(checksum(link.sent[1].bytes.data(), 20), 0);
        // Takes the second packet off again, so that the counts below start from 1.
        link.sent.pop_back();
        // a header that does not describe the bytes is refused, nothing leaves
        struct Bad {
            const char *what;
            size_t at;
            uint8_t value;
        };
        // Each row overwrites one byte of the good packet of 32 bytes. 0x41 claims a header of 4
        // words, 16 bytes, under the minimum of 20, and 0x4F claims 15 words, 60 bytes. 31 as
        // total length is one short, and 0x7F in its high byte makes it 0x7F20, or 32,544.
        for (const Bad b : {Bad{"version 6", 0, 0x65}, Bad{"header length 4", 0, 0x41}, Bad{"header past the end", 0, 0x4F},
                            Bad{"total length short", 3, uint8_t(d.size() - 1)}, Bad{"total length long", 2, 0x7F}}) {
            Bytes w = d;
            w[b.at] = b.value;
            // For this row the packet grows to 40 bytes and its total length is set to match, so
            // the 60-byte header is the one thing that does not fit.
            if (b.at == 0 && b.value == 0x4F) w.resize(40);
            if (b.at == 0 && b.value == 0x4F) w[2] = 0, w[3] = 40;
            EXPECT_EQ(zvapi_sendto(fd, w.data(), int32_t(w.size()), 0, &to, sizeof to), -1) << b.what;
            EXPECT_EQ(zvapi_errno(fd), SOE_INVAL) << b.what;
        }
        ASSERT_EQ(link.sent.size(), 1u);
        // a plain raw socket gets the stack's header with its protocol
        const int32_t plain = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 253);
        // Without option 2 the four bytes are payload, and the stack writes the header around
        // them.
        ASSERT_EQ(zvapi_sendto(plain, "data", 4, 0, &to, sizeof to), 4);
        ASSERT_EQ(link.sent.size(), 2u);
        Ip4 h;
        Bytes payload;
        std::string why;
        ASSERT_TRUE(parse_ipv4(link.sent[1].bytes, &h, &payload, &why)) << why;
        EXPECT_EQ(h.protocol, 253);
        EXPECT_EQ(h.src, kMe);
        EXPECT_EQ(payload, (Bytes{'d', 'a', 't', 'a'}));
        // and receives the payload of its protocol with the sender
        ASSERT_TRUE(link.inject(ipv4(header(253, kQ, kMe), {'i', 'n'}), 0x0800));
        settle();
        uint8_t buf[16];
        so_sockaddr_in from{};
        int32_t from_len = sizeof from;
        // The two payload bytes come without the IP header; a capture socket, in contrast, reads
        // the whole packet.
        ASSERT_EQ(zvapi_recv_from(plain, buf, sizeof buf, 0, &from, &from_len), 2);
        EXPECT_EQ(from.addr, n32(kQ));
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(zvapi_socketclose(plain), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Links the nodes inside the caller's vector, so the list is good as long as that vector lives and
// is not resized. For {kP, kP} it gives two nodes, the second with a null next. No peers gives
// null, which as an option value clears the filter.
so_addr_list *list_of4(std::vector<so_addr_list> &nodes, const std::vector<uint32_t> &peers) {
    // The full size is set before any address of a node is taken, since growing the vector later
    // would move the nodes.
    nodes.assign(peers.size(), so_addr_list{});
    for (size_t i = 0; i < peers.size(); ++i) {
        nodes[i].addr.in = addr4(peers[i], 0);
        nodes[i].next = i + 1 < peers.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : &nodes[0];
}

// A capture socket takes the packets sent to its address away from the stack, except those from
// peers on its filter list, which the stack handles as usual. An echo from each kind of peer shows
// both ways: P gets a reply, and Q's request lands in the socket.
TEST(CaptureSockets, EveryPacketForTheAddressButTheFilteredPeersComesToTheSocket) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        const int32_t cap = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 255);
        const so_sockaddr_in me = addr4(kMe, 0);
        // Own headers come before the bind here and after it in the raw socket tests; either order
        // works.
        ASSERT_EQ(set_int(cap, 2, 1), 0);
        ASSERT_EQ(zvapi_bind(cap, &me, sizeof me), 0);
        std::vector<so_addr_list> nodes;
        // The list is passed with length 0, as its end is marked by the null next and not by a
        // size.
        ASSERT_EQ(zvapi_setsockopt(cap, kLevel, 17, list_of4(nodes, {kP, kP}), 0), 0) << "a duplicate is kept once";
        // the list reads back as records the caller frees
        so_addr_list *back = nullptr;
        // What is copied out is a pointer to the list, so the length is that of a pointer.
        int32_t len = sizeof back;
        ASSERT_EQ(zvapi_getsockopt(cap, kLevel, 17, &back, &len), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->addr.in.family, SO_AF_INET);
        EXPECT_EQ(back->addr.in.addr, n32(kP));
        // P was given twice and comes back once.
        EXPECT_EQ(back->next, nullptr);
        so_addr_list_free(back);
        // an echo from P is the stack's to answer, one from Q the socket's
        ASSERT_TRUE(link.inject(echo4(kP, kMe, 1), 0x0800));
        // Kept so that the packet read from the socket can be compared byte by byte.
        const Bytes from_q = echo4(kQ, kMe, 2);
        ASSERT_TRUE(link.inject(from_q, 0x0800));
        settle();
        // Q's echo was captured, so the stack must not answer it as well.
        ASSERT_EQ(link.sent.size(), 1u) << "only P answered";
        Ip4 h;
        Bytes icmp;
        ASSERT_TRUE(parse_ipv4(link.sent[0].bytes, &h, &icmp));
        EXPECT_EQ(h.dst, kP);
        EXPECT_EQ(icmp[0], 0) << "an echo reply";
        uint8_t buf[128];
        so_sockaddr_in from{};
        int32_t from_len = sizeof from;
        // The full packet size, IP header included.
        ASSERT_EQ(zvapi_recv_from(cap, buf, sizeof buf, 0, &from, &from_len), int32_t(from_q.size()));
        EXPECT_EQ(Bytes(buf, buf + from_q.size()), from_q) << "read whole";
        EXPECT_EQ(from.addr, n32(kQ));
        // a bad record leaves the list as it was; null clears it
        std::vector<so_addr_list> bad;
        // The first record, Q, is good and the second has address 0. The list is taken whole or
        // not at all, so Q must not be added and P must still be there.
        EXPECT_EQ(zvapi_setsockopt(cap, kLevel, 17, list_of4(bad, {kQ, 0}), 0), -1);
        EXPECT_EQ(raw255_filter_has(n32(kMe), n32(kP)), 1);
        EXPECT_EQ(raw255_filter_has(n32(kMe), n32(kQ)), 0);
        // With the list cleared, P is no longer an exception.
        ASSERT_EQ(zvapi_setsockopt(cap, kLevel, 17, nullptr, 0), 0);
        EXPECT_EQ(raw255_filter_has(n32(kMe), n32(kP)), 0);
        // a UDP socket's option 17 is refused
        const int32_t udp = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        EXPECT_EQ(zvapi_setsockopt(udp, kLevel, 17, list_of4(nodes, {kP}), 0), -1);
        EXPECT_EQ(zvapi_socketclose(udp), 0);
        EXPECT_EQ(zvapi_socketclose(cap), 0);
        // The close gives the address back, so the stack handles its packets itself again.
        EXPECT_EQ(raw255_bound_to(n32(kMe)), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Follows the IPv4 test with 16-byte addresses, and adds a plain raw socket on a second address of
// the same interface.
TEST(CaptureSockets, TheSameOverIpv6) {
    run([] {
        one_link6();
        Link link("rmnet_data1");
        const int32_t cap = zvapi_socket(SO_AF_INET6, SOCK_RAW_T, 255);
        const so_sockaddr_in6 me = addr6(kMe6, 0);
        ASSERT_EQ(set_int(cap, 2, 1), 0);
        ASSERT_EQ(zvapi_bind(cap, &me, sizeof me), 0);
        const int32_t cap2 = zvapi_socket(SO_AF_INET6, SOCK_RAW_T, 255);
        // One address has one capture socket, as over IPv4.
        EXPECT_EQ(zvapi_bind(cap2, &me, sizeof me), -1);
        EXPECT_EQ(zvapi_errno(cap2), SOE_INVAL);
        // Zeroed, so next is null and the list ends after this one node.
        so_addr_list node{};
        node.addr.in6 = addr6(kP6, 0);
        ASSERT_EQ(zvapi_setsockopt(cap, kLevel, 17, &node, 0), 0);
        so_addr_list *back = nullptr;
        int32_t len = sizeof back;
        ASSERT_EQ(zvapi_getsockopt(cap, kLevel, 17, &back, &len), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->addr.in6.family, SO_AF_INET6);
        EXPECT_EQ(memcmp(back->addr.in6.addr, kP6.data(), 16), 0);
        so_addr_list_free(back);
        ASSERT_TRUE(link.inject(ip6_test::echo_request(kP6, kMe6, 1, 1, {'p'}), 0x86DD));
        const Bytes from_q = ip6_test::echo_request(kQ6, kMe6, 2, 1, {'q'});
        ASSERT_TRUE(link.inject(from_q, 0x86DD));
        settle();
        // Type 129 is the ICMPv6 echo reply. Other ICMPv6 packets on the link are filtered out, so
        // that they do not disturb the count.
        const auto replies = ip6_test::icmps_of(ip6_test::datagrams(link.sent, false), 129);
        ASSERT_EQ(replies.size(), 1u) << "only P answered";
        EXPECT_EQ(replies[0].h.dst, kP6);
        uint8_t buf[128];
        so_sockaddr_in6 from{};
        int32_t from_len = sizeof from;
        // Here too the packet is read whole, with its IPv6 header.
        ASSERT_EQ(zvapi_recv_from(cap, buf, sizeof buf, 0, &from, &from_len), int32_t(from_q.size()));
        EXPECT_EQ(Bytes(buf, buf + from_q.size()), from_q);
        EXPECT_EQ(memcmp(from.addr, kQ6.data(), 16), 0);
        // The size of an IPv6 socket address, against 16 for IPv4.
        EXPECT_EQ(from_len, 28);
        // a raw socket of a protocol the stack does not take gets its payload
        const int32_t raw = zvapi_socket(SO_AF_INET6, SOCK_RAW_T, 253);
        const Ip6Addr other = ip6("2001:db8::2");
        // Gives the interface a second address. kMe6 belongs to the capture socket, and Q is not
        // on its filter list, so a packet from Q to kMe6 would go there instead of to the raw
        // socket.
        netif_set_ip6_aux_addr("rmnet_data1", other.data());
        ASSERT_TRUE(link.inject(ip6_test::datagram(kQ6, other, 253, {'r', 'a', 'w'}), 0x86DD));
        settle();
        // Three bytes: the payload without its IPv6 header.
        ASSERT_EQ(zvapi_recv_from(raw, buf, sizeof buf, 0, &from, &from_len), 3);
        EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{'r', 'a', 'w'}));
        EXPECT_EQ(memcmp(from.addr, kQ6.data(), 16), 0);
        for (const int32_t fd : {cap, cap2, raw}) EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
