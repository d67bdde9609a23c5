// The parsing helpers: what they accept, and 0 for what they do not.
#include <gtest/gtest.h>

#include <cstring>

#include "loc_misc_utils.h"

namespace {

// Runs the text helpers over tables of input and expected result, with many rows sitting right at
// a limit: ten digits, 19 characters, 32 bits. Refused text must give 0, and the failing row's
// text is printed with the check. Helpers that cut or trim in place get local char arrays, since
// string literals must not be written to.
TEST(LocMiscUtils, AtoiTakesUpToTenDigits) {
    const struct {
        const char *text;
        // "9999999999" has the ten digits allowed but exceeds INT32_MAX, so it gives 0 by the
        // range check rather than by the digit count.
        int32_t value;
    } rows[] = {{"42", 42}, {"  -  17", -17}, {"-5x", -5}, {"1234567890", 1234567890},
                {"12345678901", 0}, {"", 0}, {"   ", 0}, {"-", 0}, {"9999999999", 0}, {"x1", 0}};
    for (const auto &r : rows) EXPECT_EQ(loc_util_atoi(r.text, int(std::strlen(r.text))), r.value) << r.text;
    // The length ends the number, not the NUL: two characters of "123" give 12.
    EXPECT_EQ(loc_util_atoi("123", 2), 12);
}

TEST(LocMiscUtils, StringToDoubleTakesNineteenCharacters) {
    const struct {
        const char *text;
        // "1234567890.12345678" is exactly 19 characters, point included; one more is refused.
        double value;
    } rows[] = {{"1.5", 1.5}, {"-0.25", -0.25}, {"37", 37}, {"1234567890.12345678", 1234567890.12345678},
                {"12345678901234567890", 0}, {"1.2.3", 0}, {"1e5", 0}, {"", 0}, {"-", 0}, {" 1", 0}};
    // Fraction digits are added one at a time and each step may round, so the check allows a few
    // units in the last place.
    for (const auto &r : rows) EXPECT_DOUBLE_EQ(loc_util_string_to_double(r.text), r.value) << r.text;
}

TEST(LocMiscUtils, Uint64TextBothWays) {
    EXPECT_EQ(loc_util_string_to_uint64("1234567890123456789"), 1234567890123456789ull);
    // Fits in 64 bits but has 20 digits, which the length limit refuses.
    EXPECT_EQ(loc_util_string_to_uint64("12345678901234567890"), 0u);
    EXPECT_EQ(loc_util_string_to_uint64("12a"), 0u);
    EXPECT_EQ(loc_util_string_to_uint64(""), 0u);
    EXPECT_EQ(loc_util_uint64_to_string(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(loc_util_double_to_string(1.5), "1.5000000");
    EXPECT_EQ(loc_util_concat("ab", "cd"), "abcd");
}

TEST(LocMiscUtils, GetBits) {
    // Shifted by 4 the value is 0x0F0F0F0F, and its low four bits are 0xF.
    EXPECT_EQ(loc_get_bits(0xF0F0F0F0u, 4, 4), 0xFu);
    EXPECT_EQ(loc_get_bits(0xF0F0F0F0u, 32, 0), 0xF0F0F0F0u);
    // A width above 32 acts like 32 and keeps all the shifted bits.
    EXPECT_EQ(loc_get_bits(0xF0F0F0F0u, 40, 4), 0x0F0F0F0Fu);
    EXPECT_EQ(loc_get_bits(0xFFFFFFFFu, 8, 32), 0u);
    EXPECT_EQ(loc_get_bits(0xFFFFFFFFu, 8, 33), 0u);
}

TEST(LocMiscUtils, TrimSplitTokensAndNames) {
    char a[] = " \t x y \r\n";
    loc_util_trim_space(a);
    EXPECT_STREQ(a, "x y");
    char out[16];
    loc_trim_string(out, "  z \n");
    EXPECT_STREQ(out, "z");
    char list[] = "a,b,,c";
    char *parts[3];
    EXPECT_EQ(loc_util_split_string(list, parts, 3, ','), 3);
    EXPECT_STREQ(parts[0], "a");
    // The third slot is the last, so it takes the rest with its delimiter uncut.
    EXPECT_STREQ(parts[2], ",c");
    EXPECT_EQ(loc_util_split_string(nullptr, parts, 3, ','), -1);
    char words[] = "one  two";
    char *next = loc_next_token(words);
    EXPECT_STREQ(words, "one");
    EXPECT_STREQ(next, "two");
    char w2[] = "one two";
    EXPECT_STREQ(loc_skip_word(w2), "two");
    char w3[] = "one ";
    // A trailing space with no word behind it gives null, not an empty string.
    EXPECT_EQ(loc_skip_word(w3), nullptr);
    const loc_name_val table[] = {{"A", 1}, {"B", 2}, {"C", 4}};
    EXPECT_STREQ(loc_get_name_from_val(table, 3, 2), "B");
    EXPECT_STREQ(loc_get_name_from_val(table, 3, 3), "UNKNOWN");
    // 6 holds the bits of both B and C; B stands first.
    EXPECT_STREQ(loc_get_name_from_mask(table, 3, 6), "B");
    EXPECT_STREQ(loc_get_target_name(7), "GNSS_RDX with SSC");
    EXPECT_STREQ(loc_get_target_name(4), "GNSS_GSS  without SSC");
    // 20 lies beyond the names and is even, hence the last name with the wording for no SSC.
    EXPECT_STREQ(loc_get_target_name(20), "GNSS_UNKNOWN  without SSC");
    EXPECT_STREQ(loc_result_text(true), "successful");
    EXPECT_STREQ(loc_result_text(false), "failed");
}

}  // namespace
