// Non-IP data sockets over a real non-IP data call: the network manager
// against the modem's data services over the real router, the modem's
// non-IP path echoing uplink back as downlink, or relaying it to a UDP peer
// on the host's loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ipstack_testing.h"
#include "nonip_call_testing.h"
#include "sim_kernel.h"
#include "socket.h"
#include "udp_reverse_peer.h"
#include "zvapi_dss.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nonip_call_test::wait_real;
using nonip_call_test::with_nonip_call;
using zvmi_test::Env;

constexpr int32_t kLevel = 0xFFFF;

int32_t nonip_socket() { return zvapi_socket(SO_AF_NONIP, SOCK_NONIP_T, 0); }

int32_t bind_call(int32_t fd, zvapi_DSS_Hndl_t h) { return zvapi_setsockopt(fd, kLevel, SO_NONIP_DSSHNDL, &h, 4); }

uint32_t mtu_of(zvapi_DSS_Hndl_t h) {
    uint32_t mtu = 0;
    EXPECT_EQ(zvapi_DSS_Get_Link_Mtu_per_family(h, 2, &mtu), 0);
    return mtu;
}

// Bytes held in the socket's receive buffer.
uint32_t held(int32_t fd) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const socket *so = sock_desc_to_socket(fd);
    const uint32_t n = so != nullptr ? so->rcv.cc : 0;
    net_resource_unlock(NET_LOCK_STACK);
    return n;
}

nonip_stats stats() {
    nonip_stats st{};
    nonip_stats_get(&st);
    return st;
}

Bytes recv_one(int32_t fd, size_t room, int32_t flags = 0) {
    Bytes b(room);
    const int32_t n = zvapi_recv(fd, b.data(), int32_t(room), flags);
    if (n < 0) return {};
    b.resize(size_t(n));
    return b;
}

TEST(NonipSocket, SendsAndReadsBackOverTheModemsEcho) {
    with_nonip_call([](Env &, zvapi_DSS_Hndl_t h) {
        const uint32_t pool_free = pk_free_count();
        const int32_t fd = nonip_socket();
        ASSERT_GE(fd, 0);
        // Without a call handle there is nowhere to send: 14.
        const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
        EXPECT_EQ(zvapi_send(fd, hello, 5, 0), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_DESTADDRREQ);
        // Bad handle values: 11.
        const zvapi_DSS_Hndl_t none = 0;
        EXPECT_EQ(bind_call(fd, none), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_INVAL);
        EXPECT_EQ(zvapi_setsockopt(fd, kLevel, SO_NONIP_DSSHNDL, &h, 2), -1);
        EXPECT_EQ(zvapi_setsockopt(fd, kLevel, SO_NONIP_DSSHNDL, nullptr, 4), -1);
        ASSERT_EQ(bind_call(fd, h), 0);
        // The same handle on a second socket: 28.
        const int32_t fd2 = zvapi_socket(SO_AF_NONIP, SOCK_NONIP_T, 0);
        ASSERT_GE(fd2, 0);
        EXPECT_EQ(bind_call(fd2, h), -1);
        EXPECT_EQ(zvapi_errno(fd2), SOE_TOOMANY);
        EXPECT_EQ(zvapi_socketclose(fd2), 0);
        // The exception type takes one byte.
        const uint8_t ex = 1;
        const uint32_t ex4 = 1;
        EXPECT_EQ(zvapi_setsockopt(fd, kLevel, SO_NONIP_EXTYPE, &ex4, 4), -1);
        EXPECT_EQ(zvapi_setsockopt(fd, kLevel, SO_NONIP_EXTYPE, &ex, 1), 0);

        // A message comes back whole, and from no address.
        ASSERT_EQ(zvapi_send(fd, hello, 5, 0), 5);
        uint8_t from[36] = {};
        int32_t fromlen = sizeof from;
        uint8_t got[16] = {};
        ASSERT_EQ(zvapi_recv_from(fd, got, sizeof got, 0, from, &fromlen), 5);
        EXPECT_EQ(Bytes(got, got + 5), Bytes(hello, hello + 5));
        EXPECT_EQ(fromlen, 0);
        // A short read takes one message and discards the rest of it.
        const Bytes first = ipstack_test::pattern(200, 1), second = ipstack_test::pattern(30, 2);
        ASSERT_EQ(zvapi_send(fd, first.data(), int32_t(first.size()), 0), 200);
        ASSERT_EQ(zvapi_send(fd, second.data(), int32_t(second.size()), 0), 30);
        EXPECT_EQ(recv_one(fd, 10), Bytes(first.begin(), first.begin() + 10));
        EXPECT_EQ(recv_one(fd, 100), second);
        EXPECT_EQ(held(fd), 0u);
        // Larger than the call takes: the data-call service refuses it (23).
        const Bytes big(mtu_of(h) + 1, 0x42);
        EXPECT_EQ(zvapi_send(fd, big.data(), int32_t(big.size()), 0), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_LOWER);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(pk_free_count(), pool_free);
    });
}

TEST(NonipSocket, AMessageThatDoesNotFitBesideWhatIsHeldIsDropped) {
    with_nonip_call([](Env &, zvapi_DSS_Hndl_t h) {
        // 21 messages of 1,500 bytes and one of 500: a large packet buffer
        // each, so that the stack keeps some to send with
        ASSERT_GE(mtu_of(h), 1500u);
        const int32_t fd = nonip_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind_call(fd, h), 0);
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < 22; ++i) {
            sent.push_back(ipstack_test::pattern(i < 21 ? 1500 : 500, i));
            const int32_t n = int32_t(sent.back().size());
            ASSERT_EQ(zvapi_send(fd, sent.back().data(), n, 0), n);
        }
        ASSERT_TRUE(wait_real([&] { return held(fd) == 32000u; })) << held(fd);
        const nonip_stats before = stats();
        // 32,000 + 1,000 passes the 32,768 limit; 32,000 + 700 does not. The
        // messages come back in order, so once the second is held the
        // first has been refused.
        const Bytes dropped(1000, 0xDD), kept = ipstack_test::pattern(700, 99);
        ASSERT_EQ(zvapi_send(fd, dropped.data(), 1000, 0), 1000);
        ASSERT_EQ(zvapi_send(fd, kept.data(), 700, 0), 700);
        ASSERT_TRUE(wait_real([&] { return held(fd) == 32700u; })) << held(fd);
        const nonip_stats after = stats();
        EXPECT_EQ(after.dl_dropped - before.dl_dropped, 1u);
        EXPECT_EQ(after.dl_dropped_bytes - before.dl_dropped_bytes, 1000u);
        EXPECT_EQ(after.dl_taken - before.dl_taken, 1u);
        for (const Bytes &m : sent) ASSERT_EQ(recv_one(fd, 2000), m);
        EXPECT_EQ(recv_one(fd, 2000), kept);
        uint8_t one;
        EXPECT_EQ(zvapi_recv(fd, &one, 1, SO_MSG_DONTWAIT), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_WOULDBLOCK);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

// The reader paused while far more than the receive buffer holds comes
// down: each message that fits beside what is held is kept, byte-exact and
// in order, and the drop counter counts exactly the others, message and
// byte. The sizes vary, so a smaller message after a dropped one may still
// fit.
TEST(NonipSocket, AFloodIntoAPausedReaderKeepsWhatFitsAndCountsTheRest) {
    with_nonip_call([](Env &, zvapi_DSS_Hndl_t h) {
        const uint32_t mtu = std::min(mtu_of(h), 1500u);
        ASSERT_GE(mtu, 1000u);
        const uint32_t pool_free = pk_free_count();
        const nonip_stats before = stats();
        const int32_t fd = nonip_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind_call(fd, h), 0);
        constexpr uint32_t kMessages = 60, kLimit = 32768;
        std::vector<Bytes> kept;
        uint32_t hold = 0, dropped = 0, dropped_bytes = 0;
        for (uint32_t i = 0; i < kMessages; ++i) {
            const Bytes m = ipstack_test::pattern(400 + (i * 2654435761u) % (mtu - 399), i + 1);
            ASSERT_EQ(zvapi_send(fd, m.data(), int32_t(m.size()), 0), int32_t(m.size()));
            if (hold + m.size() < kLimit) {
                hold += uint32_t(m.size());
                kept.push_back(m);
            } else {
                ++dropped;
                dropped_bytes += uint32_t(m.size());
            }
        }
        ASSERT_GT(dropped, 0u);
        ASSERT_TRUE(wait_real([&] {
            const nonip_stats now = stats();
            return now.dl_taken - before.dl_taken + now.dl_dropped - before.dl_dropped == kMessages;
        }));
        const nonip_stats after = stats();
        EXPECT_EQ(after.dl_taken - before.dl_taken, kept.size());
        EXPECT_EQ(after.dl_dropped - before.dl_dropped, dropped);
        EXPECT_EQ(after.dl_dropped_bytes - before.dl_dropped_bytes, dropped_bytes);
        EXPECT_EQ(held(fd), hold);
        for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(recv_one(fd, 2000), kept[i]) << i;
        uint8_t one;
        EXPECT_EQ(zvapi_recv(fd, &one, 1, SO_MSG_DONTWAIT), -1);
        EXPECT_EQ(zvapi_errno(fd), SOE_WOULDBLOCK);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(pk_free_count(), pool_free);
    });
}

// Many messages through the relay, the reader paused while each burst
// (what the receive buffer holds) is under way: every one arrives, in
// order and byte for byte, nothing is dropped, and the pools are as before.
TEST(NonipSocket, AFloodThroughTheRelayArrivesWholeWithThePausedReader) {
    with_nonip_call([](Env &env, zvapi_DSS_Hndl_t h) {
        ReversingPeer peer;
        ASSERT_TRUE(env.services.data().set_nonip_relay("127.0.0.1", peer.port()));
        const uint32_t pool_free = pk_free_count();
        const nonip_stats before = stats();
        const int32_t fd = nonip_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind_call(fd, h), 0);
        const uint32_t mtu = mtu_of(h) < 1200 ? mtu_of(h) : 1200;
        ASSERT_GE(mtu, 64u);
        constexpr int kBursts = 20, kPerBurst = 16;   // 16 x at most 1,200 bytes stays below 32,768
        uint64_t sent_hash = 0xcbf29ce484222325ull;
        uint32_t seed = 7;
        size_t total = 0;
        for (int b = 0; b < kBursts; ++b) {
            std::vector<Bytes> burst;
            uint32_t bytes = 0;
            for (int i = 0; i < kPerBurst; ++i) {
                Bytes m = ipstack_test::pattern(1 + (seed * 2654435761u) % mtu, seed);
                ++seed;
                for (uint8_t c : m) sent_hash = (sent_hash ^ c) * 0x100000001b3ull;
                ASSERT_EQ(zvapi_send(fd, m.data(), int32_t(m.size()), 0), int32_t(m.size()));
                bytes += uint32_t(m.size());
                burst.push_back(std::move(m));
            }
            total += burst.size();
            // paused: nothing is read until the whole burst is held
            ASSERT_TRUE(wait_real([&] { return held(fd) >= bytes; }))
                << "burst " << b << ": " << held(fd) << " held, " << stats().dl_dropped << " dropped, "
                << peer.count() << " of " << total << " at the peer";
            ASSERT_EQ(held(fd), bytes);
            for (Bytes &m : burst) {
                std::reverse(m.begin(), m.end());
                ASSERT_EQ(recv_one(fd, 2000), m) << "burst " << b;
            }
        }
        EXPECT_EQ(peer.count(), total);
        EXPECT_EQ(peer.hash(), sent_hash);   // the uplink reached the peer byte for byte
        EXPECT_EQ(stats().dl_dropped, before.dl_dropped);
        EXPECT_EQ(stats().dl_taken - before.dl_taken, total);
        EXPECT_EQ(held(fd), 0u);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(pk_free_count(), pool_free);
        env.services.data().set_nonip_echo();
    });
}

// The relayed endpoint answers in real time while the chip runs in virtual
// time: the chip's clock waits for the answer, so a time-out on the chip
// (a CoAP retransmission, here a select) does not run out before a slow
// host answers. A silent endpoint holds the clock only for the relay's
// answer wait: the chip's time-out then passes.
TEST(NonipSocket, TheChipsClockWaitsForARelayedAnswerButNotForASilentEndpoint) {
    struct Case {
        const char *what;
        uint32_t answer_after_ms;   // real time, at the endpoint
        bool answered;
    };
    const Case cases[] = {
        {"at once", 0, true},
        {"after 300 ms of the host's time", 300, true},
        {"never", ReversingPeer::kNever, false},
    };
    with_nonip_call([&](Env &env, zvapi_DSS_Hndl_t h) {
        const int32_t fd = nonip_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind_call(fd, h), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ReversingPeer peer(c.answer_after_ms);
            ASSERT_TRUE(env.services.data().set_nonip_relay("127.0.0.1", peer.port()));
            const uint8_t ask[4] = {1, 2, 3, 4};
            const uint64_t sent_at = sim_clock_now();
            ASSERT_EQ(zvapi_send(fd, ask, 4, 0), 4);
            zv_fd_set rd;
            zvapi_fd_zero(&rd);
            zvapi_fd_set(fd, &rd);
            constexpr int32_t kChipWaitMs = 1000;
            const int32_t ready = zvapi_select(&rd, nullptr, nullptr, kChipWaitMs);
            const uint64_t waited_ms = (sim_clock_now() - sent_at) / (SIM_COUNTS_PER_SECOND / 1000);
            if (c.answered) {
                ASSERT_EQ(ready, 1) << waited_ms << " ms of the chip's time passed";
                EXPECT_LT(waited_ms, uint64_t(kChipWaitMs));
                EXPECT_EQ(recv_one(fd, 16), (Bytes{4, 3, 2, 1}));
            } else {
                EXPECT_EQ(ready, 0);
                EXPECT_GE(waited_ms, uint64_t(kChipWaitMs));
            }
            EXPECT_EQ(peer.count(), 1u);
            env.services.data().set_nonip_echo();
        }
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

}  // namespace
