// TLS objects, connections and their configuration on a test chip in
// virtual time, and handshakes whose server never answers.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "ipstack_testing.h"
#include "net_ssl.h"
#include "net_peer.h"
#include "netif.h"
#include "socket.h"
#include "ssl_test_chip.h"

namespace {

using namespace net_ssl;
using ipstack_test::run;

// Objects and connections come from two pools of ten places. The test fills both, shows that one
// freed connection place can be taken again while the old handle stays dead, and then takes
// everything down in the order the code demands, connections before their object.
TEST(SslObjects, TenOfEachKindExistAndTheEleventhIsRefused) {
    run([] {
        std::vector<uint32_t> objs;
        std::set<uint32_t> seen;
        for (int i = 0; i < 10; ++i) {
            const uint32_t h = SSL_obj_new(SSL_CLIENT_ROLE);
            ASSERT_NE(h, 0u);
            EXPECT_TRUE(seen.insert(h).second) << "handles are distinct";
            objs.push_back(h);
        }
        EXPECT_EQ(SSL_obj_new(SSL_CLIENT_ROLE), 0u);
        std::vector<uint32_t> cons;
        for (int i = 0; i < 10; ++i) {
            // The protocols alternate, so five TLS and five DTLS connections together use up the
            // ten places; there is no separate quota for either.
            const uint32_t h = SSL_con_new(objs[0], i % 2 ? SSL_DTLS_PROTOCOL : SSL_TLS_PROTOCOL);
            ASSERT_NE(h, 0u);
            cons.push_back(h);
        }
        // objs[1] has no connection of its own and is still refused, so the ten places are counted
        // over all objects and not per object.
        EXPECT_EQ(SSL_con_new(objs[1], SSL_TLS_PROTOCOL), 0u);
        EXPECT_EQ(SSL_con_new(objs[1], 3), 0u) << "protocol 3";
        // the last slot freed is the only one taken again
        EXPECT_EQ(SSL_shutdown(cons[9]), 0);
        // With ten places and one freed, this connection must sit where cons[9] sat. The old
        // handle still has to miss below, so a handle cannot be just the place's number: a stale
        // one would otherwise shut down somebody else's connection.
        const uint32_t again = SSL_con_new(objs[1], SSL_TLS_PROTOCOL);
        EXPECT_NE(again, 0u);
        EXPECT_EQ(SSL_shutdown(cons[9]), -2) << "a freed handle finds nothing";
        const uint32_t v = 1;
        EXPECT_EQ(SSL_Set_Extended_Option(cons[9], 2, &v, 4), -2);
        EXPECT_EQ(SSL_obj_free(objs[0]), -1) << "an object with connections stays";
        // cons[9] went earlier, so nine are left here. They must go before the objects, because
        // SSL_obj_free answers -1 while a connection hangs on the object.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(SSL_shutdown(cons[i]), 0);
        EXPECT_EQ(SSL_shutdown(again), 0);
        for (uint32_t h : objs) EXPECT_EQ(SSL_obj_free(h), 0);
        // Both pools are empty again at this point, so the 0 can come only from the dead object
        // handle and not from a lack of places.
        EXPECT_EQ(SSL_con_new(objs[0], SSL_TLS_PROTOCOL), 0u) << "a freed object makes nothing";
    });
}

// SSL_configure and SSL_Set_Extended_Option answer 0 for a value they take and -2 for one they
// refuse. What is allowed depends on the connection's protocol and on its object's role, hence one
// TLS, one DTLS and one server connection.
TEST(SslObjects, ConfigurationAndOptionsTakeWhatTheyAllowAndRefuseTheRest) {
    run([] {
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        const uint32_t tls = SSL_con_new(obj, SSL_TLS_PROTOCOL);
        const uint32_t dtls = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
        // Version 0x33 is good for TLS only and 0xED for DTLS only; 0x0303, the TLS 1.2 number on
        // the wire, is refused. A fragment length of 2048 passes while 1000 does not, and 1500
        // passes on DTLS once its negotiation is turned off. An address literal is no server name,
        // in IPv4 or IPv6 form; a host name is.
        struct Case {
            uint32_t con;
            uint16_t version, mfl, neg_off;
            const char *sni;
            int want;
        } cases[] = {
            {tls, 0x0303, 0, 0, nullptr, -2}, {tls, 0x33, 0, 0, nullptr, 0},   {tls, 0xED, 0, 0, nullptr, -2},
            {dtls, 0xED, 0, 0, nullptr, 0},   {dtls, 0x33, 0, 0, nullptr, -2}, {dtls, 0, 1500, 0, nullptr, -2},
            {dtls, 0, 1500, 1, nullptr, 0},   {tls, 0, 2048, 0, nullptr, 0},   {tls, 0, 1000, 0, nullptr, -2},
            {tls, 0, 0, 0, "10.0.2.2", -2},   {tls, 0, 0, 0, "fe80::1", -2},   {tls, 0, 0, 0, "peer.test", 0},
        };
        for (const Case &k : cases) {
            // A fresh zeroed configuration for each case: a zero field asks for nothing, so the
            // verdict belongs to the fields the case sets and not to leftovers of the one before.
            zvapi_Net_SSL_Config_t cfg{};
            cfg.protocol = k.version;
            cfg.max_frag_len = k.mfl;
            cfg.max_frag_len_neg_disable = k.neg_off;
            if (k.sni != nullptr) {
                cfg.sni_name = k.sni;
                // The size counts the characters without the terminating zero, 9 for "peer.test".
                // Option 0 further down is different and counts the zero.
                cfg.sni_name_size = uint16_t(strlen(k.sni));
            }
            EXPECT_EQ(SSL_configure(k.con, &cfg), k.want)
                << "version " << k.version << " mfl " << k.mfl << " sni " << (k.sni ? k.sni : "");
        }
        zvapi_Net_SSL_Config_t bad_suite{};
        bad_suite.cipher[0] = 0xC02F;
        bad_suite.cipher[1] = 0xFFFF;
        EXPECT_EQ(SSL_configure(tls, &bad_suite), -2) << "a suite the engine does not know";
        const uint32_t srv = SSL_obj_new(SSL_SERVER_ROLE);
        const uint32_t scon = SSL_con_new(srv, SSL_TLS_PROTOCOL);
        zvapi_Net_SSL_Config_t sni{};
        sni.sni_name = "peer.test";
        sni.sni_name_size = 9;
        EXPECT_EQ(SSL_configure(scon, &sni), -2) << "SNI on a server";

        // The values sit right at the limits. Option 2, the handshake time-out in seconds, takes
        // 60 and refuses 0 and 61; option 1 takes 86400, one day in seconds, and refuses 86401.
        const uint32_t v61 = 61, v60 = 60, v0 = 0, big = 86401, day = 86400;
        const uint8_t one = 1, two = 2;
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 2, &v61, 4), -2);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 2, &v0, 4), -2);
        // Nothing has been set successfully yet, so 60000 is also the default. The option is given
        // in seconds and kept in milliseconds.
        EXPECT_EQ(con_find(tls)->hs_timeout_ms, 60000u) << "refused values change nothing";
        const uint32_t v30 = 30;
        // 30 goes in before 60 because setting 60 over the default of 60000 would look the same as
        // doing nothing.
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 2, &v30, 4), 0);
        EXPECT_EQ(con_find(tls)->hs_timeout_ms, 30000u);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 2, &v60, 4), 0);
        EXPECT_EQ(con_find(tls)->hs_timeout_ms, 60000u);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 1, &big, 4), -2);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 1, &day, 4), 0);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 8, &one, 1), -2) << "option 8 is for DTLS";
        EXPECT_EQ(SSL_Set_Extended_Option(dtls, 8, &one, 1), 0);
        EXPECT_EQ(SSL_Set_Extended_Option(dtls, 10, &two, 1), -2);
        // The length of a text option includes its terminating zero: "s1" is 's', '1', 0 and so 3
        // bytes. With 2 the zero lies outside the length and the text counts as unterminated.
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 0, "s1", 3), 0);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 0, "s1", 2), -2) << "the text must end within the length";
        // 256 characters and the zero make 257 bytes. The text is properly ended within that
        // length, so it is its size that gets it refused.
        std::string long_name(256, 'a');
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 0, long_name.c_str(), 257), -2);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 5, &one, 1), -2);
        EXPECT_EQ(SSL_Set_Extended_Option(tls, 3, &one, 1), -2) << "a 32-bit value";
    });
}

// The order a connection needs is SSL_con_new, SSL_fd_set, SSL_connect. This test leaves out the
// middle step and then gets it wrong.
TEST(SslHandshake, AConnectWithoutASocketAndABindToABadDescriptorAreRefused) {
    run([] {
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
        EXPECT_EQ(SSL_connect(con), -1) << "no socket bound";
        EXPECT_EQ(SSL_fd_set(con, 12345), -2);
        // Neither refusal spoils the connection: it still shuts down with 0 and then lets its
        // object go.
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
    });
}



// Nobody answers on the link, so the client's retransmission timer alone drives the handshake.
// Virtual time lets the two minutes pass without a real wait.
TEST(SslHandshake, ASilentDtlsServerGetsTheFlightAgainAtDoublingIntervalsAndTheHandshakeEnds) {
    run([] {
        netif_addr_info info{};
        info.family = NET_AF_INET;
        // Addresses and ports are stored in network byte order. On a little-endian machine the
        // swap turns 0x0A010207 into the bytes 0A 01 02 07 in memory, which read as 10.1.2.7.
        info.addr.v4 = __builtin_bswap32(0x0A010207u);   // 10.1.2.7/24
        info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
        info.gateway.v4 = __builtin_bswap32(0x0A010201u);
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        ipstack_test::Link link("rmnet_data0");
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(5684);
        to.addr = __builtin_bswap32(0x0A010209u);
        // On a datagram socket this sends nothing; it fixes the address to which the handshake's
        // datagrams go.
        ASSERT_EQ(zvapi_connect(fd, &to, sizeof to), 0);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
        ASSERT_EQ(SSL_fd_set(con, fd), 0);
        ssl_test::Connect k;
        k.con = con;
        // The connect task finds its work through this global and not through an argument, so the
        // pointer has to be set before the task is created.
        ssl_test::g_connect = &k;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(ssl_test::connect_entry, 65536, "tls_connect", 9, &t), 0);
        std::vector<uint32_t> flights;   // seconds at which a flight left
        uint32_t ended = 0;
        // k.rc stays 1 while the connect is running, and any other value ends the loop. The bound
        // of 130 s leaves some room over the 123 s expected. A step is filed under the second in
        // which it began, so what leaves in the step from 3000 to 3250 counts as second 3.
        for (uint32_t ms = 0; ms <= 130000 && ended == 0; ms += 250) {
            ipstack_test::wait_ms(250);
            // Each datagram sent counts as one flight. That holds because the client's flight
            // here, its hello, fits in a single datagram; a split one would appear twice in the
            // list.
            for (size_t i = 0; i < link.sent.size(); ++i) flights.push_back(ms / 1000);
            link.sent.clear();
            if (k.rc != 1) ended = ms / 1000;
        }
        // The gaps are 1, 2, 4, 8, 16 and 32 seconds, each twice the one before.
        EXPECT_EQ(flights, (std::vector<uint32_t>{0, 1, 3, 7, 15, 31, 63}));
        EXPECT_EQ(k.rc, SSL_HANDSHAKE_TIMEOUT);
        // The wait after the flight at 63 s is not the doubled 64 s but is held to the 60 s
        // handshake limit: 63 + 60 = 123. On DTLS that limit therefore bounds one wait and not the
        // whole handshake.
        EXPECT_EQ(ended, 123u);
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}


// Bad datagrams from the server into a DTLS client's handshake: each
// connect ends with a record-layer result (the handshake time-out when
// the bytes were dropped as no record of the connection, the alert's end
// or the engine's failure for a handshake message it cannot take, both
// with the connection finished), nothing crashes,
// and once the connection is shut down the stack's pools hold what they
// held before.
TEST(SslHandshake, BadDatagramsIntoADtlsHandshakeEndItWithARecordLayerResultAndLeaveThePoolsAsTheyWere) {
    run([] {
        using namespace net_peer;
        const uint32_t me = ip4(10, 1, 2, 7), peer = ip4(10, 1, 2, 9);
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = __builtin_bswap32(me);
        info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
        info.gateway.v4 = __builtin_bswap32(ip4(10, 1, 2, 1));
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        ipstack_test::Link link("rmnet_data0");
        // a DTLS 1.2 record header of epoch 0: type, length and what follows
        auto record = [](uint8_t type, uint16_t len, const Bytes &body) {
            // The 13 header bytes are the type, version FE FD for DTLS 1.2, two bytes of epoch,
            // six of sequence number with the value 1, and the length. `len` is written as given
            // and never compared with the body, so that a case can claim 1000 bytes and carry 20.
            Bytes r = {type, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(len >> 8), uint8_t(len)};
            r.insert(r.end(), body.begin(), body.end());
            return r;
        };
        // a handshake message of that type whose header claims `len` bytes
        auto handshake = [&](uint8_t msg, uint32_t len, const Bytes &body) {
            // The 12 header bytes are the type, a 24-bit length, a message sequence of 0, a
            // fragment offset of 0 and the fragment length. The last repeats `len`, so the message
            // presents itself as one unsplit piece.
            Bytes h = {msg, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 0, 0,
                       uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
            h.insert(h.end(), body.begin(), body.end());
            // The record's own length is the true one here. In the cut-short server hello the
            // record holds 12 + 10 = 22 bytes while the message inside claims 70, so the record
            // layer has nothing to object to and the handshake code has to notice.
            return record(22, uint16_t(h.size()), h);
        };
        const Bytes noise = ipstack_test::pattern(1400, 7);
        struct Case {
            const char *what;
            std::vector<Bytes> datagrams;
            int want;
        } cases[] = {
            {"noise", {noise}, SSL_HANDSHAKE_TIMEOUT},
            {"an empty datagram", {Bytes{}}, SSL_HANDSHAKE_TIMEOUT},
            {"a record longer than its datagram", {record(22, 1000, Bytes(20, 1))}, SSL_HANDSHAKE_TIMEOUT},
            {"a record of an unknown type", {record(99, 4, Bytes(4, 0))}, SSL_HANDSHAKE_TIMEOUT},
            {"a hello-verify cookie past its message", {handshake(3, 3, {0xFE, 0xFD, 255})}, SSL_CONNECTION_FINISHED},
            {"a server hello cut short", {handshake(2, 70, Bytes(10, 0xFE))}, SSL_INTERNAL_FAILURE},
            {"a fatal alert", {record(21, 2, {2, 40})}, SSL_CONNECTION_FINISHED},
            {"many records in one datagram", {[&] {
                 Bytes d;
                 // Fifty records of 13 + 12 bytes make 1250, which fits one packet at the link's
                 // MTU of 1500 with the IP and UDP headers added.
                 for (int i = 0; i < 50; ++i) {
                     // The body is 12 copies of i, just the size of a handshake header. From i = 1
                     // on it claims a message of 0x010101 bytes with none of them present.
                     const Bytes r = record(22, 12, Bytes(12, uint8_t(i)));
                     d.insert(d.end(), r.begin(), r.end());
                 }
                 return d;
             }()},
             SSL_CONNECTION_FINISHED},
            {"a hundred datagrams of noise", std::vector<Bytes>(100, Bytes(noise.begin(), noise.begin() + 300)),
             SSL_HANDSHAKE_TIMEOUT},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Work left over from the case before must finish first, or its buffers would be in
            // the count taken next and the comparison at the end would be off.
            ipstack_test::settle();
            const uint32_t out_before = ipstack_test::buffers_out();
            const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
            so_sockaddr_in to{};
            to.family = SO_AF_INET;
            to.port = __builtin_bswap16(5684);
            to.addr = __builtin_bswap32(peer);
            ASSERT_EQ(zvapi_connect(fd, &to, sizeof to), 0);
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
            // At the default limit a case whose bytes are dropped would run for about two minutes,
            // as with the silent server. Two seconds bring the time-out well within the 10 s that
            // the loop below allows.
            const uint32_t two_s = 2;
            ASSERT_EQ(SSL_Set_Extended_Option(con, 2, &two_s, 4), 0);
            ASSERT_EQ(SSL_fd_set(con, fd), 0);
            // Without this a hello of the previous case could be found below, and the datagrams
            // would go to a port that is already closed.
            link.sent.clear();
            static ssl_test::Connect k;   // the task may outlive a case that gave up on it
            k.con = con;
            // k is static and still holds the last case's result. Left as it was, the wait for the
            // end would stop at once and check the old value.
            k.rc = 1;
            ssl_test::g_connect = &k;
            zvrt_thread t = nullptr;
            ASSERT_EQ(osport_task_create(ssl_test::connect_entry, 65536, "tls_connect", 9, &t), 0);
            // the client hello, and the client's port from it
            Udp hello;
            Bytes payload;
            // The stack picks the client's port itself, so it has to be read from the hello on the
            // link. The wait is at most 40 times 5 ms; the break leaves the inner loop only, and
            // the port found then ends the outer one.
            for (int i = 0; i < 40 && hello.sport == 0; ++i) {
                ipstack_test::wait_ms(5);
                for (const ipstack_test::Sent &d : link.sent)
                    if (parse_ip4_udp(d.bytes, &hello, &payload) && hello.dport == 5684) break;
            }
            ASSERT_NE(hello.sport, 0) << "no client hello";
            // The datagrams come from the peer's port 5684 to the port just learned, because a
            // connected UDP socket takes nothing from elsewhere. 0x0800 is the EtherType of IPv4.
            for (const Bytes &d : c.datagrams) link.inject(udp4_datagram(peer, me, Udp{5684, hello.sport}, d), 0x0800);
            ipstack_test::settle();
            for (int i = 0; i < 40 && k.rc == 1; ++i) ipstack_test::wait_ms(250);
            EXPECT_EQ(k.rc, c.want);
            EXPECT_EQ(SSL_shutdown(con), 0);
            EXPECT_EQ(SSL_obj_free(obj), 0);
            EXPECT_EQ(zvapi_socketclose(fd), 0);
            link.sent.clear();
            // The count is taken after the connection, object and socket are gone and pending work
            // is done, so a difference means that a path for bad input kept a buffer.
            ipstack_test::settle();
            EXPECT_EQ(ipstack_test::buffers_out(), out_before) << "the stack's pools as before";
        }
    });
}


// The peer 10.1.2.9 on "rmnet_data0" in virtual time: it completes the TCP
// handshake and acknowledges what it gets, and never answers in TLS.
TEST(SslHandshake, ATlsServerThatNeverAnswersEndsTheConnectAfterSixtySeconds) {
    run([] {
        using namespace net_peer;
        const uint32_t me = ip4(10, 1, 2, 7), peer = ip4(10, 1, 2, 9);
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = __builtin_bswap32(me);
        info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
        info.gateway.v4 = __builtin_bswap32(ip4(10, 1, 2, 1));
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        ipstack_test::Link link("rmnet_data0");
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        // Socket state belongs to the stack and is changed under its lock. The socket must not
        // block because this same thread plays the peer: a blocking connect would wait for a
        // SYN-ACK that only serve() can send.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        sock_desc_to_socket(fd)->state |= SS_NBIO;
        net_resource_unlock(NET_LOCK_STACK);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(443);
        to.addr = __builtin_bswap32(peer);
        zvapi_connect(fd, &to, sizeof to);
        // The peer's next sequence number. Its SYN uses up one, so after the handshake it stands
        // at 9001 and stays there, since the peer never sends data.
        uint32_t peer_next = 9000;
        bool handshook = false;
        // answers the SYN and acknowledges data, as a server that reads and says nothing
        auto serve = [&] {
            ipstack_test::settle();
            std::vector<ipstack_test::Sent> sent;
            // Taking the whole batch leaves link.sent empty for whatever the stack sends in reply
            // to the packets injected below. Looping over link.sent itself would go wrong if it
            // grew meanwhile.
            sent.swap(link.sent);
            for (const ipstack_test::Sent &d : sent) {
                Ip4 h;
                Bytes seg, data;
                Tcp t;
                if (!parse_ipv4(d.bytes, &h, &seg) || h.protocol != kTcp || !parse_tcp4(h.src, h.dst, seg, &t, &data))
                    continue;
                Tcp a;
                a.sport = 443;
                a.dport = t.sport;
                a.window = 65535;
                if (t.flags & kSyn) {
                    a.seq = peer_next++;
                    // A SYN takes one sequence number although it carries no data, hence the 1.
                    a.ack = t.seq + 1;
                    a.flags = kSyn | kAck;
                    handshook = true;
                } else if (!data.empty()) {
                    a.seq = peer_next;
                    // Acknowledges up to the byte after the last one received: 200 bytes at
                    // sequence 1001 give 1201.
                    a.ack = t.seq + uint32_t(data.size());
                    a.flags = kAck;
                } else {
                    // A segment with neither SYN nor data, such as the client's last ACK of the
                    // TCP handshake, needs no answer.
                    continue;
                }
                link.inject(tcp4_datagram(peer, me, a, {}), 0x0800);
            }
        };
        for (int i = 0; i < 10 && !handshook; ++i) serve();
        ipstack_test::wait_ms(10);
        serve();
        // TLS starts only now that TCP is up, so the time measured below is that of the TLS
        // handshake alone.
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
        ASSERT_EQ(SSL_fd_set(con, fd), 0);
        ssl_test::Connect k;
        k.con = con;
        ssl_test::g_connect = &k;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(ssl_test::connect_entry, 65536, "tls_connect", 9, &t), 0);
        uint32_t ended = 0;
        for (uint32_t ms = 0; ms <= 70000 && ended == 0; ms += 500) {
            ipstack_test::wait_ms(500);
            // The peer has to keep acknowledging in every step. Otherwise TCP would go on
            // resending the client hello, and its own failure could end the connect in place of
            // the TLS time-out.
            serve();
            if (k.rc != 1) ended = ms + 500;
        }
        EXPECT_EQ(k.rc, SSL_HANDSHAKE_TIMEOUT);
        // No option was set, so the default of 60 s applies, here to the whole handshake, unlike
        // DTLS. `ended` is the end of the 500 ms step in which the result was seen, so it may come
        // up to one step late.
        EXPECT_GE(ended, 60000u);
        EXPECT_LE(ended, 60500u);
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}


// Both ends in the stack over the loopback with one PSK: the server's side
// takes the client's hello that came before its bind, and a warning alert
// from the client is reported (-20004) while the data after it still flows.
struct Accept {
    // The handle for the accept task, and the result it leaves. rc is 1 until SSL_accept returns;
    // it is atomic because the task writes it while the test polls it.
    uint32_t con = 0;
    std::atomic<int> rc{1};
};
// Like g_connect, this must point at a filled Accept before the task starts, and that Accept must
// live until the task is done.
Accept *g_accept;
void accept_entry(void *) { g_accept->rc = SSL_accept(g_accept->con); }

TEST(SslHandshake, AWarningAlertIsReportedAndTheDataAfterItStillFlows) {
    run([] {
        // Makes a socket non-blocking, under the stack's lock as its state requires. With one
        // thread holding both ends, neither end may sit waiting for the other.
        auto nbio = [](int32_t fd) {
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            sock_desc_to_socket(fd)->state |= SS_NBIO;
            net_resource_unlock(NET_LOCK_STACK);
        };
        so_sockaddr_in at{};
        at.family = SO_AF_INET;
        at.port = __builtin_bswap16(4700);
        at.addr = __builtin_bswap32(0x7F000001u);
        const int32_t ls = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        ASSERT_EQ(zvapi_bind(ls, &at, sizeof at), 0);
        ASSERT_EQ(zvapi_listen(ls, 1), 0);
        const int32_t cs = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        nbio(cs);
        zvapi_connect(cs, &at, sizeof at);
        ipstack_test::wait_ms(20);
        // The listening socket is still a blocking one. The 20 ms before this let the loopback
        // handshake finish, so a connection is already queued.
        const int32_t as = zvapi_accept(ls, nullptr, nullptr);
        ASSERT_GT(as, 0);
        nbio(as);
        const uint8_t id[] = {'c', 'l', '1'}, key[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
        const uint32_t sobj = SSL_obj_new(SSL_SERVER_ROLE), cobj = SSL_obj_new(SSL_CLIENT_ROLE);
        // Both objects get the same identity and the same 8-byte key; the PSK handshake cannot
        // succeed unless the two sides agree on both.
        ASSERT_EQ(ssl_obj_use_psk(sobj, id, 3, key, 8), 0);
        ASSERT_EQ(ssl_obj_use_psk(cobj, id, 3, key, 8), 0);
        const uint32_t scon = SSL_con_new(sobj, SSL_TLS_PROTOCOL), ccon = SSL_con_new(cobj, SSL_TLS_PROTOCOL);
        // the client's hello reaches the server's socket before its bind
        ASSERT_EQ(SSL_fd_set(ccon, cs), 0);
        ssl_test::Connect k;
        k.con = ccon;
        ssl_test::g_connect = &k;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(ssl_test::connect_entry, 65536, "tls_connect", 9, &t), 0);
        // Time for the hello to cross the loopback and lie in the receive buffer of `as`.
        // SSL_fd_set below therefore has to pick up data that came before it, as no new arrival
        // will announce it.
        ipstack_test::wait_ms(20);
        ASSERT_EQ(SSL_fd_set(scon, as), 0);
        Accept a;
        a.con = scon;
        g_accept = &a;
        ASSERT_EQ(osport_task_create(accept_entry, 65536, "tls_accept", 9, &t), 0);
        for (int i = 0; i < 100 && (k.rc == 1 || a.rc == 1); ++i) ipstack_test::wait_ms(10);
        ASSERT_EQ(k.rc, SSL_CONNECTED);
        ASSERT_EQ(a.rc, SSL_CONNECTED);

        ASSERT_EQ(SSL_send_alert(ccon, 1, 90), 0);   // user canceled, a warning
        ASSERT_EQ(SSL_write(ccon, "after", 5), 5);
        auto queued = [](int32_t fd) {
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            // rcv.cc is the number of bytes in the receive buffer. It is read under the lock
            // because the stack changes it as segments come in.
            const uint32_t n = sock_desc_to_socket(fd)->rcv.cc;
            net_resource_unlock(NET_LOCK_STACK);
            return n;
        };
        // the second record may wait for the first one's acknowledgement
        for (int i = 0; i < 300 && queued(as) == 0; ++i) ipstack_test::wait_ms(10);
        // The server has made no SSL call since its accept, so the alert was taken in as it
        // arrived and not by a read. A warning leaves the connection open; the fatal alert in the
        // bad-datagram test finishes it.
        EXPECT_EQ(con_find(scon)->last, SSL_ALERT_RECEIVED);
        EXPECT_FALSE(con_find(scon)->finished);
        char buf[16] = {};
        EXPECT_EQ(SSL_read(scon, buf, sizeof buf), 5);
        EXPECT_EQ(std::string(buf, 5), "after");
        ASSERT_EQ(SSL_write(scon, "back", 4), 4);
        for (int i = 0; i < 300 && queued(cs) == 0; ++i) ipstack_test::wait_ms(10);
        EXPECT_EQ(SSL_read(ccon, buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "back");
        // the close-notify ends the server's side: its reads answer -20005
        EXPECT_EQ(SSL_shutdown(ccon), 0);
        // Again no read is needed: the close-notify sets `finished` on its arrival, and the read
        // afterwards only reports it.
        for (int i = 0; i < 300 && !con_find(scon)->finished; ++i) ipstack_test::wait_ms(10);
        EXPECT_EQ(SSL_read(scon, buf, sizeof buf), SSL_CONNECTION_FINISHED);
        EXPECT_EQ(SSL_shutdown(scon), 0);
        EXPECT_EQ(SSL_obj_free(sobj), 0);
        EXPECT_EQ(SSL_obj_free(cobj), 0);
        for (const int32_t fd : {cs, as, ls}) EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}


// Flags 0 mean a plain block and 1 a packet buffer; the same flags must come with each update and
// free, since they tell which kind the pointer is. 3 asks for both and is refused, as is a size of
// 0.
TEST(SslNetBuffers, PlainBlocksAndPacketBuffersByFlagsAndNeitherForBoth) {
    run([] {
        EXPECT_EQ(zvapi_Net_Buf_Alloc(100, 3), nullptr);
        EXPECT_EQ(zvapi_Net_Buf_Alloc(0, 0), nullptr);
        const uint32_t out_before = ipstack_test::buffers_out();
        void *plain = zvapi_Net_Buf_Alloc(16, 0);
        ASSERT_NE(plain, nullptr);
        const uint8_t bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        // 4 + 12 = 16 just fills the block, while 8 + 12 = 20 in the next call runs past it. The
        // compare after that shows that the refused call copied nothing: a partial copy at 8 would
        // have replaced the 5 there with a 1.
        EXPECT_EQ(zvapi_Net_Buf_Update(plain, 4, bytes, 12, 0), 12);
        EXPECT_EQ(zvapi_Net_Buf_Update(plain, 8, bytes, 12, 0), -1) << "past the block's end";
        EXPECT_EQ(memcmp(static_cast<uint8_t *>(plain) + 4, bytes, 12), 0);
        EXPECT_EQ(zvapi_Net_Buf_Update(plain, 0, nullptr, 1, 0), -1);
        EXPECT_EQ(zvapi_Net_Buf_Free(plain, 0), 0);
        auto *pkt = static_cast<netbuf *>(zvapi_Net_Buf_Alloc(64, 1));
        ASSERT_NE(pkt, nullptr);
        EXPECT_EQ(pkt->data - pkt->buf_start, 88) << "head room for the headers";
        EXPECT_EQ(zvapi_Net_Buf_Update(pkt, 0, bytes, 10, 1), 10);
        // A packet buffer grows by appending. Offset 10 is its current length and is accepted;
        // offset 30 at length 20 would leave ten undefined bytes, so it fails and total_len stays
        // at 20.
        EXPECT_EQ(zvapi_Net_Buf_Update(pkt, 10, bytes + 10, 10, 1), 10);
        EXPECT_EQ(zvapi_Net_Buf_Update(pkt, 30, bytes, 1, 1), -1) << "no gaps";
        EXPECT_EQ(pkt->total_len, 20u);
        EXPECT_EQ(memcmp(pkt->data, bytes, 20), 0);
        // The refused free leaves the buffer alone, which is why the next call with the right
        // flags can still release it.
        EXPECT_EQ(zvapi_Net_Buf_Free(pkt, 3), -1);
        EXPECT_EQ(zvapi_Net_Buf_Free(pkt, 1), 0);
        EXPECT_EQ(ipstack_test::buffers_out(), out_before);
    });
}

}  // namespace
