// Block1 reassembly, the integer-to-text conversion and the hex dump lines.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "coap_hex.h"
#include "coap_test_util.h"
#include "coap_utils.h"

namespace {

using namespace coap_test;

// Runs block reassembly, number formatting and hex dumps against fixed inputs. The block tests
// share one transfer state across calls, so the order of block() calls in a test is the scenario
// itself. The state is freed after each test, while the remaining tests use no fixture.
class CoapBlock1 : public ChipTest {
protected:
    coap_block1_state *state = nullptr;
    uint8_t *out = nullptr;
    int32_t len = 0;
    void TearDown() override { coap_block1_free(&state); }

    // Clears out and len first, so a result left by an earlier call cannot satisfy a check. The
    // second argument is 100 + num, so a block sent again repeats that value too.
    uint8_t block(uint32_t num, uint8_t more, const Bytes &data, uint16_t size = 512) {
        out = nullptr;
        len = 0;
        return coap_block1_handler(&state, uint16_t(100 + num), data.data(), uint16_t(data.size()), size, num,
                                   more, 0, &out, &len);
    }
};

Bytes piece(uint8_t fill, size_t n = 512) { return Bytes(n, fill); }

TEST_F(CoapBlock1, ThreeBlocksMakeOnePayload) {
    // 0x5F is CoAP code 2.31: class 2 in the top three bits, detail 31 below.
    EXPECT_EQ(block(0, 1, piece('a')), 0x5F);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(block(1, 1, piece('b')), 0x5F);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(block(2, 0, piece('c')), 0);
    // 3 x 512 = 1536 bytes, handed out with the last block only.
    ASSERT_EQ(len, 1536);
    EXPECT_EQ(Bytes(out, out + len), cat({piece('a'), piece('b'), piece('c')}));
}

TEST_F(CoapBlock1, ARepeatedBlockIsIgnoredAndAGapIsIncomplete) {
    EXPECT_EQ(block(0, 1, piece('a')), 0x5F);
    EXPECT_EQ(block(1, 1, piece('b')), 0x5F);
    EXPECT_EQ(block(1, 1, piece('x')), 0x5F);   // again: ignored
    EXPECT_EQ(block(2, 0, piece('c')), 0);
    // Byte 600 lies in the second block (512 to 1023), so 'b' proves the repeat did not overwrite
    // it.
    EXPECT_EQ(out[600], 'b');

    EXPECT_EQ(block(0, 1, piece('a')), 0x5F);   // starts over
    // Block 2 arrives where block 1 is due, which gives 0x88, CoAP code 4.08.
    EXPECT_EQ(block(2, 1, piece('c')), 0x88);
    coap_block1_free(&state);
    EXPECT_EQ(block(1, 1, piece('b')), 0x88);   // no start at all
}

TEST_F(CoapBlock1, ThePayloadMustStayBelow4096Bytes) {
    // Seven blocks make 3584 bytes; an eighth would reach 4096, which is no longer below the
    // limit.
    for (uint32_t n = 0; n < 7; ++n) EXPECT_EQ(block(n, 1, piece('a' + n)), 0x5F) << n;
    EXPECT_EQ(block(7, 0, piece('h')), 0x8D);   // 4.13 Request Entity Too Large
    // What was collected stays, and the transfer can start over.
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->length, 7u * 512u);
    EXPECT_EQ(block(0, 0, piece('z', 16), 16), 0);
    EXPECT_EQ(len, 16);
}

TEST_F(CoapBlock1, MissingArgumentsAreRefusedAndNothingIsKept) {
    const uint32_t before = heap_used();
    EXPECT_EQ(coap_block1_handler(&state, 1, nullptr, 0, 512, 0, 1, 0, &out, &len), 0xA0);
    EXPECT_EQ(coap_block1_handler(nullptr, 1, piece('a').data(), 512, 512, 0, 1, 0, &out, &len), 0xA0);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(block(0, 1, piece('a')), 0x5F);
    coap_block1_free(&state);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(heap_used(), before);
}

TEST(CoapIntToText, WritesTheDigitsWithoutATerminator) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(coap_int_to_text(-42, buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 4), "-42#");
    // One byte is enough for "0" because no terminator is written.
    EXPECT_EQ(coap_int_to_text(0, buf, 1), 1u);
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(coap_int_to_text(12345, buf, 4), 0u);
    // The smallest value has 19 digits and a sign, so 19 bytes are refused and 20 are just enough.
    EXPECT_EQ(coap_int_to_text(LLONG_MIN, buf, 19), 0u);
    EXPECT_EQ(coap_int_to_text(LLONG_MIN, buf, 20), 20u);
    EXPECT_EQ(std::string(buf, 20), "-9223372036854775808");
    EXPECT_EQ(coap_int_to_text(LLONG_MAX, buf, 19), 19u);
    EXPECT_EQ(std::string(buf, 19), "9223372036854775807");
}

std::vector<std::string> dump(const Bytes &data, bool offsets) {
    std::vector<std::string> lines;
    // Each line is copied into a string inside the callback, so the text need not outlive it.
    coap_impl::hex_lines(
        data.data(), data.size(), offsets,
        [](const char *line, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
        &lines);
    return lines;
}

TEST(CoapHexDump, LinesOf21BytesOrOf16AfterTheirOffset) {
    Bytes data(50);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    const auto plain = dump(data, false);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].size(), 63u);   // 21 x "%02X "
    EXPECT_EQ(plain[1].size(), 63u);
    // 50 = 21 + 21 + 8, so the third line starts at byte 42, 0x2A.
    EXPECT_EQ(plain[2], "2A 2B 2C 2D 2E 2F 30 31 ");
    EXPECT_EQ(plain[0].substr(0, 9), "00 01 02 ");

    const auto with = dump(data, true);
    ASSERT_EQ(with.size(), 4u);
    EXPECT_EQ(with[0].substr(0, 8), "0000000 ");
    EXPECT_EQ(with[1].substr(0, 11), "0000010 10 ");
    // Three lines of 16 leave two bytes at offset 48, 0x30.
    EXPECT_EQ(with[3], "0000030 30 31 ");
    EXPECT_EQ(with[0].size(), 8u + 48u);
    EXPECT_TRUE(dump({}, true).empty());
    // The logging forms take the same lines.
    coap_hex_dump(data.data(), data.size());
    coap_hex_dump_with_offsets(data.data(), data.size());
}

}  // namespace
