// The driver framework's string helpers, against the C library's answers.
#include "dal_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the comparisons against tables of exact differences and against strncmp and strcasecmp,
// then the fill and identity helpers. The C library defines only the sign of its results, so
// sign() reduces both sides to -1, 0 or 1 first. Null arguments go to the helpers alone, as the C
// functions do not accept them.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(DalUtil, ComparesAsTheCLibraryDoes) {
    // The 0xff row tells unsigned from signed bytes: 255 - 1 is 254, while signed characters would
    // give -2.
    const struct {
        const char *a, *b;
        size_t n;
        int32_t diff;
    } cases[] = {
        {"abc", "abd", 3, 'c' - 'd'}, {"abc", "abd", 2, 0},   {"ab", "abc", 5, -'c'},
        {"abc", "abc", 100, 0},       {"\xff", "\x01", 1, 254}, {"x", "y", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b);
        EXPECT_EQ(dal_util_compare_n(c.a, c.b, c.n), c.diff);
        EXPECT_EQ(sign(dal_util_compare_n(c.a, c.b, c.n)), sign(std::strncmp(c.a, c.b, c.n)));
    }
    const struct {
        const char *a, *b;
        int32_t diff;
    } nocase[] = {{"Hello", "hELLO", 0}, {"abc", "ABD", 'c' - 'd'}, {"a", "", 'a'}, {"", "", 0}};
    for (const auto &c : nocase) {
        EXPECT_EQ(dal_util_compare_nocase(c.a, c.b), c.diff) << c.a << "/" << c.b;
        EXPECT_EQ(sign(dal_util_compare_nocase(c.a, c.b)), sign(strcasecmp(c.a, c.b)));
    }
    EXPECT_LT(dal_util_compare_n(nullptr, "a", 1), 0);
    EXPECT_GT(dal_util_compare_nocase("a", nullptr), 0);
    EXPECT_EQ(dal_util_compare_nocase(nullptr, nullptr), 0);
}

TEST(DalUtil, FillReturnsItsBufferAndIdentityItsArgument) {
    uint8_t buf[6] = {};
    EXPECT_EQ(dal_util_fill(buf, 0x7E, 5), buf);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], 0x7E);
    // One byte beyond the filled five, to catch an overrun.
    EXPECT_EQ(buf[5], 0);
    EXPECT_EQ(dal_util_fill(nullptr, 1, 4), nullptr);
    EXPECT_EQ(dal_util_identity(0xCAFE0001u), 0xCAFE0001u);
}

}  // namespace
