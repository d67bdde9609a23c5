// The framing core between a transport that records what goes on the wire
// and a client that records what it is given; core_strtoul.
#include "rspcom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lldb.h"
#include "rspcom_internal.h"
#include "rspcom_testing.h"
#include "zvrt_test_util.h"

namespace {

// Answered to the core by debug_agent_is_active at the end of the file. A test that clears it has
// to set it again, because later tests share it.
bool g_agent_on = true;

// The record of one with_core run. The transport and client callbacks take no notice of their
// context arguments and reach it through g_wire.
struct Wire {
    std::string bytes;                  // everything the transport sent
    std::vector<std::string> bodies;    // what the client was given
    std::vector<uint32_t> states;
    void *core = nullptr;
    rspcom_core_callbacks cb{};
    rspcom_handle client = nullptr;
};
// Points at the Wire on with_core's stack, so it is valid while the body runs and null again
// afterwards.
Wire *g_wire;

// Pieces are appended in order, so a frame looks the same in bytes whether the core sends it here
// or through send_buffer.
int32_t send_pieces(void *, const rspcom_piece *pieces, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        g_wire->bytes.append(static_cast<const char *>(pieces[i].data), pieces[i].length);
    return 0;
}
int32_t send_buffer(void *, const void *data, uint32_t length) {
    g_wire->bytes.append(static_cast<const char *>(data), length);
    return 0;
}
void on_state(rspcom_handle, void *, uint32_t state) { g_wire->states.push_back(state); }
void on_receive(rspcom_handle, uint32_t, const uint8_t *data, uint32_t length) {
    g_wire->bodies.emplace_back(reinterpret_cast<const char *>(data), length);
}

// A core with the recording transport and client, connected; body runs on
// a kernel thread.
template <typename F>
void with_core(F body) {
    // An ASSERT that fails inside the body leaves the body alone, so the reset and the clearing of
    // g_wire below still run.
    zvrt_test::in_os_kernel(
        [&] {
            Wire w;
            g_wire = &w;
            rspcom_init();
            ASSERT_NE(nullptr, rspcom::core());
            const rspcom_xport_info xi = {"TEST_XPORT", nullptr};
            const rspcom_xport_ops ops = {send_pieces, send_buffer};
            ASSERT_EQ(0, rspcom_xport_register(&xi, &ops, &w.core, &w.cb));
            const rspcom_client_info ci = {nullptr, "test_client", on_state, on_receive, 0, 0};
            ASSERT_EQ(0, rspcom_client_register(&ci, &w.client));
            // The client is already registered here, so this connect is recorded as the leading 1
            // in states.
            w.cb.conn_state(w.core, RSPCOM_CONN_CONNECTED);
            body(w);
            // The core goes before w does, since its callbacks write through g_wire into w.
            rspcom::reset();
            g_wire = nullptr;
        },
        10);
}

// Takes the receive path the core handed out at registration. The length is passed along, so
// control bytes in the string arrive unchanged.
void feed(Wire &w, const std::string &bytes) {
    w.cb.receive(w.core, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
}

TEST(RspcomSend, FramesABodyWithItsChecksumAfterTheAcknowledgement) {
    with_core([](Wire &w) {
        // 'm' 0x6D + '0' 0x30 + ',' 0x2C + '4' 0x34 = 0xFD. The notification below has the same
        // sum, because the leading '$' or '%' is not counted.
        EXPECT_EQ(0, rspcom_send(w.client, "m0,4", 4));
        EXPECT_EQ("+$m0,4#fd", w.bytes);
        w.bytes.clear();
        EXPECT_EQ(0, rspcom_send_notification(w.client, "m0,4", 4));
        EXPECT_EQ("+%m0,4#fd", w.bytes);
    });
}

TEST(RspcomSend, EscapesTheFourSpecialBytesAndCountsTheEscapesInTheChecksum) {
    with_core([](Wire &w) {
        // Without acknowledgements the wire text starts at '$', which keeps the offsets below
        // simple.
        ASSERT_EQ(0, rspcom_config(w.client, RSPCOM_CFG_NO_ACK));
        // '#' 0x23 goes out as '}' and 0x23 ^ 0x20 = 0x03. The expected literal is split after
        // \x03, or the 'b' would be read as another hex digit.
        EXPECT_EQ(0, rspcom_send(w.client, "a#b", 3));
        // 'a' 0x61 + '}' 0x7D + 0x03 + 'b' 0x62 = 0x143.
        EXPECT_EQ(std::string("$a}\x03" "b#43"), w.bytes);
        // The second byte is the original with bit 0x20 flipped: '$' 0x24 gives 0x04, '*' 0x2A
        // gives 0x0A and '}' 0x7D gives ']' 0x5D.
        const struct {
            char in;
            const char *out;
        } kCases[] = {{'$', "}\x04"}, {'*', "}\x0a"}, {'}', "}]"}};
        for (const auto &c : kCases) {
            w.bytes.clear();
            ASSERT_EQ(0, rspcom_send(w.client, &c.in, 1));
            // The first three bytes are '$' and the escape pair; the checksum after them is not
            // compared here.
            EXPECT_EQ(std::string("$") + c.out, w.bytes.substr(0, 3)) << c.in;
        }
    });
}

TEST(RspcomReceive, DeliversAGoodPacketAndNacksAndDropsABadChecksum) {
    with_core([](Wire &w) {
        // The body is the single byte 'g', 0x67, so its checksum is that same number.
        feed(w, "$g#67");
        ASSERT_EQ(1u, w.bodies.size());
        EXPECT_EQ("g", w.bodies[0]);
        EXPECT_EQ("", w.bytes);   // acknowledged by the '+' before the next packet sent
        feed(w, "$g#00");
        EXPECT_EQ(1u, w.bodies.size());
        EXPECT_EQ("-", w.bytes);
        // A packet split over chunks is reassembled.
        feed(w, "$m0,");
        // The cuts fall inside the body and between the two checksum digits, so the parser has to
        // keep its state across chunks in both places.
        feed(w, "4#f");
        feed(w, "d");
        ASSERT_EQ(2u, w.bodies.size());
        EXPECT_EQ("m0,4", w.bodies[1]);
    });
}

// A resume is answered when the target stops, maybe after the debugger's
// time-out for the acknowledgement (which would make it send the resume
// again): it is acknowledged at once; other packets with their answer.
TEST(RspcomReceive, AResumeIsAcknowledgedAtOnce) {
    // "vCont?" begins like "vCont;c" but is a question, so matching on the shared prefix alone
    // would acknowledge it too early.
    const struct {
        const char *body;
        const char *ack;
    } cases[] = {{"c", "+"}, {"s", "+"}, {"C05", "+"}, {"S05", "+"}, {"vCont;c", "+"},
                 {"vCont?", ""}, {"g", ""}, {"m0,4", ""}, {"qC", ""}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.body);
        // A new core for each case, so bytes holds nothing but the answer to this one packet.
        with_core([&](Wire &w) {
            feed(w, rspcom_testing::framed(k.body));
            ASSERT_EQ(1u, w.bodies.size());
            EXPECT_EQ(k.ack, w.bytes);
        });
    }
}

TEST(RspcomReceive, RestoresAnyEscapedByteOfABinaryPacket) {
    with_core([](Wire &w) {
        // '#' as '}' 0x03 and '*' as '}' 0x0A (a debugger escapes it too).
        const std::string body = std::string("X0,2:}\x03}\x0a");
        // The sum runs over the escaped bytes as they travel, not over the restored body.
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        char tail[4];
        // '#', two digits and the terminator fill tail exactly; the mask keeps the number to two
        // digits.
        snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        feed(w, "$" + body + tail);
        ASSERT_EQ(1u, w.bodies.size());
        EXPECT_EQ("X0,2:#*", w.bodies[0]);
    });
}

TEST(RspcomReceive, AnswersStrayBytesAndBadChecksumDigitsWithANack) {
    with_core([](Wire &w) {
        // Acknowledgement characters are no stray bytes and get no answer.
        feed(w, "+-");
        EXPECT_EQ("", w.bytes);
        feed(w, "zz");
        EXPECT_EQ("-", w.bytes);   // one answer for the run
        // Clearing the record does not end the run that "zz" began. The 100 chunks of 102 bytes
        // that follow still belong to it, so no second '-' is expected, and the '+' and '-' among
        // them do not break it.
        w.bytes.clear();
        // However long the run, and over however many chunks.
        for (int i = 0; i < 100; ++i) feed(w, std::string(100, 'q') + "+-");
        EXPECT_EQ("", w.bytes);
        w.bytes.clear();
        // 'q' is not a hex digit, so the packet is refused with a '-' and its body is not
        // delivered.
        feed(w, "$g#6q");
        EXPECT_EQ("-", w.bytes);
        EXPECT_TRUE(w.bodies.empty());
        feed(w, "$g#67");   // the parser is back in step
        EXPECT_EQ(1u, w.bodies.size());
    });
}

TEST(RspcomReceive, RefusesAChunkLargerThanTheBufferAndKeepsAWholePacketOfItsSize) {
    with_core([](Wire &w) {
        // One byte over the buffer size in a single chunk is answered with one '-'.
        feed(w, std::string(RSPCOM_RX_BUF_DEFAULT + 1, 'a'));
        EXPECT_EQ("-", w.bytes);
        // A G packet of 16 registers and a body of 2,043 bytes arrive whole.
        const std::string body = "G" + std::string(2040, '0');
        // 'G' 0x47 + 2,040 times '0' 0x30 = 0x17EC7, so the tail is "#c7".
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        char tail[4];
        snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        feed(w, "$" + body + tail);
        ASSERT_EQ(1u, w.bodies.size());
        EXPECT_EQ(body, w.bodies[0]);
    });
}

using rspcom_testing::framed;

// A body longer than the buffer is dropped up to its '#' and answered once:
// a packet inside it (no '#' between) is never delivered, whatever the
// chunks; the next packet is.
TEST(RspcomReceive, AnOverlongBodyIsDroppedWholeUpToItsEnd) {
    // The fillers just fill the buffer, pass it by one byte and pass it many times over.
    for (const size_t filler : {size_t(RSPCOM_RX_BUF_DEFAULT), size_t(RSPCOM_RX_BUF_DEFAULT + 1), size_t(20000)}) {
        // The chunks run from single bytes to the whole text at once; 20,005 bytes at most still
        // fit one chunk of 100,000. The outcome must not depend on the cut.
        for (const size_t chunk : {size_t(1), size_t(64), size_t(100000)}) {
            SCOPED_TRACE(std::to_string(filler) + " in chunks of " + std::to_string(chunk));
            with_core([&](Wire &w) {
                // The '$' of the framed "g" counts as part of the overlong body, and its '#' is
                // what ends that body.
                const std::string wire = "$" + std::string(filler, 'a') + framed("g");
                for (size_t at = 0; at < wire.size(); at += chunk) feed(w, wire.substr(at, chunk));
                EXPECT_TRUE(w.bodies.empty());
                EXPECT_EQ("-", w.bytes);
                feed(w, framed("g"));
                ASSERT_EQ(1u, w.bodies.size());
                EXPECT_EQ("g", w.bodies[0]);
            });
        }
    }
}

TEST(RspcomReceive, TheInterruptByteReachesTheClientAsABodyOfItsOwn) {
    with_core([](Wire &w) {
        // The interrupt byte has no frame or checksum, and it keeps its place in the order before
        // and after a packet.
        feed(w, "\x03" + framed("g") + "\x03");
        EXPECT_EQ((std::vector<std::string>{"\x03", "g", "\x03"}), w.bodies);
        EXPECT_EQ("", w.bytes);
    });
}

TEST(RspcomReceive, DropsBytesWhileTheTransportIsNotConnected) {
    with_core([](Wire &w) {
        w.cb.conn_state(w.core, RSPCOM_CONN_DISCONNECTED);
        feed(w, "$g#67");
        EXPECT_TRUE(w.bodies.empty());
        w.cb.conn_state(w.core, RSPCOM_CONN_CONNECTED);
        feed(w, "$g#67");
        EXPECT_EQ(1u, w.bodies.size());
        // 1 from with_core's connect, 2 from the disconnect and 1 from the reconnect.
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 1}), w.states);
    });
}

TEST(RspcomConfig, NoAcknowledgementsAfterOptionOne) {
    with_core([](Wire &w) {
        EXPECT_EQ(RSPCOM_ERR_REFUSED, rspcom_config(w.client, 2));
        EXPECT_EQ(RSPCOM_ERR_INVALID, rspcom_config(nullptr, RSPCOM_CFG_NO_ACK));
        ASSERT_EQ(0, rspcom_config(w.client, RSPCOM_CFG_NO_ACK));
        // A good packet, a bad checksum and a stray byte. With acknowledgements on, the last two
        // would be answered with '-'; here bytes later holds the reply alone.
        feed(w, "$g#67$g#00!");
        EXPECT_EQ(1u, w.bodies.size());
        // 'O' 0x4F + 'K' 0x4B = 0x9A, and no '+' goes ahead of the frame.
        EXPECT_EQ(0, rspcom_send(w.client, "OK", 2));
        EXPECT_EQ("$OK#9a", w.bytes);
    });
}

TEST(RspcomRegister, OneTransportAndOneClient) {
    // with_core has already registered a transport and a client, so each registration here is the
    // second of its kind.
    with_core([](Wire &) {
        const rspcom_xport_info xi = {"OTHER", nullptr};
        const rspcom_xport_ops ops = {send_pieces, send_buffer};
        void *h = nullptr;
        rspcom_core_callbacks cb{};
        EXPECT_EQ(RSPCOM_ERR_REFUSED, rspcom_xport_register(&xi, &ops, &h, &cb));
        const rspcom_client_info ci = {nullptr, "other", on_state, on_receive, 0, 0};
        rspcom_handle c = nullptr;
        EXPECT_EQ(RSPCOM_ERR_REFUSED, rspcom_client_register(&ci, &c));
        EXPECT_EQ(RSPCOM_ERR_INVALID, rspcom_send(nullptr, "g", 1));
    });
}

TEST(RspcomRegister, EverythingIsRefusedWhileTheAgentIsOff) {
    // Runs without with_core, which asserts that a core exists.
    zvrt_test::in_os_kernel(
        [] {
            g_agent_on = false;
            rspcom_init();
            EXPECT_EQ(nullptr, rspcom::core());
            const rspcom_client_info ci = {nullptr, "c", on_state, on_receive, 0, 0};
            rspcom_handle c = nullptr;
            EXPECT_EQ(RSPCOM_ERR_REFUSED, rspcom_client_register(&ci, &c));
            // The switch is on again but rspcom_init has not run since, so the error changes to
            // the missing core. The earlier refusal shows that the switch is tested before the
            // core.
            g_agent_on = true;
            EXPECT_EQ(RSPCOM_ERR_NO_CORE, rspcom_client_register(&ci, &c));
            rspcom::reset();
        },
        10);
}

TEST(CoreStrtoul, ReadsNumbersWithTheirStatus) {
    // "99999999999" stops at offset 10, because the tenth nine is the digit that passes 32 bits.
    // "0x" without a hex digit reads as "0" and ends before the 'x'. "-0" is not reported as
    // negative, and a bad base leaves the end at the start of the text.
    const struct {
        const char *text;
        uint32_t base;
        uint32_t value;
        uint32_t status;
        size_t end;   // offset of the end pointer
    } kCases[] = {
        {"  -0x1A", 0, 0xFFFFFFE6u, CORE_STRTOUL_NEGATIVE, 7},
        {"99999999999", 10, 0xFFFFFFFFu, CORE_STRTOUL_OVERFLOW, 10},
        {"z", 10, 0, CORE_STRTOUL_NO_DIGITS, 0},
        {"\t+123,4", 10, 123, CORE_STRTOUL_OK, 5},
        {"0x", 16, 0, CORE_STRTOUL_OK, 1},
        {"017", 0, 15, CORE_STRTOUL_OK, 3},
        {"ffffffff", 16, 0xFFFFFFFFu, CORE_STRTOUL_OK, 8},
        {"Zz", 36, 35 * 36 + 35, CORE_STRTOUL_OK, 2},
        {"-0", 10, 0, CORE_STRTOUL_OK, 2},
        {"12", 37, 0, CORE_STRTOUL_BAD_BASE, 0},
        {"12", 1, 0, CORE_STRTOUL_BAD_BASE, 0},
    };
    for (const auto &c : kCases) {
        const char *end = nullptr;
        // Starts at a value that no row expects, so a status left unwritten fails the comparison.
        uint32_t status = 99;
        EXPECT_EQ(c.value, core_strtoul(c.text, c.base, &end, &status)) << c.text;
        EXPECT_EQ(c.status, status) << c.text;
        EXPECT_EQ(c.text + c.end, end) << c.text;
    }
    // Both output pointers may be null.
    EXPECT_EQ(26u, core_strtoul("1a", 16, nullptr, nullptr));
}

}  // namespace

// The agent switch, as the stub would answer it.
extern "C" int debug_agent_is_active(void) { return g_agent_on ? 1 : 0; }
