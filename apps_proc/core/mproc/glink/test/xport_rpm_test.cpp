// The transport to the power processor against the power processor's side:
// the table of contents, link-up, the request channel, what is written into
// the FIFOs, polling with the interrupt masked, and bad indices.
#include <cstring>

#include "glink_internal.h"
#include "glink_test_chip.h"
#include "shm_access.h"
#include "xport_rpm_internal.h"

using namespace rpm_test;
using testing::ExitedWithCode;
namespace pf = powerproc_far;

namespace {

// Each offset names a ring: its read index at +0, its write index at +4 and the data from +8. The
// tests below count on that layout when they look into message RAM.
constexpr uint32_t kTx = pf::kToPowerOffset;      // "r2pa": the image writes
constexpr uint32_t kRx = pf::kFromPowerOffset;    // "pa2r": the image reads

uint32_t word_at(uint32_t offset) { return shm_load32(msgram() + offset); }
void set_word(uint8_t *ram, uint32_t offset, uint32_t v) { shm_store32(ram + offset, v); }
// Byte offset of 32-bit word n of the table. Word 0 is the magic and word 1 the entry count;
// entries of three words follow from word 2, so 3 and 4 are the transmit FIFO's offset and size,
// and 6 and 7 the receive FIFO's.
uint32_t toc_word(uint32_t n) { return pf::kTocOffset + 4 * n; }

// Looks only at lines logged since the previous call and uses them up, found or not. Two checks in
// a row therefore need two separate log lines, and log_has("") serves to drop the backlog.
bool log_has(const char *text) {
    for (const std::string &l : ulog_testing::new_lines(glink::error_log()))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(XportRpmTest, LinkComesUpWithVersionOneAndTheRequestChannelOpensOnBothSides) {
    run([](Env &env) {
        EXPECT_EQ(env.far.version(), 1u);
        EXPECT_EQ(env.far.features(), 0u);
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected() && env.far.connected(); }));
        const std::string d = env.far.describe();
        EXPECT_NE(d.find("link up version 1 features 0\n"), std::string::npos) << d;
        EXPECT_NE(d.find("channel \"rpm_requests\" local open remote open\n"), std::string::npos) << d;
        // Only the request channel's side opens on its own.
        Client other;
        ASSERT_EQ(other.open("other"), GLINK_OK);
        // Nothing signals that a channel stays unconnected, so the test gives it a fixed time
        // before looking.
        sleep_ms(20);
        EXPECT_FALSE(other.connected());
        // The description is from the power processor's point of view: "local" is its own side and
        // "remote" the image's, which has opened.
        EXPECT_NE(env.far.describe().find("channel \"other\" local closed remote open"), std::string::npos);
    });
}

TEST(XportRpmTest, TableWithoutUsableEntriesLeavesTheTransportUnregistered) {
    struct Case {
        const char *name;
        std::function<void(uint8_t *)> table;
        // What xport_rpm_init returns. A table with a good magic but missing FIFOs is not an error
        // (0), although no transport gets registered either.
        int32_t result;
    };
    // Clearing both words gives -11 although a zero count alone gives 0, so the magic decides
    // first. With a count of 1 the receive entry is still in RAM but lies outside the table.
    const Case cases[] = {
        {"no entries", [](uint8_t *r) { set_word(r, toc_word(1), 0); }, 0},
        {"wrong magic", [](uint8_t *r) { set_word(r, toc_word(0), 0x67727431); }, -11},
        {"no magic at all", [](uint8_t *r) { std::memset(r + pf::kTocOffset, 0, 8); }, -11},
        {"only the transmit FIFO", [](uint8_t *r) { set_word(r, toc_word(1), 1); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        // run() asserts that its own xport_rpm_init returns 0, which the -11 cases would fail, so
        // the body makes the call itself.
        o.start = false;
        // Runs after the power processor has laid out its valid table, so each case differs from a
        // good one only in the words it changes.
        o.before_start = c.table;
        run(o, [&](Env &env) {
            EXPECT_EQ(xport_rpm_init(), c.result);
            EXPECT_EQ(xport_rpm::instance(), nullptr);
            Client client;
            EXPECT_EQ(client.open(), GLINK_E_NO_TRANSPORT);
            EXPECT_FALSE(env.far.link_up());
        });
    }
}

struct BadTable {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    void (*corrupt)(uint8_t *ram);
};

// Each entry damages one word of a valid table. In the first, the size equals the distance from
// the receive FIFO's offset to the table; as the data starts 8 bytes after that offset, its last 8
// bytes would land on the table.
const BadTable kBadTables[] = {
    // The receive FIFO's data reaches into the table of contents.
    {"into_the_table", [](uint8_t *r) { set_word(r, toc_word(7), pf::kTocOffset - pf::kFromPowerOffset); }},
    // The receive FIFO starts inside the transmit FIFO.
    {"overlapping", [](uint8_t *r) { set_word(r, toc_word(6), pf::kToPowerOffset + 0x100); }},
    {"empty", [](uint8_t *r) { set_word(r, toc_word(4), 0); }},
    // Offset plus size wraps past 4 GB.
    {"wrapping", [](uint8_t *r) { set_word(r, toc_word(7), 0xFFFFF800); }},
    {"too_many_entries", [](uint8_t *r) { set_word(r, toc_word(1), 21); }},
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const BadTable &t, std::ostream *os) { *os << t.name; }

// GoogleTest runs suites whose name ends in DeathTest ahead of the others.
class XportRpmBadTableDeathTest : public testing::TestWithParam<BadTable> {};

TEST_P(XportRpmBadTableDeathTest, IsFatal) {
    const BadTable t = GetParam();
    Options o;
    o.start = false;
    o.before_start = t.corrupt;
    // The whole run, chip set-up included, happens in a child process. The check fails if
    // xport_rpm_init returns normally, or if the exit code or the message on stderr differs.
    EXPECT_EXIT(run(o, [](Env &) { xport_rpm_init(); }), ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: xport_rpm.cpp:");
}

INSTANTIATE_TEST_SUITE_P(Tables, XportRpmBadTableDeathTest, testing::ValuesIn(kBadTables),
                         [](const testing::TestParamInfo<BadTable> &i) { return std::string(i.param.name); });

// The command is 8 bytes of header plus the 13 bytes of the name with its terminator, 21 in all,
// rounded up to a multiple of 8: 24.
TEST(XportRpmTest, OpeningTheRequestChannelWritesTwentyFourBytes) {
    run([](Env &env) {
        // While the power processor does not read, it cannot answer the open, so no reply traffic
        // moves the write index beyond this one command.
        env.far.set_reading(false);
        const uint32_t before = word_at(kTx + 4);
        const uint8_t *fifo = msgram() + kTx + 8;
        std::vector<uint8_t> was(fifo, fifo + pf::kFifoSize);
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        const uint32_t after = word_at(kTx + 4);
        // Adding the FIFO size first keeps the difference right across the wrap: from size - 8 to
        // 16 gives 24.
        ASSERT_EQ((after + pf::kFifoSize - before) % pf::kFifoSize, 24u);
        uint8_t got[24];
        for (uint32_t i = 0; i < 24; ++i) got[i] = fifo[(before + i) % pf::kFifoSize];
        EXPECT_EQ(got[0] | got[1] << 8, 2);                    // open
        EXPECT_NE(got[2] | got[3] << 8, 0);                    // this side's channel id
        // The name's length, little-endian: 12 letters and the terminating zero, which the next
        // comparison covers too.
        EXPECT_EQ(got[4] | got[5] << 8 | got[6] << 16 | got[7] << 24, 13);
        EXPECT_EQ(std::memcmp(got + 8, "rpm_requests", 13), 0);
        EXPECT_EQ(got[21], 0);                                 // the last word zero-filled
        EXPECT_EQ(got[22], 0);
        EXPECT_EQ(got[23], 0);
        // Nothing else moved.
        for (uint32_t i = 24; i < pf::kFifoSize; ++i)
            ASSERT_EQ(fifo[(before + i) % pf::kFifoSize], was[(before + i) % pf::kFifoSize]) << i;
        // The open is still waiting in the FIFO; reading it now lets the connection complete.
        env.far.set_reading(true);
        EXPECT_TRUE(wait_for([&] { return client.connected(); }));
    });
}

TEST(XportRpmTest, PacketWithoutRoomIsRefusedWholeAndWritesNothing) {
    run([](Env &env) {
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected(); }));
        env.far.set_reading(false);
        const std::vector<uint8_t> small(100, 0x5A);
        // Equal indices mean an empty FIFO, so the whole size counts as free. With read 256 and
        // write 64, 192 bytes are free; with read 64 and write 256, the size less 192.
        auto free_bytes = [] {
            const uint32_t read = word_at(kTx), write = word_at(kTx + 4);
            return read - write + (write >= read ? pf::kFifoSize : 0);
        };
        // The big packet needs 300 bytes of data, 16 of header and 4 of padding, 320 in all, and 8
        // more must stay free. The loop stops once less than 328 is left, so the big packet cannot
        // fit.
        while (free_bytes() >= 300 + 16 + 4 + 8)
            ASSERT_EQ(glink_tx(client.handle, nullptr, small.data(), small.size(), 0), GLINK_OK);
        const uint32_t write = word_at(kTx + 4);
        const uint8_t *fifo = msgram() + kTx + 8;
        std::vector<uint8_t> was(fifo, fifo + pf::kFifoSize);
        const std::vector<uint8_t> big(300, 0xA5);
        EXPECT_EQ(glink_tx(client.handle, nullptr, big.data(), big.size(), 0), GLINK_E_NO_MEMORY);
        // An unmoved index shows that nothing was published; the comparison of the data area also
        // catches bytes written ahead of a refusal.
        EXPECT_EQ(word_at(kTx + 4), write);
        EXPECT_EQ(std::memcmp(fifo, was.data(), pf::kFifoSize), 0);
        // Once the power processor reads, it goes.
        env.far.set_reading(true);
        EXPECT_EQ(glink_tx(client.handle, nullptr, big.data(), big.size(), 0), GLINK_OK);
    });
}

TEST(XportRpmTest, MaskedEachPollDeliversOnePacket) {
    run([](Env &env) {
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected(); }));
        ASSERT_EQ(glink_rx_irq_mask(client.handle, 1), GLINK_OK);
        for (const char *p : {"first!!!", "second, longer", "third"}) ASSERT_TRUE(env.far.send_packet(p, strlen(p)));
        // Gives a wrongly unmasked interrupt time to deliver, so that the empty list means
        // something.
        sleep_ms(20);
        EXPECT_TRUE(client.received.empty());
        const std::vector<std::string> want = {"first!!!", "second, longer", "third"};
        for (size_t n = 1; n <= want.size(); ++n) {
            // The packet is delivered before the poll returns, so the count is checked without
            // waiting.
            EXPECT_EQ(glink_rx_poll(client.handle), GLINK_OK);
            ASSERT_EQ(client.received.size(), n);
            EXPECT_EQ(client.received.back(), want[n - 1]);
        }
        // Polling an empty FIFO succeeds and delivers nothing.
        EXPECT_EQ(glink_rx_poll(client.handle), GLINK_OK);
        EXPECT_EQ(client.received.size(), want.size());
        // Unmasked, the interrupt delivers again.
        ASSERT_EQ(glink_rx_irq_mask(client.handle, 0), GLINK_OK);
        ASSERT_TRUE(env.far.send_packet("fourth", 6));
        EXPECT_TRUE(wait_for([&] { return client.received.size() == 4; }));
    });
}

TEST(XportRpmTest, PacketWrappingTheFifoEndIsDeliveredInTwoPieces) {
    run([](Env &env) {
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected(); }));
        // Fill up to near the end of the receive FIFO, then one that wraps.
        std::string filler(200, 'f');
        // A filler takes 16 + 200 = 216 bytes. The loop ends with the write index at size - 280 or
        // later, while a filler it sends ends before size - 64. The next packet takes 320 bytes,
        // so it must wrap, with its header and some data still ahead of the end.
        while ((env.far.write_index() + 216) < pf::kFifoSize - 64) {
            const size_t n = client.received.size();
            ASSERT_TRUE(env.far.send_packet(filler.data(), filler.size()));
            // Waiting for each filler keeps unread packets from piling up and using the room.
            ASSERT_TRUE(wait_for([&] { return client.received.size() == n + 1; }));
        }
        std::string wrap;
        for (int i = 0; i < 300; ++i) wrap += char('a' + i % 26);
        const size_t before = client.received.size();
        ASSERT_TRUE(env.far.send_packet(wrap.data(), wrap.size()));
        ASSERT_TRUE(wait_for([&] { return client.received.size() == before + 1; }));
        // Client joins the pieces in the order the provider hands them out, so equality also
        // proves that the split loses and repeats nothing.
        EXPECT_EQ(client.received.back(), wrap);
    });
}

TEST(XportRpmTest, InvalidReceiveIndexIsLoggedConsumesNothingAndTheNextValidOneDelivers) {
    run([](Env &env) {
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected(); }));
        // With the interrupt masked, only the explicit polls below receive, so each result belongs
        // to a known index.
        ASSERT_EQ(glink_rx_irq_mask(client.handle, 1), GLINK_OK);
        log_has("");   // forget what was logged so far
        // A packet staged behind the write index, then an index that is not a
        // multiple of 8.
        const uint32_t w = env.far.write_index();
        uint8_t *fifo = msgram() + kRx + 8;
        // 16 bytes of header with the data length 5 at byte 8, then "hello"; the three bytes left
        // out are zero and pad the packet to 24.
        const uint8_t pkt[24] = {9, 0, uint8_t(1), 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
        // The power processor's channel id for the request channel is 1.
        for (uint32_t i = 0; i < sizeof pkt; ++i) fifo[(w + i) % pf::kFifoSize] = pkt[i];
        const uint32_t read = word_at(kRx);
        env.far.publish_write_index(w + 12);
        EXPECT_EQ(glink_rx_poll(client.handle), -11);
        EXPECT_TRUE(log_has("Invalid RX indices write_ind=0x"));
        // The read index has to stay put, or the staged packet would be lost to the next poll.
        EXPECT_EQ(word_at(kRx), read);
        EXPECT_TRUE(client.received.empty());
        env.far.publish_write_index((w + 24) % pf::kFifoSize);
        EXPECT_EQ(glink_rx_poll(client.handle), GLINK_OK);
        ASSERT_EQ(client.received.size(), 1u);
        EXPECT_EQ(client.received[0], "hello");
        // Through the interrupt too.
        ASSERT_EQ(glink_rx_irq_mask(client.handle, 0), GLINK_OK);
        env.far.publish_write_index((w + 24) % pf::kFifoSize + 4);
        sleep_ms(20);
        EXPECT_TRUE(log_has("Invalid RX indices"));
        // Puts the valid index back before send_packet adds another packet behind it.
        env.far.publish_write_index((w + 24) % pf::kFifoSize);
        ASSERT_TRUE(env.far.send_packet("again", 5));
        EXPECT_TRUE(wait_for([&] { return client.received.size() == 2; }));
    });
}

TEST(XportRpmTest, SignalsAndCloseReachThePowerProcessor) {
    run([](Env &env) {
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected(); }));
        // Drops the commands from opening, so that the list below starts with the signals.
        env.far.take_received();
        EXPECT_EQ(glink_sigs_set(client.handle, 0x3), GLINK_OK);
        ASSERT_EQ(glink_close(client.handle), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return !client.states.empty() && client.states.back() == GLINK_CH_LOCAL_CLOSED; }));
        std::vector<uint16_t> cmds;
        for (const pf::Received &r : env.far.take_received()) cmds.push_back(r.cmd);
        // The two acknowledgements answer the power processor: after the image's close it closes
        // its own side and opens it again, which is why that side is described as open afterwards.
        EXPECT_EQ(cmds, (std::vector<uint16_t>{pf::kSignals, pf::kClose, pf::kCloseAck, pf::kOpenAck}));
        EXPECT_NE(env.far.describe().find("channel \"rpm_requests\" local open remote closed"), std::string::npos)
            << env.far.describe();
        EXPECT_EQ(env.far.protocol_errors(), 0u);
        // Opened again, it connects again.
        Client again;
        ASSERT_EQ(again.open(), GLINK_OK);
        EXPECT_TRUE(wait_for([&] { return again.connected(); }));
    });
}

// What the power processor answers on the request channel, read as the
// client reads it.
TEST(XportRpmTest, RequestWhoseDataPassesItsPacketGetsErrorTwoAndTheNextItsAcknowledgement) {
    run([](Env &env) {
        Client client;
        ASSERT_EQ(client.open(), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.connected(); }));
        // length 24, type 0, version 1, id 7, "clk0", data length 40 (only 12 follow).
        uint8_t bad[28] = {24, 0, 0, 1, 7, 0, 0, 0, 'c', 'l', 'k', '0', 40, 0, 1, 0,
                           'K', 'H', 'z', 0, 4, 0, 0, 0, 0, 0x4b, 0, 0};
        ASSERT_EQ(glink_tx(client.handle, nullptr, bad, sizeof bad, 0), GLINK_OK);
        uint8_t good[28];
        std::memcpy(good, bad, sizeof good);
        // Only the id and the data length change: 12 covers the key, its length word and a 4-byte
        // value, exactly what follows.
        good[4] = 8;
        good[12] = 12;
        ASSERT_EQ(glink_tx(client.handle, nullptr, good, sizeof good, 0), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.received.size() == 2; }));
        // The first two bytes count what follows the first four: 8 here, for id 7 and code 2. The
        // explicit size is needed because the text contains zero bytes.
        const std::string error("\x08\x00\x04\x01\x07\x00\x00\x00\x02\x00\x00\x00", 12);
        const std::string ack("\x04\x00\x03\x01\x08\x00\x00\x00", 8);
        EXPECT_EQ(client.received[0], error);
        EXPECT_EQ(client.received[1], ack);
        ASSERT_EQ(env.far.requests().size(), 1u);
        // The value appears byte by byte in memory order, 00 4b 00 00, not as a little-endian
        // number. The refused request is not recorded.
        EXPECT_EQ(env.far.requests()[0].text(), "request 8 set 0 clk0 1 KHz=004b0000");
        // Too short for a header, and a key whose value passes the data.
        const uint8_t shorty[8] = {4, 0, 0, 1, 9, 0, 0, 0};
        ASSERT_EQ(glink_tx(client.handle, nullptr, shorty, sizeof shorty, 0), GLINK_OK);
        uint8_t long_key[28];
        std::memcpy(long_key, good, sizeof long_key);
        long_key[4] = 10;
        // The key now claims a 9-byte value where only 4 bytes remain.
        long_key[20] = 9;
        ASSERT_EQ(glink_tx(client.handle, nullptr, long_key, sizeof long_key, 0), GLINK_OK);
        ASSERT_TRUE(wait_for([&] { return client.received.size() == 4; }));
        EXPECT_EQ(client.received[2][2], 4);
        EXPECT_EQ(client.received[2][8], 2);
        EXPECT_EQ(client.received[3][2], 4);
        EXPECT_EQ(client.received[3][4], 10);
        // Still just request 8: neither malformed request was recorded.
        EXPECT_EQ(env.far.requests().size(), 1u);
    });
}

}  // namespace
