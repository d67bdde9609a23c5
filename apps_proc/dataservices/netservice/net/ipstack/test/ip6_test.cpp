// The IPv6 layer against the scripted peer: addresses and source
// selection, input checks, the substitute address, extension headers,
// fragments and reassembly.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "ip6.h"
#include "ip6_peer_testing.h"
#include "ip6_pending_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"

namespace {

using ipstack_test::buffers_out;
using ipstack_test::Link;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;
using namespace net_peer;
using namespace ip6_test;

// Gives an interface one IPv6 address and the fixed gateway fe80::ffff. The stack forms the
// link-local address from the same interface part, so 2001:db8::1 also brings fe80::1, which
// several tests count on. The ASSERT inside returns from this helper only: after a failure the
// calling test is marked failed but still runs on.
void configure6(const char *name, const char *addr, uint32_t mtu = 1500) {
    netif_addr_info info{};
    info.family = NET_AF_INET6;
    const Ip6Addr a = ip6(addr), gw = ip6("fe80::ffff");
    memcpy(info.addr.v6, a.data(), 16);
    memcpy(info.gateway.v6, gw.data(), 16);
    ASSERT_EQ(netif_config_addrs(name, &info, mtu), 0);
}

// Each call refreshes the static record and hands back a copy, so a result kept in a local does
// not change when a later call reads the pending UDP state again.
ip6_upper_pending_record upper() {
    static ip6_upper_pending_record r;
    ip6_upper_pending_get(&r);
    return r;
}

// The tests compare these counters with absolute numbers such as 1 or 6, which holds only because
// each run() begins with them at zero.
ip6_counters counters() {
    ip6_counters c;
    ip6_counters_get(&c);
    return c;
}

// Matches a whole log line, not a part of it; one changed character in the stack's message turns
// the result to false.
bool logged(const std::vector<std::string> &texts, const std::string &t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

// Both link-local addresses belong to this host, but the request always arrives on rmnet_data1.
// The case for fe80::2 therefore shows that the lookup is tied to the receiving interface and not
// just to the set of own addresses.
TEST(Ip6Layer, ALinkLocalDestinationIsAcceptedOnlyOnItsOwnInterface) {
    struct Case {
        const char *dst;
        bool accepted;
    };
    const Case cases[] = {{"fe80::1", true}, {"fe80::2", false}};
    for (const Case &c : cases) {
        run([&] {
            configure6("rmnet_data1", "2001:db8::1");   // link-local fe80::1
            configure6("rmnet_data2", "2001:db8::2");   // link-local fe80::2
            Link link("rmnet_data1");
            // Capture has to start before the request goes in, or the line logged while it is
            // being handled would be missed.
            diag_test::capture_f3();
            const Ip6Addr peer = ip6("fe80::99");
            ASSERT_TRUE(link.inject(echo_request(peer, ip6(c.dst), 7, 1, {1, 2, 3}), 0x86DD));
            settle();
            // 129 is the ICMPv6 echo reply, the answer to the request of type 128.
            const auto replies = icmps_of(datagrams(link.sent, false), 129);
            const auto texts = diag_test::drain_texts();
            if (c.accepted) {
                ASSERT_EQ(replies.size(), 1u) << c.dst;
                EXPECT_EQ(replies[0].h.src, ip6("fe80::1"));
                EXPECT_EQ(replies[0].h.dst, peer);
                EXPECT_TRUE(replies[0].checksum_ok);
                EXPECT_FALSE(logged(texts, "ip6_rcv: in_ifp is NULL"));
            } else {
                // Nothing at all may leave, so an ICMPv6 error in answer to the dropped request
                // would fail here as well as an echo reply.
                EXPECT_TRUE(link.sent.empty()) << c.dst;
                EXPECT_TRUE(logged(texts, "ip6_rcv: in_ifp is NULL")) << c.dst;
            }
            // Holds for the answered and the dropped request alike: whichever path the datagram
            // takes, its buffer has to return to the pool.
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

// Slot 1 is filled by configure6, slot 2 by the auxiliary address, and slot 0 holds the link-local
// address. The unique local fd00:: addresses and the global 2001:db8:: ones carry different
// labels.
TEST(Ip6Layer, SourceSelectionPrefersTheAddressWhoseLabelMatches) {
    struct Case {
        const char *slot1, *slot2, *dst, *want;
    };
    // In the first row fd00::5 sits in the earlier slot and still loses to 2001:db8::5, so slot
    // order does not decide when the labels differ. The second row has no matching label to offer,
    // and the only address is used all the same instead of the selection failing.
    const Case cases[] = {
        {"fd00::5", "2001:db8::5", "2001:db8::9", "2001:db8::5"},
        {"fd00::5", nullptr, "2001:db8::9", "fd00::5"},
        {"fd00::5", "2001:db8::5", "fd00::9", "fd00::5"},
        {"fd00::5", "2001:db8::5", "2001:db8::5", "2001:db8::5"},   // equal to the destination
        {"fd00::5", "2001:db8::5", "fe80::9", "fe80::5"},           // link-local: slot 0
    };
    for (const Case &c : cases) {
        run([&] {
            configure6("rmnet_data0", c.slot1);
            if (c.slot2 != nullptr) {
                const Ip6Addr a = ip6(c.slot2);
                ASSERT_EQ(netif_set_ip6_aux_addr("rmnet_data0", a.data()), 0);
            }
            // Starts as all zeros, so a selection that returned 0 without writing an address would
            // fail the comparison.
            Ip6Addr out{};
            const Ip6Addr dst = ip6(c.dst);
            ASSERT_EQ(ip6_select_source(dst.data(), if_find("rmnet_data0"), out.data()), 0);
            EXPECT_EQ(out, ip6(c.want)) << c.dst << " with " << c.slot1 << (c.slot2 ? c.slot2 : "");
        });
    }
}

TEST(Ip6Layer, APayloadLengthBeyondWhatArrivedDrawsAParameterProblemAtByte4) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        Link link("rmnet_data1");
        const Ip6Addr peer = ip6("2001:db8::99"), me = ip6("2001:db8::1");
        Bytes d = echo_request(peer, me, 1, 1, Bytes(16, 0xAB));
        // Bytes 4 and 5 of the IPv6 header are the payload length. The request carries 8 bytes of
        // ICMPv6 header and 16 of data, so the field goes from 24 to 44 while only 24 bytes follow
        // the header.
        put16(&d[4], uint16_t(get16(&d[4]) + 20));
        ASSERT_TRUE(link.inject(d, 0x86DD));
        settle();
        const auto errs = icmps_of(datagrams(link.sent, false), 4);
        ASSERT_EQ(errs.size(), 1u);
        // Type 4 with code 0 reports an erroneous header field.
        EXPECT_EQ(errs[0].code, 0);
        // In a parameter problem the four bytes after the checksum are the pointer, here the
        // offset of the payload length field in the offending datagram.
        EXPECT_EQ(errs[0].rest, 4u);
        EXPECT_EQ(errs[0].h.dst, peer);
        EXPECT_EQ(errs[0].h.src, me);
        EXPECT_TRUE(errs[0].checksum_ok);
        // The size is asserted first because the comparison below reads 40 bytes of the quoted
        // datagram, a full IPv6 header.
        ASSERT_GE(errs[0].body.size(), 40u);
        EXPECT_TRUE(std::equal(errs[0].body.begin(), errs[0].body.begin() + 40, d.begin()));   // the header quoted
        // The error takes the place of the reply: the cut datagram must not reach the echo code
        // too.
        EXPECT_EQ(icmps_of(datagrams(link.sent, false), 129).size(), 0u);
        EXPECT_EQ(counters().in_truncated, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Follows one exchange both ways. The UDP checksum covers the addresses through the pseudo-header,
// so each rewrite of an address has to correct the checksum as well, and both directions check
// that.
TEST(Ip6Layer, TheSubstituteAddressReplacesSlotOneOutAndIsRewrittenIn) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        Link link("rmnet_data1");
        const Ip6Addr me = ip6("2001:db8::1"), sub = ip6("2001:db8:ffff::7"), peer = ip6("2001:db8::99");
        // The interface record is shared with the stack's tasks, so the address and its flag are
        // set together under the stack's lock; no task can then see the flag with a half-copied
        // address.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        memcpy(link.ifp()->ip6.substitute, sub.data(), 16);
        link.ifp()->ip6.substitute_set = 1;
        net_resource_unlock(NET_LOCK_STACK);
        const Bytes body = {'p', 'i', 'n', 'g'};
        // The datagram is built with slot 1's address as source and a checksum made for it, so the
        // substitute can only come from the output path.
        ASSERT_EQ(send_whole(datagram(me, peer, kUdp, udp6(me, peer, Udp{4000, 53}, body)), link.ifp()), 0);
        ASSERT_EQ(link.sent.size(), 1u);
        Ip6 h;
        Bytes u;
        ASSERT_TRUE(parse_ipv6(link.sent[0].bytes, &h, &u));
        EXPECT_EQ(h.src, sub);
        // Summing a segment together with its own checksum field gives 0 when it is right. The
        // pseudo-header is taken from the addresses on the wire, so a checksum still made for the
        // old source would not come to 0.
        EXPECT_EQ(checksum(u.data(), u.size(), pseudo6(h.src, h.dst, kUdp, uint32_t(u.size()))), 0)
            << "the peer refuses the checksum";
        // a reply to the substitute comes in for slot 1's address
        ip6_upper_pending_reset();
        ASSERT_TRUE(link.inject(datagram(peer, sub, kUdp, udp6(peer, sub, Udp{53, 4000}, body)), 0x86DD));
        settle();
        const ip6_upper_pending_record r = upper();
        ASSERT_EQ(r.udp, 1u);
        // The record holds the datagram from its IPv6 header on, so it can be parsed just like one
        // taken from the link.
        const Bytes got(r.bytes, r.bytes + r.len);
        ASSERT_TRUE(parse_ipv6(got, &h, &u));
        EXPECT_EQ(h.dst, me);
        // The peer computed this checksum for the substitute; it comes to 0 with slot 1's address
        // only if the input path adjusted it along with the destination.
        EXPECT_EQ(checksum(u.data(), u.size(), pseudo6(h.src, h.dst, kUdp, uint32_t(u.size()))), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The fragments of a datagram as the peer cuts it: {offset, more, data}.
struct Frag {
    // In bytes from the start of the fragmented payload, not in the 8-byte units of the header.
    uint32_t offset;
    bool more;
    Bytes data;
    uint32_t id;
};
// Anything that is not a fragment is passed over silently, so callers have to check the number
// returned; a datagram sent whole would otherwise go unnoticed.
std::vector<Frag> frags_of(const std::vector<Bytes> &ds) {
    std::vector<Frag> out;
    for (const Bytes &d : ds) {
        Ip6 h;
        Bytes p;
        // 44 is the fragment header, looked for only directly behind the IPv6 header. The size
        // check keeps the reads of its 8 bytes inside the payload.
        if (!parse_ipv6(d, &h, &p) || h.next != 44 || p.size() < 8) continue;
        // The offset counts 8-byte units in the upper 13 bits, so clearing the low three bits
        // leaves it in bytes. A field of 0x05A9 gives offset 0x05A8, which is 1448, and its lowest
        // bit says that more fragments follow.
        out.push_back(Frag{uint32_t(get16(&p[2]) & 0xFFF8), (p[3] & 1) != 0, Bytes(p.begin() + 8, p.end()), get32(&p[4])});
    }
    return out;
}

// The offset is given in bytes and must be a multiple of 8, because the low bits of the same field
// hold the flag for more fragments. Nothing here checks it.
Bytes fragment_of(const Ip6Addr &src, const Ip6Addr &dst, uint8_t next, uint32_t id, uint32_t off, bool more,
                  const Bytes &data) {
    Bytes f = {next, 0, 0, 0, 0, 0, 0, 0};
    put16(&f[2], uint16_t(off | (more ? 1 : 0)));
    put32(&f[4], id);
    f.insert(f.end(), data.begin(), data.end());
    return datagram(src, dst, 44, f);
}

// Of 1500 bytes, 40 go to the IPv6 header and 8 to the fragment header. The 1452 left are rounded
// down to a multiple of 8, giving 1448, and 2960 less twice 1448 leaves 64.
TEST(Ip6Frag, ThreeThousandBytesOnMtu1500LeaveIn1448_1448And64WithARandomId) {
    run([] {
        configure6("rmnet_data0", "2001:db8::1", 1500);
        Link link("rmnet_data0");
        const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
        Bytes payload(2960);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
        const Bytes d = datagram(me, peer, 253, payload);
        ASSERT_EQ(d.size(), 3000u);
        std::set<uint32_t> ids;
        for (int round = 0; round < 2; ++round) {
            // Each round has to see its own three fragments only, as both the count and the index
            // into the sent frames start from zero.
            link.sent.clear();
            ASSERT_EQ(send_whole(d, link.ifp()), 0);
            const auto fs = frags_of(datagrams(link.sent, false));
            ASSERT_EQ(fs.size(), 3u);
            const size_t sizes[3] = {1448, 1448, 64};
            Bytes joined;
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(fs[i].data.size(), sizes[i]);
                // The offset must equal the bytes joined so far, which rules out holes, overlaps
                // and a wrong order in one check.
                EXPECT_EQ(fs[i].offset, joined.size());
                EXPECT_EQ(fs[i].more, i < 2);
                EXPECT_EQ(fs[i].id, fs[0].id);
                EXPECT_LE(link.sent[i].bytes.size(), 1500u);
                joined.insert(joined.end(), fs[i].data.begin(), fs[i].data.end());
            }
            EXPECT_EQ(joined, payload);
            ids.insert(fs[0].id);
        }
        EXPECT_EQ(ids.size(), 2u) << "the identification is drawn anew";
        // Three fragments in each of two rounds.
        EXPECT_EQ(counters().frag_creates, 6u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip6Frag, FragmentsInReverseOrderAreReassembled) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        Link link("rmnet_data1");
        const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
        Bytes body(1000);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
        const Bytes u = udp6(peer, me, Udp{9, 9}, body);
        // The UDP datagram is 1008 bytes long, 8 of header and 1000 of body, so the last cut
        // carries 208. Only the last may have a length that is not a multiple of 8.
        const std::vector<std::pair<uint32_t, uint32_t>> cuts = {{0, 400}, {400, 400}, {800, uint32_t(u.size() - 800)}};
        ip6_upper_pending_reset();
        // The test and the decrement are one step, so the unsigned index runs 2, 1, 0 and stops
        // without wrapping inside the loop.
        for (size_t i = cuts.size(); i-- > 0;) {
            const Bytes part(u.begin() + cuts[i].first, u.begin() + cuts[i].first + cuts[i].second);
            ASSERT_TRUE(link.inject(fragment_of(peer, me, kUdp, 0x1234, cuts[i].first, i + 1 < cuts.size(), part), 0x86DD));
            settle();
            // Nothing may be delivered early: the count stays 0 until the piece at offset 0, the
            // last to arrive, closes the datagram.
            EXPECT_EQ(upper().udp, i == 0 ? 1u : 0u);
        }
        const ip6_upper_pending_record r = upper();
        // The result has to equal the datagram as if it had never been cut: no fragment header,
        // UDP as next header again, and a payload length of 1008.
        EXPECT_EQ(Bytes(r.bytes, r.bytes + r.len), datagram(peer, me, kUdp, u));
        EXPECT_EQ(r.off, 40u);
        EXPECT_EQ(ip6_reasm_in_use(), 0);
        EXPECT_EQ(counters().reasm_oks, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Sets of fragments of one 48-byte datagram, in arrival order: only one
// whose last fragment came and whose pieces run from 0 to its end without a
// hole completes; an overlap or a piece past the end drops all of it.
TEST(Ip6Frag, OnlyAContiguousDatagramWithItsLastFragmentCompletes) {
    // A half-open range of bytes, so {0, 16} and {16, 32} touch without overlapping.
    struct Piece {
        uint32_t start, end;
        bool more;
    };
    struct Case {
        const char *what;
        std::vector<Piece> pieces;
        bool completes;
        uint32_t overlaps;   // datagrams dropped whole
        int in_use;          // an entry still waits afterwards
    };
    // In the row with a piece past the end, 24 to 32 is held when the last fragment sets the end
    // to 24, and all is dropped. In the final row the overlap drops the first two pieces, then 16
    // to 48 opens a new entry that waits for its beginning: one overlap, one entry in use. An
    // atomic fragment is delivered while the piece at 8 goes on waiting, so that row both
    // completes and leaves an entry.
    const Case cases[] = {
        {"in order", {{0, 16, true}, {16, 32, true}, {32, 48, false}}, true, 0, 0},
        {"in reverse order", {{32, 48, false}, {16, 32, true}, {0, 16, true}}, true, 0, 0},
        {"an exact duplicate is only dropped", {{0, 16, true}, {0, 16, true}, {16, 48, false}}, true, 0, 0},
        {"a hole", {{0, 8, true}, {16, 48, false}}, false, 0, 1},
        {"no last fragment", {{0, 16, true}, {16, 32, true}, {32, 48, true}}, false, 0, 1},
        {"a piece past the end the last one sets arrived before it",
         {{0, 8, true}, {24, 32, true}, {16, 24, false}}, false, 1, 0},
        {"a piece past the end after the last one", {{32, 48, false}, {40, 56, true}}, false, 1, 0},
        {"a second last fragment ending elsewhere", {{0, 16, true}, {40, 48, false}, {16, 24, false}}, false, 1, 0},
        {"overlapping the next piece", {{8, 24, true}, {0, 16, true}}, false, 1, 0},
        {"overlapping the previous piece", {{0, 16, true}, {8, 24, true}}, false, 1, 0},
        {"covering a held piece", {{16, 24, true}, {8, 48, false}}, false, 1, 0},
        // offset 0 without M is a datagram of its own, whatever else is held
        {"an atomic fragment stands alone", {{8, 16, true}, {0, 48, false}}, true, 0, 1},
        {"inside a held piece", {{0, 48, true}, {8, 16, true}}, false, 1, 0},
        {"the rest after an overlap starts anew", {{0, 16, true}, {8, 24, true}, {16, 48, false}}, false, 1, 1},
    };
    for (const Case &c : cases) {
        run([&] {
            configure6("rmnet_data1", "2001:db8::1");
            Link link("rmnet_data1");
            const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
            Bytes body(40);
            for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(0xA0 + i);
            Bytes u = udp6(peer, me, Udp{9, 9}, body);
            ASSERT_EQ(u.size(), 48u);
            // One row cuts a piece up to byte 56; without the added bytes its iterators would run
            // beyond the end of the vector.
            u.resize(56, 0x5A);   // what a piece past the end carries
            ip6_upper_pending_reset();
            for (const Piece &p : c.pieces) {
                const Bytes part(u.begin() + p.start, u.begin() + p.end);
                ASSERT_TRUE(link.inject(fragment_of(peer, me, kUdp, 0x161, p.start, p.more, part), 0x86DD)) << c.what;
                settle();
            }
            // Back to the real datagram before it is compared with what was delivered.
            u.resize(48);
            const ip6_upper_pending_record r = upper();
            EXPECT_EQ(r.udp, c.completes ? 1u : 0u) << c.what;
            if (c.completes) {
                EXPECT_EQ(Bytes(r.bytes, r.bytes + r.len), datagram(peer, me, kUdp, u)) << c.what;
            }
            EXPECT_EQ(counters().reasm_overlaps, c.overlaps) << c.what;
            EXPECT_EQ(ip6_reasm_in_use(), c.in_use) << c.what;
            // what waits goes at the time-out; nothing is left held
            wait_ms(800);
            EXPECT_EQ(ip6_reasm_in_use(), 0) << c.what;
            EXPECT_EQ(buffers_out(), 0u) << c.what;
        });
    }
}

// Every fragment has its M flag set except the final one of the fifth datagram, so none of the
// four held can complete and each has to end by the time-out.
TEST(Ip6Frag, AFifthConcurrentDatagramIsRefusedAndAnIncompleteOneDrawsTimeExceeded) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        Link link("rmnet_data1");
        const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
        const Bytes part(64, 0x5A);
        // four held: two with their first fragment, two without
        for (uint32_t id = 1; id <= 4; ++id)
            ASSERT_TRUE(link.inject(fragment_of(peer, me, kUdp, id, id <= 2 ? 0 : 64, true, part), 0x86DD));
        settle();
        // The value is 1 although four datagrams are held, so it says whether any entry is in use,
        // not how many.
        EXPECT_EQ(ip6_reasm_in_use(), 1);
        ASSERT_TRUE(link.inject(fragment_of(peer, me, kUdp, 5, 0, true, part), 0x86DD));
        settle();
        EXPECT_EQ(counters().reasm_fails, 1u) << "the fifth is refused";
        // The first part of this datagram was refused, so its last fragment has nothing to join
        // and UDP must not see it.
        ASSERT_TRUE(link.inject(fragment_of(peer, me, kUdp, 5, 64, false, part), 0x86DD));
        settle();
        EXPECT_EQ(upper().udp, 0u);
        wait_ms(380);
        EXPECT_EQ(icmps_of(datagrams(link.sent, false), 3).size(), 0u) << "not before 0.5 s";
        wait_ms(400);
        const auto te = icmps_of(datagrams(link.sent, false), 3);
        // Identifications 1 and 2 began at offset 0. For 3 and 4 only offset 64 arrived, and
        // without a first fragment they expire without an error.
        ASSERT_EQ(te.size(), 2u) << "one for each that held its first fragment";
        for (const auto &m : te) {
            // Code 1 of time exceeded is the one for reassembly; code 0 would mean the hop limit.
            EXPECT_EQ(m.code, 1);
            // The 40 bytes of the IPv6 header and the 8 of the fragment header must both be in the
            // quote.
            ASSERT_GE(m.body.size(), 48u);
            EXPECT_EQ(m.body[6], 44) << "the first fragment quoted as it came";
        }
        EXPECT_EQ(ip6_reasm_in_use(), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip6Frag, FragmentsThatPassTheLimitsDrawParameterProblems) {
    struct Case {
        uint32_t off;
        bool more;
        size_t len;
        uint32_t pointer;
    };
    // The first fragment would end at 65528 + 16 = 65544, above the 65535 a payload can have; the
    // pointer 42 is the offset field, 2 bytes into the fragment header behind the 40-byte IPv6
    // header. The second has 13 bytes with more to follow, which is no multiple of 8, and points
    // at the payload length at byte 4.
    const Case cases[] = {{65528, false, 16, 42}, {0, true, 13, 4}};
    for (const Case &c : cases) {
        run([&] {
            configure6("rmnet_data1", "2001:db8::1");
            Link link("rmnet_data1");
            const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
            ASSERT_TRUE(link.inject(fragment_of(peer, me, kUdp, 9, c.off, c.more, Bytes(c.len, 1)), 0x86DD));
            settle();
            const auto pp = icmps_of(datagrams(link.sent, false), 4);
            ASSERT_EQ(pp.size(), 1u);
            EXPECT_EQ(pp[0].rest, c.pointer);
            EXPECT_EQ(ip6_reasm_in_use(), 0);
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

}  // namespace

namespace {

TEST(Ip6Layer, TheRouteTableGivesInterfaceAndGatewayAndKeepsOneEntryAPrefix) {
    run([] {
        configure6("rmnet_data2", "2001:db8:2::1");
        Link link("rmnet_data2");
        netif *ifp = link.ifp();
        const Ip6Addr net = ip6("2001:db8:77::"), gw = ip6("fe80::1"), host = ip6("2001:db8:77::5");
        // The route functions are called directly from the test, so it holds the stack's lock over
        // all of them and the stack's tasks cannot change the table in between.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        ip6_route_entry *r = ip6_route_add(net.data(), 48, gw.data(), nullptr, ifp);
        ASSERT_NE(r, nullptr);
        // The repeated call names no gateway, yet the lookup below still yields the first one, so
        // adding an existing prefix returns its entry without clearing the gateway.
        EXPECT_EQ(ip6_route_add(net.data(), 48, nullptr, nullptr, ifp), r) << "the same prefix and length";
        netbuf probe{};
        Ip6Addr hop{};
        EXPECT_EQ(ip6_route(&probe, host.data(), hop.data()), 0);
        EXPECT_EQ(probe.net, ifp);
        EXPECT_EQ(hop, gw);
        // a host route wins over the /48, and a /128 deletion takes only it
        ASSERT_NE(ip6_route_add(host.data(), 128, nullptr, nullptr, ifp), nullptr);
        // This route has no gateway, so the next hop is the destination itself.
        EXPECT_EQ(ip6_route(&probe, host.data(), hop.data()), 0);
        EXPECT_EQ(hop, host) << "on-link";
        EXPECT_EQ(ip6_route_delete(host.data(), 128, ifp), 1);
        EXPECT_EQ(ip6_route_delete(net.data(), 48, ifp), 1);
        // The result is the number of entries removed, so a second deletion of the same prefix
        // gives 0.
        EXPECT_EQ(ip6_route_delete(net.data(), 48, ifp), 0);
        // fifty is the most
        for (uint32_t i = 0; i < IP6_ROUTES; ++i) {
            Ip6Addr p = net;
            // Byte 5 is the last one inside a /48, so each round makes a different prefix; a
            // change further back would name the same route again and never fill the table.
            p[5] = uint8_t(i);
            EXPECT_NE(ip6_route_add(p.data(), 48, nullptr, nullptr, ifp), nullptr);
        }
        EXPECT_EQ(ip6_route_add(host.data(), 128, nullptr, nullptr, ifp), nullptr);
        net_resource_unlock(NET_LOCK_STACK);
    });
}

TEST(Ip6Layer, TheAddressListHasARecordForEachInterfaceWithAUsableLinkLocalAddress) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        ip6_addr_list_rec recs[NETIF_SLOTS] = {};
        // ecm5's link-local address is still being detected; the data
        // interfaces' addresses need none
        uint32_t n = ip6_addr_list(recs, NETIF_SLOTS);
        std::vector<Ip6Addr> lls;
        for (uint32_t i = 0; i < n; ++i) lls.push_back(*reinterpret_cast<Ip6Addr *>(recs[i].linklocal));
        EXPECT_NE(std::find(lls.begin(), lls.end(), ip6("fe80::1")), lls.end());
        // This address has ff:fe in its middle, the form built from a 48-bit hardware address,
        // unlike those of the data interfaces.
        EXPECT_EQ(std::find(lls.begin(), lls.end(), ip6("fe80::200:ff:fe00:5")), lls.end());
        for (uint32_t i = 0; i < n; ++i)
            if (*reinterpret_cast<Ip6Addr *>(recs[i].linklocal) == ip6("fe80::1")) {
                // The count takes in the link-local address together with the one global address.
                EXPECT_EQ(recs[i].count, 2u);
                EXPECT_EQ(*reinterpret_cast<Ip6Addr *>(recs[i].global[0]), ip6("2001:db8::1"));
            }
        // Long enough for duplicate address detection on ecm5 to end, after which its record is
        // the only one added.
        wait_ms(3500);
        const uint32_t later = ip6_addr_list(recs, NETIF_SLOTS);
        EXPECT_EQ(later, n + 1);
    });
}

}  // namespace

namespace {

TEST(Ip6Frag, AReassembledEchoLargerThanTheMtuIsAnsweredInFragments) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        Link link("rmnet_data1");
        const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
        Bytes data(2900);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
        const Bytes msg = icmp6(peer, me, 128, 0, 0x00420007, data);
        // The message is 2908 bytes long and arrives as 1400, 1400 and 108. 1400 is a multiple of
        // 8, as the offsets need. The reply is cut by the stack's own rule into 1448, 1448 and 12,
        // again three fragments but at other places.
        for (uint32_t off = 0; off < msg.size(); off += 1400) {
            const uint32_t n = std::min<uint32_t>(1400, uint32_t(msg.size()) - off);
            const Bytes part(msg.begin() + off, msg.begin() + off + n);
            ASSERT_TRUE(link.inject(fragment_of(peer, me, kIcmp6, 0xBEEF, off, off + n < msg.size(), part), 0x86DD));
        }
        settle();
        const auto fs = frags_of(datagrams(link.sent, false));
        ASSERT_EQ(fs.size(), 3u);
        Bytes reply;
        for (const Frag &f : fs) {
            EXPECT_EQ(f.offset, reply.size());
            reply.insert(reply.end(), f.data.begin(), f.data.end());
        }
        ASSERT_EQ(reply.size(), msg.size());
        EXPECT_EQ(reply[0], 129);
        EXPECT_EQ(get32(&reply[4]), 0x00420007u);
        // The first 8 bytes are the ICMPv6 header, whose type and checksum differ from the
        // request; only the data behind it must come back unchanged.
        EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), data);
        // The checksum covers the whole message, so it can be checked only after the fragments are
        // joined, with the addresses now in the direction of the reply.
        EXPECT_EQ(checksum(reply.data(), reply.size(), pseudo6(me, peer, kIcmp6, uint32_t(reply.size()))), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace

namespace {

TEST(Ip6Layer, AFloodWhileTheStackIsBusyReachesUdpWholeAndInOrder) {
    run([] {
        configure6("rmnet_data1", "2001:db8::1");
        Link link("rmnet_data1");
        const Ip6Addr me = ip6("2001:db8::1"), peer = ip6("2001:db8::99");
        uint64_t hash = 0xcbf29ce484222325ull, bytes = 0;
        constexpr int kDatagrams = 40;
        // "netmain" waits for the stack's lock while the burst queues up
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        for (int i = 0; i < kDatagrams; ++i) {
            // Each body is one byte longer than the one before, from 150 to 189, so a lost or
            // swapped datagram shows in the totals or the hash.
            Bytes body(150 + i);
            for (size_t k = 0; k < body.size(); ++k) body[k] = uint8_t(i * 31 + k);
            const Bytes d = datagram(peer, me, kUdp, udp6(peer, me, Udp{uint16_t(1000 + i), 53}, body));
            // The hash runs over whole datagrams, IPv6 header included, in the order they are
            // injected. As every step depends on the one before, the same bytes in another order
            // give another value.
            for (uint8_t b : d) hash = (hash ^ b) * 0x100000001b3ull;
            bytes += d.size();
            ASSERT_TRUE(link.inject(d, 0x86DD));
        }
        // Gives the receiving task time to run up against the held lock, so that the burst really
        // waits in the queue before the lock is released.
        wait_ms(5);
        net_resource_unlock(NET_LOCK_STACK);
        settle();
        const ip6_upper_pending_record r = upper();
        EXPECT_EQ(r.udp, uint32_t(kDatagrams));
        // The sum runs from 40 + 8 + 150 = 198 bytes for the first datagram to 237 for the last,
        // 8700 in all.
        EXPECT_EQ(r.total, bytes);
        EXPECT_EQ(r.hash, hash) << "bytes changed or out of order";
        // A full queue would count its drops on the interface or in the layer's counters, so both
        // have to stay at zero.
        EXPECT_EQ(link.ifp()->ip6.in_discards, 0u);
        EXPECT_EQ(counters().in_discards, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
