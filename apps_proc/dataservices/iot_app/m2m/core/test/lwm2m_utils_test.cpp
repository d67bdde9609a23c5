// Number and text conversions the codecs rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_utils.h"

namespace {

// "<0>" stands for a return of zero, so a refusal cannot be mistaken for the text "0". The length
// passed on is len, one less than the buffer holds.
std::string int_text(int64_t v, size_t len) {
    std::vector<uint8_t> b(len + 1);
    const size_t n = utils_intToText(v, b.data(), len);
    return n == 0 ? "<0>" : std::string(b.begin(), b.begin() + n);
}

// The same marker as in int_text, with a default length that leaves ample room, so most cases test
// the digits and not the limit.
std::string float_text(double v, size_t len = 64) {
    std::vector<uint8_t> b(len + 1);
    const size_t n = utils_floatToText(v, b.data(), len);
    return n == 0 ? "<0>" : std::string(b.begin(), b.begin() + n);
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

TEST(Lwm2mUtils, IntegerAndFloatTextTable) {
    EXPECT_EQ(int_text(-5, 2), "-5");
    EXPECT_EQ(int_text(-5, 1), "<0>");
    EXPECT_EQ(int_text(123, 3), "123");
    // The magnitude of this value does not fit a signed 64-bit integer, so a conversion that
    // simply negated it would overflow. The text takes all 20 characters.
    EXPECT_EQ(int_text(INT64_MIN, 20), "-9223372036854775808");
    EXPECT_EQ(float_text(1.5), "1.5");
    EXPECT_EQ(float_text(-0.25), "-0.25");
    EXPECT_EQ(float_text(3.0), "3");
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(0.7), "0.7");
    EXPECT_EQ(float_text(-3.5), "-3.5");
    // Rounding the fraction carries into the integer part, and no trailing ".0" is left behind.
    EXPECT_EQ(float_text(2.9999999999), "3");
    // Beyond the signed 64-bit range, which ends near 9.22e18, the conversion gives up and writes
    // no text.
    EXPECT_EQ(float_text(1e19), "<0>");
    EXPECT_EQ(float_text(1.5, 2), "<0>");
}

TEST(Lwm2mUtils, TextToNumbersTable) {
    const auto i64 = [](const char *t, int64_t *v) {
        return utils_textToInt64(reinterpret_cast<const uint8_t *>(t), std::strlen(t), v);
    };
    const auto f64 = [](const char *t, double *v) {
        return utils_textToFloat64(reinterpret_cast<const uint8_t *>(t), std::strlen(t), v);
    };
    int64_t i = 0;
    EXPECT_EQ(i64("9223372036854775807", &i), 1);
    EXPECT_EQ(i, INT64_MAX);
    // One past the maximum has to be refused and not wrap; the same is checked below the minimum.
    EXPECT_EQ(i64("9223372036854775808", &i), 0);
    EXPECT_EQ(i64("-9223372036854775808", &i), 1);
    EXPECT_EQ(i, INT64_MIN);
    EXPECT_EQ(i64("-9223372036854775809", &i), 0);
    EXPECT_EQ(i64("-300", &i), 1);
    EXPECT_EQ(i, -300);
    EXPECT_EQ(i64("3a", &i), 0);
    double d = 0;
    EXPECT_EQ(f64("-0.5", &d), 1);
    EXPECT_EQ(d, -0.5);
    EXPECT_EQ(f64("0.1", &d), 1);
    EXPECT_EQ(d, 0.1);
    // A point needs digits after it, and neither an exponent nor a lone sign counts as a number.
    EXPECT_EQ(f64("5.", &d), 0);
    EXPECT_EQ(f64("1e5", &d), 0);
    EXPECT_EQ(f64("-", &d), 0);
}

TEST(Lwm2mUtils, OpaqueFormsAndBase64) {
    uint8_t b[8];
    size_t n = utils_int64ToOpaque(128, b);
    // Uses the smallest of the widths that keeps the sign: 128 needs two bytes since 80 alone
    // would be negative, and 2^31 needs eight.
    EXPECT_EQ(hex(b, n), "0080");
    n = utils_int64ToOpaque(-129, b);
    EXPECT_EQ(hex(b, n), "FF7F");
    n = utils_int64ToOpaque(int64_t(1) << 31, b);
    EXPECT_EQ(hex(b, n), "0000000080000000");
    n = utils_float64ToOpaque(0.1, b);
    EXPECT_EQ(hex(b, n), "3DCCCCCD");
    n = utils_float64ToOpaque(1e300, b);
    EXPECT_EQ(n, 8u);
    uint8_t out[8];
    const uint8_t m = 0x4D;
    // The single byte 4D is 010011 01; padded with zeros it gives the values 19 and 16, T and Q,
    // and two "=" fill the group of four.
    n = utils_base64Encode(&m, 1, out, sizeof out);
    EXPECT_EQ(std::string(out, out + n), "TQ==");
    // One byte still encodes to four characters, so room for three is refused and nothing partial
    // is reported.
    EXPECT_EQ(utils_base64Encode(&m, 1, out, 3), 0u);
}

}  // namespace
