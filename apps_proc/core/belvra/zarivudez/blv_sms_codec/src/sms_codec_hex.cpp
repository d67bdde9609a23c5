// Hexadecimal text of PDUs and of the "%04x" character groups.
#include <cstring>

#include "sms_codec_private.h"

namespace {

// Converts octets to hexadecimal text and back. Input digits of either case become 0 to 15 and
// another character gives -1, which pdu_octets answers by refusing the whole text and str2hex by
// taking the digit as 0. Output is upper case from hex2str and lower case from put_group.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

}  // namespace

namespace sms_codec {

int pdu_octets(const char *text, std::span<uint8_t, SMS_PDU_MAX_OCTETS> out) {
    if (text == nullptr) return -1;
    // The scan stops one past the longest allowed text, so an overlong one is noticed without
    // reading to its end.
    const size_t length = strnlen(text, 2 * SMS_PDU_MAX_OCTETS + 1);
    if (length == 0 || length % 2 != 0 || length > 2 * SMS_PDU_MAX_OCTETS) return -1;
    for (size_t i = 0; i < length; i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[i / 2] = uint8_t(hi << 4 | lo);
    }
    return int(length / 2);
}

bool put_group(char *text, size_t &used, size_t capacity, uint16_t unit) {
    // Four digits and the terminator must fit: with used at 0 the capacity must be at least 5.
    if (used + 4 >= capacity) return false;
    for (int shift = 12; shift >= 0; shift -= 4) text[used++] = kLowerDigits[(unit >> shift) & 0xF];
    text[used] = '\0';
    return true;
}

}  // namespace sms_codec

extern "C" int hex2str(char *text, const uint8_t *bytes, int count) {
    if (text == nullptr || bytes == nullptr || count <= 0) {
        blv_printf("hex data is null\r");
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    text[2 * count] = '\0';
    return 1;
}

extern "C" int str2hex(uint8_t *bytes, const char *text, int max) {
    if (bytes == nullptr || text == nullptr || max <= 0) return 0;
    int n = 0;
    // The first digit is tested before the second, so an odd last digit ends the loop without a
    // read past the terminator.
    for (; n < max && text[2 * n] != '\0' && text[2 * n + 1] != '\0'; ++n) {
        const int hi = nibble(text[2 * n]), lo = nibble(text[2 * n + 1]);
        bytes[n] = uint8_t((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return n;
}
