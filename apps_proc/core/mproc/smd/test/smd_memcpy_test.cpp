// Memcpy ports, their packet framing and the loopback server, with the
// modem's SMD side in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smd.h"
#include "smd_test_chip.h"
#include "smsm.h"

namespace {

using smd_test::Env;
using smd_test::wait_until;

// A memcpy client: a queue of buffers to send, receive buffers of a fixed
// size, and what arrived in each.
struct Client {
    // source() hands out pointers into these strings, so out may be replaced only when no buffer
    // from it is still being sent.
    std::vector<std::string> out;
    size_t next_out = 0;
    uint32_t rx_size = 1024;
    uint32_t rx_buffers = 1000;          // buffers it will still hand out
    // The last entry is the buffer handed out most recently. Growing the outer vector moves the
    // inner ones without moving their bytes, so a pointer already given to the port stays valid.
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<std::string> received;
    uint32_t dropped = 0;

    // Hands out one string per call. A null buffer of length 0 says there is nothing to send;
    // after adding to out a test calls smd_memcpy_notify_write to have the source asked again.
    static void source(void *d, uint8_t **buf, uint32_t *len) {
        auto *c = static_cast<Client *>(d);
        *buf = nullptr;
        *len = 0;
        if (c->next_out < c->out.size()) {
            std::string &s = c->out[c->next_out++];
            *buf = reinterpret_cast<uint8_t *>(s.data());
            *len = uint32_t(s.size());
        }
    }
    // Each call does two things: it reports how many bytes went into the buffer of the call
    // before, and asks for a new one.
    static void sink(void *d, uint32_t written, uint8_t **buf, uint32_t *size) {
        auto *c = static_cast<Client *>(d);
        // Must come before a new buffer is appended, because back() still has to be the filled
        // one. A count of 0 brings no data, which also covers a first call, when bufs is empty.
        if (written != 0) c->received.emplace_back(reinterpret_cast<char *>(c->bufs.back().data()), written);
        *buf = nullptr;
        *size = 0;
        if (c->rx_buffers == 0) return;
        --c->rx_buffers;
        c->bufs.emplace_back(c->rx_size);
        *buf = c->bufs.back().data();
        *size = c->rx_size;
    }
    // Answers with the whole amount n, so nothing is held back for a later buffer, and adds it to
    // the count of lost bytes.
    static uint32_t overflow(void *d, uint32_t n) {
        static_cast<Client *>(d)->dropped += n;
        return n;
    }
    // The port keeps this object's address as its callback data, so a Client must not move or go
    // away while the port can still call it. The flag makes the transfer mode in the record count.
    smd_port_id_type open(const char *name, smd_xfrflow_type mode = SMD_NO_XFRFLOW) {
        smd_open_param_type o = {SMD_OPEN_FLAG_XFRFLOW, 0, 0, uint32_t(mode)};
        return smd_open_memcpy_3(name, SMD_APPS_MODEM, this, source, sink, overflow, &o);
    }
};

void ioctl(smd_port_id_type cid, uint32_t code, uint32_t value = 0) {
    smd_ioctl_param_type p{};
    p.value = value;
    smd_memcpy_ioctl(cid, code, &p);
}

int open_far(Env &env, const char *name, modem_smd::Mode mode) {
    modem_smd::ChannelOptions o;
    o.mode = mode;
    return env.far.open(name, o);
}

// 100 bytes reach a buffer of 1024: the port hands the buffer back with its count although it is
// not full.
TEST(SmdMemcpyTest, DataIsDeliveredAtOnceWithItsCount) {
    smd_test::run([](Env &env) {
        const int index = open_far(env, "MC", modem_smd::Mode::source);
        Client c;
        const smd_port_id_type cid = c.open("MC");
        ioctl(cid, SMD_IOCTL_INBOUND_FLOW_ENABLE);
        // State 2 is reached when the modem's side is open too; with this side alone it stays at
        // 1, as in the next test.
        ASSERT_TRUE(wait_until([&] { return smd_test::local_state(cid) == 2; }));
        const std::string data(100, 'd');
        env.far.send(index, data.data(), data.size());
        ASSERT_TRUE(wait_until([&] { return !c.received.empty(); }));
        EXPECT_EQ(c.received, std::vector<std::string>{data});
    });
}

// Only one notify is made, before the modem has opened its side, so the data can arrive only if
// the port keeps that request until the channel opens.
TEST(SmdMemcpyTest, AKickBeforeTheOpenIsRememberedAndRunsWhenItOpens) {
    smd_test::run([](Env &env) {
        Client c;
        c.out = {"early bytes"};
        const smd_port_id_type cid = c.open("KICK");
        ASSERT_TRUE(wait_until([&] { return smd_test::local_state(cid) == 1; }));
        smd_memcpy_notify_write(cid);
        smd_test::wait_ms(50);
        // The source has not been asked yet: the string is still the client's and not held in the
        // port.
        EXPECT_EQ(c.next_out, 0u);
        const int index = open_far(env, "KICK", modem_smd::Mode::sink);
        ASSERT_TRUE(wait_until([&] { return env.far.take_received(index) == "early bytes"; }));
    });
}

// With 200-byte buffers the 300-byte packet gives its first 200 bytes and loses 100. The small
// packet then starts a buffer of its own, which shows that the excess was skipped and not taken
// for the next header.
TEST(SmdMemcpyTest, FramingFillsOneBufferPerPacketAndDropsTheExcess) {
    smd_test::run([](Env &env) {
        const int index = open_far(env, "FRAMED", modem_smd::Mode::source);
        Client c;
        c.rx_size = 200;
        const smd_port_id_type cid = c.open("FRAMED", SMD_PKTXFR_TYPE);
        ioctl(cid, SMD_IOCTL_SET_PACKET_MODE, SMD_PACKET_MODE_FRAMED);
        ioctl(cid, SMD_IOCTL_INBOUND_FLOW_ENABLE);
        ASSERT_TRUE(wait_until([&] { return smd_test::local_state(cid) == 2; }));
        std::string big(300, '\0');
        // 7 is odd, so the pattern goes through all 256 byte values before it repeats, and bytes
        // taken from a wrong offset would not match.
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
        const std::string small = "after";
        env.far.send_packet(index, big.data(), big.size());
        env.far.send_packet(index, small.data(), small.size());
        ASSERT_TRUE(wait_until([&] { return c.received.size() == 2; }));
        EXPECT_EQ(c.received[0], big.substr(0, 200));
        EXPECT_EQ(c.received[1], small);
        // And out: each buffer behind a header with its length.
        c.out = {"one", "three"};
        const int echo = index;
        smd_memcpy_notify_write(cid);
        std::string want;
        for (const std::string &s : c.out) {
            const uint32_t n = uint32_t(s.size());
            // The header is 20 bytes: the length in 4, then 16 of zero. "one" becomes 23 bytes and
            // "three" 25, so 48 are expected in all.
            want += std::string(reinterpret_cast<const char *>(&n), 4) + std::string(16, '\0') + s;
        }
        ASSERT_TRUE(wait_until([&] { return env.far.take_received(echo) == want; }));
    });
}

TEST(SmdMemcpyTest, TheLoopbackServerEchoesEachPacketBeforeTakingTheNext) {
    smd_test::run([](Env &env) {
        modem_smd::LoopbackCheck::Options o;
        o.packets = 20;
        std::string outcome;
        // The callback writes to outcome by reference, so outcome is declared before check and
        // outlives it.
        modem_smd::LoopbackCheck check(env.far, o, [&](const std::string &line) { outcome = line; });
        ASSERT_TRUE(check.start());
        // The check is started first and the server asked for afterwards, so the modem's side is
        // already there when the image opens its own; the next test has the opposite order.
        env.chip.modem->smsm_modify(0, SMSM_LOOPBACK_REQUEST);
        ASSERT_TRUE(wait_until([&] { return check.done(); }, 5000)) << outcome;
        EXPECT_TRUE(check.passed()) << outcome;
        // This side answers the request by setting the same bit in its own state word.
        EXPECT_NE(smsm_state_get(SMSM_APPS_STATE) & SMSM_LOOPBACK_REQUEST, 0u);
    });
}

// The modem asked for the loopback server before SMD's task watched its
// bit: the task sees the bit once it watches it.
TEST(SmdMemcpyTest, ALoopbackRequestRaisedBeforeTheTaskWatchesIsServed) {
    // The before hook runs ahead of the start-up records, so the bit is already set when smsm_init
    // and smd_init run and no later change of it will announce the request.
    smd_test::Options opts;
    opts.before = [](modem_smd::SmdFar &, modem_mproc::ModemMproc &modem) {
        modem.smsm_modify(0, SMSM_LOOPBACK_REQUEST);
    };
    smd_test::run(opts, [](Env &env) {
        // The test opens nothing by this name itself; the channel appears because the image's
        // server opened it.
        ASSERT_TRUE(wait_until([&] { return env.far.find("LOOPBACK") >= 0; }));
        const int index = env.far.find("LOOPBACK");
        // State 1 is this side waiting for the modem's, which check.start() then brings in.
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == 1; }));
        modem_smd::LoopbackCheck::Options o;
        o.packets = 3;
        modem_smd::LoopbackCheck check(env.far, o, nullptr);
        ASSERT_TRUE(check.start());
        ASSERT_TRUE(wait_until([&] { return check.done(); }, 5000));
        EXPECT_TRUE(check.passed());
    });
}

}  // namespace
