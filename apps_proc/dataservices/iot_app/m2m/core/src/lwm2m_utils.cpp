// Number, text and big-endian conversions of LwM2M values.
#include <charconv>
#include <cmath>
#include <cstring>

#include "lwm2m_utils.h"

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
// Below this a fraction is noise of a single-precision value.
constexpr double kNoiseFloor = 1.0 / 8388608.0;   // 2^-23
constexpr double kSingleMax = 3.4028234663852886e38;

void put_be(uint64_t v, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

}  // namespace

extern "C" {

size_t utils_intToText(int64_t value, uint8_t *buffer, size_t length) {
    if (buffer == nullptr || length == 0) return 0;
    // Digits from the end backwards, then moved to the front.
    uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    size_t i = length;
    do {
        if (i == 0) return 0;
        buffer[--i] = uint8_t('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    if (value < 0) {
        if (i == 0) return 0;
        buffer[--i] = '-';
    }
    const size_t n = length - i;
    std::memmove(buffer, buffer + i, n);
    return n;
}

size_t utils_floatToText(double value, uint8_t *buffer, size_t length) {
    if (buffer == nullptr || !(value > -kTwoTo63 && value < kTwoTo63)) return 0;
    int64_t whole = int64_t(value);
    const double frac = value - double(whole);
    double f = frac >= 0 ? 1.0 + frac : 1.0 - frac;
    bool has_frac = f > 1.0 + kNoiseFloor;
    // Scale the fraction (behind its leading 1) until what is left of it is
    // noise; a near-integer counts, so 0.7 gives "7" rather than "69999".
    int64_t digits = 0;
    if (has_frac) {
        double noise = kNoiseFloor;
        int64_t scale = 1;
        do {
            f *= 10;
            noise *= 10;
            scale *= 10;
        } while (std::fabs(f - std::round(f)) > noise);
        digits = std::llround(f);
        if (digits >= 2 * scale) {   // rounded up into the next whole number
            whole += value < 0 ? -1 : 1;
            has_frac = false;
        }
    }
    size_t n;
    if (value < 0 && whole == 0 && has_frac) {
        if (length < 4) return 0;
        buffer[0] = '-';
        buffer[1] = '0';
        n = 2;
    } else {
        n = utils_intToText(whole, buffer, length);
        if (n == 0) return 0;
    }
    if (!has_frac) return n;
    if (length - n < 2) return 0;
    const size_t m = utils_intToText(digits, buffer + n, length - n);
    if (m < 2) return 0;
    buffer[n] = '.';
    // Trailing zeros of a rounded fraction add nothing.
    size_t total = n + m;
    while (total > n + 2 && buffer[total - 1] == '0') total--;
    return total;
}

int utils_textToInt64(const uint8_t *text, size_t length, int64_t *value) {
    if (text == nullptr || value == nullptr || length == 0) return 0;
    size_t i = 0;
    const bool neg = text[0] == '-';
    if (neg) i = 1;
    // The most negative value is accepted: the writers produce it.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t acc = 0;
    for (; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        const uint64_t d = uint64_t(text[i] - '0');
        if (acc > (limit - d) / 10) return 0;
        acc = acc * 10 + d;
    }
    *value = neg ? int64_t(uint64_t(0) - acc) : int64_t(acc);
    return 1;
}

int utils_textToFloat64(const uint8_t *text, size_t length, double *value) {
    if (text == nullptr || value == nullptr || length == 0) return 0;
    // The grammar is checked here; the conversion itself is the library's
    // correctly rounded one, so a value read back equals the one written.
    size_t i = text[0] == '-' ? 1 : 0;
    size_t digits = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) digits++;
    if (i < length) {
        if (text[i] != '.' || i + 1 == length) return 0;
        for (i++; i < length; i++) {
            if (text[i] < '0' || text[i] > '9') return 0;
            digits++;
        }
    }
    if (digits == 0) return 0;
    double v = 0;
    const char *first = reinterpret_cast<const char *>(text);
    const auto r = std::from_chars(first, first + length, v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != first + length || !std::isfinite(v)) return 0;
    *value = v;
    return 1;
}

size_t utils_int64ToOpaque(int64_t value, uint8_t buffer[8]) {
    size_t n = 8;
    if (value >= INT8_MIN && value <= INT8_MAX)
        n = 1;
    else if (value >= INT16_MIN && value <= INT16_MAX)
        n = 2;
    else if (value >= INT32_MIN && value <= INT32_MAX)
        n = 4;
    put_be(uint64_t(value), buffer, n);
    return n;
}

size_t utils_float64ToOpaque(double value, uint8_t buffer[8]) {
    if (value >= -kSingleMax && value <= kSingleMax) {
        const float f = float(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_be(bits, buffer, 4);
        return 4;
    }
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    put_be(bits, buffer, 8);
    return 8;
}

size_t utils_base64EncodedLength(size_t n) { return 4 * ((n + 2) / 3); }

size_t utils_base64Encode(const uint8_t *data, size_t length, uint8_t *buffer, size_t buffer_length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t need = utils_base64EncodedLength(length);
    if ((data == nullptr && length > 0) || buffer == nullptr || buffer_length < need) return 0;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
        const uint32_t w = b0 << 16 | b1 << 8 | b2;
        buffer[o++] = uint8_t(kAlphabet[(w >> 18) & 63]);
        buffer[o++] = uint8_t(kAlphabet[(w >> 12) & 63]);
        buffer[o++] = i + 1 < length ? uint8_t(kAlphabet[(w >> 6) & 63]) : '=';
        buffer[o++] = i + 2 < length ? uint8_t(kAlphabet[w & 63]) : '=';
    }
    return o;
}

}  // extern "C"
