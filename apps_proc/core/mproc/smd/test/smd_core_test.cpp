// SMD core against the modem's SMD side in this process: the channel table,
// the shared records as the modem reads them, the FIFO arithmetic and the
// open/close handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "smd.h"
#include "smd_internal.h"
#include "smd_lite.h"
#include "smd_test_chip.h"
#include "smem.h"

namespace {

using smd_test::Env;
using smd_test::wait_until;

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<uint8_t> entry_bytes(const char *name, uint32_t index, uint32_t type, uint32_t refs) {
    std::vector<uint8_t> e(20, 0);
    std::memcpy(e.data(), name, std::strlen(name));
    for (uint32_t w : {index, type, refs}) {
        auto b = le32(w);
        e.insert(e.end(), b.begin(), b.end());
    }
    return e;
}

struct Events {
    std::vector<int> seen;
    static void cb(void *data, smd_lite_event_type ev) { static_cast<Events *>(data)->seen.push_back(ev); }
    bool has(int ev) const {
        for (int e : seen)
            if (e == ev) return true;
        return false;
    }
};

TEST(SmdCoreTest, DsTakesIndexZeroAndTheFirstOtherChannelIndexOne) {
    smd_test::run([](Env &env) {
        const smd_port_id_type other = smd_cid_alloc("RPCCALL", SMD_APPS_MODEM, SMD_PKTXFR_TYPE);
        const smd_port_id_type ds = smd_cid_alloc("DS", SMD_APPS_MODEM, SMD_STREAMING_TYPE);
        EXPECT_EQ(other, 0x101u);
        EXPECT_EQ(ds, 0x100u);
        // A second open of the same name on the same edge is the same entry.
        EXPECT_EQ(smd_cid_alloc("RPCCALL", SMD_APPS_MODEM, SMD_NO_XFRFLOW), 0x101u);
        EXPECT_EQ(smd_cid_find("RPCCALL", SMD_APPS_MODEM), 1);
        EXPECT_EQ(smd_cid_find("RPCCALL", SMD_APPS_RPM), -1);
        // The modem reads the entries bit for bit.
        EXPECT_EQ(env.far.entry_bytes(0), entry_bytes("DS", 0, 0x100, 1));
        EXPECT_EQ(env.far.entry_bytes(1), entry_bytes("RPCCALL", 1, 0x200, 2));
        EXPECT_EQ(env.far.find("DS"), 0);
        EXPECT_EQ(smd_cid_set_mode(0x101, SMD_PKTXFR_TYPE), 6u);
        EXPECT_EQ(smd_cid_set_mode(0x101, SMD_STREAMING_TYPE), 7u);
        smd_cid_release(0x101);
        EXPECT_EQ(env.far.entry_bytes(1), entry_bytes("RPCCALL", 1, 0x200, 1));
    });
}

TEST(SmdCoreTest, AnExistingFifoOfAnotherSizeWinsAndIsReported) {
    smd_test::run([](Env &env) {
        const smd_port_id_type cid = smd_cid_alloc("BIG", SMD_APPS_MODEM, SMD_STREAMING_TYPE);
        ASSERT_TRUE(env.far.make_items(int(cid & 0xFF), 16384));
        smd::smd_port_info p{};
        p.cid = cid;
        p.edge = SMD_APPS_MODEM;
        p.fifo_size = 8192;
        EXPECT_EQ(smd::smd_channel_alloc_shared(cid, &p), -4);
        EXPECT_EQ(p.fifo_size, 16384u);
        EXPECT_EQ(p.max_xfer, 16380u);
        // The halves: the image writes the first, reads the second.
        EXPECT_EQ(p.rx_fifo - p.tx_fifo, 16384);
        p.fifo_size = 16384;
        EXPECT_EQ(smd::smd_channel_alloc_shared(cid, &p), 0);
    });
}

TEST(SmdCoreTest, FifoArithmeticKeepsFourBytesFree) {
    constexpr uint32_t size = 8192;
    EXPECT_EQ(smd::fifo_writable(100, 100, size), size - 4);
    EXPECT_EQ(smd::fifo_writable(100, 104, size), 0u);
    EXPECT_EQ(smd::fifo_writable(size - 2, 2, size), 0u);   // wrapped
    EXPECT_EQ(smd::fifo_writable(0, 0, size), size - 4);
    for (uint32_t head : {0u, 5u, size - 1}) {
        for (uint32_t used : {0u, 1u, size - 5, size - 4}) {
            const uint32_t tail = (head + size - used) % size;
            EXPECT_EQ(smd::fifo_readable(head, tail, size), used);
            EXPECT_EQ(smd::fifo_writable(head, tail, size), size - 4 - used);
        }
    }
}

TEST(SmdCoreTest, TheModemReadsTheControlItemBitForBit) {
    smd_test::run([](Env &env) {
        modem_smd::ChannelOptions o;
        o.mode = modem_smd::Mode::sink;
        const int index = env.far.open("CTL", o);
        ASSERT_EQ(index, 1);
        env.far.set_reading(index, false);
        Events ev;
        smd_lite_port_handle port = smd_lite_open("CTL", SMD_APPS_MODEM, 0, 0, Events::cb, &ev);
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(wait_until([&] { return ev.has(SMD_EVENT_OPEN); }));
        const char data[12] = "twelve byte";
        ASSERT_EQ(smd_lite_write(port, sizeof data, data), 12);
        ASSERT_TRUE(wait_until([&] { return env.far.control_bytes(index)[8] == 0; }));
        std::vector<uint8_t> want;
        auto add = [&](std::vector<uint8_t> b) { want.insert(want.end(), b.begin(), b.end()); };
        // The image's record: opened, DSR, CTS and CD up, its flags taken by
        // the modem, block-read set after a packet, nothing read, 32 written.
        add(le32(2));
        add({1, 1, 1, 0, 0, 0, 0, 1});
        add(le32(0));
        add(le32(32));
        // The modem's: opened, DSR and CTS up, nothing written.
        add(le32(2));
        add({1, 1, 0, 0, 0, 0, 0, 0});
        add(le32(0));
        add(le32(0));
        EXPECT_EQ(env.far.control_bytes(index), want);
        env.far.set_reading(index, true);
        EXPECT_EQ(env.far.take_received(index).substr(20), std::string(data, sizeof data));
    });
}

TEST(SmdCoreTest, AnOpenWaitsForAModemThatKeptTheChannelOpen) {
    smd_test::run([](Env &env) {
        const int index = env.far.open("HS");
        ASSERT_GE(index, 1);
        env.far.write_state(index, modem_smd::kOpened);   // left from an earlier boot
        Events ev;
        smd_lite_port_handle port = smd_lite_open("HS", SMD_APPS_MODEM, 0, 0, Events::cb, &ev);
        ASSERT_NE(port, nullptr);
        const smd_port_id_type cid = SMD_HOST_MODEM << 8 | uint32_t(index);
        ASSERT_TRUE(wait_until([&] { return smd_test::waiting_for_remote(cid) == 1; }));
        smd_test::wait_ms(100);
        EXPECT_EQ(smd_test::local_state(cid), 0);
        EXPECT_EQ(env.far.image_state(index), 0u);
        EXPECT_FALSE(ev.has(SMD_EVENT_OPEN));
        // The modem closes: this side's open goes on and waits for the modem.
        ASSERT_EQ(env.far.close(index), 0);
        ASSERT_TRUE(wait_until([&] { return smd_test::local_state(cid) == 1; }));
        EXPECT_EQ(smd_test::waiting_for_remote(cid), 0);
        ASSERT_EQ(env.far.open("HS"), index);
        ASSERT_TRUE(wait_until([&] { return ev.has(SMD_EVENT_OPEN); }));
        EXPECT_EQ(smd_test::local_state(cid), 2);
        EXPECT_EQ(env.far.image_state(index), 2u);
    });
}

// A client that gives up while its open still waits for a modem that kept
// the channel open: the close completes here, nothing is fatal, and the
// modem's later close finds no channel.
TEST(SmdCoreTest, ACloseWhileWaitingForTheModemToCloseGivesTheOpenUp) {
    smd_test::run([](Env &env) {
        const int index = env.far.open("STUCK");
        env.far.write_state(index, modem_smd::kOpened);
        Events ev;
        smd_lite_port_handle port = smd_lite_open("STUCK", SMD_APPS_MODEM, 0, 0, Events::cb, &ev);
        ASSERT_NE(port, nullptr);
        const smd_port_id_type cid = SMD_HOST_MODEM << 8 | uint32_t(index);
        ASSERT_TRUE(wait_until([&] { return smd_test::waiting_for_remote(cid) == 1; }));
        modem_smd::Entry before;
        ASSERT_TRUE(env.far.entry(index, &before));
        ASSERT_EQ(smd_lite_close(port), 0);
        ASSERT_TRUE(wait_until([&] { return ev.has(SMD_EVENT_CLOSE); }));
        EXPECT_FALSE(smd_test::has_context(cid));
        modem_smd::Entry after;
        ASSERT_TRUE(env.far.entry(index, &after));
        EXPECT_EQ(after.refs, before.refs - 1);
        ASSERT_EQ(env.far.close(index), 0);
        smd_test::wait_ms(100);
        EXPECT_EQ(env.far.image_state(index), 0u);
        // The channel opens anew afterwards.
        ASSERT_EQ(env.far.open("STUCK"), index);
        Events again;
        ASSERT_NE(smd_lite_open("STUCK", SMD_APPS_MODEM, 0, 0, Events::cb, &again), nullptr);
        ASSERT_TRUE(wait_until([&] { return again.has(SMD_EVENT_OPEN); }));
    });
}

// A memcpy source that hands out one buffer, and a close and flush record.
struct Once {
    std::string data;
    bool given = false;
    bool closed = false;
    std::vector<uint32_t> flushes;
    static void source(void *d, uint8_t **buf, uint32_t *len) {
        auto *self = static_cast<Once *>(d);
        *buf = nullptr;
        *len = 0;
        if (self->given) return;
        self->given = true;
        *buf = reinterpret_cast<uint8_t *>(self->data.data());
        *len = uint32_t(self->data.size());
    }
    static void sink(void *, uint32_t, uint8_t **buf, uint32_t *size) {
        *buf = nullptr;
        *size = 0;
    }
    static uint32_t overflow(void *, uint32_t n) { return n; }
    static void on_close(void *d) { static_cast<Once *>(d)->closed = true; }
    static void on_flush(void *d, uint32_t outcome, smd_port_id_type) {
        static_cast<Once *>(d)->flushes.push_back(outcome);
    }
};

// A close while flushing waits for the flush; the flush ends when the modem
// has read everything (done) or when it closes.
TEST(SmdCoreTest, ACloseWhileFlushingWaitsForTheFlushOrTheRemoteClose) {
    for (const bool remote_closes : {false, true}) {
        SCOPED_TRACE(remote_closes ? "the modem closes" : "the modem reads");
        smd_test::run([&](Env &env) {
            modem_smd::ChannelOptions o;
            o.mode = modem_smd::Mode::sink;
            const int index = env.far.open("FLUSHME", o);
            env.far.set_reading(index, false);
            Once client;
            client.data = std::string(3000, 'f');
            const smd_port_id_type cid =
                smd_open_memcpy("FLUSHME", SMD_APPS_MODEM, Once::source, &client, Once::sink, &client,
                                Once::overflow, &client);
            ASSERT_TRUE(wait_until([&] { return smd_test::local_state(cid) == 2; }));
            smd_memcpy_notify_write(cid);
            ASSERT_TRUE(wait_until([&] { return client.given; }));
            smd_memcpy_flush(cid, Once::on_flush, &client);
            ASSERT_TRUE(wait_until([&] { return smd_test::local_state(cid) == 3; }));
            smd_memcpy_close(cid, Once::on_close, &client, false);
            smd_test::wait_ms(200);
            EXPECT_EQ(smd_test::local_state(cid), 3);
            EXPECT_FALSE(client.closed);
            EXPECT_TRUE(client.flushes.empty());
            if (remote_closes) {
                env.far.close(index);
                ASSERT_TRUE(wait_until([&] { return client.closed; }));
                EXPECT_EQ(client.flushes, std::vector<uint32_t>{SMD_FLUSH_REMOTE_CLOSED});
                EXPECT_FALSE(smd_test::has_context(cid));
            } else {
                env.far.set_reading(index, true);
                ASSERT_TRUE(wait_until([&] { return !client.flushes.empty(); }));
                EXPECT_EQ(client.flushes, std::vector<uint32_t>{SMD_FLUSH_DONE});
                EXPECT_EQ(env.far.take_received(index), client.data);
                ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == 0; }));
                // Closed here; released once the modem closes too.
                env.far.close(index);
                ASSERT_TRUE(wait_until([&] { return client.closed; }));
            }
        });
    }
}

TEST(SmdCoreTest, StaleChannelsOfAnEarlierBootAreClosedAtBringUp) {
    smd_test::Options o;
    o.before = [](modem_smd::SmdFar &far, modem_mproc::ModemMproc &) {
        const int index = far.open("OLD");
        ASSERT_EQ(index, 1);
        // The image's record as an earlier boot left it: opened, DSR up.
        smem_request r = {SMEM_HOST_MODEM, 14 + 1, 0, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_get_addr_ex(&r), SMEM_OK);
        auto *rec = static_cast<uint8_t *>(r.addr);
        const uint32_t opened = 2;
        std::memcpy(rec, &opened, 4);
        rec[4] = 1;
        ASSERT_EQ(far.image_state(index), 2u);
    };
    smd_test::run(o, [](Env &env) {
        // Nothing of this boot opened "OLD": its record is closed, the flag
        // that tells the modem raised.
        EXPECT_EQ(env.far.image_state(1), 0u);
        const std::vector<uint8_t> ctl = env.far.control_bytes(1);
        EXPECT_EQ(ctl[4], 0u);
    });
}

}  // namespace
