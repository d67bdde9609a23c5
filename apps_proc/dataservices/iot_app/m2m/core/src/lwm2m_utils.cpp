// Number, text and big-endian conversions of LwM2M values, and the server
// of a CoAP session.
#include <charconv>
#include <cmath>
#include <cstring>

#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_utils.h"

namespace {

// Both ends are excluded where this is used, so the cast to int64_t is always defined.
constexpr double kTwoTo63 = 9223372036854775808.0;
// Below this a fraction is noise of a single-precision value.
constexpr double kNoiseFloor = 1.0 / 8388608.0;   // 2^-23
constexpr double kSingleMax = 3.4028234663852886e38;

// Writes only the low n bytes, highest first; a negative number cut this way stays in two's
// complement, so -2 in one byte is FE.
void put_be(uint64_t v, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

}  // namespace

extern "C" {

// Returns the character count without adding a terminator, or 0 if the text does not fit, in which
// case the buffer may already be partly overwritten. The magnitude is formed in unsigned
// arithmetic because negating INT64_MIN as a signed value would overflow.
size_t utils_intToText(int64_t value, uint8_t *buffer, size_t length) {
    if (buffer == nullptr || length == 0) return 0;
    // Digits from the end backwards, then moved to the front.
    uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    size_t i = length;
    // Runs at least once, so that 0 prints as "0".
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
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(buffer, buffer + i, n);
    return n;
}

// Prints the whole part and the fraction as two integers. The fraction carries a leading 1 that
// preserves its zeros and is later overwritten by the point: 2.05 gives whole 2 and digits 105, so
// "2105" becomes "2.05".
size_t utils_floatToText(double value, uint8_t *buffer, size_t length) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (buffer == nullptr || !(value > -kTwoTo63 && value < kTwoTo63)) return 0;
    // The cast truncates toward zero, so the fraction has the sign of the value: -2.5 splits into
    // -2 and -0.5.
    int64_t whole = int64_t(value);
    const double frac = value - double(whole);
    double f = frac >= 0 ? 1.0 + frac : 1.0 - frac;
    bool has_frac = f > 1.0 + kNoiseFloor;
    // Scale the fraction (behind its leading 1) until what is left of it is
    // noise; a near-integer counts, so 0.7 gives "7" rather than "69999".
    int64_t digits = 0;
    if (has_frac) {
        // The tolerance grows with the scaled fraction. After seven steps it is about 1.19, more
        // than the 0.5 a rounding can differ by, so the loop ends with at most seven decimals.
        double noise = kNoiseFloor;
        int64_t scale = 1;
        do {
            f *= 10;
            noise *= 10;
            scale *= 10;
        } while (std::fabs(f - std::round(f)) > noise);
        digits = std::llround(f);
        // For 2.99999999 one step gives f = 19.9999999, rounded to 20 with scale 10; the leading 1
        // has become 2, so the result is "3" with no fraction.
        if (digits >= 2 * scale) {   // rounded up into the next whole number
            whole += value < 0 ? -1 : 1;
            has_frac = false;
        }
    }
    size_t n;
    // A whole part of 0 has no sign of its own, so -0.5 would print as "0.5" without this branch.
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
    // The leading 1 of digits lands at buffer[n], exactly where the point goes.
    const size_t m = utils_intToText(digits, buffer + n, length - n);
    if (m < 2) return 0;
    buffer[n] = '.';
    // Trailing zeros of a rounded fraction add nothing.
    size_t total = n + m;
    while (total > n + 2 && buffer[total - 1] == '0') total--;
    return total;
}

// Takes decimal digits with an optional "-"; a "+", a blank or any other character fails. *value
// is written only on success.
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
        // Tests before multiplying, so acc cannot wrap. With acc at 922337203685477580, a next
        // digit of 7 passes for either sign, while 8 passes only for a negative number.
        if (acc > (limit - d) / 10) return 0;
        acc = acc * 10 + d;
    }
    *value = neg ? int64_t(uint64_t(0) - acc) : int64_t(acc);
    return 1;
}

// Also known as lwm2m_text_to_double.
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
    // Catches a lone "-".
    if (digits == 0) return 0;
    double v = 0;
    const char *first = reinterpret_cast<const char *>(text);
    // from_chars works on a pointer range and ignores the locale, so the text needs no terminator.
    // A number too large for a double comes back as an error and is refused.
    const auto r = std::from_chars(first, first + length, v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != first + length || !std::isfinite(v)) return 0;
    *value = v;
    return 1;
}

// Picks the shortest of 1, 2, 4 or 8 bytes that holds the signed value: 127 is 7F, but 128 needs
// 00 80, since 80 alone would read back as -128 in utils_opaqueToInt.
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

// Anything within single range is sent as 4 bytes, even if that rounds it, as with 0.1. Larger
// magnitudes, infinities and NaN fail the test and keep all 8 bytes.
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

// Four characters for each started group of three bytes: 3 bytes give 4, 4 bytes give 8.
size_t utils_base64EncodedLength(size_t n) { return 4 * ((n + 2) / 3); }

size_t utils_base64Encode(const uint8_t *data, size_t length, uint8_t *buffer, size_t buffer_length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t need = utils_base64EncodedLength(length);
    // The full size is checked before anything is written. Empty input also returns 0, so the
    // result alone does not separate it from a failure.
    if ((data == nullptr && length > 0) || buffer == nullptr || buffer_length < need) return 0;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
        // Missing bytes count as zero and their characters become "=": the single byte 4D gives
        // "TQ==".
        const uint32_t w = b0 << 16 | b1 << 8 | b2;
        buffer[o++] = uint8_t(kAlphabet[(w >> 18) & 63]);
        buffer[o++] = uint8_t(kAlphabet[(w >> 12) & 63]);
        buffer[o++] = i + 1 < length ? uint8_t(kAlphabet[(w >> 6) & 63]) : '=';
        buffer[o++] = i + 2 < length ? uint8_t(kAlphabet[w & 63]) : '=';
    }
    return o;
}

}  // extern "C"

// Texts in buffers of their own, bounded copies, opaque forms, codes and the
// server of a session.
namespace {

// A count of 0 is how the writers report failure, so nothing is allocated for it. On success the
// caller owns the copy, which has no terminator; otherwise *text is left alone.
size_t to_new_buffer(const uint8_t *scratch, size_t n, uint8_t **text) {
    if (n == 0) return 0;
    auto *copy = static_cast<uint8_t *>(lwm2m_malloc(n));
    if (copy == nullptr) return 0;
    std::memcpy(copy, scratch, n);
    *text = copy;
    return n;
}

uint64_t get_be(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// "/" is not in the set, which limits an alternate path to one segment, the form uri_decode
// compares against.
bool alt_path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

lwm2m_server_t *find_by_session(lwm2m_server_t *list, uint32_t session) {
    for (; list != nullptr; list = list->next)
        if (utils_sessionIsEqual(list->sessionH, session, nullptr)) return list;
    return nullptr;
}

}  // namespace

extern "C" {

size_t utils_int64ToPlainText(int64_t value, uint8_t **text) {
    if (text == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] Passed  Argument is NULL", __func__);
        return 0;
    }
    // Ample: the longest 64-bit number takes 20 characters with its sign.
    uint8_t scratch[32];
    return to_new_buffer(scratch, utils_intToText(value, scratch, sizeof scratch), text);
}

size_t utils_float64ToPlainText(double value, uint8_t **text) {
    if (text == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] Passed  Argument is NULL", __func__);
        return 0;
    }
    // The longest result is 28 characters: a sign, 19 digits, the point and seven decimals.
    uint8_t scratch[64];
    return to_new_buffer(scratch, utils_floatToText(value, scratch, sizeof scratch), text);
}

size_t utils_boolToPlainText(int value, uint8_t **text) { return utils_int64ToPlainText(value ? 1 : 0, text); }

int utils_intCopy(char *buffer, size_t length, int32_t value) {
    if (buffer == nullptr) return -1;
    // Exactly the length of "-2147483648"; the terminator is added only in the caller's buffer.
    uint8_t digits[11];
    const size_t n = utils_intToText(value, digits, sizeof digits);
    if (n == 0 || n + 1 > length) return -1;
    std::memcpy(buffer, digits, n);
    buffer[n] = '\0';
    return int(n);
}

int utils_stringCopy(char *buffer, size_t length, const char *text) {
    if (buffer == nullptr || text == nullptr) return -1;
    const size_t n = std::strlen(text);
    if (n + 1 > length) return -1;
    std::memcpy(buffer, text, n + 1);
    return int(n);
}

// Zero gives an empty text, not "0". No size is passed, so the buffer must hold 11 bytes: ten
// digits for 4294967295 and the terminator.
void utils_uintToDecimalText(char *buffer, uint32_t value) {
    if (buffer == nullptr) return;
    size_t n = 0;
    if (value != 0) n = utils_intToText(value, reinterpret_cast<uint8_t *>(buffer), 10);
    buffer[n] = '\0';
}

// Copies in reverse byte order. The two ranges must not overlap: reversing in place would
// overwrite bytes still to be read.
void utils_copyValue(void *destination, const void *source, size_t length) {
    if (destination == nullptr || source == nullptr) return;
    auto *d = static_cast<uint8_t *>(destination);
    const auto *s = static_cast<const uint8_t *>(source);
    for (size_t i = 0; i < length; i++) d[i] = s[length - 1 - i];
}

size_t utils_opaqueToInt(const uint8_t *bytes, size_t length, int64_t *value) {
    if (bytes == nullptr || value == nullptr) return 0;
    // Also keeps the shift below between 0 and 56.
    if (length != 1 && length != 2 && length != 4 && length != 8) return 0;
    const uint64_t raw = get_be(bytes, length);
    // For the single byte FE the shift is 56: the byte moves to the top and comes back as -2.
    const unsigned shift = unsigned(64 - 8 * length);
    // Shift the sign bit to the top, then back with the sign.
    *value = int64_t(raw << shift) >> shift;
    return length;
}

// The length alone selects the format, 4 bytes for single and 8 for double; any other length
// returns 0 with *value untouched.
size_t utils_opaqueToFloat(const uint8_t *bytes, size_t length, double *value) {
    if (bytes == nullptr || value == nullptr) return 0;
    if (length == 4) {
        const uint32_t bits = uint32_t(get_be(bytes, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        *value = f;
        return 4;
    }
    if (length == 8) {
        const uint64_t bits = get_be(bytes, 8);
        std::memcpy(value, &bits, 8);
        return 8;
    }
    return 0;
}

size_t utils_float32ToOpaque(float value, uint8_t buffer[4]) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put_be(bits, buffer, 4);
    return 4;
}

// Each letter sets its own bit, so order and repeats do not matter: "UQ" and "QU" both give 5. One
// unknown letter, lower case included, voids the whole text.
uint8_t utils_stringToBinding(const uint8_t *text, size_t length) {
    if (text == nullptr || length == 0) {
        LWM2M_LOG_ERROR("Invalid arguments - binding_buf[0x%x], len[0x%x]", unsigned(uintptr_t(text)),
                        unsigned(length));
        return 0;
    }
    uint8_t bits = 0;
    for (size_t i = 0; i < length; i++) {
        switch (text[i]) {
        case 'U': bits |= 1; break;
        case 'S': bits |= 2; break;
        case 'Q': bits |= 4; break;
        case 'N': bits |= 8; break;
        case 'T': bits |= 16; break;
        default: return 0;
        }
    }
    return bits;
}

// The listed formats come back unchanged; every other one becomes 0xFFFE.
uint16_t utils_convertMediaType(uint16_t content_format) {
    LWM2M_LOG_INFO("Content type %d", content_format);
    switch (content_format) {
    case 0:
    case 40:
    case 42:
    case 11542:
        return content_format;
    default:
        return 0xFFFE;
    }
}

uint8_t utils_uriDepthToType(uint8_t depth) {
    if (depth == 0) return 1;
    if (depth == 1) return 2;
    return 0;
}

// "/" alone passes, as does "/lwm2m"; "/a/b" fails at its second "/". What follows a "%" is not
// checked for being hex digits.
int utils_altPathIsValid(const char *text) {
    if (text == nullptr || text[0] != '/') return 0;
    for (const char *p = text + 1; *p != '\0'; p++)
        if (!alt_path_char(*p)) return 0;
    return 1;
}

// Handle 0 equals nothing, not even another 0, so a server whose session is 0 is never found by
// the lookups below.
int utils_sessionIsEqual(uint32_t a, uint32_t b, void *) { return a != 0 && b != 0 && a == b; }

lwm2m_server_t *utils_findServer(lwm2m_context_t *context, uint32_t session) {
    return context == nullptr ? nullptr : find_by_session(context->server_list, session);
}

// Searches its own list: a bootstrap session is found here and not through utils_findServer,
// unless both lists hold it.
lwm2m_server_t *utils_findBootstrapServer(lwm2m_context_t *context, uint32_t session) {
    return context == nullptr ? nullptr : find_by_session(context->bootstrap_server_list, session);
}

}  // extern "C"
