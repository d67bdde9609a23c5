// The DNS client and its interface: against a scripted server on the test
// link in virtual time (time-outs, ports, concurrent queries, bad replies),
// and against dnsmasq on the host's loopback through the modem's packet
// network (reached as 10.0.2.3) in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dnsc.h"
#include "ip4_test_util.h"
#include "ip6_peer_testing.h"
#include "net_info.h"
#include "packet_net.h"
#include "packet_net_exchange.h"
#include "socket.h"
#include "zvapi_dnsc.h"
#include "zv_test_ports.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// Host order, as the frame parsers return addresses. The resolver's answers hold network order, so
// the tests pass expected answers through n32() but compare a parsed destination with these
// directly.
const uint32_t kMe = ip4(10, 0, 2, 15), kServer = ip4(10, 0, 2, 3), kServer2 = ip4(10, 0, 2, 4);

// Both scripted servers, .3 and .4, lie inside this /24.
void data_call() { configure("rmnet_data0", kMe, 0xFFFFFF00, ip4(10, 0, 2, 2)); }

// The start has to come first, since adding a server to a stopped client fails with -1. Servers go
// in by list order, and that is the order in which the client asks them. An ASSERT here leaves
// this helper but not the test that called it.
void client_with(std::initializer_list<const char *> servers) {
    ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
    for (const char *s : servers) ASSERT_EQ(zvapi_Net_DNSc_Add_Server(s, ZVAPI_DNSC_ANY_SLOT), 0) << s;
}

// ---- queries on a task of their own: the caller waits as an application does --------
struct Query {
    std::string name;
    int type = DNSC_TYPE_A;
    // Written by the resolver task and polled by the test, hence volatile.
    volatile bool done = false;
    // 99 is a result no test expects, so a call that never returned can't pass for a success.
    int rc = 99;
    dnsc_answer ans{};
};
// The task is created without an argument, so the query reaches it through this table: the slot
// number is built into the entry function by its template parameter, which has to stay below 4.
// Two queries that run at once need different slots, and a Query must live until its task has set
// done.
Query *g_slots[4];

template <int N>
void query_entry(void *) {
    Query *q = g_slots[N];
    q->rc = in46_reshost(q->name.c_str(), q->type, &q->ans, 0);
    // Set last, after the result and the answer have been filled in, because the tests read both
    // as soon as they see it.
    q->done = true;
}

template <int N>
void start(Query &q) {
    g_slots[N] = &q;
    zvrt_thread t = nullptr;
    ASSERT_EQ(osport_task_create(query_entry<N>, 8192, "resolver", 9, &t), 0);
    // Gives the new task time to read its slot and begin the query before the caller goes on.
    wait_ms(1);
}

// ---- a scripted server on the test link ----------------------------------------------
struct SentQuery {
    uint32_t dst = 0;
    uint16_t sport = 0, id = 0, type = 0;
    std::string name;
    Bytes question;   // the question section as sent
};

// Decodes the DNS queries among the frames sent since the last call, then empties the link's list.
// A second call therefore shows new traffic only, which is how the tests prove that nothing was
// repeated. Only IPv4 is understood here; the IPv6 test takes its frame apart by itself.
std::vector<SentQuery> queries_sent(Link &link) {
    std::vector<SentQuery> out;
    for (const ipstack_test::Sent &s : link.sent) {
        Ip4 h;
        Bytes seg, msg;
        Udp u;
        if (!parse_ipv4(s.bytes, &h, &seg) || h.protocol != kUdp || !parse_udp4(h.src, h.dst, seg, &u, &msg))
            continue;
        // 17 bytes is the least a query can have: a 12-byte header, the root's zero byte, and two
        // bytes each of type and class.
        if (u.dport != 53 || msg.size() < 17) continue;
        SentQuery q;
        q.dst = h.dst;
        q.sport = u.sport;
        q.id = get16(msg.data());
        size_t at = 12;
        // A name is a run of labels, each behind its length byte, ended by a zero. For
        // "silent.test" the lengths 6 and 4 stand at offsets 12 and 19, and the loop stops at the
        // zero at 24.
        while (at < msg.size() && msg[at] != 0) {
            if (!q.name.empty()) q.name += '.';
            q.name.append(reinterpret_cast<const char *>(&msg[at + 1]), msg[at]);
            at += 1 + msg[at];
        }
        q.type = get16(&msg[at + 1]);
        // The question runs from behind the header through the class: zero byte, type and class
        // are 5 bytes from at. With "silent.test" that is 12 up to 29, 17 bytes, kept raw so that
        // a reply can repeat them exactly.
        q.question.assign(msg.begin() + 12, msg.begin() + long(at + 5));
        out.push_back(q);
    }
    link.sent.clear();
    return out;
}

struct Rr {
    uint16_t type;
    Bytes data;
    uint32_t ttl = 300;
};

// Builds a reply that matches its query by id and by repeated question. The vector starts zeroed,
// so the authority and additional counts stay 0. The malformed cases start from this well-formed
// message and then damage it.
Bytes reply_to(const SentQuery &q, uint16_t flags, const std::vector<Rr> &answers) {
    Bytes m(12);
    put16(&m[0], q.id);
    // 0x8180 is a response with recursion desired and available and code 0; 0x8183 is the same
    // with code 3, no such name.
    put16(&m[2], flags);
    put16(&m[4], 1);
    put16(&m[6], uint16_t(answers.size()));
    m.insert(m.end(), q.question.begin(), q.question.end());
    for (const Rr &a : answers) {
        const size_t at = m.size();
        // The fixed part of a record: name pointer 2, type 2, class 2, TTL 4 and data length 2
        // bytes.
        m.resize(at + 12);
        // A compression pointer to offset 12, where the question's name begins, so the record
        // belongs to the name that was asked.
        put16(&m[at], 0xC00C);
        put16(&m[at + 2], a.type);
        put16(&m[at + 4], 1);
        put32(&m[at + 6], a.ttl);
        put16(&m[at + 10], uint16_t(a.data.size()));
        m.insert(m.end(), a.data.begin(), a.data.end());
    }
    return m;
}

Rr a_record(uint8_t last) { return Rr{1, {10, 9, 8, last}}; }

// Sends the message from the queried server's port 53 to the port the query came from, unless
// to_port names another; 0 stands for no override.
void answer(Link &link, const SentQuery &q, const Bytes &msg, uint16_t to_port = 0) {
    ASSERT_TRUE(link.inject(udp4_datagram(q.dst, kMe, Udp{53, to_port != 0 ? to_port : q.sport}, msg), 0x0800));
    settle();
    // The datagram has been taken in by now, but the waiting resolver task still needs a moment to
    // wake up and set done.
    wait_ms(2);
}

TEST(DnsClient, BadNamesAreRefusedWithoutADatagram) {
    run([] {
        data_call();
        client_with({"10.0.2.3"});
        Link link("rmnet_data0");
        // One character over the 63 a label may have.
        const std::string long_label = std::string(64, 'a') + ".test";
        // Four legal labels of 63 with three dots make 255 characters, over the 253 a written name
        // may have, so the total length alone is at fault.
        const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                      std::string(63, 'c') + "." + std::string(63, 'd');
        for (const std::string &name : {std::string("a..b"), long_label, std::string("ab-.test"),
                                         std::string("-ab.test"), std::string("a_b.test"), std::string("1.2.3.4"),
                                         std::string("::1"), long_name, std::string("")}) {
            dnsc_answer ans;
            // Called on the test's own task: a refused name returns at once, so nothing has to
            // move the clock or play the server meanwhile.
            EXPECT_EQ(dnsc_query(name.c_str(), DNSC_TYPE_A, &ans, 0), DNSC_ERR_BAD_NAME) << name;
        }
        // The accepted side of the same limits: a label of exactly 63, a hyphen inside a label and
        // one closing dot.
        EXPECT_EQ(dnc_validate_hostname((std::string(63, 'a') + ".b-c.test.").c_str()), 1);
        settle();
        EXPECT_TRUE(link.sent.empty());
        EXPECT_EQ(dnsc_record_count(0), 0);
    });
}

TEST(DnsClient, TwoSilentServersGetOneQueryEachThenNoAnswer) {
    run([] {
        data_call();
        client_with({"10.0.2.3", "10.0.2.4"});
        Link link("rmnet_data0");
        Query q{"silent.test"};
        start<0>(q);
        settle();
        std::vector<SentQuery> sent = queries_sent(link);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].dst, kServer);
        EXPECT_EQ(sent[0].name, "silent.test");
        EXPECT_EQ(sent[0].type, 1);
        // The time-out is 2,000 ms by default. This wait ends just short of it, the next 20 ms
        // cross it, and the 2,010 ms after that outlast the second server's time-out too, at about
        // 4 seconds in total.
        wait_ms(1990);
        EXPECT_TRUE(queries_sent(link).empty()) << "the second waits for the first's time-out";
        wait_ms(20);
        sent = queries_sent(link);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].dst, kServer2);
        EXPECT_FALSE(q.done);
        wait_ms(2010);
        EXPECT_TRUE(q.done);
        EXPECT_EQ(q.rc, DNSC_ERR_NO_ANSWER);
        EXPECT_TRUE(queries_sent(link).empty());
        EXPECT_EQ(dnsc_record_count(0), 0) << "a record without an answer is not kept";
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A server reached over IPv6: the query leaves in a UDP datagram over IPv6
// from the call's address, and the server's AAAA answer ends it.
TEST(DnsClient, AServerOverIpv6AnswersAnAaaaQuery) {
    run([] {
        const Ip6Addr me = ip6("2001:db8::15"), server = ip6("2001:db8::53"), got = ip6("2001:db8::7");
        ASSERT_EQ(ip6_test::config_ip6("rmnet_data0", me, ip6("fe80::1")), 0);
        client_with({"2001:db8::53"});
        Link link("rmnet_data0");
        Query q{"six.test", DNSC_TYPE_AAAA};
        start<0>(q);
        settle();
        // Also shows that a single frame left. It is parsed by hand, since queries_sent() skips
        // IPv6.
        ASSERT_EQ(link.sent.size(), 1u);
        Ip6 h;
        Bytes seg;
        ASSERT_TRUE(parse_ipv6(link.sent[0].bytes, &h, &seg));
        link.sent.clear();
        EXPECT_EQ(h.src, me);
        EXPECT_EQ(h.dst, server);
        ASSERT_EQ(h.next, kUdp);
        // UDP header, DNS header and the shortest possible question; the offsets used below depend
        // on it.
        ASSERT_GE(seg.size(), 8u + 12u + 5u);
        EXPECT_EQ(get16(&seg[2]), 53);
        SentQuery sq;
        sq.sport = get16(&seg[0]);
        sq.id = get16(&seg[8]);
        // reply_to() needs just the id and the question, so the destination and the name stay
        // unset.
        sq.question.assign(seg.begin() + 8 + 12, seg.end());
        // Type and class close the question, which puts the type 4 bytes before its end whatever
        // the length of the name.
        EXPECT_EQ(get16(&sq.question[sq.question.size() - 4]), DNSC_TYPE_AAAA);
        const Bytes reply = reply_to(sq, 0x8180, {Rr{DNSC_TYPE_AAAA, Bytes(got.begin(), got.end())}});
        // answer() builds IPv4 datagrams, so this reply is wrapped here. The UDP checksum over
        // IPv6 covers both addresses, which is why they are passed twice.
        ASSERT_TRUE(link.inject(ip6_test::datagram(server, me, kUdp, udp6(server, me, Udp{53, sq.sport}, reply)),
                                0x86DD));
        settle();
        wait_ms(2);
        ASSERT_TRUE(q.done);
        EXPECT_EQ(q.rc, 0);
        ASSERT_EQ(q.ans.n6, 1);
        EXPECT_EQ(Bytes(q.ans.v6[0], q.ans.v6[0] + 16), Bytes(got.begin(), got.end()));
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(DnsClient, EachQueryEndsByItsOwnReplyAndAReplyToAnotherPortIsIgnored) {
    run([] {
        data_call();
        client_with({"10.0.2.3"});
        Link link("rmnet_data0");
        Query first{"first.test"}, second{"second.test"};
        start<0>(first);
        start<1>(second);
        settle();
        std::vector<SentQuery> sent = queries_sent(link);
        ASSERT_EQ(sent.size(), 2u);
        // The two tasks may send in either order, so the queries are told apart by name.
        const SentQuery &q1 = sent[0].name == "first.test" ? sent[0] : sent[1];
        const SentQuery &q2 = sent[0].name == "first.test" ? sent[1] : sent[0];
        ASSERT_NE(q1.sport, q2.sport);
        // the first's id to the second's port: nobody's reply
        answer(link, q1, reply_to(q1, 0x8180, {a_record(1)}), q2.sport);
        // The datagram did reach a port with a waiting query, but carried the other query's id. A
        // match on the port alone would have ended the second, a match on the id alone the first.
        EXPECT_FALSE(first.done);
        EXPECT_FALSE(second.done);
        // the second's reply ends the second only
        answer(link, q2, reply_to(q2, 0x8180, {a_record(2)}));
        EXPECT_TRUE(second.done);
        EXPECT_FALSE(first.done) << "woken by another query's reply";
        answer(link, q1, reply_to(q1, 0x8180, {a_record(1)}));
        ASSERT_TRUE(first.done);
        EXPECT_EQ(first.rc, 0);
        ASSERT_EQ(first.ans.n4, 1);
        EXPECT_EQ(first.ans.v4[0], n32(ip4(10, 9, 8, 1)));
        EXPECT_EQ(second.rc, 0);
        ASSERT_EQ(second.ans.n4, 1);
        EXPECT_EQ(second.ans.v4[0], n32(ip4(10, 9, 8, 2)));
        EXPECT_TRUE(queries_sent(link).empty());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(DnsClient, ANameErrorAnswersItsCodeAndItsRecordGoesAtTheNextAgeing) {
    run([] {
        data_call();
        client_with({"10.0.2.3"});
        Link link("rmnet_data0");
        Query q{"nobody.test"};
        start<0>(q);
        settle();
        std::vector<SentQuery> sent = queries_sent(link);
        ASSERT_EQ(sent.size(), 1u);
        // No answer records, just code 3 in the low four bits of the flags.
        answer(link, sent[0], reply_to(sent[0], 0x8183, {}));
        ASSERT_TRUE(q.done);
        EXPECT_EQ(q.rc, 3);
        dnsc_answer ans;
        // The record of the failure is still held here, and the lookup reports it as a bad name
        // instead of passing on the server's code 3.
        EXPECT_EQ(dnsc_lookup("nobody.test", &ans, DNSC_TYPE_A, 0), DNSC_ERR_BAD_NAME);
        // Just over a second, enough for the ageing to run once and drop the record.
        wait_ms(1100);
        EXPECT_EQ(dnsc_record_count(0), 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Replies that claim more than they hold: every one ends as a bad reply and
// nothing is read past the datagram (the sanitizer build checks).
TEST(DnsClient, MalformedRepliesAreBadRepliesAndLoseNothing) {
    run([] {
        data_call();
        client_with({"10.0.2.3"});
        Link link("rmnet_data0");
        struct Case {
            const char *what;
            // A function instead of fixed bytes: the id and the question are known only once the
            // query has been sent.
            std::function<Bytes(const SentQuery &)> make;
        };
        const Case cases[] = {
            {"a name pointing at itself",
             [](const SentQuery &q) {
                 Bytes m = reply_to(q, 0x8180, {a_record(1)});
                 const size_t at = 12 + q.question.size();
                 // The answer's name is made to point to its own offset. For "bad0.test" the
                 // question has 15 bytes, so at is 27 and the pointer 0xC01B; a reader that
                 // follows pointers without a bound would never finish.
                 put16(&m[at], uint16_t(0xC000 | at));
                 return m;
             }},
            {"a pointer past the datagram",
             [](const SentQuery &q) {
                 Bytes m = reply_to(q, 0x8180, {a_record(1)});
                 // Offset 255, while the whole message has 43 bytes.
                 put16(&m[12 + q.question.size()], 0xC0FF);
                 return m;
             }},
            {"more answers than it holds",
             [](const SentQuery &q) {
                 Bytes m = reply_to(q, 0x8180, {a_record(1)});
                 // The header claims 40 answers where one was written, and that one then loses the
                 // last two bytes of its address.
                 put16(&m[6], 40);
                 m.resize(m.size() - 2);
                 return m;
             }},
            {"an A record of 5 bytes",
             [](const SentQuery &q) { return reply_to(q, 0x8180, {Rr{1, {1, 2, 3, 4, 5}}}); }},
            {"a question cut short", [](const SentQuery &q) {
                 Bytes m = reply_to(q, 0x8180, {});
                 put16(&m[6], 1);
                 // Takes away the class of the question, although the header announces an answer
                 // behind it.
                 m.resize(12 + q.question.size() - 2);
                 return m;
             }},
        };
        int n = 0;
        for (const Case &c : cases) {
            // A new name for each case, so that no record from an earlier round can play a part.
            Query q{"bad" + std::to_string(n++) + ".test"};
            start<0>(q);
            settle();
            std::vector<SentQuery> sent = queries_sent(link);
            ASSERT_EQ(sent.size(), 1u) << c.what;
            answer(link, sent[0], c.make(sent[0]));
            ASSERT_TRUE(q.done) << c.what;
            // The bad reply ends the query within the few milliseconds answer() waits, long before
            // the 2,000 ms time-out.
            EXPECT_EQ(q.rc, DNSC_ERR_NO_ANSWER) << c.what;
        }
        uint32_t stats[6];
        dnsc_stats_get(stats);
        // One count for each of the five cases.
        EXPECT_EQ(stats[0], 5u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(DnsClientInterface, StartsAreCountedAndServersFollowTheRules) {
    run([] {
        ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
        ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
        // Two starts and one stop leave one start outstanding, so the client keeps running.
        EXPECT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP), 0);
        EXPECT_EQ(zvapi_Net_DNSc_Is_Started(), 1);
        EXPECT_EQ(zvapi_Net_DNSc_Command(0), -1);
        EXPECT_EQ(zvapi_Net_DNSc_Command(7), -1);
        struct Case {
            const char *text;
            const char *ifname;
            int rc;
        };
        // The rows build on each other and must keep their order. An address already present gives
        // -12. Two servers fill an interface, so the third valid address gives -20024, on
        // rmnet_data0 for IPv4 and on rmnet_data1 for IPv6. Addresses that can't be a server give
        // -20021, and a link-local one without the zone of an existing interface gives -20022.
        const Case cases[] = {
            {"10.0.2.3", "rmnet_data0", 0},
            {"10.0.2.3", "rmnet_data0", -12},
            {"10.0.2.4", "rmnet_data0", 0},
            {"10.0.2.5", "rmnet_data0", -20024},
            {"0.0.0.0", "rmnet_data1", -20021},
            {"224.0.0.1", "rmnet_data1", -20021},
            {"255.255.255.255", "rmnet_data1", -20021},
            {"not.an.address", "rmnet_data1", -20021},
            {"fe80::1", "rmnet_data1", -20022},
            {"fe80::1%nosuch0", "rmnet_data1", -20022},
            {"fe80::1%rmnet_data1", "rmnet_data1", 0},
            {"fe80::1%rmnet_data1", "rmnet_data1", -12},
            {"2001:db8::53", "rmnet_data1", 0},
            {"2001:db8::54", "rmnet_data1", -20024},
            {"ff02::1", "rmnet_data2", -20021},
            {"::", "rmnet_data2", -20021},
            {"10.0.2.3", "ecm5", -1},
            {"10.0.2.3", "rmnet_data4", -1},
            {"", "rmnet_data2", -1},
        };
        for (const Case &c : cases)
            EXPECT_EQ(zvapi_Net_DNSc_Add_Server_on_iface(c.text, ZVAPI_DNSC_ANY_SLOT, c.ifname), c.rc)
                << c.text << " on " << c.ifname;
        zvapi_dnsc_servers list;
        ASSERT_EQ(zvapi_Net_DNSc_Get_Server_List(&list, 1), 0);
        // Type 3 is an IPv6 address and 0 an empty slot. The refused rows left nothing behind on
        // this interface.
        EXPECT_EQ(list.server[0].type, 3);
        EXPECT_EQ(list.server[1].type, 3);
        EXPECT_EQ(list.server[2].type, 0);
        dnsc_server slots[DNSC_SERVERS];
        ASSERT_EQ(dnsc_server_list(1, slots), 0);
        // The zone in "fe80::1%rmnet_data1" is kept as the interface's index, without which a
        // link-local address would be ambiguous.
        EXPECT_EQ(slots[0].scope_id, uint32_t(net_ifname_to_index("rmnet_data1")));
        // Neither a valid slot nor the expected 1, so the check below proves that the call wrote
        // it.
        uint32_t index = 9;
        EXPECT_EQ(zvapi_Net_DNSc_Get_Server_Index("10.0.2.4", &index, "rmnet_data0"), 0);
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(zvapi_Net_DNSc_Get_Server_Index("10.0.2.9", &index, "rmnet_data0"), -1);
        // Text that is no address is told apart from a good address that is not in the list, which
        // gives -1.
        EXPECT_EQ(zvapi_Net_DNSc_Get_Server_Index("nonsense", &index, "rmnet_data0"), -20021);
        // Nothing was added to rmnet_data3 before, so the slot number is what gets refused, not a
        // full list.
        EXPECT_EQ(zvapi_Net_DNSc_Add_Server_on_iface("10.0.2.9", 4, "rmnet_data3"), -1);
        EXPECT_EQ(zvapi_Net_DNSc_Add_Server_on_iface("10.0.2.9", 0, "rmnet_data0"), -1) << "slot taken";
        // Freeing slot 0 is what lets the same add, refused just before, succeed.
        EXPECT_EQ(zvapi_Net_DNSc_Del_Server_on_iface(0, "rmnet_data0"), 0);
        EXPECT_EQ(zvapi_Net_DNSc_Add_Server_on_iface("10.0.2.9", 0, "rmnet_data0"), 0);
        EXPECT_EQ(zvapi_Net_DNSc_Del_Server_on_iface(4, "rmnet_data0"), -1);
        EXPECT_EQ(zvapi_Net_DNSc_Del_Server_on_iface(0, "ecm5"), -1);
        // 499 and 65536 lie just outside the accepted range of 500 to 65535 ms, whose two ends are
        // set below. A refused value leaves the default of 2,000 in place.
        for (const uint32_t ms : {499u, 65536u, 0u}) EXPECT_EQ(zvapi_Net_DNSc_Set_Client_timeout(ms), -1) << ms;
        EXPECT_EQ(dnsc_timeout_get(), 2000u);
        EXPECT_EQ(zvapi_Net_DNSc_Set_Client_timeout(500), 0);
        EXPECT_EQ(zvapi_Net_DNSc_Set_Client_timeout(65535), 0);
        EXPECT_EQ(dnsc_timeout_get(), 65535u);
        ip46addr addr{};
        // The caller states the wanted family in type before the call; 2 is IPv4. With a valid
        // family here the interface is the reason for the refusal, and in the next call the family
        // 4 is.
        addr.type = 2;
        EXPECT_EQ(zvapi_Net_DNSc_Reshost_on_iface("peer.test", &addr, "ecm5"), -1);
        addr.type = 4;
        EXPECT_EQ(zvapi_Net_DNSc_Reshost("peer.test", &addr), -1);
        // the second stop removes the client and its servers
        EXPECT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP), 0);
        EXPECT_EQ(zvapi_Net_DNSc_Is_Started(), 0);
        EXPECT_EQ(dnsc_exists(), 0);
        EXPECT_EQ(zvapi_Net_DNSc_Add_Server("10.0.2.3", ZVAPI_DNSC_ANY_SLOT), -1);
        EXPECT_EQ(zvapi_Net_DNSc_Set_Client_timeout(1000), -1);
        // Back to a valid family, so that the -1 comes from the stopped client. The last call of
        // the test relies on it too.
        addr.type = 2;
        EXPECT_EQ(zvapi_Net_DNSc_Reshost("peer.test", &addr), -1);
        zv_hostent he{};
        EXPECT_EQ(zvapi_Net_DNSc_Host_By_Name("peer.test", &he), -13);
        EXPECT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP), 0) << "stopping a stopped client";
        // a new start begins without servers
        ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
        ASSERT_EQ(zvapi_Net_DNSc_Get_Server_List(&list, 0), 0);
        for (const ip46addr &s : list.server) EXPECT_EQ(s.type, 0);
        // With no server to ask, the client reports a bad name at once instead of waiting for a
        // time-out.
        EXPECT_EQ(zvapi_Net_DNSc_Reshost("peer.test", &addr), DNSC_ERR_BAD_NAME) << "no servers";
    });
}

// ---- against dnsmasq -----------------------------------------------------------------------
// dnsmasq on 127.0.0.1:port with a hosts file, answering the names under
// "test" from it alone, logging every query.
class Dnsmasq {
public:
    // Writes the hosts file, starts the server as a child and waits up to 5 seconds (500 rounds of
    // 10 ms) for its start message, giving up early if the child has exited. It doesn't report a
    // failure itself, so a test has to check running() before using the server.
    Dnsmasq(uint16_t port, const std::string &hosts) : port_(port) {
        // mkdtemp() replaces the X's in place, so it needs a writable array.
        char tmpl[] = "/tmp/dnsc_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the server reads it.
        std::ofstream(dir_ + "/hosts") << hosts;
        log_ = dir_ + "/log";
        // The host's own configuration, resolvers and hosts file are shut out, so the answers
        // depend on the test's names alone. Staying in the foreground keeps the child's pid the
        // server's, and the local TTL of 300 is what the test's TTL check counts on.
        const std::string args[] = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                    "--addn-hosts=" + dir_ + "/hosts", "--listen-address=127.0.0.1",
                                    "--bind-interfaces", "--port=" + std::to_string(port), "--local=/test/",
                                    "--local-ttl=300", "--log-queries", "--log-facility=" + log_, "--user=root",
                                    "--pid-file="};
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv{const_cast<char *>("dnsmasq")};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp("dnsmasq", argv.data());
            // Reached only if the exec failed. _exit() ends the child without running the exit
            // handlers it inherited from the test program.
            _exit(127);
        }
        // it logs its start once it listens
        for (int i = 0; i < 500 && running() && !logged("started"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Dnsmasq() {
        // After a failed fork the pid is -1, and kill() would take that as every process it may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
    }
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;
    // waitpid() with WNOHANG returns 0 while the child lives. Once it has exited, the first call
    // reaps it and later ones fail, so the answer stays false.
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    // Queries of that type for that name in the log.
    int queries(const std::string &type, const std::string &name) const {
        // The closing space keeps a longer name that begins with this one from being counted.
        return logged("query[" + type + "] " + name + " ");
    }
    int logged(const std::string &needle) const {
        // Opened anew on each call, so lines the server has added since are seen.
        std::ifstream in(log_);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    uint16_t port_;
    pid_t pid_ = -1;
    std::string dir_, log_;
};

using packet_net_exchange::collect;
using packet_net_exchange::Inbox;

// Queries wait on the stack's clock: it goes on while the packets move.
template <typename Done>
bool resolve_exchange(packet_net::PacketNet &net, Link &link, Inbox &inbox, Done done) {
    return packet_net_exchange::exchange(net, link, inbox, done, std::chrono::milliseconds(10000), 1);
}

TEST(DnsClientDnsmasq, NamesResolveOnceWithinTheTtlAndKeepFiveAnswers) {
    const uint16_t port = zv_test_port_base();
    std::string hosts = "10.0.2.2 peer.test\n";
    // Seven addresses for one name, two more than the client keeps.
    for (int i = 1; i <= 7; ++i) hosts += "10.9.8." + std::to_string(i) + " seven.test\n";
    Dnsmasq dns(port, hosts);
    ASSERT_TRUE(dns.running()) << "dnsmasq on port " << port;
    packet_net::PacketNet net;
    ASSERT_TRUE(net.set_dns(dns.server()));
    Inbox inbox;
    collect(net, inbox);
    ASSERT_TRUE(net.up(0));
    run([&] {
        data_call();
        client_with({"10.0.2.3"});
        Link link("rmnet_data0");
        // with and without the root's dot: one query, then the record
        for (const char *name : {"peer.test.", "peer.test", "PEER.test"}) {
            Query q{name};
            start<0>(q);
            ASSERT_TRUE(resolve_exchange(net, link, inbox, [&] { return bool(q.done); })) << name;
            EXPECT_EQ(q.rc, 0) << name;
            ASSERT_EQ(q.ans.n4, 1) << name;
            EXPECT_EQ(q.ans.v4[0], n32(ip4(10, 0, 2, 2))) << name;
            EXPECT_EQ(q.ans.official, std::string("peer.test")) << name;
            // The server hands out 300 seconds; what is left also shows that the record's TTL came
            // from the reply.
            EXPECT_GT(q.ans.ttl_left, 200u);
        }
        EXPECT_EQ(dns.queries("A", "peer.test"), 1) << "the second and third came from the record";

        // seven addresses: five kept, five texts
        char bufs[6][16] = {};
        char *list[6] = {bufs[0], bufs[1], bufs[2], bufs[3], bufs[4], bufs[5]};
        char official[64] = {};
        zv_hostent he{official, nullptr, 0, 0, list};
        // The task's entry is a plain function pointer, so its lambda can't capture and reaches
        // these through static storage. Statics are initialised once per process, hence the
        // assignments below.
        static int rc;
        static zv_hostent *hep;
        static volatile bool done;
        rc = 99;
        hep = &he;
        done = false;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(
                      [](void *) {
                          rc = zvapi_Net_DNSc_Host_By_Name("seven.test", hep);
                          done = true;
                      },
                      8192, "resolver", 9, &t),
                  0);
        ASSERT_TRUE(resolve_exchange(net, link, inbox, [&] { return bool(done); }));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(official), "seven.test");
        EXPECT_EQ(he.h_addrtype, 2);
        EXPECT_EQ(he.h_length, 4);
        // The server may hand out the addresses in any order, so the test asks for five different
        // ones with the right prefix, not for particular ones.
        std::set<std::string> seen;
        for (int i = 0; i < 5; ++i) {
            const std::string text = bufs[i];
            EXPECT_EQ(text.rfind("10.9.8.", 0), 0u) << text;
            seen.insert(text);
        }
        EXPECT_EQ(seen.size(), 5u);
        EXPECT_EQ(bufs[5][0], 0) << "a sixth buffer is left alone";

        // an unknown name: the server's code 3, and the record goes
        Query unknown{"nobody.test"};
        start<0>(unknown);
        ASSERT_TRUE(resolve_exchange(net, link, inbox, [&] { return bool(unknown.done); }));
        EXPECT_EQ(unknown.rc, 3);
        wait_ms(1100);
        // Those of peer.test and seven.test, which are still within their TTL.
        EXPECT_EQ(dnsc_record_count(0), 2);

        // two at once, each with its own answer
        Query a{"peer.test"}, b{"seven.test"};
        // Without this both names would be answered from their records and no two queries would be
        // on the way together.
        dnsc_flush();
        start<0>(a);
        start<1>(b);
        ASSERT_TRUE(resolve_exchange(net, link, inbox, [&] { return a.done && b.done; }));
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(b.rc, 0);
        ASSERT_EQ(a.ans.n4, 1);
        EXPECT_EQ(a.ans.v4[0], n32(ip4(10, 0, 2, 2)));
        EXPECT_EQ(b.ans.n4, 5);
        EXPECT_EQ(net.stats(0).fenced, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
    // The inbox was declared after the network and so is destroyed first; detaching the output
    // here keeps the network from delivering into it afterwards.
    net.set_output(nullptr);
}

}  // namespace
