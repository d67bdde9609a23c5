/*
 * Checks the integer conversion helpers for two things at once: the value they return and the
 * message they log when that value differs from the input. Each test empties the captured
 * diagnostic texts, runs one conversion and reads the texts back. A table covers integers, doubles
 * and bit fields, a second one checks the exact wording, and a death test covers a field width
 * that is too large.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "diag_test_util.h"
#include "intconv.h"

namespace {

// Truncations are reported as F3 messages: the tests read them back.
class Intconv : public testing::Test {
protected:
    void SetUp() override { diag_test::capture_f3(); }
    void TearDown() override { diagbuf_set_service_initialized(0); }
};

// Runs one conversion and tells whether it logged a truncation.
template <typename F>
bool logged(F f) {
    // Drops texts left by earlier calls, so whatever is found after f came from f.
    diag_test::drain_texts();
    f();
    return !diag_test::drain_texts().empty();
}

// The one message the conversion logged.
template <typename F>
std::string text_of(F f) {
    diag_test::drain_texts();
    f();
    const std::vector<std::string> texts = diag_test::drain_texts();
    // Any number of messages other than one turns into a text with the count, which makes the
    // comparison fail and show why.
    return texts.size() == 1 ? texts[0] : "messages: " + std::to_string(texts.size());
}

TEST_F(Intconv, ReturnsCastValueAndLogsOnlyTruncation) {
    struct Case {
        const char *what;
        // Results are widened to int64_t so signed and unsigned types share a column: -5 as
        // uint32_t stays 4294967291.
        int64_t (*run)();
        int64_t expected;
        bool truncates;
    };
    // Integers keep their low bits: 300 - 256 = 44, and -129 ends in 0x7F, which is 127. Doubles
    // are clamped instead, so 1e10 gives INT32_MAX and NaN gives 0; losing only a fraction is not
    // logged. In a signed 3-bit field 5 is binary 101, read as -3, while an unsigned one keeps 9 &
    // 7 = 1.
    const Case cases[] = {
        {"300 -> u8", [] { return int64_t(intconv_int32_to_uint8(300, "f.c", 1)); }, 44, true},
        {"100 -> u8", [] { return int64_t(intconv_int32_to_uint8(100, "f.c", 1)); }, 100, false},
        {"-1 -> u8", [] { return int64_t(intconv_int8_to_uint8(-1, "f.c", 1)); }, 255, true},
        {"200u -> s8", [] { return int64_t(intconv_uint8_to_int8(200, "f.c", 1)); }, -56, true},
        {"-129 -> s8", [] { return int64_t(intconv_int64_to_int8(-129, "f.c", 1)); }, 127, true},
        {"-5 -> u32", [] { return int64_t(intconv_int32_to_uint32(-5, "f.c", 1)); }, 0xFFFFFFFB,
         true},
        {"2^31 -> s32", [] { return int64_t(intconv_uint32_to_int32(0x80000000u, "f.c", 1)); },
         INT32_MIN, true},
        {"2^63 -> s64",
         [] { return int64_t(intconv_uint64_to_int64(0x8000000000000000ull, "f.c", 1)); },
         INT64_MIN, true},
        {"7 -> s16", [] { return int64_t(intconv_uint64_to_int16(7, "f.c", 1)); }, 7, false},
        {"2.5 -> s8", [] { return int64_t(intconv_double_to_int8(2.5, "f.c", 1)); }, 2, false},
        {"-3.9 -> s16", [] { return int64_t(intconv_double_to_int16(-3.9, "f.c", 1)); }, -3, false},
        {"1e10 -> s32", [] { return int64_t(intconv_double_to_int32(1e10, "f.c", 1)); }, INT32_MAX,
         true},
        {"-1.5 -> u16", [] { return int64_t(intconv_double_to_uint16(-1.5, "f.c", 1)); }, 0, true},
        {"NaN -> u8", [] { return int64_t(intconv_double_to_uint8(NAN, "f.c", 1)); }, 0, true},
        {"5 -> sfield3", [] { return int64_t(intconv_int32_to_sfield(5, 3, "f.c", 1)); }, -3, true},
        {"-4 -> sfield3", [] { return int64_t(intconv_int16_to_sfield(-4, 3, "f.c", 1)); }, -4,
         false},
        {"9 -> ufield3", [] { return int64_t(intconv_uint64_to_ufield(9, 3, "f.c", 1)); }, 1, true},
        {"-1 -> ufield31",
         [] { return int64_t(intconv_int8_to_ufield(-1, 31, "f.c", 1)); }, 0x7FFFFFFF, true},
        {"6 -> ufield0", [] { return int64_t(intconv_uint8_to_ufield(6, 0, "f.c", 1)); }, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t got = 0;
        // The lambda stores the result in got while logged watches for messages, so one run serves
        // both checks.
        EXPECT_EQ(logged([&] { got = c.run(); }), c.truncates);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(Intconv, LogTextNamesValuesAndCaller) {
    // The conversions run while this array is built. -5000000000 + 2^32 gives the -705032704
    // expected below, and a null file name is printed as empty.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {text_of([] { intconv_int32_to_uint8(300, "conv.c", 42); }),
         "Value truncated from 300 to 44 (conv.c, 42)\n"},
        {text_of([] { intconv_uint64_to_uint32(0x100000005ull, "big.c", 7); }),
         "Value truncated from 4294967301 to 5 (big.c, 7)\n"},
        {text_of([] { intconv_int64_to_int32(-5000000000ll, "neg.c", 8); }),
         "Value truncated from -5000000000 to -705032704 (neg.c, 8)\n"},
        {text_of([] { intconv_double_to_int8(300.25, "d.c", 9); }),
         "Value truncated from 300.250000 to 127 (d.c, 9)\n"},
        {text_of([] { intconv_uint8_to_int8(200, nullptr, 3); }),
         "Value truncated from 200 to -56 (, 3)\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, c.expected);
}

// Width 32 must stop the program, whereas the table above uses 31 as a valid width.
TEST(IntconvDeathTest, FieldWiderThan31BitsIsFatal) {
    EXPECT_DEATH(intconv_int32_to_sfield(1, 32, "f.c", 1), "intconv:");
}

}  // namespace
