// Sockets over the router against the modem's router: creation, receive
// rules, look-ups and the echo server, flow control, a peer going away,
// control sockets and poll.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <vector>

#include "ipc_router_test_util.h"
#include "zvrt_test_util.h"
#include "sim_kernel.h"
#include "zvsocket.h"

namespace {

using ipc_router_test::Env;
using ipc_router_test::FarPort;
using ipc_router_test::wait_for;

// For a port address, field a holds the node and field b the port; the fields not set here stay
// zero.
zvsockaddr_ipcr port_addr(uint32_t node, uint32_t port) {
    zvsockaddr_ipcr a = {};
    a.family = ZVSOCK_AF_IPC_ROUTER;
    a.type = ZVSOCK_ADDR_PORT;
    a.a = node;
    a.b = port;
    return a;
}

// The same two fields carry service and instance here, and the type alone tells the two forms
// apart.
zvsockaddr_ipcr name_addr(uint32_t service, uint32_t instance) {
    zvsockaddr_ipcr a = port_addr(service, instance);
    a.type = ZVSOCK_ADDR_NAME;
    return a;
}

// A modem port the image knows (as a server) and the socket's address as
// the modem saw it after one datagram.
struct Peer {
    FarPort port;
    modem_router::Address sock_addr;
    // The order matters: a datagram to a port the image does not know is refused, so the server is
    // registered and seen by the image before the socket sends. The datagram then shows the modem
    // the socket's own address, which tests need for sending back. The checks are EXPECTs because
    // ASSERT macros cannot be used in a constructor.
    Peer(Env &env, int32_t sock, uint32_t service) : port(env.far) {
        EXPECT_EQ(env.far.register_server(port.id, {service, 1}), 0);
        EXPECT_TRUE(wait_for([&] { return ipc_router_test::image_knows({service, 1}); }));
        const zvsockaddr_ipcr to = port_addr(0, port.id);
        EXPECT_EQ(zvsendto(sock, "hello", 5, 0, &to, sizeof to), 5);
        EXPECT_TRUE(wait_for([&] { return port.got.size() == 1; }));
        // If no datagram came, at() throws instead of reading past the end of an empty vector.
        sock_addr = port.got.at(0).from;
    }
};

TEST(IpcRouterSocket, OnlyFamily27AndTypes1And2MakeASocket) {
    ipc_router_test::run([](Env &) {
        // A wrong family and a wrong type give different errors.
        EXPECT_EQ(zvsocket(2, 1), ZVSOCK_EAFNOSUPPORT);
        EXPECT_EQ(zvsocket(27, 3), ZVSOCK_EOPNOTSUPP);
        const int32_t a = zvsocket(27, 1), b = zvsocket(27, 2);
        EXPECT_GT(a, 0);
        // Socket numbers are handed out in sequence, so the second is one above the first.
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(zvclose(a), 0);
        EXPECT_EQ(zvclose(a), ZVSOCK_EBADF);   // gone once its port was freed
        EXPECT_EQ(zvclose(b), 0);
    });
}

TEST(IpcRouterSocket, AMessageLargerThanTheBufferStaysUnlessTruncationIsAsked) {
    ipc_router_test::run([](Env &env) {
        const int32_t s = zvsocket(27, 1);
        // The peer's greeting goes from the socket to the modem, so the socket's own queue is
        // still empty afterwards.
        Peer peer(env, s, 0x6000);
        const std::string msg = "twenty-byte-message!";
        ASSERT_EQ(env.far.send(peer.port.id, peer.sock_addr, msg.data(), msg.size()), 0);
        char buf[32] = {};
        // The message has 20 bytes and the caller offers 10. Without a flag that is an error, and
        // the message stays queued.
        EXPECT_EQ(zvrecvfrom(s, buf, 10, 0, nullptr, nullptr), ZVSOCK_EMSGSIZE);
        EXPECT_EQ(zvrecvfrom(s, buf, 10, ZVSOCK_MSG_PEEK, nullptr, nullptr), 20);   // still there
        zvsockaddr_ipcr from = {};
        uint32_t from_len = sizeof from;
        // The result is the full length of 20, although 10 bytes are copied; a caller sees the cut
        // by comparing it with its buffer size. This call also takes the message off the queue. As
        // buf was zeroed and has 32 bytes, the string below ends after the tenth character.
        EXPECT_EQ(zvrecvfrom(s, buf, 10, ZVSOCK_MSG_TRUNC, &from, &from_len), 20);
        EXPECT_EQ(std::string(buf), "twenty-byt");
        EXPECT_EQ(from_len, 44u);
        EXPECT_EQ(from.family, 27u);
        EXPECT_EQ(from.a, 0u);
        EXPECT_EQ(from.b, peer.port.id);
        // One byte less than the 44 of a full address. The queue is empty by now, so the length
        // has to be checked before any wait for a message.
        uint32_t short_len = 43;
        EXPECT_EQ(zvrecvfrom(s, buf, 10, 0, &from, &short_len), ZVSOCK_EINVAL);
        zvclose(s);
    });
}

TEST(IpcRouterSocket, WithAReceiveTimeOutOf0AnEmptyQueueGives19AtOnce) {
    ipc_router_test::run([](Env &) {
        const int32_t s = zvsocket(27, 1);
        // The option is in milliseconds, so the value named one is a wait of 100 ms.
        const int32_t zero = 0, one = 100;
        ASSERT_EQ(zvsetsockopt(s, ZVSOCK_LEVEL_SOCKET, ZVSOCK_OPT_RCVTIMEO, &zero, 4), 0);
        char buf[8];
        const uint32_t t0 = tx_time_get();
        EXPECT_EQ(zvrecv(s, buf, sizeof buf, 0), ZVSOCK_EAGAIN);
        // An unchanged tick count shows that the call did not sleep.
        EXPECT_EQ(tx_time_get(), t0);
        // A bounded wait ends with -16 after its time.
        ASSERT_EQ(zvsetsockopt(s, ZVSOCK_LEVEL_SOCKET, ZVSOCK_OPT_RCVTIMEO, &one, 4), 0);
        EXPECT_EQ(zvrecv(s, buf, sizeof buf, 0), ZVSOCK_ETIMEDOUT);
        // A tick is 10 ms. The start value from before the first receive still serves, since that
        // call took no tick; 10 to 12 ticks pass the bounds below.
        const uint32_t waited_ms = (tx_time_get() - t0) * 10;
        EXPECT_GE(waited_ms, 100u);
        EXPECT_LE(waited_ms, 120u);
        // The option value must have its full 4 bytes, and 3 are refused; the next call fails for
        // its unknown level instead.
        EXPECT_EQ(zvsetsockopt(s, ZVSOCK_LEVEL_SOCKET, ZVSOCK_OPT_RCVTIMEO, &one, 3), ZVSOCK_EINVAL);
        EXPECT_EQ(zvsetsockopt(s, 7, 1, &one, 4), ZVSOCK_EOPNOTSUPP);
        zvclose(s);
    });
}

TEST(IpcRouterSocket, LookupFindsTheModemsEchoServerAndADatagramToItComesBack) {
    ipc_router_test::run([](Env &) {
        const int32_t s = zvsocket(27, 1);
        const zvsockaddr_ipcr name = name_addr(modem_router::kEchoName.service, modem_router::kEchoName.instance);
        zvsockaddr_ipcr addrs[2] = {};
        // The count goes in as the room in the arrays and comes out as the number of entries
        // found, so it is set to 2 again before each further look-up that should find something.
        uint32_t instances[2] = {}, count = 2;
        // No wait is needed, as the body starts after the image has learnt of the echo server.
        ASSERT_EQ(zvlookup(&name, addrs, instances, &count, 0), 1);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(addrs[0].a, 0u);
        EXPECT_EQ(instances[0], 1u);
        const zvsockaddr_ipcr other = name_addr(modem_router::kEchoName.service, 9);
        count = 2;
        EXPECT_EQ(zvlookup(&other, addrs, instances, &count, 0), 0);
        count = 2;
        // Instance 9 does not exist, but with a last argument of 1 the instance is ignored and the
        // server with instance 1 matches.
        EXPECT_EQ(zvlookup(&other, addrs, instances, &count, 1), 1);   // any instance
        EXPECT_EQ(zvlookup(nullptr, addrs, instances, &count, 0), ZVSOCK_EINVAL);

        // Once connected, the socket can send and receive without giving an address; a second
        // connect is refused even for the same peer.
        ASSERT_EQ(zvconnect(s, &addrs[0], sizeof addrs[0]), 0);
        EXPECT_EQ(zvconnect(s, &addrs[0], sizeof addrs[0]), ZVSOCK_EISCONN);
        ASSERT_EQ(zvsend(s, "echo me", 7, 0), 7);
        char buf[16] = {};
        ASSERT_EQ(zvrecv(s, buf, sizeof buf, 0), 7);
        EXPECT_EQ(std::string(buf), "echo me");
        zvclose(s);
    });
}

TEST(IpcRouterSocket, TheEleventhUnconfirmedSendGives12WithoutWaitingAndGoesOnAfterTheResume) {
    ipc_router_test::run([](Env &env) {
        // Automatic resume is off, so the sends to this port stay unconfirmed until the test
        // resumes it itself.
        FarPort sink(env.far, false);
        ASSERT_EQ(env.far.register_server(sink.id, {0x6001, 1}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x6001, 1}); }));
        const int32_t s = zvsocket(27, 1);
        const zvsockaddr_ipcr to = port_addr(0, sink.id);
        // The flag makes a limit below ten show up as a failed send rather than a hang.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(zvsendto(s, "d", 1, ZVSOCK_MSG_DONTWAIT, &to, sizeof to), 1);
        EXPECT_EQ(zvsendto(s, "d", 1, ZVSOCK_MSG_DONTWAIT, &to, sizeof to), ZVSOCK_EWOULDBLOCK);
        // Ten arrivals, not eleven, show that the refused datagram was not queued for later. The
        // wait also makes sure that got[0], read below for the sender's address, exists.
        ASSERT_TRUE(wait_for([&] { return sink.got.size() == 10; }));
        // A waiting send goes out once the modem resumes.
        struct Resumer {
            modem_router::RouterFar *far;
            uint32_t port;
            modem_router::Address to;
        } r{&env.far, sink.id, sink.got[0].from};
        // The thread function captures nothing and gets its data through the argument. That data
        // lies on the body's stack, and the blocked send below keeps it in scope until resume has
        // been called.
        zvrt_test::spawn("resumer", 20, [](void *arg) {
            auto *r = static_cast<Resumer *>(arg);
            ipc_router_test::sleep_ms(50);
            r->far->resume(r->port, r->to);
        }, &r);
        const uint32_t t0 = tx_time_get();
        EXPECT_EQ(zvsendto(s, "late", 4, 0, &to, sizeof to), 4);
        // Five ticks or more show that the send really waited for the resume.
        EXPECT_GE((tx_time_get() - t0) * 10, 50u);
        ASSERT_TRUE(wait_for([&] { return sink.got.size() == 11; }));
        // Index 10 is the eleventh arrival: the ten first sends, then this one without the refused
        // "d" between them.
        EXPECT_EQ(sink.got[10].data, "late");
        zvclose(s);
    });
}

TEST(IpcRouterSocket, ABlockedReceiveOnASocketConnectedToARemovedClientGives2) {
    ipc_router_test::run([](Env &env) {
        FarPort peer(env.far);
        ASSERT_EQ(env.far.register_server(peer.id, {0x6002, 1}), 0);
        // The image must know the port before the connect, and so before its removal can mean
        // anything to the socket.
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({0x6002, 1}); }));
        const int32_t s = zvsocket(27, 1);
        const zvsockaddr_ipcr to = port_addr(0, peer.id);
        ASSERT_EQ(zvconnect(s, &to, sizeof to), 0);
        struct Closer {
            modem_router::RouterFar *far;
            uint32_t port;
        } c{&env.far, peer.id};
        // The delay lets the main thread get into the receive first, so that the close has to wake
        // a waiting call.
        zvrt_test::spawn("closer", 20, [](void *arg) {
            auto *c = static_cast<Closer *>(arg);
            ipc_router_test::sleep_ms(50);
            c->far->close_port(c->port);
        }, &c);
        char buf[8];
        EXPECT_EQ(zvrecv(s, buf, sizeof buf, 0), ZVSOCK_ENOPORT);
        zvsock_pollfd item = {s, ZVSOCK_POLLIN, 0};
        // The hang-up counts as a ready item and is reported although the caller asked for POLLIN
        // alone.
        EXPECT_EQ(zvpoll(&item, 1, 0), 1);
        EXPECT_EQ(item.revents, ZVSOCK_POLLHUP);
        // Losing the peer also undoes the connection, so a later send fails as on a socket that
        // was not connected.
        EXPECT_EQ(zvsend(s, "x", 1, 0), ZVSOCK_ENOTCONN);
        zvclose(s);
    });
}

TEST(IpcRouterSocket, AControlSocketReceivesServerAndClientEventsAsMessages) {
    ipc_router_test::run([](Env &env) {
        const int32_t s = zvsocket(27, 1);
        const int32_t on = 1, service = 0x6003;
        // The service filter is accepted on a control socket alone, so the same call fails here
        // and works after the control option is set.
        ASSERT_EQ(zvsetsockopt(s, ZVSOCK_LEVEL_ROUTER, ZVSOCK_OPT_SERVICE_FILTER, &service, 4), ZVSOCK_EOPNOTSUPP);
        ASSERT_EQ(zvsetsockopt(s, ZVSOCK_LEVEL_ROUTER, ZVSOCK_OPT_CONTROL, &on, 4), 0);
        ASSERT_EQ(zvsetsockopt(s, ZVSOCK_LEVEL_ROUTER, ZVSOCK_OPT_SERVICE_FILTER, &service, 4), 0);
        FarPort a(env.far), b(env.far);
        // Registered before the wanted server, so that a filter that let it through would put its
        // event first in the queue and fail the checks below.
        ASSERT_EQ(env.far.register_server(a.id, {0x6004, 1}), 0);   // filtered out
        ASSERT_EQ(env.far.register_server(b.id, {0x6003, 7}), 0);
        uint32_t w[5] = {};
        zvsockaddr_ipcr from = {};
        uint32_t from_len = sizeof from;
        ASSERT_EQ(zvrecvfrom(s, w, sizeof w, 0, &from, &from_len), 20);
        // Events come from no real port, which all ones in both address fields show.
        EXPECT_EQ(from.a, 0xFFFFFFFFu);
        EXPECT_EQ(from.b, 0xFFFFFFFFu);
        // The five words of a new server are the event, service, instance, node and port, 4 bytes
        // each and 20 in all.
        EXPECT_EQ(w[0], ZVSOCK_CTL_NEW_SERVER);
        EXPECT_EQ(w[1], 0x6003u);
        EXPECT_EQ(w[2], 7u);
        EXPECT_EQ(w[3], 0u);
        EXPECT_EQ(w[4], b.id);
        // One close gives two messages, first the client's removal and then the server's. The
        // first gets past the filter although it names no service; it has the node in word 1 and
        // the port in word 2.
        ASSERT_EQ(env.far.close_port(b.id), 0);
        ASSERT_EQ(zvrecv(s, w, sizeof w, 0), 20);
        EXPECT_EQ(w[0], ZVSOCK_CTL_REMOVE_CLIENT);
        EXPECT_EQ(w[1], 0u);
        EXPECT_EQ(w[2], b.id);
        ASSERT_EQ(zvrecv(s, w, sizeof w, 0), 20);
        EXPECT_EQ(w[0], ZVSOCK_CTL_REMOVE_SERVER);
        EXPECT_EQ(w[1], 0x6003u);
        // A control socket can receive but has no peer to send to.
        EXPECT_EQ(zvsend(s, "x", 1, 0), ZVSOCK_ENOTCONN);
        zvclose(s);
    });
}

TEST(IpcRouterSocket, PollReportsReadableSocketsAndUnknownOnes) {
    ipc_router_test::run([](Env &env) {
        const int32_t s = zvsocket(27, 1), quiet = zvsocket(27, 1);
        Peer peer(env, s, 0x6005);
        zvsock_pollfd items[2] = {{s, ZVSOCK_POLLIN, 0}, {quiet, ZVSOCK_POLLIN, 0}};
        // A time-out of 0 looks once and returns; the result is the number of ready items, here
        // none.
        EXPECT_EQ(zvpoll(items, 2, 0), 0);
        EXPECT_EQ(zvpoll(items, 2, 30), 0);   // times out
        struct Sender {
            modem_router::RouterFar *far;
            uint32_t port;
            modem_router::Address to;
        } snd{&env.far, peer.port.id, peer.sock_addr};
        zvrt_test::spawn("sender", 20, [](void *arg) {
            auto *x = static_cast<Sender *>(arg);
            ipc_router_test::sleep_ms(40);
            x->far->send(x->port, x->to, "wake", 4);
        }, &snd);
        // A negative time-out waits without limit, so the message sent after 40 ms has to end the
        // call. The result 1 counts the ready socket, and the quiet one keeps its events at 0.
        EXPECT_EQ(zvpoll(items, 2, -1), 1);
        EXPECT_EQ(items[0].revents, ZVSOCK_POLLIN);
        EXPECT_EQ(items[1].revents, 0u);
        // An unknown socket makes the call itself fail, yet its item is still marked, so the
        // caller can find out which one it was.
        zvsock_pollfd gone = {999, ZVSOCK_POLLIN, 0};
        EXPECT_EQ(zvpoll(&gone, 1, 0), ZVSOCK_EBADF);
        EXPECT_EQ(gone.revents, ZVSOCK_POLLNVAL);
        EXPECT_EQ(zvpoll(nullptr, 1, 0), ZVSOCK_EINVAL);
        zvclose(s);
        zvclose(quiet);
    });
}

TEST(IpcRouterSocket, ABoundSocketIsFoundByNameAndOnlyType1SendsToAName) {
    ipc_router_test::run([](Env &env) {
        const int32_t server = zvsocket(27, 2), client = zvsocket(27, 1);
        const zvsockaddr_ipcr name = name_addr(0x6006, 1);
        ASSERT_EQ(zvbind(server, &name, sizeof name), 0);
        EXPECT_EQ(zvbind(server, &name, sizeof name), ZVSOCK_EROUTER);   // the same server exists
        // The name must have reached the modem's router too, not just the image's own table.
        ASSERT_TRUE(wait_for([&] { return !env.far.lookup({0x6006, 1}).empty(); }));
        // A type 2 socket may be bound to a name but cannot send to one.
        EXPECT_EQ(zvsendto(server, "x", 1, 0, &name, sizeof name), ZVSOCK_ENOTDGRAM);
        // Both sockets belong to the image, so this goes through its own router from one local
        // port to another.
        ASSERT_EQ(zvsendto(client, "by-name", 7, 0, &name, sizeof name), 7);
        char buf[16] = {};
        ASSERT_EQ(zvrecv(server, buf, sizeof buf, 0), 7);
        EXPECT_EQ(std::string(buf), "by-name");
        // An unknown port is reported by the send itself, without waiting for an answer from the
        // modem.
        const zvsockaddr_ipcr unknown = port_addr(0, 4242);
        EXPECT_EQ(zvsendto(client, "x", 1, 0, &unknown, sizeof unknown), ZVSOCK_EDESTUNKNOWN);
        zvsockaddr_ipcr wrong = name;
        wrong.family = 2;
        EXPECT_EQ(zvsendto(client, "x", 1, 0, &wrong, sizeof wrong), ZVSOCK_EAFNOSUPPORT);
        // A null buffer is refused because the length is not 0.
        EXPECT_EQ(zvsendto(client, nullptr, 1, 0, &name, sizeof name), ZVSOCK_EINVAL);
        EXPECT_EQ(zvshutdown(client, 1), 0);
        // The same send worked before the shutdown, so the shutdown is what stops it.
        EXPECT_EQ(zvsendto(client, "x", 1, 0, &name, sizeof name), ZVSOCK_EOPNOTSUPP);
        zvclose(server);
        zvclose(client);
    });
}

// The modem's side is told when the image's servers change, so that a far
// side waiting for one (the diagnostic service's) need not look for it.
TEST(IpcRouterSocket, TheModemsRouterTellsWhenAServerOfTheImageComesAndGoes) {
    ipc_router_test::run([](Env &env) {
        std::atomic<int> changes{0};
        // The listener refers to a local counter, so it has to be removed before the body ends.
        env.far.set_servers_listener([&changes] { ++changes; });
        const int32_t server = zvsocket(27, 2);
        const zvsockaddr_ipcr name = name_addr(0x6007, 1);
        ASSERT_EQ(zvbind(server, &name, sizeof name), 0);
        ASSERT_TRUE(wait_for([&] { return changes.load() == 1; }));
        EXPECT_FALSE(env.far.lookup({0x6007, 1}).empty());
        // Closing the socket withdraws its name, which is the second change; the look-up after it
        // must find nothing.
        zvclose(server);
        ASSERT_TRUE(wait_for([&] { return changes.load() == 2; }));
        EXPECT_TRUE(env.far.lookup({0x6007, 1}).empty());
        env.far.set_servers_listener(nullptr);
    });
}

}  // namespace
