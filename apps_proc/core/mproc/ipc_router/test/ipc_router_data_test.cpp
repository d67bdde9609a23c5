// Data between ports: flow control with confirm-rx and resume, local
// delivery, server registration, and ports going away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc_router_test_util.h"

namespace {

using ipc_router_test::Env;
using ipc_router_test::FarPort;
using ipc_router_test::ImagePort;
using ipc_router_test::wait_for;
using modem_router::Received;

// The sink sends no resume of its own, so the sender stays refused for as long as the test needs
// to look at that state.
TEST(IpcRouterData, TenDatagramsGoOutUnconfirmedTheFifthAsksForAResumeAndTheEleventhWaitsForIt) {
    ipc_router_test::run([](Env &env) {
        FarPort sink(env.far, false);   // resumes only when told
        ASSERT_EQ(env.far.register_server(sink.id, {0x3000, 1}), 0);
        // The registration crosses the link in its own time; the sends must not start before the
        // image has heard of the port.
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x3000, 1}); }));
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        // Empties the modem's record, so that the list read further down starts with this test's
        // datagrams.
        env.far.take_received();
        for (int i = 1; i <= 10; ++i) ASSERT_EQ(p.send(sink.addr(), std::to_string(i)), 0) << i;
        EXPECT_EQ(p.send(sink.addr(), "11"), IPC_ROUTER_STATUS_BUSY);
        // A second refusal must not enter the port twice; the single resume event expected below
        // shows that it did not.
        EXPECT_EQ(p.send(sink.addr(), "11"), IPC_ROUTER_STATUS_BUSY);   // still waiting, listed once
        ASSERT_TRUE(wait_for([&] { return sink.got.size() == 10; }));
        std::vector<bool> confirm;
        for (const Received &r : env.far.take_received())
            if (r.h.type == modem_router::kData) confirm.push_back(r.h.confirm_rx);
        std::vector<bool> want(10, false);
        // Index 4 is the fifth datagram, the only one of the ten that asks for a confirmation.
        want[4] = true;
        EXPECT_EQ(confirm, want);
        EXPECT_TRUE(p.events.empty());

        env.far.resume(sink.id, ipc_router_test::far_addr(p.addr()));
        ASSERT_TRUE(wait_for([&] { return !p.events.empty(); }));
        // Leaves time for a wrong second event to arrive before the exact count is checked.
        ipc_router_test::sleep_ms(10);
        ASSERT_EQ(p.events.size(), 1u);
        EXPECT_EQ(p.events[0].kind, uint32_t(IPC_ROUTER_EVENT_RESUME_TX));
        // The event names the port that resumed, here on node 0, the modem, and not the port that
        // was waiting.
        EXPECT_EQ(p.events[0].info.client.node, 0u);
        EXPECT_EQ(p.events[0].info.client.port, sink.id);
        EXPECT_EQ(p.send(sink.addr(), "11"), 0);   // the count started again
    });
}

TEST(IpcRouterData, TheModemQueuesPastTenUnconfirmedAndGoesOnWhenTheImageConsumesThem) {
    ipc_router_test::run([](Env &env) {
        FarPort src(env.far);
        ASSERT_EQ(env.far.register_server(src.id, {0x3001, 1}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x3001, 1}); }));
        // An image port that keeps what it gets until the test consumes it.
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        const modem_router::Address to = ipc_router_test::far_addr(p.addr());
        // All twelve calls succeed, since the modem keeps what it may not send yet. The length of
        // 2 covers \"12\" whole and, for a single digit, its closing null.
        for (int i = 1; i <= 12; ++i) ASSERT_EQ(env.far.send(src.id, to, std::to_string(i).c_str(), 2), 0);
        ASSERT_TRUE(wait_for([&] { return p.got.size() == 10; }));
        // The wait above ends as soon as ten are there; the pause gives an eleventh the chance to
        // slip through and fail the next check.
        ipc_router_test::sleep_ms(20);
        EXPECT_EQ(p.got.size(), 10u);
        EXPECT_EQ(p.got[4].confirm_rx, 1u);
        // Consuming the fifth answers its confirm-rx.
        ASSERT_EQ(ipc_router_core_send_resume_tx(p.port, &p.got[4].src), 0);
        // One resume is enough for both datagrams still held back, 11 and 12.
        ASSERT_TRUE(wait_for([&] { return p.got.size() == 12; }));
    });
}

// Both ports are on the image, so sends and resumes take effect inside the call, and the results
// are checked without wait_for.
TEST(IpcRouterData, LocalPortsReachEachOtherWithTheSameFlowControl) {
    ipc_router_test::run([](Env &) {
        ImagePort a, b;
        ASSERT_EQ(a.open(), 0);
        ASSERT_EQ(b.open(500), 0);
        EXPECT_EQ(b.addr().port, 500u);
        ImagePort dup;
        // Port 500 is held by b, which gives BUSY; the id on the next line is refused as a
        // parameter, though no port holds it.
        EXPECT_EQ(dup.open(500), IPC_ROUTER_STATUS_BUSY);
        EXPECT_EQ(dup.open(0xFFFFFFF0u), IPC_ROUTER_STATUS_INVALID_PARAM);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(a.send(b.addr(), "x"), 0);
        EXPECT_EQ(a.send(b.addr(), "x"), IPC_ROUTER_STATUS_BUSY);
        ASSERT_EQ(b.got.size(), 10u);
        EXPECT_EQ(b.got[4].confirm_rx, 1u);
        // Node 2 is the image itself, so a local datagram carries the same kind of source address
        // as one sent to the modem.
        EXPECT_EQ(b.got[0].src.node, 2u);
        // A local resume runs at once.
        ASSERT_EQ(ipc_router_core_send_resume_tx(b.port, &b.got[4].src), 0);
        ASSERT_EQ(a.count(IPC_ROUTER_EVENT_RESUME_TX), 1u);
        EXPECT_EQ(a.send(b.addr(), "x"), 0);
        // The node is the image's own, so the port is looked for locally and the failure comes
        // back from the send itself.
        const ipc_router_address nowhere = {2, 4999};
        EXPECT_EQ(a.send(nowhere, "x"), IPC_ROUTER_STATUS_NO_SUCH_PORT);
    });
}

TEST(IpcRouterData, RegisteringTheSameNameTwiceGives7AndAnnouncesItOnce) {
    ipc_router_test::run([](Env &env) {
        ImagePort server, watcher;
        ASSERT_EQ(watcher.open(), 0);
        ASSERT_EQ(server.open(), 0);
        env.far.take_received();
        const ipc_router_name name = {0x4001, 2};
        ASSERT_EQ(ipc_router_core_reg_server(server.port, &name), 0);
        EXPECT_EQ(ipc_router_core_reg_server(server.port, &name), IPC_ROUTER_STATUS_EXISTS);
        ASSERT_TRUE(wait_for([&] { return !env.far.lookup({0x4001, 2}).empty(); }));
        // The lookup succeeds on the first announcement; the pause lets a second one arrive and be
        // counted.
        ipc_router_test::sleep_ms(10);
        int announced = 0;
        for (const Received &r : env.far.take_received()) announced += r.h.type == modem_router::kNewServer;
        EXPECT_EQ(announced, 1);
        ASSERT_EQ(watcher.count(IPC_ROUTER_EVENT_NEW_SERVER), 1u);
        EXPECT_EQ(watcher.events[0].info.server.service, 0x4001u);
        EXPECT_EQ(server.count(IPC_ROUTER_EVENT_NEW_SERVER), 0u);   // not told of itself

        ipc_router_server list[4];
        uint32_t count = 4, total = 0;
        // Instance 0 with a third-from-last look at nothing but the service still finds instance
        // 2, because the second argument is 0. With all its bits set, as in the later call,
        // instance 3 does not match.
        const ipc_router_name any = {0x4001, 0};
        EXPECT_EQ(ipc_router_core_find_all_servers(&any, 0, list, &count, &total), 0);
        EXPECT_EQ(total, 1u);
        EXPECT_EQ(list[0].port, server.addr().port);
        const ipc_router_name none = {0x4001, 3};
        // count goes in as the room in list and comes back as the number filled in, so it is set
        // again before each call.
        count = 4;
        EXPECT_EQ(ipc_router_core_find_all_servers(&none, ~0u, list, &count, &total), IPC_ROUTER_STATUS_FAILURE);
        EXPECT_EQ(count, 0u);

        EXPECT_EQ(ipc_router_core_dereg_server(server.port, &name), 0);
        // The first call already took the name away, so the second has nothing to remove.
        EXPECT_EQ(ipc_router_core_dereg_server(server.port, &name), IPC_ROUTER_STATUS_FAILURE);
        ASSERT_TRUE(wait_for([&] { return env.far.lookup({0x4001, 2}).empty(); }));
    });
}

TEST(IpcRouterData, ClosingAPortTellsTheModemAndWithdrawsItsServers) {
    ipc_router_test::run([](Env &env) {
        ImagePort server, watcher;
        ASSERT_EQ(watcher.open(), 0);
        ASSERT_EQ(server.open(), 0);
        const ipc_router_name name = {0x4002, 1};
        ASSERT_EQ(ipc_router_core_reg_server(server.port, &name), 0);
        const ipc_router_address echo = {0, 1};
        ASSERT_EQ(server.send(echo, "hi"), 0);   // the modem has heard from it
        // The echo must be back before the record is emptied, or its traffic could land among the
        // messages checked after the close.
        ASSERT_TRUE(wait_for([&] { return server.got.size() == 1; }));
        env.far.take_received();
        // Kept from before the close, because the number is still needed once the port is gone.
        const uint32_t port = server.addr().port;
        ASSERT_EQ(ipc_router_core_close_port(server.port), 0);
        ASSERT_TRUE(wait_for([&] { return env.far.lookup({0x4002, 1}).empty(); }));
        ipc_router_test::sleep_ms(10);
        bool told = false;
        // A remove-client body has the full 20 control bytes; byte 8 begins its third word, and
        // its low byte is compared with that of the closed port.
        for (const Received &r : env.far.take_received())
            told |= r.h.type == modem_router::kRemoveClient && r.payload.size() == 20 && r.payload[8] == (port & 0xFF);
        EXPECT_TRUE(told);
        // One close gives a bystander two events: one for the port and one for the name registered
        // on it.
        ASSERT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_CLIENT), 1u);
        EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_SERVER), 1u);
        // The closed port's own callback heard last that it was freed.
        ASSERT_FALSE(server.events.empty());
        EXPECT_EQ(server.events.back().kind, uint32_t(IPC_ROUTER_EVENT_PORT_FREED));
    });
}

TEST(IpcRouterData, AModemClientGoingAwayIsTheImagePortsEvent3) {
    ipc_router_test::run([](Env &env) {
        FarPort client(env.far);
        // The client registers a name, so that the image knows the port before it closes.
        ASSERT_EQ(env.far.register_server(client.id, {0x3002, 1}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x3002, 1}); }));
        ImagePort p;
        ASSERT_EQ(p.open(), 0);
        ASSERT_EQ(env.far.close_port(client.id), 0);
        ASSERT_TRUE(wait_for([&] { return p.count(IPC_ROUTER_EVENT_REMOVE_CLIENT) == 1; }));
        // Checked without another wait: the server's removal must have been reported by the time
        // the client's has.
        EXPECT_EQ(p.count(IPC_ROUTER_EVENT_REMOVE_SERVER), 1u);
        EXPECT_FALSE(ipc_router_test::image_knows({0x3002, 1}));
    });
}

}  // namespace
