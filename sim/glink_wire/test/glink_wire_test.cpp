/*
 * Checks the wire helpers against literal bytes and numbers. One test encodes a command word with
 * data and decodes it again; the other feeds a table of incoming version words to the two
 * handshake functions, which keep no state, so the rows are independent.
 */
#include "glink_wire.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

using glink_wire::Step;
using glink_wire::Word;

TEST(GlinkWire, CommandWordsRoundTripLittleEndianAndDataIsPadded) {
    const uint8_t name[] = "rpm_requests";
    const std::vector<uint8_t> bytes =
        glink_wire::encode(glink_wire::kOpen, 0x1234, 0xA1B2C3D4, name, sizeof name);
    // The name is 12 characters plus its NUL, 13 bytes, which pad8 rounds up to 16 after the
    // 8-byte word.
    ASSERT_EQ(bytes.size(), 8u + 16u);
    const uint8_t head[8] = {2, 0, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(memcmp(bytes.data(), head, 8), 0);
    EXPECT_EQ(memcmp(bytes.data() + 8, name, sizeof name), 0);
    for (size_t i = 8 + sizeof name; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
    const Word w = glink_wire::decode(bytes.data());
    EXPECT_EQ(w.cmd, glink_wire::kOpen);
    EXPECT_EQ(w.ch, 0x1234);
    EXPECT_EQ(w.param, 0xA1B2C3D4u);
    EXPECT_EQ(glink_wire::encode(glink_wire::kReadNotify, 0, 0).size(), 8u);
}

TEST(GlinkWire, VersionHandshakeAnswersAndAgreesOnCommonFeatures) {
    struct Case {
        const char *what;
        bool ack;              // a version acknowledgement, else a version command
        Word in;
        uint32_t features;     // this side's
        Step want;
    };
    // The ack flag picks the function, as neither handshake function looks at the incoming cmd.
    // Features are masks: an acknowledgement of 0x5 against our 0x3 leaves 0x1, which differs from
    // 0x5, so 0x1 is offered again and the link stays down.
    const Case cases[] = {
        {"offer within ours: acked as offered, up", false, {0, 1, 0x1}, 0x3, {true, {1, 1, 0x1}, true, 0x1}},
        {"offer beyond ours: acked with the common part, not up", false, {0, 1, 0x7}, 0x3,
         {true, {1, 1, 0x3}, false, 0x3}},
        {"no features on either side", false, {0, 1, 0}, 0, {true, {1, 1, 0}, true, 0}},
        {"another version: acked with ours and our features", false, {0, 2, 0x1}, 0x3,
         {true, {1, 1, 0x3}, false, 0}},
        {"ack within ours: up, nothing sent", true, {1, 1, 0x3}, 0x3, {false, {}, true, 0x3}},
        {"ack beyond ours: offered again with the common part", true, {1, 1, 0x5}, 0x3,
         {true, {0, 1, 0x1}, false, 0x1}},
        {"ack of another version: ignored", true, {1, 7, 0x1}, 0x3, {false, {}, false, 0}},
    };
    for (const Case &c : cases) {
        const Step s = c.ack ? glink_wire::on_version_ack(c.in, c.features)
                             : glink_wire::on_version(c.in, c.features);
        EXPECT_EQ(s.reply, c.want.reply) << c.what;
        // Without a reply the answer is a zeroed Word, which would read as a version command, so
        // it is not compared.
        if (c.want.reply) {
            EXPECT_EQ(s.answer.cmd, c.want.answer.cmd) << c.what;
            EXPECT_EQ(s.answer.ch, c.want.answer.ch) << c.what;
            EXPECT_EQ(s.answer.param, c.want.answer.param) << c.what;
        }
        EXPECT_EQ(s.up, c.want.up) << c.what;
        // The agreed mask is checked only for a link that is up; in the other rows its value is
        // not tested.
        if (c.want.up) {
            EXPECT_EQ(s.agreed, c.want.agreed) << c.what;
        }
    }
}

}  // namespace
