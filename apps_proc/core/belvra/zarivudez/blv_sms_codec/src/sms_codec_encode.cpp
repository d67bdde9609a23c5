// SMS-SUBMIT PDUs of one message or of one part of a concatenated message.
#include <cstring>

#include "memheap.h"
#include "sms_codec_private.h"

namespace {

using sms_codec::kGsmToUnicode;

constexpr int kMaxDigits = 20;
constexpr size_t kPduTextBytes = 2 * SMS_PDU_MAX_OCTETS + 1;

// Builds the PDU text in its own buffer; a write past the PDU's largest
// size marks it failed instead of going further.
class PduText {
public:
    explicit PduText(const char *who) : text_(static_cast<char *>(sys_calloc(1, kPduTextBytes))) {
        if (text_ == nullptr) {
            blv_printf("%s function tpdu calloc failed\n\r", who);
            ok_ = false;
        }
    }
    ~PduText() { sys_free(text_); }
    PduText(const PduText &) = delete;
    PduText &operator=(const PduText &) = delete;
    void octet(unsigned v) {
        if (!ok_ || used_ + 2 >= kPduTextBytes) {
            ok_ = false;
            return;
        }
        static constexpr char kDigits[] = "0123456789ABCDEF";
        text_[used_++] = kDigits[(v >> 4) & 0xF];
        text_[used_++] = kDigits[v & 0xF];
        text_[used_] = '\0';
    }
    // The finished text for the caller to free, or null when it failed.
    char *release() {
        if (!ok_) return nullptr;
        char *t = text_;
        text_ = nullptr;
        return t;
    }

private:
    char *text_;
    size_t used_ = 0;
    bool ok_ = true;
};

int hex_value(const char *group, int digits) {
    int v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = group[i];
        int n;
        if (c >= '0' && c <= '9') n = c - '0';
        else if (c >= 'A' && c <= 'F') n = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') n = c - 'a' + 10;
        else return -1;
        v = v << 4 | n;
    }
    return v;
}

// The text holds at least count whole, well-formed "%04X" groups.
bool groups_ok(const char *text, int count) {
    if (text == nullptr || count < 0) return false;
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k)
            if (text[4 * i + k] == '\0') return false;
        if (hex_value(text + 4 * i, 4) < 0) return false;
    }
    return true;
}

// "+" numbers are international (0x91) and go without the "+".
bool phone2pdu(PduText &pdu, const char *number) {
    if (number == nullptr) {
        blv_printf("phone2pdu function parameter is null\n\r");
        return false;
    }
    unsigned type = 0x81;
    if (*number == '+') type = 0x91, ++number;
    const size_t digits = strnlen(number, kMaxDigits + 1);
    if (digits == 0 || digits > size_t(kMaxDigits)) return false;
    for (size_t i = 0; i < digits; ++i)
        if (number[i] < '0' || number[i] > '9') return false;
    pdu.octet(unsigned(digits));
    pdu.octet(type);
    for (size_t i = 0; i < digits; i += 2) {
        const unsigned lo = unsigned(number[i] - '0');
        const unsigned hi = i + 1 < digits ? unsigned(number[i + 1] - '0') : 0xF;
        pdu.octet(hi << 4 | lo);
    }
    return true;
}

// Packs septets from bit first_bit of the user data on; bits before it
// are the fill bits, zero.
void ascii2pdu_7bit(PduText &pdu, const char *text, int first, int count, int first_bit) {
    uint8_t octets[SMS_PDU_MAX_OCTETS];
    memset(octets, 0, size_t(first_bit + 7 * count + 7) / 8);
    int bit = first_bit;
    for (int i = 0; i < count; ++i, bit += 7) {
        const unsigned code = tran_to_gsm(text + 4 * (first + i)) & 0x7Fu;
        octets[bit / 8] |= uint8_t(code << (bit % 8));
        if (bit % 8 > 1) octets[bit / 8 + 1] |= uint8_t(code >> (8 - bit % 8));
    }
    for (int i = first_bit / 8; i < (bit + 7) / 8; ++i) pdu.octet(octets[i]);
}

void user_data(PduText &pdu, uint32_t alphabet, const char *text, int first, int count, int first_bit) {
    if (alphabet == SMS_ALPHABET_GSM7) {
        ascii2pdu_7bit(pdu, text, first, count, first_bit);
        return;
    }
    for (int i = first; i < first + count; ++i) {
        const int unit = hex_value(text + 4 * i, 4);
        if (alphabet == SMS_ALPHABET_UCS2) pdu.octet(unsigned(unit) >> 8);
        pdu.octet(unsigned(unit) & 0xFF);
    }
}

int per_part(uint32_t alphabet) {
    switch (alphabet) {
    case SMS_ALPHABET_GSM7: return SMS_PART_CHARS_GSM7;
    case SMS_ALPHABET_8BIT: return SMS_PART_CHARS_8BIT;
    case SMS_ALPHABET_UCS2: return SMS_PART_CHARS_UCS2;
    default: return 0;
    }
}

int single_max(uint32_t alphabet) {
    switch (alphabet) {
    case SMS_ALPHABET_GSM7: return SMS_CHARS_GSM7;
    case SMS_ALPHABET_8BIT: return 140;
    case SMS_ALPHABET_UCS2: return SMS_CHARS_UCS2;
    default: return 0;
    }
}

// A SUBMIT up to its coding scheme: the modem's default service centre,
// the first octet, message reference 0, the destination, protocol 0.
bool submit_head(PduText &pdu, unsigned first, const char *number, uint32_t alphabet) {
    pdu.octet(0x00);
    pdu.octet(first);
    pdu.octet(0x00);
    if (!phone2pdu(pdu, number)) return false;
    pdu.octet(0x00);
    pdu.octet(alphabet * 4);
    return true;
}

}  // namespace

// Unicode -> GSM code for the characters below the last Greek letter of
// the alphabet: the characters whose GSM code differs from their Latin-1
// value, and the low byte for the rest. The escape code is not a
// character of its own.
constexpr size_t kInverseSize = 0x3B0;
constexpr std::array<uint8_t, kInverseSize> kUnicodeToGsm = [] {
    std::array<uint8_t, kInverseSize> t{};
    for (size_t u = 0; u < kInverseSize; ++u) t[u] = uint8_t(u & 0xFF);
    for (uint8_t code = 0; code < 128; ++code) {
        const uint16_t u = kGsmToUnicode[code];
        if (code != sms_codec::kGsmEscape && u != code) t[u] = code;
    }
    return t;
}();

extern "C" uint8_t tran_to_gsm(const char *group) {
    if (group == nullptr) return 0;
    const int unit = hex_value(group, 4);
    if (unit < 0) return 0;
    return size_t(unit) < kInverseSize ? kUnicodeToGsm[size_t(unit)] : uint8_t(unit & 0xFF);
}

extern "C" int lsms_part_count(int count, uint32_t alphabet) {
    const int per = per_part(alphabet);
    if (per == 0 || count <= 0) return 0;
    return (count + per - 1) / per;
}

extern "C" char *text2pdu(uint32_t flags, int count, const char *number, const char *text) {
    const uint32_t alphabet = (flags >> 8) & 0xFF;
    if (number == nullptr || text == nullptr) {
        blv_printf("data2pdu function parameter is null\n\r");
        return nullptr;
    }
    if (count < 0 || count > single_max(alphabet) || !groups_ok(text, count)) return nullptr;
    PduText pdu("text2pdu");
    if (!submit_head(pdu, 0x11, number, alphabet)) return nullptr;   // relative validity period
    pdu.octet(0xAA);   // four days
    pdu.octet(alphabet == SMS_ALPHABET_UCS2 ? unsigned(2 * count) : unsigned(count));
    user_data(pdu, alphabet, text, 0, count, 0);
    return pdu.release();
}

extern "C" char *text2pdu_lsms(uint32_t flags, int count, const char *number, const char *text, uint32_t part_word) {
    const uint32_t alphabet = (flags >> 8) & 0xFF;
    const unsigned reference = (part_word >> 8) & 0xFF, total = (part_word >> 16) & 0xFF, part = part_word >> 24;
    const int per = per_part(alphabet);
    if (number == nullptr || text == nullptr || per == 0 || count <= 0 || part == 0 || part > total ||
        int(total) != lsms_part_count(count, alphabet) || !groups_ok(text, count))
        return nullptr;
    const int first = int(part - 1) * per;
    const int chars = part == total ? count - first : per;
    PduText pdu("text2pdu_lsms");
    // With a user-data header and no validity period.
    if (!submit_head(pdu, 0x41, number, alphabet)) return nullptr;
    unsigned length = unsigned(chars) + 6;
    if (alphabet == SMS_ALPHABET_GSM7) length = unsigned(chars) + 7;   // 6 header octets + fill bit = 7 septets
    if (alphabet == SMS_ALPHABET_UCS2) length = 2u * unsigned(chars) + 6;
    pdu.octet(length);
    for (unsigned v : {0x05u, 0x00u, 0x03u, reference, total, part}) pdu.octet(v);
    // After the 48 header bits, one fill bit puts the text on a septet boundary.
    if (alphabet == SMS_ALPHABET_GSM7) {
        ascii2pdu_7bit(pdu, text, first, chars, 49 - 48);
    } else {
        user_data(pdu, alphabet, text, first, chars, 0);
    }
    return pdu.release();
}
