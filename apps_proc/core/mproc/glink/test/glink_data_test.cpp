// G-Link's data path against the modem's far side: intents, fragments,
// intent requests and their time-out, reception and rx-done.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glink_test_chip.h"
#include "sim_kernel.h"

namespace {

using glink_test::Client;
using glink_test::Env;
using modem_glink::Received;

// Records what the modem's end of one channel sees: packets in order of arrival, and the value
// handed to each on_tx_done call. handlers() returns callbacks that capture this, so the object
// must stay where it is, and alive, for as long as the far side may call them.
struct FarChannel {
    int id = 0;
    std::vector<std::string> packets;
    std::vector<uint64_t> done;
    modem_glink::ChannelHandlers handlers() {
        modem_glink::ChannelHandlers h;
        // The bytes are copied into a string of length n, so a packet stays comparable after the
        // callback returns and may hold zero bytes.
        h.on_rx = [this](const uint8_t *d, size_t n) { packets.emplace_back(reinterpret_cast<const char *>(d), n); };
        h.on_tx_done = [this](uint64_t p) { done.push_back(p); };
        return h;
    }
};

// Brings a channel up from both ends, the modem's first, and leaves the record of received
// commands empty so that a test sees only what it causes itself. The ASSERT lines return from this
// helper alone: after a failure here the calling test body still runs on.
void connect(Env &env, Client &client, FarChannel &far, const char *name, const modem_glink::ChannelOptions &o,
             uint32_t timeout_ms = 0) {
    far.id = env.far.open(name, far.handlers(), o);
    ASSERT_GT(far.id, 0);
    ASSERT_EQ(client.open(name, timeout_ms), GLINK_OK);
    ASSERT_TRUE(glink_test::wait_for([&] { return client.connected(); }));
    // Gives commands that trail the connect, such as the modem's intents, time to pass before the
    // record is cleared. Tests that transmit right after connect() need those intents to be known.
    glink_test::sleep_ms(1);
    env.far.take_received();
}

// Keeps first fragments and continuations in their order of arrival and drops every other command,
// so indexes into the result count fragments only.
std::vector<Received> data_commands(const std::vector<Received> &r) {
    std::vector<Received> out;
    for (const Received &x : r)
        if (x.cmd == modem_glink::kData || x.cmd == modem_glink::kDataCont) out.push_back(x);
    return out;
}

// Builds n letters that step by 7 through the alphabet: a, h, o, v, c and so on. As 7 and 26 share
// no factor, the sequence repeats only after 26 bytes. Offsets 0, 4096 and 8192 therefore start
// with a, u and o, and fragments put together in the wrong order would not compare equal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i * 7 % 26);
    return s;
}

TEST(GlinkTx, A10000BytePacketLeavesAsFragmentsOf4096_4096And1808IntoOneIntent) {
    glink_test::run([](Env &env) {
        Client c;
        FarChannel far;
        modem_glink::ChannelOptions o;
        // One intent of 16384 bytes holds the whole packet, so the split comes from the
        // transport's max_frag of 4096 and not from the intent's size.
        o.intents = {16384};
        connect(env, c, far, "IPCRTR", o);
        const std::string packet = pattern(10000);
        int tag = 1;
        ASSERT_EQ(glink_tx(c.handle, &tag, packet.data(), packet.size(), 0), GLINK_OK);
        // The checks below read the modem's records without another wait, so they depend on
        // tx_done coming after the whole packet has been delivered.
        ASSERT_TRUE(glink_test::wait_for([&] { return !c.tx_done.empty(); }));
        const std::vector<Received> d = data_commands(env.far.take_received());
        ASSERT_EQ(d.size(), 3u);
        // Each row is command, fragment size and bytes still to come: 10000 - 4096 = 5904, then
        // 5904 - 4096 = 1808, then 0. Only the first fragment uses the plain data command.
        const uint32_t want[3][3] = {{modem_glink::kData, 4096, 5904},
                                     {modem_glink::kDataCont, 4096, 1808},
                                     {modem_glink::kDataCont, 1808, 0}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d[i].cmd, want[i][0]) << i;
            EXPECT_EQ(d[i].size, want[i][1]) << i;
            EXPECT_EQ(d[i].left, want[i][2]) << i;
            EXPECT_EQ(d[i].param, d[0].param) << i;   // one intent id
        }
        ASSERT_EQ(far.packets.size(), 1u);
        EXPECT_EQ(far.packets[0], packet);
        // The cookie is compared by address; the value 1 in tag plays no part.
        EXPECT_EQ(c.tx_done, std::vector<const void *>{&tag});
        EXPECT_EQ(env.far.protocol_errors(), 0u);
    });
}

TEST(GlinkTx, PacketsQueuedTogetherAreAnnouncedToTheModemWithOneInterrupt) {
    glink_test::run([](Env &env) {
        Client c;
        FarChannel far;
        modem_glink::ChannelOptions o;
        // Eight intents of 64 bytes, one for each packet, so none has to wait for an intent to
        // come back. With 16-byte headers the batch takes 8 * (16 + 64) = 640 bytes, far below the
        // 16384-byte FIFO.
        o.intents.assign(8, 64);
        connect(env, c, far, "BATCH", o);
        // The transmit scheduler runs below this thread: all eight wait for
        // one pass of its walk.
        const std::string packet = pattern(64);   // the client's until tx_done
        // Sampled after connect() so that interrupts raised by the handshake are left out of the
        // difference.
        const uint32_t before = env.lines->raised();
        int tags[8];
        for (int &t : tags) ASSERT_EQ(glink_tx(c.handle, &t, packet.data(), packet.size(), 0), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.tx_done.size() == 8; }));
        // Publishing the write index and ringing for each packet would give 8 here; a single pass
        // that writes all eight before it rings gives 1.
        EXPECT_EQ(env.lines->raised() - before, 1u);
        ASSERT_EQ(far.packets.size(), 8u);
        for (const std::string &p : far.packets) EXPECT_EQ(p, packet);
        EXPECT_EQ(env.far.protocol_errors(), 0u);
    });
}

TEST(GlinkTx, ASmallRemoteIntentIsSkippedForALargerPacketAndUsedForASmallerOne) {
    glink_test::run([](Env &env) {
        Client c;
        FarChannel far;
        modem_glink::ChannelOptions o;
        o.intents = {512, 1024};   // ids 1 and 2, in this order
        connect(env, c, far, "IPCRTR", o);
        const std::string big = pattern(600), small = pattern(500);
        ASSERT_EQ(glink_tx(c.handle, nullptr, big.data(), big.size(), 0), GLINK_OK);
        // Waiting for the first packet before sending the second fixes the order of the two data
        // commands that are checked by index below.
        ASSERT_TRUE(glink_test::wait_for([&] { return far.packets.size() == 1; }));
        ASSERT_EQ(glink_tx(c.handle, nullptr, small.data(), small.size(), 0), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return far.packets.size() == 2; }));
        const std::vector<Received> d = data_commands(env.far.take_received());
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].size, 600u);
        EXPECT_EQ(d[0].param, 2u);   // the 1,024-byte intent
        EXPECT_EQ(d[1].size, 500u);
        EXPECT_EQ(d[1].param, 1u);   // the 512-byte one
        EXPECT_EQ(far.packets, (std::vector<std::string>{big, small}));
        // Without an intent large enough and without asking: -5.
        const std::string huge = pattern(2000);
        // 2000 bytes exceed even the 1024-byte intent, so the result is the same whether or not
        // the two intents have been handed back by now. With flags 0 the call fails at once and
        // does not ask the modem for an intent.
        EXPECT_EQ(glink_tx(c.handle, nullptr, huge.data(), huge.size(), 0), GLINK_E_NO_INTENT);
    });
}

TEST(GlinkTx, AnIntentRequestTimesOutAfterTheChannelsTimeoutOrFailsAtOnceWhenRefused) {
    glink_test::run([](Env &env) {
        // A row pairs the modem's answer with the expected result and the bounds on how long
        // glink_tx may block. With grant_only the request is accepted but no intent follows, so
        // the call lasts for the 1000 ms given to connect(), plus a little slack. The other two
        // answers end the wait almost at once.
        struct Row {
            modem_glink::IntentAnswer answer;
            glink_err rc;
            uint64_t min_ms, max_ms;
        } rows[] = {{modem_glink::IntentAnswer::grant_only, GLINK_E_TIMEOUT, 1000, 1011},
                    {modem_glink::IntentAnswer::refuse, GLINK_E_NO_INTENT, 0, 1},
                    {modem_glink::IntentAnswer::grant_and_queue, GLINK_OK, 0, 1}};
        const char *names[] = {"A", "B", "C"};
        int i = 0;
        for (const Row &r : rows) {
            Client c;
            FarChannel far;
            modem_glink::ChannelOptions o;
            o.intent_requests = r.answer;
            // i moves on here, so names[i - 1] further down is this row's channel.
            connect(env, c, far, names[i++], o, 1000);
            const std::string packet = pattern(300);
            const uint64_t t0 = sim_clock_now();
            EXPECT_EQ(glink_tx(c.handle, nullptr, packet.data(), packet.size(), GLINK_TX_REQ_INTENT), r.rc);
            // Whole simulated milliseconds; the division drops the remainder.
            const uint64_t ms = (sim_clock_now() - t0) / glink_test::kCountsPerMs;
            EXPECT_GE(ms, r.min_ms) << names[i - 1];
            EXPECT_LE(ms, r.max_ms) << names[i - 1];
            std::vector<Received> got = env.far.take_received();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].cmd, modem_glink::kRxIntentReq);
            // The request carries the size of the packet, 300, which tells the modem how large an
            // intent is needed.
            EXPECT_EQ(got[0].param, 300u);
            if (r.rc == GLINK_OK) {
                // Keeps packet and far alive until the data has arrived, since both end with this
                // pass of the loop.
                ASSERT_TRUE(glink_test::wait_for([&] { return far.packets.size() == 1; }));
            }
        }
    });
}

TEST(GlinkRx, PacketsArriveInQueuedIntentsAndRxDoneWithReuseAnnouncesNothingNew) {
    glink_test::run([](Env &env) {
        Client c;
        FarChannel far;
        connect(env, c, far, "DATA1", {});
        int tag = 3;
        ASSERT_EQ(glink_queue_rx_intent(c.handle, &tag, 256), GLINK_OK);
        // Read with no wait, so the announcement must have reached the modem by the time
        // glink_queue_rx_intent returns.
        std::vector<Received> r = env.far.take_received();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cmd, modem_glink::kRxIntents);
        EXPECT_EQ(r[0].size, 256u);
        const uint32_t iid = 0;   // the first local intent id

        const std::string first = pattern(200);
        ASSERT_NE(env.far.send(far.id, first.data(), first.size()), 0u);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.received.size() == 1; }));
        EXPECT_EQ(c.received[0], first);
        // The last argument 1 keeps the intent queued under its old id. The single command checked
        // next shows that reuse replaces a new announcement and does not come on top of one.
        ASSERT_EQ(glink_rx_done(c.handle, c.received_ptrs[0], 1), GLINK_OK);
        r = env.far.take_received();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cmd, modem_glink::kRxDoneReuse);
        EXPECT_EQ(r[0].param, iid);
        ASSERT_TRUE(glink_test::wait_for([&] { return far.done.size() == 1; }));

        // The reused intent takes the next packet.
        const std::string second = pattern(256);
        ASSERT_NE(env.far.send(far.id, second.data(), second.size()), 0u);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.received.size() == 2; }));
        EXPECT_EQ(c.received[1], second);
        const char elsewhere[4] = {};
        // The pointer belongs to no received packet, so the call is refused. It leaves the held
        // packet alone, as the rx-done for that one still succeeds next.
        EXPECT_EQ(glink_rx_done(c.handle, elsewhere, 0), GLINK_E_INVALID);
        ASSERT_EQ(glink_rx_done(c.handle, c.received_ptrs[1], 0), GLINK_OK);
        r = env.far.take_received();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cmd, modem_glink::kRxDone);
        // Given back for good: a second rx-done finds nothing.
        EXPECT_EQ(glink_rx_done(c.handle, c.received_ptrs[1], 0), GLINK_E_INVALID);
        EXPECT_EQ(glink_queue_rx_intent(c.handle, nullptr, 0), GLINK_E_INVALID);
    });
}

TEST(GlinkRx, TheModemsIntentRequestIsGrantedByTheClientWhoQueuesTheIntent) {
    glink_test::run([](Env &env) {
        Client c;
        c.grant = true;
        // The client queues 5000 bytes when asked, enough for the 4500-byte packet. No intent is
        // queued beforehand, so the modem has to ask.
        c.queue_on_grant = 5000;
        FarChannel far;
        connect(env, c, far, "DATA2", {});
        const std::string packet = pattern(4500);
        ASSERT_NE(env.far.send(far.id, packet.data(), packet.size()), 0u);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.received.size() == 1; }));
        EXPECT_EQ(c.intent_requests, std::vector<size_t>{4500});
        EXPECT_EQ(c.received[0], packet);
        EXPECT_EQ(env.far.refused_packets(), 0u);

        // Refused: the modem gives its packet up.
        c.grant = false;
        // send() still reports success here; the refusal shows only later, in the count of refused
        // packets.
        ASSERT_NE(env.far.send(far.id, packet.data(), packet.size()), 0u);
        ASSERT_TRUE(glink_test::wait_for([&] { return env.far.refused_packets() == 1; }));
        EXPECT_EQ(c.received.size(), 1u);
    });
}

TEST(GlinkRx, ClosingGivesQueuedIntentsBackThroughRxAbort) {
    glink_test::run([](Env &env) {
        Client c;
        FarChannel far;
        connect(env, c, far, "DATA3", {});
        int a = 1, b = 2;
        ASSERT_EQ(glink_queue_rx_intent(c.handle, &a, 64), GLINK_OK);
        ASSERT_EQ(glink_queue_rx_intent(c.handle, &b, 64), GLINK_OK);
        ASSERT_EQ(glink_close(c.handle), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.states.back() == GLINK_CH_LOCAL_CLOSED; }));
        // Both cookies are expected by the time LOCAL_CLOSED is seen, in the order the intents
        // were queued.
        EXPECT_EQ(c.rx_aborted, (std::vector<const void *>{&a, &b}));
    });
}

TEST(GlinkTx, CallsOnAChannelThatIsNotFullyOpenAreRefused) {
    glink_test::run([](Env &) {
        Client c;
        ASSERT_EQ(c.open("LONELY"), GLINK_OK);   // the modem never opens its side
        glink_test::sleep_ms(1);
        EXPECT_EQ(glink_tx(c.handle, nullptr, "x", 1, 0), GLINK_E_NOT_OPEN);
        EXPECT_EQ(glink_queue_rx_intent(c.handle, nullptr, 64), GLINK_E_NOT_OPEN);
        EXPECT_EQ(glink_rx_done(c.handle, "x", 0), GLINK_E_NOT_OPEN);
        EXPECT_EQ(glink_sigs_set(c.handle, 1), GLINK_E_NOT_OPEN);
        // Null data with a length gives GLINK_E_INVALID although the channel is not open either,
        // so arguments are checked before the channel's state. The rx-done above shows that the
        // state is checked before the pointer is looked up.
        EXPECT_EQ(glink_tx(c.handle, nullptr, nullptr, 1, 0), GLINK_E_INVALID);
        EXPECT_EQ(glink_tx(nullptr, nullptr, "x", 1, 0), GLINK_E_INVALID);
    });
}

}  // namespace
