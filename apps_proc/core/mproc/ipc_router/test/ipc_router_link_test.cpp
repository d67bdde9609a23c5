// The router's link to the modem: start-up order, hellos and header
// versions, bad input, the event log, and the modem's bye.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "ipc_router_test_util.h"
#include "ipc_router_wire.h"

namespace {

using ipc_router_test::Env;
using ipc_router_test::FarPort;
using ipc_router_test::ImagePort;
using ipc_router_test::wait_for;
using modem_router::Received;

// Does not check the length, so the caller has to assert the size first. The top byte is widened
// before its shift, since a value of 0x80 or more would not fit a signed int there.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Leaves out records that carry an error text, so a test counts only messages of the wanted type
// that were received whole.
std::vector<Received> of_type(const std::vector<Received> &all, uint32_t type) {
    std::vector<Received> out;
    for (const Received &r : all)
        if (r.h.type == type && r.error.empty()) out.push_back(r);
    return out;
}

// Runs in two halves: first with the link held down, where nothing may reach the modem, then with
// the link started, where the order of the commands it received is checked.
TEST(IpcRouterLink, TheChannelOpensAfterTheLinkComesUpAnd29IntentsAreQueuedBeforeTheHello) {
    ipc_router_test::Options o;
    // With the far side held, the run must wait neither for the link nor for the hello, so the
    // body begins while the link is still down.
    o.glink.far.hold = true;
    o.glink.wait_for_link = false;
    o.wait_for_hello = false;
    ipc_router_test::run(o, [](Env &env) {
        ipc_router_test::sleep_ms(50);
        // The router runs, but without a link nothing reached the modem.
        EXPECT_TRUE(env.glink.take_received().empty());
        // The router has already asked for its channel, which stays half open until the link comes
        // up.
        EXPECT_EQ(env.glink.describe(), "link down\nchannel \"IPCRTR\" local opening remote closed\n");

        env.glink.start();
        ASSERT_TRUE(wait_for([&] { return env.far.hello_received(); }, 500));
        const std::vector<modem_glink::Received> cmds = env.glink.take_received();
        // The commands are in the order received, so the stretch from this open to the first data
        // holds whatever was queued before the first packet.
        auto open = std::find_if(cmds.begin(), cmds.end(), [](const modem_glink::Received &r) {
            return r.cmd == modem_glink::kOpen && r.name == "IPCRTR";
        });
        ASSERT_NE(open, cmds.end());
        auto first_data = std::find_if(open, cmds.end(), [](const modem_glink::Received &r) {
            return r.cmd == modem_glink::kData;
        });
        ASSERT_NE(first_data, cmds.end());
        // The modem's own hello may race the intents: an intent the image
        // grants on its request is not one of the 29.
        std::vector<uint32_t> sizes;
        // An intent directly followed by a request's acknowledgement is the granted one and is
        // left out. Reading it + 1 is in range, because the loop stops before first_data, which is
        // a real element.
        for (auto it = open; it != first_data; ++it)
            if (it->cmd == modem_glink::kRxIntents && (it + 1)->cmd != modem_glink::kRxIntentReqAck)
                sizes.push_back(it->size);
        // 16 of 128 bytes, 8 of 512 and 5 of 1152 make the 29, in this order.
        std::vector<uint32_t> want(16, 128);
        want.insert(want.end(), 8, 512);
        want.insert(want.end(), 5, 1152);
        EXPECT_EQ(sizes, want);

        // The first packet is the hello: version 1 from the control port of
        // node 2, checksum 0x1EE3 over {2, -, 0xA, 0, 0}, which reads back
        // as 0xE110.
        const std::vector<Received> got = env.far.take_received();
        ASSERT_FALSE(got.empty());
        const Received &hello = got.front();
        EXPECT_EQ(hello.h.type, modem_router::kHello);
        // The peer's capabilities are not known before the hellos have crossed, so the first
        // packet uses the old header.
        EXPECT_EQ(hello.h.version, 1u);
        EXPECT_EQ(hello.h.src.node, 2u);
        EXPECT_EQ(hello.h.src.port, 0xFFFFFFFEu);
        EXPECT_EQ(hello.h.size, 20u);
        // Asserted before the le32 calls, which index the payload unchecked.
        ASSERT_EQ(hello.payload.size(), 20u);
        EXPECT_EQ(le32(hello.payload, 0), 2u);
        EXPECT_EQ(le32(hello.payload, 4), 0x1EE3u);
        EXPECT_EQ(le32(hello.payload, 8), 0xAu);
        // Summed with the checksum in place: 2 + 0x1EE3 + 0xA = 0x1EEF, whose complement is
        // 0xE110.
        EXPECT_EQ(modem_router::hello_checksum(hello.payload.data()), 0xE110);
        // 4320 is 0x10E0, the modem's echo service, at node 0 port 1; the image has registered
        // nothing here.
        EXPECT_EQ(env.far.describe(), "node 2\nserver 4320 1 0 1\n");
    });
}

TEST(IpcRouterLink, BothSidesSendVersion3HeadersOnceTheHellosCrossed) {
    ipc_router_test::run([](Env &env) {
        EXPECT_EQ(env.far.header_version(), 3u);
        FarPort sink(env.far);
        ASSERT_EQ(env.far.register_server(sink.id, {0x3000, 1}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x3000, 1}); }));
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        env.far.take_received();
        ASSERT_EQ(p.send(sink.addr(), "v3"), 0);
        ASSERT_TRUE(wait_for([&] { return sink.got.size() == 1; }));
        // Other messages may be in the record as well, so only data packets are counted.
        const std::vector<Received> data = of_type(env.far.take_received(), modem_router::kData);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].h.version, 3u);
        EXPECT_EQ(data[0].h.src.node, 2u);
        EXPECT_EQ(data[0].h.src.port, p.addr().port);
        EXPECT_EQ(sink.got[0].data, "v3");
    });
}

TEST(IpcRouterLink, AHelloWithTheChecksumButCapabilities4IsIgnored) {
    ipc_router_test::Options o;
    // 0x4 has neither of the two bits, 0x2 and 0x8, that make up the router's own 0xA, while the
    // checksum is still right.
    o.far.capabilities = 0x4;
    o.wait_for_hello = false;
    ipc_router_test::run(o, [](Env &env) {
        // A server of the image's own, which a hello it accepts would make
        // it announce.
        ImagePort server;
        ASSERT_EQ(server.open(), 0);
        const ipc_router_name name = {0x4000, 1};
        ASSERT_EQ(ipc_router_core_reg_server(server.port, &name), 0);
        ASSERT_TRUE(wait_for([&] { return env.far.hello_received(); }, 500));
        // Shows that something does not happen, so there is no condition to wait for, only time
        // for a wrong answer to turn up.
        ipc_router_test::sleep_ms(100);
        // The modem saw the image's own hello and nothing else: no answer,
        // no new-server.
        const std::vector<Received> got = env.far.take_received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h.type, modem_router::kHello);
        EXPECT_TRUE(env.far.lookup({0x4000, 1}).empty());
        EXPECT_FALSE(ipc_router_test::image_knows(modem_router::kEchoName));
        // The same modem with a proper hello is heard.
        env.far.send_hello(modem_router::kCapabilities);
        // The name was registered before this hello, so the modem can only learn of it if
        // accepting the hello announces the servers already there.
        ASSERT_TRUE(wait_for([&] { return !env.far.lookup({0x4000, 1}).empty(); }));
    });
}

TEST(IpcRouterLink, BadPacketsAreLoggedAndDroppedAndTheNextOneIsDelivered) {
    ipc_router_test::run([](Env &env) {
        // Started before any bad packet is sent, so that the messages of all three cases are kept
        // for the check at the end.
        diag_test::capture_f3();
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        FarPort src(env.far);
        ASSERT_EQ(env.far.register_server(src.id, {0x3001, 1}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x3001, 1}); }));
        // The common header is a valid one from a known port; each case copies it and spoils a
        // single aspect.
        const modem_router::Address from{0, src.id}, to{2, p.addr().port};
        modem_router::Header h;
        h.version = 3;
        h.src = from;
        h.dst = to;

        struct Case {
            const char *what;
            std::vector<uint8_t> bytes;
        };
        std::vector<Case> cases;
        {   // a payload 5 bytes longer than its header's size
            modem_router::Header bad = h;
            bad.size = 4;
            // Nine bytes follow a header that declares four, the numbers that the first log text
            // repeats.
            cases.push_back({"size", modem_router::encode_packet(bad, "ninebytes", 9, false)});
        }
        {   // a new-server whose body is 12 bytes
            modem_router::Header bad = h;
            bad.type = modem_router::kNewServer;
            bad.size = 12;
            bad.src = {0, modem_router::kControlPort};
            bad.dst = {2, modem_router::kControlPort};
            // Three words where a control body has five. The name is one that nobody else
            // registers, so the check after the loop can tell whether it was taken in.
            const uint32_t body[3] = {modem_router::kNewServer, 0x3002, 1};
            cases.push_back({"body", modem_router::encode_packet(bad, body, sizeof body)});
        }
        {   // an option of length 0
            modem_router::Header bad = h;
            bad.size = 4;
            std::vector<uint8_t> b = modem_router::encode_packet(bad, "opt0", 4);
            // Byte 3 is the count of option words. It now announces one word, and the four zero
            // bytes put in at offset 16, right behind the header, are that option with its length
            // byte 0. The decoder answers with status 4, the number in the log text.
            b[3] = 1;
            b.insert(b.begin() + 16, 4, 0);
            cases.push_back({"option", b});
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            p.got.clear();
            env.far.send_raw(c.bytes);
            // The good datagram follows the bad packet on the same link, so its arrival shows that
            // the bad one has been dealt with and did not stop the receiver.
            ASSERT_EQ(env.far.send(src.id, to, "next", 4), 0);
            ASSERT_TRUE(wait_for([&] { return !p.got.empty(); }));
            ipc_router_test::sleep_ms(10);
            // Exactly one: the bad packet must not have been delivered alongside the good one.
            ASSERT_EQ(p.got.size(), 1u);
            EXPECT_EQ(p.got[0].data, "next");
        }
        EXPECT_FALSE(ipc_router_test::image_knows({0x3002, 1}));
        std::vector<std::string> errors;
        // The log may hold other texts, so only the drops are kept; they come in the order of the
        // cases.
        for (const std::string &t : diag_test::drain_texts())
            if (t.find("dropped") != std::string::npos) errors.push_back(t);
        EXPECT_EQ(errors, (std::vector<std::string>{"IPCRTR: dropped type 1: 9 bytes for a size of 4",
                                                    "IPCRTR: dropped control 4 with a body of 12 bytes",
                                                    "IPCRTR: dropped a packet with a bad header (4)"}));
    });
}

TEST(IpcRouterLink, ADataToANameWithAServiceAbove16BitsCarriesItInTheOption) {
    ipc_router_test::run([](Env &env) {
        // The last two ports share one name, to show that a send to a name reaches each of its
        // servers.
        FarPort big(env.far), small(env.far), twice_a(env.far), twice_b(env.far);
        ASSERT_EQ(env.far.register_server(big.id, {0x12345, 1}), 0);
        ASSERT_EQ(env.far.register_server(small.id, {0x1234, 1}), 0);
        ASSERT_EQ(env.far.register_server(twice_a.id, {0x2222, 1}), 0);
        ASSERT_EQ(env.far.register_server(twice_b.id, {0x2222, 1}), 0);
        // The name registered last stands for the earlier ones, which went over the link before
        // it.
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x2222, 1}); }));
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        env.far.take_received();
        const ipc_router_name names[3] = {{0x12345, 1}, {0x1234, 1}, {0x2222, 1}};
        for (const ipc_router_name &n : names) ASSERT_EQ(ipc_router_core_send_to_name(p.port, &n, "to-name", 7), 0);
        // twice_b is the last receiver of the last name, so the other three should have theirs by
        // then.
        ASSERT_TRUE(wait_for([&] { return twice_b.got.size() == 1; }));
        const std::vector<Received> got = of_type(env.far.take_received(), modem_router::kDataToName);
        // Three packets serve four ports: the one for 0x2222 crosses the link once and is handed
        // to both servers on the modem's side.
        ASSERT_EQ(got.size(), 3u);   // one for the two servers behind the one transport
        EXPECT_TRUE(got[0].name_in_option);
        // One word for length and type, one for the service and one for the instance.
        EXPECT_EQ(got[0].opt_words, 3u);
        // For this message type dst holds a service and an instance, not a node and a port.
        EXPECT_EQ(got[0].h.dst.node, 0x12345u);
        EXPECT_FALSE(got[1].name_in_option);
        EXPECT_EQ(got[1].opt_words, 0u);
        EXPECT_EQ(got[1].h.dst.node, 0x1234u);
        EXPECT_EQ(got[1].h.dst.port, 1u);
        for (FarPort *f : {&big, &small, &twice_a, &twice_b}) {
            ASSERT_EQ(f->got.size(), 1u);
            EXPECT_EQ(f->got[0].data, "to-name");
        }
    });
}

// Port b has two names on purpose: the bye must report each name, but each port only once.
TEST(IpcRouterLink, AByeFromTheModemRemovesItsServersAndPorts) {
    ipc_router_test::run([](Env &env) {
        FarPort a(env.far), b(env.far);
        ASSERT_EQ(env.far.register_server(a.id, {0x5001, 1}), 0);
        ASSERT_EQ(env.far.register_server(b.id, {0x5002, 1}), 0);
        ASSERT_EQ(env.far.register_server(b.id, {0x5003, 1}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x5003, 1}); }));
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        env.far.send_bye();
        // Four names, since the modem's echo server goes away with the three registered here.
        ASSERT_TRUE(wait_for([&] { return p.count(IPC_ROUTER_EVENT_REMOVE_SERVER) == 4; }));
        // Gives surplus events time to arrive, so that the exact lists below would show them.
        ipc_router_test::sleep_ms(10);
        std::vector<uint32_t> servers, ports;
        for (const ImagePort::Event &e : p.events) {
            if (e.kind == IPC_ROUTER_EVENT_REMOVE_SERVER) servers.push_back(e.info.server.service);
            if (e.kind == IPC_ROUTER_EVENT_REMOVE_CLIENT) {
                EXPECT_EQ(e.info.client.node, 0u);
                ports.push_back(e.info.client.port);
            }
        }
        // The order of the removals is not under test, so both lists are sorted before comparing.
        std::sort(servers.begin(), servers.end());
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(servers, (std::vector<uint32_t>{0x10E0, 0x5001, 0x5002, 0x5003}));
        EXPECT_EQ(ports, (std::vector<uint32_t>{1, a.id, b.id}));   // the echo port is 1
        EXPECT_FALSE(ipc_router_test::image_knows(modem_router::kEchoName));
        // A later hello starts again: the modem's servers come back.
        env.far.send_hello(modem_router::kCapabilities);
        // The names were never removed on the modem's side, so its hello is enough to have them
        // announced again.
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x5003, 1}); }));
    });
}

TEST(IpcRouterLink, EveryMessageIsRecordedInTheSharedMemoryEventLog) {
    ipc_router_test::run([](Env &env) {
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        smem_log_record rec[SMEM_LOG_RECORDS];
        uint32_t lost = 0, left = 0;
        // Reads away what is already in the log, so that the next read returns this exchange
        // alone.
        smem_log_read(0, SMEM_LOG_RECORDS, rec, &lost, &left);   // what the start-up wrote
        const ipc_router_address echo = {0, 1};
        ASSERT_EQ(p.send(echo, "ping"), 0);
        // The echo's arrival means that both the outgoing and the incoming message have passed
        // through the router.
        ASSERT_TRUE(wait_for([&] { return p.got.size() == 1; }));
        const int32_t n = smem_log_read(0, SMEM_LOG_RECORDS, rec, &lost, &left);
        ASSERT_EQ(n, 4);   // the datagram out and back, two records each
        // 0xD0001 marks a message sent and 0xD0002 one received. A message fills two records with
        // the same id, the second flagged as a continuation.
        EXPECT_EQ(rec[0].id, SMEM_LOG_EVENT_FLAG | 0xD0001u);
        // Version and type are packed into one word, 0x03010000 here; the confirm bit would show
        // in the lower part.
        EXPECT_EQ(rec[0].data[0], 3u << 24 | 1u << 16);   // version 3, type 1, no confirm
        EXPECT_EQ(rec[0].data[1], 4u);                     // size
        EXPECT_EQ(rec[0].data[2], 2u);                     // from node 2
        EXPECT_EQ(rec[1].id, SMEM_LOG_CONTINUED_FLAG | 0xD0001u);
        // The second record ends with the destination's node and port, the address in echo.
        EXPECT_EQ(rec[1].data[1], 0u);                     // to node 0, port 1
        EXPECT_EQ(rec[1].data[2], 1u);
        EXPECT_EQ(rec[2].id, SMEM_LOG_EVENT_FLAG | 0xD0002u);
        EXPECT_EQ(rec[2].data[2], 0u);                     // from node 0
        EXPECT_EQ(p.got[0].data, "ping");
        (void)env;
    });
}

}  // namespace
