// Module sockets on a test chip whose stack reaches the host's loopback
// through the modem's packet network (10.0.2.2): socat echo servers and
// senders as the peers, the message loop's real thread as the reader.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_print.h"
#include "blv_socket.h"
#include "blv_socket_testing.h"
#include "blv_uart_testing.h"
#include "http_test_net.h"

namespace {

using namespace http_test;

// Runs the socket calls on a test chip against peers on the host and checks the bytes, events,
// entries and counters that result. on_chip clears the global state, starts the message loop and
// the socket services, runs the test's body and frees the table. The registered handler stores
// what the loop delivers in an Inbox under a mutex, and the bodies poll that inbox or the log text
// through wait_for, which pumps the network meanwhile. Waiting for a "monitor a new socket" line
// shows that the receive thread has seen an open.
constexpr const char *kHost = "10.0.2.2";

struct Message {
    blv_msg_id id;
    Bytes payload;
};

// What the module's message handler was given.
struct Inbox {
    std::mutex mu;
    std::vector<Message> messages;
    // Taken with exchange(0) in handler, so one setting causes one pause.
    std::atomic<uint32_t> pause_ticks{0};   // the first data message holds the reader this long

    // Returns a copy made under the lock, so the caller can walk it while the handler goes on
    // adding messages.
    std::vector<std::pair<uint8_t, uint8_t>> statuses() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const Message &m : messages)
            if (m.id == OEM_PPP_UDP_STATUS_MSG) out.emplace_back(m.payload[0], m.payload[1]);
        return out;
    }
    bool has_status(uint8_t status, uint8_t k) {
        // No lock is taken here: statuses takes it, and a std::mutex must not be locked twice by
        // one thread.
        for (const auto &s : statuses())
            if (s.first == status && s.second == k) return true;
        return false;
    }
    // The bytes received on socket k, in order, and the last message's peer.
    Bytes data(uint16_t k, uint32_t *peer = nullptr, uint16_t *port = nullptr) {
        std::lock_guard<std::mutex> l(mu);
        Bytes out;
        for (const Message &m : messages) {
            if (m.id != OEM_UDP_RECEIVE_DATA) continue;
            uint16_t num, len;
            std::memcpy(&num, m.payload.data(), 2);
            std::memcpy(&len, m.payload.data() + 2, 2);
            if (num != k) continue;
            if (peer) std::memcpy(peer, m.payload.data() + 4, 4);
            if (port) std::memcpy(port, m.payload.data() + 8, 2);
            // Cuts by the length field after the 10-byte header. Joining the messages lets a
            // stream be compared whole, however it was split into reads. peer and port stay
            // untouched when nothing has arrived for k.
            out.insert(out.end(), m.payload.begin() + 10, m.payload.begin() + 10 + len);
        }
        return out;
    }
};
// The handler has no context argument, so it finds the current test's inbox here. on_chip sets the
// pointer before the chip runs and clears it afterwards.
Inbox *g_inbox;

// The module's handler gets the loop's view of received data; the raw
// payload is what the loop was given.
void handler(blv_msg_id id, void *payload, uint32_t length) {
    Message m{id, {}};
    if (id == OEM_UDP_RECEIVE_DATA) {
        const auto *v = static_cast<const blv_udp_recv_view *>(payload);
        // Rebuilds the 10-byte header that Inbox::data parses: number at 0, length at 2, address
        // at 4, port at 8.
        m.payload.resize(10);
        std::memcpy(m.payload.data(), &v->socket_index, 2);
        std::memcpy(m.payload.data() + 2, &v->length, 2);
        std::memcpy(m.payload.data() + 4, &v->peer_address, 4);
        std::memcpy(m.payload.data() + 8, &v->peer_port, 2);
        m.payload.insert(m.payload.end(), v->data, v->data + v->length);
        // Sleeps before the inbox lock is taken, so the test can go on polling while the reader
        // stands still.
        if (const uint32_t ticks = g_inbox->pause_ticks.exchange(0)) tx_thread_sleep(ticks);
    } else if (payload != nullptr) {
        const auto *p = static_cast<const uint8_t *>(payload);
        m.payload.assign(p, p + length);
    }
    std::lock_guard<std::mutex> l(g_inbox->mu);
    g_inbox->messages.push_back(std::move(m));
}

// A host program that echoes what each peer sends (socat), or sends a file.
std::vector<std::string> socat_echo(bool tcp, uint16_t port) {
    const std::string listen = std::string(tcp ? "TCP4-LISTEN:" : "UDP4-LISTEN:") + std::to_string(port) +
                               ",bind=127.0.0.1,reuseaddr" + (tcp ? ",fork" : "");
    return {"socat", "-T", "30", listen, "PIPE"};
}

std::string said() { return blv_uart_pending_text(); }

// A UDP datagram to the module (10.0.2.15) from the host at a source port.
Bytes udp_datagram(uint16_t sport, uint16_t dport, const Bytes &data) {
    // 20 bytes of IPv4 header and 8 of UDP header come before the data. With two data bytes the
    // total is 30 and the UDP length is 10.
    Bytes p(28 + data.size(), 0);
    const uint16_t total = uint16_t(p.size()), ulen = uint16_t(8 + data.size());
    // Version 4 with a header of five 32-bit words, which is 20 bytes.
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    // Time to live 64, and protocol 17 for UDP.
    p[8] = 64, p[9] = 17;
    const uint8_t src[4] = {10, 0, 2, 2}, dst[4] = {10, 0, 2, 15};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    uint32_t sum = 0;
    // The header's 16-bit words are added while its checksum field is still zero, carries are
    // folded back in, and the complement is stored. With two data bytes the sum is 0x9D40 and the
    // checksum is 0x62BF.
    for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8), p[11] = uint8_t(~sum);
    p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport);
    p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
    p[24] = uint8_t(ulen >> 8), p[25] = uint8_t(ulen);   // checksum 0: none
    std::memcpy(&p[28], data.data(), data.size());
    return p;
}

class ModuleSockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }

    // The services started as at start-up, the body, and the table freed.
    void on_chip(const std::function<void(Link &)> &body) {
        // The services keep their state in globals that outlive a chip, so it is cleared before
        // the run and again after it.
        blv_socket_testing_forget();
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
        blv_uart_pending_clear();
        Inbox inbox;
        g_inbox = &inbox;
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            blv_ipc_init();
            // The tests read NET_LOG lines from the uart text, so network logging has to be on.
            blv_debug_level_set(BLV_LOG_NETWORK, 1);
            // A failed assertion in here leaves only this lambda, so the clean-up after the run
            // still happens.
            ASSERT_EQ(blv_loop_init(), 0);
            // Registered before the socket services start, so that events from the first open on
            // reach the inbox.
            blv_loop_msg_callback_register(handler);
            ASSERT_EQ(call(link, [] { return blv_udp_resend_init(); }), 0);
            body(link);
            // blv_FreeSockets waits for the receive thread to leave its loop, so it is made
            // through call like the other socket calls that wait.
            call(link, [] {
                blv_FreeSockets();
                return 0;
            });
            // The condition stays false, so this pumps for the whole limit and lets leftover
            // traffic pass before the drop count is read.
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
        });
        g_inbox = nullptr;
        blv_socket_testing_forget();
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
    }
    int32_t call(Link &link, std::function<int32_t()> fn) { return run_call(n, link, std::move(fn)); }
    bool wait_for(Link &link, const std::function<bool()> &done, int limit_ms = 20000) {
        return n.pump(link, done, limit_ms);
    }
    Inbox &inbox() { return *g_inbox; }

    Network n;
    Dir dir;
};

TEST_F(ModuleSockets, OpeningAndClosingPostTheirEventsAndTheEntryEndsEmpty) {
    on_chip([&](Link &link) {
        call(link, [] {
            at_UdpIpSocketOpen(1, 5001, kHost, 9);
            return 0;
        });
        ASSERT_TRUE(wait_for(link, [&] { return said().find("monitor a new socket 1") != std::string::npos; }))
            << said();
        EXPECT_TRUE(inbox().has_status(OEM_UDP_SOCKET_OPENED, 1));
        // The pointer stays usable after the close, because the entry array lives until
        // blv_FreeSockets.
        const blv_socket_entry *e = blv_socket_testing_entry(1);
        ASSERT_NE(e, nullptr);
        EXPECT_GT(e->descriptor, 0);
        EXPECT_EQ(e->state, uint32_t(BLV_SOCKET_OPEN));
        EXPECT_STREQ(e->server_addr, kHost);

        call(link, [] {
            at_UdpIpSocketClose(1);
            return 0;
        });
        // The closed event is posted after the entry has been reset, so once it is here the fields
        // below can be checked.
        ASSERT_TRUE(wait_for(link, [&] { return inbox().has_status(OEM_UDP_SOCKET_CLOSED, 1); }));
        EXPECT_EQ(e->descriptor, 0);
        EXPECT_EQ(e->connect, 0u);
        EXPECT_EQ(e->state, 0u);
        EXPECT_EQ(e->local_port, 0);
        EXPECT_EQ(e->server_port, 0);
        EXPECT_EQ(e->server_addr[0], '\0');
        EXPECT_EQ(blv_GetNetworkErrno(), 0u);
    });
}

// The module's own mapping call: only the socket an open entry holds, and
// the entry stays open, so its close still completes.
TEST_F(ModuleSockets, AModulesMappingTakesOnlyTheEntrysOwnSocketAndKeepsItOpen) {
    on_chip([&](Link &link) {
        call(link, [] {
            at_UdpIpSocketOpen(1, 5001, kHost, 9);
            at_UdpIpSocketOpen(2, 5002, kHost, 9);
            return 0;
        });
        ASSERT_TRUE(wait_for(link, [&] { return said().find("monitor a new socket 2") != std::string::npos; }))
            << said();
        const blv_socket_entry *e1 = blv_socket_testing_entry(1), *e2 = blv_socket_testing_entry(2);
        ASSERT_NE(e1, nullptr);
        ASSERT_NE(e2, nullptr);
        // Kept for the refusals below: each number is tried with a descriptor that its entry does
        // not hold, or with a number that can't be mapped.
        const int32_t fd1 = e1->descriptor, fd2 = e2->descriptor;
        struct Refused {
            const char *what;
            uint8_t socket_num;
            int32_t descriptor;
        };
        for (const Refused &r : {Refused{"another entry's socket", 1, fd2}, Refused{"an unknown descriptor", 1, 77},
                                 Refused{"an empty entry", 3, fd1}, Refused{"the control socket", 0, fd1},
                                 Refused{"beyond the table", 200, fd1}}) {
            SCOPED_TRACE(r.what);
            // Cleared for each case, so the line found below comes from this call and not from an
            // earlier one.
            blv_uart_pending_clear();
            EXPECT_EQ(blv_socket_module_mapping(r.socket_num, r.descriptor, 1, 7000, "10.9.9.9", 7000), -1);
            EXPECT_NE(said().find("is not that open entry's socket"), std::string::npos) << said();
        }
        // The refused calls carried port 7000 and another address; entry 1 must still show what
        // its open stored.
        EXPECT_EQ(e1->descriptor, fd1);
        EXPECT_STREQ(e1->server_addr, kHost);
        EXPECT_EQ(e1->server_port, 9);
        EXPECT_EQ(blv_socket_testing_entry(3)->descriptor, 0);

        // Entry 1's own descriptor is accepted. The state must still be open although
        // blv_SetSocketMapping clears it on the way.
        EXPECT_EQ(blv_socket_module_mapping(1, fd1, 0, 5011, "10.0.2.3", 19), 0);
        EXPECT_EQ(e1->descriptor, fd1);
        EXPECT_EQ(e1->state, uint32_t(BLV_SOCKET_OPEN));
        EXPECT_EQ(e1->local_port, 5011);
        EXPECT_STREQ(e1->server_addr, "10.0.2.3");
        EXPECT_EQ(e1->server_port, 19);
        // An entry left in state 0 would never be closed by the receive
        // thread, and its close would wait for good.
        call(link, [] {
            at_UdpIpSocketClose(1);
            at_UdpIpSocketClose(2);
            return 0;
        });
        ASSERT_TRUE(wait_for(link, [&] {
            return inbox().has_status(OEM_UDP_SOCKET_CLOSED, 1) && inbox().has_status(OEM_UDP_SOCKET_CLOSED, 2);
        }));
        EXPECT_EQ(e1->descriptor, 0);
        EXPECT_EQ(blv_socket_module_mapping(1, fd1, 0, 5011, kHost, 9), -1) << "closed: nothing to map";
    });
}

struct RoundTrip {
    const char *name;
    bool tcp;
};

TEST_F(ModuleSockets, AThousandBytesGoEachWayByteExactWithTheSocatEchoServers) {
    for (const RoundTrip &c : {RoundTrip{"udp", false}, RoundTrip{"tcp", true}}) {
        SCOPED_TRACE(c.name);
        // Gives the two runs different ports, so the TCP run does not meet the UDP server's port.
        const uint16_t port = host_port(c.tcp ? 1 : 0);
        Server echo(socat_echo(c.tcp, port));
        ASSERT_TRUE(echo.running());
        on_chip([&](Link &link) {
            call(link, [&] {
                if (c.tcp)
                    at_TcpIpSocketOpen(2, 5002, kHost, port);
                else
                    at_UdpIpSocketOpen(2, 5002, kHost, port);
                return 0;
            });
            ASSERT_TRUE(wait_for(link, [&] { return said().find("monitor a new socket 2") != std::string::npos; }));
            EXPECT_TRUE(inbox().has_status(c.tcp ? OEM_TCP_SOCKET_OPENED : OEM_UDP_SOCKET_OPENED, 2));
            const Bytes out = ipstack_test::pattern(1000, 7);
            call(link, [&] {
                if (c.tcp)
                    at_TcpIpSocketSendData(2, out.data(), uint16_t(out.size()));
                else
                    return at_UdpIpSocketSendDataNew(2, out.data(), uint16_t(out.size()));
                return 0;
            });
            // The TCP echo may come in several messages, so the wait is for the total number of
            // bytes and not for one message.
            ASSERT_TRUE(wait_for(link, [&] { return inbox().data(2).size() >= out.size(); }))
                << inbox().data(2).size();
            uint32_t peer = 0;
            uint16_t peer_port = 0;
            EXPECT_TRUE(inbox().data(2, &peer, &peer_port) == out);
            // The address is reported in network order and the port in host order, as
            // post_received writes them.
            EXPECT_EQ(peer, n32(ip4(10, 0, 2, 2)));
            EXPECT_EQ(peer_port, port);
            EXPECT_EQ(blv_GetNetworkErrno(), 0u);
            call(link, [&] {
                if (c.tcp)
                    at_TcpIpSocketClose(2);
                else
                    at_UdpIpSocketClose(2);
                return 0;
            });
            EXPECT_TRUE(inbox().has_status(c.tcp ? OEM_TCP_SOCKET_CLOSED : OEM_UDP_SOCKET_CLOSED, 2));
        });
    }
}

TEST_F(ModuleSockets, AStreamFloodReachesAPausedReaderByteExactWithNothingDropped) {
    const uint16_t port = host_port(2);
    const Bytes content = ipstack_test::pattern(300000, 11);
    // The content goes through a file because socat -u only sends here: it opens the file
    // read-only and writes it to the one connection.
    const std::string file = dir.write("flood.bin", std::string(content.begin(), content.end()));
    Server sender({"socat", "-u", "OPEN:" + file + ",rdonly",
                   "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"}, 500, port);
    ASSERT_TRUE(sender.running());
    on_chip([&](Link &link) {
        inbox().pause_ticks = 300;   // three seconds of the reader's time
        call(link, [&] {
            at_TcpIpSocketOpen(3, 5003, kHost, port);
            return 0;
        });
        // The paused reader lets the loop's queue fill up, so post_data has to wait and TCP has to
        // hold the sender back. The limit is long enough to cover the pause and the transfer.
        ASSERT_TRUE(wait_for(link, [&] { return inbox().data(3).size() >= content.size(); }, 120000))
            << inbox().data(3).size();
        EXPECT_TRUE(inbox().data(3) == content);
        blv_socket_counters counters{};
        blv_socket_counters_get(&counters);
        EXPECT_EQ(counters.loop_drops, 0u);
        EXPECT_EQ(counters.resend_drops, 0u);
        EXPECT_EQ(blv_GetNetworkErrno(), 0u);
    });
}

// The send fails while the data call has no address (no route to the
// peer); the resend thread tries it again about every second, and once the
// call is back and the peer listens, the datagram gets through, once, and
// is echoed.
TEST_F(ModuleSockets, AFailedDatagramIsResentEverySecondUntilItGetsThrough) {
    const uint16_t port = host_port(3);
    on_chip([&](Link &link) {
        call(link, [&] {
            at_UdpIpSocketOpen(5, 5005, kHost, port);
            return 0;
        });
        ASSERT_TRUE(wait_for(link, [&] { return said().find("monitor a new socket 5") != std::string::npos; }));
        // Done after the open, so the socket is already bound and connected and it is the send
        // that fails.
        ASSERT_EQ(netif_clear_addrs("rmnet_data0", NET_AF_INET), 0);
        const Bytes out = {'r', 'e', 's', 'e', 'n', 'd'};
        call(link, [&] {
            at_UdpIpSocketSendData(5, out.data(), uint16_t(out.size()));
            return 0;
        });
        // The bit shows that the first send really failed, so what arrives later came through the
        // resend queue.
        EXPECT_EQ(blv_GetNetworkErrno() & BLV_NET_ERR_UDP_SEND, BLV_NET_ERR_UDP_SEND);
        // Tries go on, failing, while the call has no address.
        wait_for(link, [] { return false; }, 2500);
        EXPECT_TRUE(inbox().data(5).empty());

        // The address comes back before the echo server is started; until the server listens,
        // nothing can be echoed.
        configure_data_call();
        Server echo(socat_echo(false, port));
        ASSERT_TRUE(echo.running());
        ASSERT_TRUE(wait_for(link, [&] { return inbox().data(5).size() >= out.size(); }, 20000)) << said();
        // Exact equality rules out a second copy, which would make the joined data longer.
        EXPECT_EQ(inbox().data(5), out);
        blv_socket_counters counters{};
        blv_socket_counters_get(&counters);
        EXPECT_EQ(counters.resend_drops, 0u);
        EXPECT_EQ(counters.loop_drops, 0u);
        // Once through, it is not sent again.
        wait_for(link, [] { return false; }, 2500);
        EXPECT_EQ(inbox().data(5), out);
    });
}

TEST_F(ModuleSockets, DatagramsFromAnotherSenderNeverReachTheModule) {
    on_chip([&](Link &link) {
        const uint16_t peer_port = 7001;
        call(link, [&] {
            at_UdpIpSocketOpen(4, 5004, kHost, peer_port);
            return 0;
        });
        ASSERT_TRUE(wait_for(link, [&] { return said().find("monitor a new socket 4") != std::string::npos; }));
        const Bytes stranger = {'x', 'y'}, peer = {'o', 'k'};
        // The stranger differs from the peer only in its source port, 7002 instead of 7001. It is
        // injected first, so if it got through it would stand ahead of the peer's bytes.
        ASSERT_TRUE(link.inject(udp_datagram(peer_port + 1, 5004, stranger), 0x0800));
        ASSERT_TRUE(link.inject(udp_datagram(peer_port, 5004, peer), 0x0800));
        ASSERT_TRUE(wait_for(link, [&] { return !inbox().data(4).empty(); }));
        // Gives a late datagram time to show up before the comparison.
        wait_for(link, [] { return false; }, 200);
        EXPECT_EQ(inbox().data(4), peer);
    });
}

TEST_F(ModuleSockets, SmallCallsAnswerAsTheModuleExpects) {
    on_chip([&](Link &link) {
        // A dotted address needs no network, so this is called directly and not through call.
        EXPECT_EQ(at_DNSQueryMsg("192.168.7.9"), n32(ip4(192, 168, 7, 9)));
        EXPECT_EQ(said().find("DNS query"), std::string::npos) << "no query for a dotted address";
        EXPECT_EQ(at_DNSQueryMsg(nullptr), 0u);
        EXPECT_EQ(at_TcpIpGetPppStatus(), OEM_TCPIP_PPP_CONNECTED);
        blv_uart_pending_clear();
        // on_chip has already built a table, so this second request is refused and the first table
        // stays.
        blv_InitSockets(16);
        EXPECT_NE(said().find("init socket array fail"), std::string::npos);
        // Socket numbers beyond the table, and sends on numbers not open.
        const uint8_t byte = 1;
        // The table has entries 0 to 15, so 16 is the first number beyond it.
        EXPECT_EQ(at_UdpIpSocketSendDataNew(16, &byte, 1), 3);
        EXPECT_EQ(at_UdpIpSocketSendDataNew(200, &byte, 1), 3);
        // The resend thread's send answers 0 for a number it can't use, which makes that thread
        // drop the record instead of retrying it.
        EXPECT_EQ(blv_UdpIpSocketSendData(255, &byte, 1), 0);
        call(link, [] {
            at_UdpIpSocketOpen(16, 5016, kHost, 9);
            at_UdpIpSocketClose(99);
            // on_chip frees the table once more after the body; that call finds none and returns.
            blv_FreeSockets();
            return 0;
        });
        EXPECT_EQ(blv_socket_testing_entry(0), nullptr);
        EXPECT_EQ(at_UdpIpSocketSendDataNew(1, &byte, 1), 3);
        // One select watches the whole table: 16 entries at most.
        blv_uart_pending_clear();
        // The table is gone, so this refusal comes from the size check and not from an existing
        // table.
        blv_InitSockets(17);
        EXPECT_NE(said().find("init socket array fail"), std::string::npos);
        EXPECT_EQ(blv_socket_testing_entry(0), nullptr);
        EXPECT_EQ(at_TcpIpGetPppStatus(), OEM_TCPIP_PPP_CONNECTED);
    });
}

}  // namespace
