// NAT between the tethered host's network on "ecm5" (192.168.225.1/24) and
// a data call on "rmnet_data0" (10.0.2.15/24), with scripted hosts on both
// sides, in virtual time. Every datagram that leaves is parsed by the
// scripted peer, checksums included.
#include <gtest/gtest.h>

#include <string>

#include "ip4_test_util.h"
#include "nat.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// These addresses are in host byte order, so masks can be applied to them directly; the NAT's
// table keeps network order, which is why entry_for converts before it compares.
const uint32_t kEcm = ip4(192, 168, 225, 1), kWan = ip4(10, 0, 2, 15), kServer = ip4(203, 0, 113, 5);
const uint32_t kHostA = ip4(192, 168, 225, 20), kHostB = ip4(192, 168, 225, 21);
const Mac kMacB = {0x02, 0, 0, 0, 0, 0x21};

// Any address other than host B's gets host A's hardware address.
Mac mac_of(uint32_t host) { return host == kHostB ? kMacB : kHost; }

// The two sides, with both LAN hosts known to ARP.
struct Net {
    Link lan{"ecm5"}, wan{"rmnet_data0"};
    Net() {
        // Each host broadcasts an ARP packet for the stack's own LAN address, from which the stack
        // learns the sender's pair of addresses. Without it the first datagram towards a host
        // would have to wait for address resolution.
        for (uint32_t h : {kHostA, kHostB}) {
            Arp a;
            a.sha = mac_of(h);
            a.spa = h;
            a.tpa = kEcm;
            EXPECT_TRUE(lan.inject(ether(kAll, a.sha, kEtherArp, arp(a))));
        }
        settle();
        // Whatever the stack answered is thrown away, so a test's first take sees only its own
        // traffic.
        lan.sent.clear();
    }
    // The frame's source hardware address is chosen from the datagram's source address, so one
    // helper serves both hosts. A failed ASSERT in these helpers leaves only the helper; the
    // calling test goes on.
    void from_lan(const Bytes &d) {
        Ip4 h;
        Bytes p;
        ASSERT_TRUE(parse_ipv4(d, &h, &p));
        ASSERT_TRUE(lan.inject(ether(kMe, mac_of(h.src), kEtherIp4, d)));
        settle();
    }
    void from_wan(const Bytes &d) {
        // This link carries bare IPv4 datagrams with no Ethernet header, so the protocol number is
        // passed beside the data.
        ASSERT_TRUE(wan.inject(d, 0x0800));
        settle();
    }
    // What left on a side since the last look.
    std::vector<Bytes> take(Link &l) {
        std::vector<Bytes> out = datagrams(l);
        l.sent.clear();
        return out;
    }
};

void data_call() { configure("rmnet_data0", kWan, 0xFFFFFF00, ip4(10, 0, 2, 2)); }

// The tests call this after data_call and after Net is built. Interfaces are named to the NAT by
// index, the WAN side first.
void enable() {
    const int wan = if_index(if_find("rmnet_data0")), lan = if_index(if_find("ecm5"));
    ASSERT_EQ(locked([&] { return nat_enable(1, wan, lan); }), 0);
}

// Room is made for a full table, then the vector shrinks to the number nat_entries reports. The
// result is a copy taken under the lock, so it does not follow later changes.
std::vector<nat_entry_info> entries() {
    return locked([] {
        std::vector<nat_entry_info> v(NAT_ENTRY_LIMIT);
        v.resize(nat_entries(v.data(), uint32_t(v.size())));
        return v;
    });
}

nat_stats stats() {
    nat_stats s;
    locked([&] {
        nat_stats_get(&s);
        return 0;
    });
    return s;
}

struct Udp4 {
    Ip4 ip;
    Udp udp;
    Bytes data;
    // The field as it was on the wire, kept so that a test can tell a datagram sent without a
    // checksum from one with a valid sum.
    uint16_t checksum = 0;
};
// The checksum is verified against the addresses in the datagram's own header, so a translation
// that changed an address or port without mending the sum fails here, in whichever test calls it.
Udp4 udp_of(const Bytes &d) {
    Udp4 u;
    Bytes p;
    EXPECT_TRUE(parse_ipv4(d, &u.ip, &p));
    std::string why;
    EXPECT_TRUE(parse_udp4(u.ip.src, u.ip.dst, p, &u.udp, &u.data, &why)) << why;
    // A failed EXPECT does not stop the function, so the length is tested before the checksum
    // bytes are read.
    if (p.size() >= 8) u.checksum = get16(&p[6]);
    return u;
}

struct Tcp4 {
    Ip4 ip;
    Tcp tcp;
    Bytes data;
};
// As in udp_of, the segment is checked against the addresses it arrived with, so each use also
// tests the mended TCP checksum.
Tcp4 tcp_of(const Bytes &d) {
    Tcp4 t;
    Bytes p;
    EXPECT_TRUE(parse_ipv4(d, &t.ip, &p));
    std::string why;
    EXPECT_TRUE(parse_tcp4(t.ip.src, t.ip.dst, p, &t.tcp, &t.data, &why)) << why;
    return t;
}

Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

Bytes tcp_seg(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
              const Bytes &payload = {}) {
    Tcp t;
    t.sport = sport;
    t.dport = dport;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    return tcp4_datagram(src, dst, t, payload, 0x100);
}

TEST(Nat, OffEveryDatagramPassesUnchangedAndNoEntryIsMade) {
    run([] {
        data_call();
        Net net;
        const Bytes sent[] = {
            udp4_datagram(kHostA, kServer, Udp{4000, 53}, {1, 2, 3}),
            tcp_seg(kHostA, kServer, 5000, 80, 1, 0, kSyn),
            ipv4(header(kIcmp, kHostA, kServer, 9), icmp4(8, 0, 0x00070001, {9, 9})),
        };
        for (const Bytes &d : sent) net.from_lan(d);
        const std::vector<Bytes> out = net.take(net.wan);
        ASSERT_EQ(out.size(), 3u);
        // Plain forwarding may change only the IPv4 header: the TTL drops by one, while the source
        // address and the whole payload, ports and checksum included, stay as sent.
        for (size_t i = 0; i < 3; ++i) {
            Ip4 got, want;
            Bytes gp, wp;
            ASSERT_TRUE(parse_ipv4(out[i], &got, &gp));
            ASSERT_TRUE(parse_ipv4(sent[i], &want, &wp));
            EXPECT_EQ(got.src, kHostA);
            EXPECT_EQ(got.ttl, want.ttl - 1);
            EXPECT_EQ(gp, wp) << i;
        }
        // inbound to the WAN address stays this host's
        net.from_wan(udp4_datagram(kServer, kWan, Udp{53, 1054}, {1}));
        EXPECT_TRUE(net.take(net.lan).empty());
        EXPECT_EQ(counts().udp_input, 1u);
        EXPECT_TRUE(entries().empty());
        // nat_busy gives 0 while the table is empty; once there are entries it gives -1, as the
        // next test shows.
        EXPECT_EQ(locked([] { return nat_busy(); }), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Nat, TwoHostsOnOneSourcePortGetTheirOwnMappedPortsAndTheirOwnReplies) {
    run([] {
        data_call();
        Net net;
        enable();
        net.from_lan(udp4_datagram(kHostA, kServer, Udp{4000, 53}, text("from a")));
        net.from_lan(udp4_datagram(kHostB, kServer, Udp{4000, 53}, text("from b")));
        const std::vector<Bytes> out = net.take(net.wan);
        ASSERT_EQ(out.size(), 2u);
        // Mapped ports are handed out upwards from 1054 in the order in which flows first appear,
        // a fact many later tests rely on when they address replies.
        const uint16_t mapped[] = {1054, 1055};
        for (size_t i = 0; i < 2; ++i) {
            const Udp4 u = udp_of(out[i]);
            EXPECT_EQ(u.ip.src, kWan);
            EXPECT_EQ(u.ip.dst, kServer);
            EXPECT_EQ(u.udp.sport, mapped[i]);
            EXPECT_EQ(u.udp.dport, 53);
            EXPECT_EQ(u.data, text(i == 0 ? "from a" : "from b"));
        }
        // the replies, B's first, each to its own host and port
        net.from_wan(udp4_datagram(kServer, kWan, Udp{53, 1055}, text("to b")));
        net.from_wan(udp4_datagram(kServer, kWan, Udp{53, 1054}, text("to a")));
        const std::vector<Bytes> back = net.take(net.lan);
        ASSERT_EQ(back.size(), 2u);
        const Udp4 b = udp_of(back[0]), a = udp_of(back[1]);
        EXPECT_EQ(b.ip.dst, kHostB);
        EXPECT_EQ(b.data, text("to b"));
        EXPECT_EQ(a.ip.dst, kHostA);
        EXPECT_EQ(a.data, text("to a"));
        for (const Udp4 &u : {a, b}) {
            EXPECT_EQ(u.ip.src, kServer);
            EXPECT_EQ(u.udp.dport, 4000);
        }
        // a second datagram of A's flow keeps its port
        net.from_lan(udp4_datagram(kHostA, kServer, Udp{4000, 53}, text("again")));
        const std::vector<Bytes> again = net.take(net.wan);
        ASSERT_EQ(again.size(), 1u);
        // The flow is found by its inside address and port, so no third entry or port is made for
        // it.
        EXPECT_EQ(udp_of(again[0]).udp.sport, 1054);
        EXPECT_EQ(entries().size(), 2u);
        EXPECT_EQ(locked([] { return nat_busy(); }), -1);
        // Neither reply was taken for this host's own UDP, although both were addressed to the WAN
        // address.
        EXPECT_EQ(counts().udp_input, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Nat, AUdpChecksumOfZeroStaysZeroBothWays) {
    run([] {
        data_call();
        Net net;
        enable();
        Bytes d = udp4_datagram(kHostA, kServer, Udp{4000, 53}, text("no sum"));
        // Offset 26 is the UDP checksum: 20 bytes of IPv4 header, then 6 into the UDP header. In
        // UDP over IPv4 zero means that no checksum was sent; adjusting it for the new address
        // would turn it into a wrong sum that the receiver would reject.
        d[26] = d[27] = 0;
        net.from_lan(d);
        std::vector<Bytes> out = net.take(net.wan);
        ASSERT_EQ(out.size(), 1u);
        Udp4 u = udp_of(out[0]);
        EXPECT_EQ(u.checksum, 0);
        EXPECT_EQ(u.udp.sport, 1054);
        Bytes r = udp4_datagram(kServer, kWan, Udp{53, 1054}, text("none"));
        // The way back rewrites the destination instead of the source, and must leave the zero
        // alone as well.
        r[26] = r[27] = 0;
        net.from_wan(r);
        out = net.take(net.lan);
        ASSERT_EQ(out.size(), 1u);
        u = udp_of(out[0]);
        EXPECT_EQ(u.checksum, 0);
        EXPECT_EQ(u.udp.dport, 4000);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The result points into v and lasts only as long as v does. Passing entries() directly is fine
// for a comparison with null; to read fields, keep the vector in a variable as the tests do.
const nat_entry_info *entry_for(const std::vector<nat_entry_info> &v, uint32_t inside, uint16_t port) {
    for (const nat_entry_info &e : v)
        if (e.inside == n32(inside) && e.orig_port == port) return &e;
    return nullptr;
}

// An established connection is kept 300 s after its last segment; one
// never answered (state 0) a thirty-second of that.
TEST(Nat, IdleTcpEntriesAgeByTheirState) {
    run([] {
        data_call();
        Net net;
        enable();
        // A full handshake, SYN, SYN with ACK, then ACK, brings the entry to state 4, the one with
        // the long idle time.
        net.from_lan(tcp_seg(kHostA, kServer, 5000, 80, 100, 0, kSyn));
        net.from_wan(tcp_seg(kServer, kWan, 80, 1054, 900, 101, kSyn | kAck));
        net.from_lan(tcp_seg(kHostA, kServer, 5000, 80, 101, 901, kAck));
        ASSERT_EQ(net.take(net.lan).size(), 1u);
        ASSERT_EQ(net.take(net.wan).size(), 2u);
        // A lone reset from B makes an entry that stays in state 0, since nothing answers it.
        net.from_lan(tcp_seg(kHostB, kServer, 5001, 80, 7, 0, kRst));
        std::vector<nat_entry_info> v = entries();
        ASSERT_NE(entry_for(v, kHostA, 5000), nullptr);
        EXPECT_EQ(entry_for(v, kHostA, 5000)->state, 4);
        ASSERT_NE(entry_for(v, kHostB, 5001), nullptr);
        EXPECT_EQ(entry_for(v, kHostB, 5001)->state, 0);
        // The short limit is 300 / 32, about 9.4 s: at 8 s B's entry must still be there, and at
        // 10.5 s it must be gone.
        wait_ms(8000);
        EXPECT_NE(entry_for(entries(), kHostB, 5001), nullptr);
        wait_ms(2500);
        EXPECT_EQ(entry_for(entries(), kHostB, 5001), nullptr);
        // The 10.5 s already waited are taken off, so this check falls at 299 s and the next at
        // 301 s, either side of the 300 s limit.
        wait_ms(299000 - 10500);
        EXPECT_NE(entry_for(entries(), kHostA, 5000), nullptr);
        wait_ms(2000);
        EXPECT_EQ(entry_for(entries(), kHostA, 5000), nullptr);
        EXPECT_EQ(locked([] { return nat_busy(); }), 0);
        // the connection's next segment from outside is this host's now
        net.from_wan(tcp_seg(kServer, kWan, 80, 1054, 901, 101, kAck));
        // With its entry gone, port 1054 no longer leads to host A, so nothing goes out on the
        // LAN.
        EXPECT_TRUE(net.take(net.lan).empty());
        EXPECT_EQ(stats().removed_tcp, 2u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// UDP and ICMP entries go after their own idle times: 120 s and 30 s.
TEST(Nat, UdpAndIcmpEntriesAgeByTheirTimeOuts) {
    struct Case {
        uint8_t protocol;
        uint32_t limit_s;
    };
    for (const Case c : {Case{kUdp, NAT_UDP_TIMEOUT}, Case{kIcmp, NAT_ICMP_TIMEOUT}}) {
        run([&] {
            data_call();
            Net net;
            enable();
            if (c.protocol == kUdp)
                net.from_lan(udp4_datagram(kHostA, kServer, Udp{4000, 53}, {1}));
            else
                net.from_lan(ipv4(header(kIcmp, kHostA, kServer, 6), icmp4(8, 0, 0x00440001, {1})));
            ASSERT_EQ(entries().size(), 1u);
            // The entry is looked at one second before its limit and one second after it: 119 s
            // and 121 s for UDP, 29 s and 31 s for ICMP.
            wait_ms((c.limit_s - 1) * 1000);
            EXPECT_EQ(entries().size(), 1u) << int(c.protocol);
            wait_ms(2000);
            EXPECT_TRUE(entries().empty()) << int(c.protocol);
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

// Active FTP: the PORT command's address text becomes the WAN address and
// a new mapped port; when that text is shorter (10.0.2.15, 4 bytes) or
// longer (100.100.100.100, 2 bytes, in a buffer with no room left behind
// the segment), later segments go out shifted by the difference and
// acknowledgements coming back are shifted back; the server's data
// connection to the announced port reaches the host's own port.
TEST(Nat, AnFtpPortCommandIsRewrittenAndTheStreamShifted) {
    struct Case {
        uint32_t wan;
        const char *text;
        int32_t delta;
        size_t frame;   // the whole Ethernet frame of the PORT segment; 0: as long as it is
    };
    // The host's command is 25 bytes long. With 10,0,2,15,4,31 it becomes 21, a shift of -4; with
    // 100,100,100,100,4,31 it becomes 27, a shift of +2.
    for (const Case c : {Case{kWan, "PORT 10,0,2,15,4,31\r\n", -4, 0},
                         Case{ip4(100, 100, 100, 100), "PORT 100,100,100,100,4,31\r\n", 2, 128}}) {
        run([&] {
            configure("rmnet_data0", c.wan, 0xFFFFFF00, (c.wan & 0xFFFFFF00) | 2);
            Net net;
            enable();
            // The control connection is set up first and takes mapped port 1054, which leaves 1055
            // for the announced data port.
            net.from_lan(tcp_seg(kHostA, kServer, 1030, 21, 1000, 0, kSyn));
            net.from_wan(tcp_seg(kServer, c.wan, 21, 1054, 5000, 1001, kSyn | kAck));
            net.from_lan(tcp_seg(kHostA, kServer, 1030, 21, 1001, 5001, kAck));
            net.take(net.wan);
            net.take(net.lan);
            Bytes port = text("PORT 192,168,225,20,4,1\r\n");
            Bytes sent_text = text(c.text);
            if (c.frame != 0) {
                // The 14 bytes of Ethernet header, 40 of IPv4 and TCP headers and 25 of command
                // leave 49 bytes of filler to reach 128. The filler follows the command and must
                // come out unchanged behind the longer text.
                const Bytes fill(c.frame - 14 - 40 - port.size(), 'x');
                port.insert(port.end(), fill.begin(), fill.end());
                sent_text.insert(sent_text.end(), fill.begin(), fill.end());
            }
            const uint32_t len = uint32_t(port.size()), out_len = uint32_t(sent_text.size());
            for (int copy = 0; copy < 2; ++copy) {
                // the second a resend: rewritten the same way, announcing no other port
                net.from_lan(tcp_seg(kHostA, kServer, 1030, 21, 1001, 5001, kAck | kPsh, port));
                const std::vector<Bytes> out = net.take(net.wan);
                ASSERT_EQ(out.size(), 1u);
                const Tcp4 t = tcp_of(out[0]);
                EXPECT_EQ(t.ip.src, c.wan);
                EXPECT_EQ(t.tcp.sport, 1054);
                // The rewritten segment itself keeps its sequence number, the resend too: the
                // shift applies only to bytes after the changed text.
                EXPECT_EQ(t.tcp.seq, 1001u);
                EXPECT_EQ(t.data, sent_text);   // 1055 = 4 * 256 + 31
            }
            // the server's acknowledgement of the bytes it saw
            net.from_wan(tcp_seg(kServer, c.wan, 21, 1054, 5001, 1001 + out_len, kAck | kPsh, text("200 ok\r\n")));
            std::vector<Bytes> out = net.take(net.lan);
            ASSERT_EQ(out.size(), 1u);
            Tcp4 t = tcp_of(out[0]);
            EXPECT_EQ(t.ip.dst, kHostA);
            EXPECT_EQ(t.tcp.dport, 1030);
            // In the first case the server acknowledges 1001 + 21 = 1022, and the host must see
            // 1001 + 25 = 1026, the end of what it really sent. An unshifted number would look to
            // it like a partial acknowledgement.
            EXPECT_EQ(t.tcp.ack, 1001 + len);
            net.from_lan(tcp_seg(kHostA, kServer, 1030, 21, 1001 + len, 5009, kAck | kPsh, text("LIST\r\n")));
            out = net.take(net.wan);
            ASSERT_EQ(out.size(), 1u);
            t = tcp_of(out[0]);
            // The same shift the other way: the host's next byte, 1026 by its own count, leaves as
            // 1022 in the first case. In the second, 1075 leaves as 1077.
            EXPECT_EQ(t.tcp.seq, 1001 + out_len);
            // 5009 is 5001 plus the 8 bytes of the server's reply. The server's own stream was not
            // altered, so this number passes untouched.
            EXPECT_EQ(t.tcp.ack, 5009u);
            EXPECT_EQ(t.data, text("LIST\r\n"));
            // the data connection from port 20 to the announced port
            net.from_wan(tcp_seg(kServer, c.wan, 20, 1055, 70000, 0, kSyn));
            out = net.take(net.lan);
            ASSERT_EQ(out.size(), 1u);
            t = tcp_of(out[0]);
            EXPECT_EQ(t.ip.dst, kHostA);
            // The server connects to 1055, and the segment arrives at the port the host named in
            // its command.
            EXPECT_EQ(t.tcp.dport, 1025);   // 4 * 256 + 1
            EXPECT_EQ(t.tcp.sport, 20);
            const std::vector<nat_entry_info> v = entries();
            // One entry is for the control connection and one for the data connection; the resent
            // command added no third.
            ASSERT_EQ(v.size(), 2u);
            const nat_entry_info *ctl = entry_for(v, kHostA, 1030), *data = entry_for(v, kHostA, 1025);
            ASSERT_NE(ctl, nullptr);
            ASSERT_NE(data, nullptr);
            // The resend did not add its difference a second time, although ftp_rewrites counts
            // both copies.
            EXPECT_EQ(ctl->seq_delta, c.delta);
            EXPECT_EQ(data->mapped_port, 1055);
            EXPECT_EQ(data->kind, NAT_KIND_OUTBOUND);
            EXPECT_EQ(stats().ftp_rewrites, 2u);
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

// A burst both ways while "netmain" is held off: once it runs, every
// datagram crosses translated, byte for byte and in order, and nothing is
// dropped.
TEST(Nat, ABurstBothWaysAfterAPauseCrossesWholeAndInOrder) {
    run([] {
        data_call();
        Net net;
        enable();
        // This datagram opens the flow on port 1054 beforehand, so that the inbound half of the
        // burst has an entry to match whichever side is handled first.
        net.from_lan(udp4_datagram(kHostA, kServer, Udp{4000, 7}, {0}));
        net.take(net.wan);
        std::vector<Bytes> up, down;
        // Holding the stack's lock keeps received datagrams from being processed, so all 24 are
        // waiting by the time it is released.
        ASSERT_EQ(net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER), 0);
        for (uint16_t i = 0; i < 12; ++i) {
            // Sizes grow from 1 byte to 1 + 11 * 113 = 1244, and the contents depend on i too, so
            // a datagram swapped with another or cut short cannot compare equal.
            Bytes body(size_t(1 + i * 113 % 1400));
            for (size_t k = 0; k < body.size(); ++k) body[k] = uint8_t(k * 13 + i);
            // Every third datagram, from the first on, is injected with a list of piece sizes
            // instead of an empty one, so the burst mixes both forms.
            const std::vector<size_t> pieces = i % 3 == 0 ? std::vector<size_t>{40, 2000} : std::vector<size_t>{};
            const Bytes out_d = udp4_datagram(kHostA, kServer, Udp{4000, 7}, body, uint16_t(200 + i));
            ASSERT_TRUE(net.lan.inject(ether(kMe, kHost, kEtherIp4, out_d), 0, pieces));
            const Bytes in_d = udp4_datagram(kServer, kWan, Udp{7, 1054}, body, uint16_t(300 + i));
            ASSERT_TRUE(net.wan.inject(in_d, 0x0800, pieces));
            up.push_back(body);
            down.push_back(body);
        }
        // The pause comes while the lock is still held, which gives the receiving side time to run
        // into it.
        wait_ms(5);
        net_resource_unlock(NET_LOCK_STACK);
        settle();
        const std::vector<Bytes> got_up = net.take(net.wan), got_down = net.take(net.lan);
        ASSERT_EQ(got_up.size(), up.size());
        ASSERT_EQ(got_down.size(), down.size());
        // Results are matched by index, so this checks the order within each direction; the order
        // between the two directions is left open.
        for (size_t i = 0; i < up.size(); ++i) {
            const Udp4 u = udp_of(got_up[i]), d = udp_of(got_down[i]);
            EXPECT_EQ(u.ip.src, kWan);
            EXPECT_EQ(u.udp.sport, 1054);
            EXPECT_EQ(u.data, up[i]) << i;
            EXPECT_EQ(d.ip.dst, kHostA);
            EXPECT_EQ(d.udp.dport, 4000);
            EXPECT_EQ(d.data, down[i]) << i;
        }
        const nat_stats st = stats();
        // Summing the drop counters covers each of these reasons for a loss with one comparison;
        // the discard counters of IPv4 and of both interfaces follow.
        EXPECT_EQ(st.drop_no_memory + st.drop_table_full + st.drop_malformed + st.drop_spoofed + st.drop_too_big +
                      st.drop_no_route + st.drop_frag_budget,
                  0u);
        EXPECT_EQ(ip_mib_get()->ipInDiscards, 0u);
        EXPECT_EQ(ip_mib_get()->ipOutDiscards, 0u);
        EXPECT_EQ(net.lan.ifp()->mib.ifInDiscards, 0u);
        EXPECT_EQ(net.wan.ifp()->mib.ifInDiscards, 0u);
        // Both directions of the burst used the entry made before it.
        EXPECT_EQ(entries().size(), 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The mends: an address text naming another host is left alone and opens
// nothing; a LAN source arriving from outside is dropped; a full table
// refuses new flows and keeps the old ones.
TEST(Nat, AnFtpTextForAnotherHostOpensNothing) {
    run([] {
        data_call();
        Net net;
        enable();
        // The text names host B, .21, while the segment comes from host A. Rewriting it would let
        // one host open a port towards another.
        const Bytes port = text("PORT 192,168,225,21,4,1\r\n");
        net.from_lan(tcp_seg(kHostA, kServer, 1030, 21, 1001, 5001, kAck | kPsh, port));
        const std::vector<Bytes> out = net.take(net.wan);
        ASSERT_EQ(out.size(), 1u);
        const Tcp4 t = tcp_of(out[0]);
        // Only the text is left alone: the segment still goes out translated, from port 1054, and
        // the control connection keeps its entry.
        EXPECT_EQ(t.data, port);
        EXPECT_EQ(t.tcp.sport, 1054);
        EXPECT_EQ(entries().size(), 1u);
        EXPECT_EQ(stats().ftp_refused, 1u);
        // nothing listens on the next port
        net.from_wan(tcp_seg(kServer, kWan, 20, 1055, 70000, 0, kSyn));
        // 1055 is the port a rewritten command would have announced, as in the FTP test above.
        EXPECT_TRUE(net.take(net.lan).empty());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Nat, ALanSourceFromOutsideIsDropped) {
    run([] {
        data_call();
        Net net;
        enable();
        net.from_wan(udp4_datagram(kHostA, kServer, Udp{4000, 53}, {1}));
        // The second datagram has an honest source but names a LAN address directly from outside.
        // It is refused under the same counter, since outside hosts may reach the LAN only through
        // a mapping.
        net.from_wan(udp4_datagram(kServer, kHostB, Udp{53, 4000}, {1}));
        EXPECT_TRUE(net.take(net.lan).empty());
        EXPECT_TRUE(net.take(net.wan).empty());
        EXPECT_EQ(stats().drop_spoofed, 2u);
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Nat, AFullTableRefusesNewFlowsAndKeepsItsOwn) {
    run([] {
        data_call();
        Net net;
        enable();
        // The bound is inclusive, so one flow more than the table holds is sent, each from its own
        // source port; the last is the one refused.
        for (uint32_t i = 0; i <= NAT_ENTRY_LIMIT; ++i) {
            net.from_lan(udp4_datagram(kHostA, kServer, Udp{uint16_t(10000 + i), 53}, {1}));
            net.wan.sent.clear();
        }
        EXPECT_EQ(entries().size(), NAT_ENTRY_LIMIT);
        EXPECT_EQ(stats().drop_table_full, 1u);
        net.from_wan(udp4_datagram(kServer, kWan, Udp{53, 1054}, text("first")));
        const std::vector<Bytes> back = net.take(net.lan);
        ASSERT_EQ(back.size(), 1u);
        // Port 1054 belongs to the very first flow, from port 10000. Its reply still arriving
        // shows that the oldest entry was not pushed out to make room.
        EXPECT_EQ(udp_of(back[0]).udp.dport, 10000);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Fragments of an outbound datagram that come before its first wait for
// it; then all leave translated, and the whole datagram's checksum holds.
TEST(Nat, FragmentsWaitForTheirFirstAndLeaveTranslated) {
    run([] {
        data_call();
        Net net;
        enable();
        Bytes body(2400);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
        const Ip4 h = header(kUdp, kHostA, kServer, 0x4242);
        // With its 8-byte header the UDP datagram is 2408 bytes, cut into 1200, 1200 and 8.
        const std::vector<Bytes> frags = fragments(h, udp4(kHostA, kServer, Udp{4000, 9}, body), 1200);
        ASSERT_EQ(frags.size(), 3u);
        // Only the first fragment carries the ports, so the other two cannot be matched to a flow
        // yet and are held, not dropped or sent untranslated.
        net.from_lan(frags[2]);
        net.from_lan(frags[1]);
        EXPECT_TRUE(net.take(net.wan).empty());
        EXPECT_EQ(stats().frags_held, 2u);
        // The first fragment brings the ports, gets a mapping and releases the two held ones.
        net.from_lan(frags[0]);
        const std::vector<Bytes> out = net.take(net.wan);
        ASSERT_EQ(out.size(), 3u);
        Bytes joined(2408);
        for (const Bytes &f : out) {
            Ip4 fh;
            Bytes p;
            ASSERT_TRUE(parse_ipv4(f, &fh, &p));
            EXPECT_EQ(fh.src, kWan);
            // The identification must stay the same across all three, or the receiver could not
            // join them.
            EXPECT_EQ(fh.id, 0x4242);
            // The low 13 bits count units of 8 bytes: 150 stands for offset 1200 and 300 for 2400.
            // Placing each piece by its offset makes the check independent of the order in which
            // they left.
            const size_t at = size_t(fh.frag & 0x1FFF) * 8;
            ASSERT_LE(at + p.size(), joined.size());
            std::copy(p.begin(), p.end(), joined.begin() + long(at));
        }
        Udp u;
        Bytes data;
        std::string why;
        // The checksum covers all 2408 bytes and the new source address but lies in the first
        // fragment alone, so this holds only if that one field was mended for both the address and
        // the port.
        ASSERT_TRUE(parse_udp4(kWan, kServer, joined, &u, &data, &why)) << why;
        EXPECT_EQ(u.sport, 1054);
        EXPECT_EQ(data, body);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// An ICMP error about a translated datagram reaches the inside host with
// its quote mapped back; an echo's reply finds its way back too.
TEST(Nat, IcmpErrorsAndEchoRepliesAreMappedBack) {
    run([] {
        data_call();
        Net net;
        enable();
        net.from_lan(udp4_datagram(kHostA, kServer, Udp{4000, 53}, text("ask")));
        std::vector<Bytes> out = net.take(net.wan);
        ASSERT_EQ(out.size(), 1u);
        // The server quotes what it received, so these 28 bytes of IPv4 and UDP header carry the
        // WAN address and port 1054, which host A would not recognise.
        const Bytes quote(out[0].begin(), out[0].begin() + 28);
        net.from_wan(ipv4(header(kIcmp, kServer, kWan, 5), icmp4(3, 3, 0, quote)));
        std::vector<Bytes> back = net.take(net.lan);
        ASSERT_EQ(back.size(), 1u);
        Icmp m;
        ASSERT_TRUE(parse_icmp(back[0], &m));
        EXPECT_EQ(m.type, 3);
        EXPECT_EQ(m.ip.dst, kHostA);
        ASSERT_EQ(m.body.size(), 28u);
        EXPECT_EQ(checksum(m.body.data(), 20), 0);   // the quoted header's own checksum holds
        // Inside the quote the source address is at offset 12 and the source port at 20, just
        // behind the 20-byte header. Both must be host A's own again, or A could not match the
        // error to its socket.
        EXPECT_EQ(get32(&m.body[12]), kHostA);
        EXPECT_EQ(get16(&m.body[20]), 4000);
        // the quoted UDP checksum fits the quoted addresses again
        Bytes again = udp4(kHostA, kServer, Udp{4000, 53}, text("ask"));
        // Building A's datagram anew gives the checksum A first sent, and the quoted one must have
        // been turned back to exactly that.
        EXPECT_EQ(get16(&m.body[26]), get16(&again[6]));
        // an echo request and its reply
        net.from_lan(ipv4(header(kIcmp, kHostB, kServer, 6), icmp4(8, 0, 0x00330001, {1, 2})));
        out = net.take(net.wan);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(parse_icmp(out[0], &m));
        EXPECT_EQ(m.ip.src, kWan);
        // The upper half is the identifier, 0x0033, and the lower half the sequence number, 1.
        // Echoes have no ports, so the identifier is what leads the reply back; here it goes out
        // unchanged.
        EXPECT_EQ(m.rest, 0x00330001u);
        net.from_wan(ipv4(header(kIcmp, kServer, kWan, 7), icmp4(0, 0, 0x00330001, {1, 2})));
        back = net.take(net.lan);
        ASSERT_EQ(back.size(), 1u);
        ASSERT_TRUE(parse_icmp(back[0], &m));
        EXPECT_EQ(m.type, 0);
        EXPECT_EQ(m.ip.dst, kHostB);
        // a request to the WAN address with that identifier is ours to answer
        net.from_wan(ipv4(header(kIcmp, kServer, kWan, 8), icmp4(8, 0, 0x00330002, {3})));
        // The identifier matches B's entry, but this is a request and not a reply, so it must not
        // be passed to B; the stack answers it out of the WAN side itself.
        EXPECT_TRUE(net.take(net.lan).empty());
        out = net.take(net.wan);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(parse_icmp(out[0], &m));
        EXPECT_EQ(m.type, 0);
        EXPECT_EQ(m.ip.dst, kServer);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
