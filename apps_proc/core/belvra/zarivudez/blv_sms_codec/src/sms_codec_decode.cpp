// Received PDUs into the decoded record: GSM SMS-DELIVER and CDMA
// point-to-point messages. Every length a PDU carries is checked against
// the octets received before it is used.
#include <cstring>

#include "memheap.h"
#include "sms_codec_private.h"

namespace {

using sms_codec::kGsmToUnicode;
using sms_codec::put_group;

constexpr char kCannotDecode[] = "CANNOT DECODE MESSAGE!";
// The digit branch of read_number has no bound of its own and relies on this one: a "+", 20 digits
// and the terminator take 22 of the 64 bytes in number.
constexpr unsigned kMaxAddressDigits = 20;
constexpr unsigned kCdmaTeleservice = 4098;

// Octets of one PDU, read front to back; a read past the end fails the
// reader instead of going outside.
class Octets {
public:
    Octets(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    // A read past the end gives 0 and the failure sticks, so callers can read several fields in a
    // row and test ok() once before using them.
    uint8_t next() {
        if (pos_ >= size_) {
            ok_ = false;
            return 0;
        }
        return data_[pos_++];
    }
    // Compares n with what is left instead of adding it to pos_; as pos_ never passes size_, the
    // subtraction cannot wrap. The pointer leads into the caller's buffer, so it is good only as
    // long as that buffer.
    const uint8_t *take(size_t n) {
        if (n > size_ - pos_) {
            ok_ = false;
            pos_ = size_;
            return nullptr;
        }
        const uint8_t *p = data_ + pos_;
        pos_ += n;
        return p;
    }
    size_t left() const { return size_ - pos_; }
    bool ok() const { return ok_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Bits of a field, most significant first, bounded by the field.
class Bits {
public:
    Bits(const uint8_t *data, size_t octets) : data_(data), bits_(octets * 8) {}
    unsigned get(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) {
            // A value cut short by the end of the field gives 0, not the bits gathered so far.
            if (pos_ >= bits_) {
                ok_ = false;
                return 0;
            }
            v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        return v;
    }
    void skip(size_t n) {
        if (n > bits_ - pos_) ok_ = false, pos_ = bits_;
        else pos_ += n;
    }
    size_t left() const { return bits_ - pos_; }
    bool ok() const { return ok_; }

private:
    const uint8_t *data_;
    size_t bits_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Septet k of user data whose text starts at bit first_bit.
unsigned septet(const uint8_t *ud, size_t octets, size_t bit) {
    // Septets are packed from the low bits up. With octets E8 32, bit 0 gives 0x68; bit 7 takes
    // the top bit of E8 (1) and 0x32 << 1 (0x64), giving 0x65. At a shift of 0 or 1 the septet
    // lies within one octet, so the next is not read.
    const size_t i = bit / 8, shift = bit % 8;
    unsigned v = ud[i] >> shift;
    if (shift > 1 && i + 1 < octets) v |= unsigned(ud[i + 1]) << (8 - shift);
    return v & 0x7F;
}

// The low nibble holds the tens: 0x42 is 24.
unsigned bcd_swapped(uint8_t octet) { return (octet & 0x0F) * 10u + (octet >> 4); }

// Seconds of calendar time of a UTC date (proleptic Gregorian).
int32_t calendar_seconds(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end. An era is 400 years or 146097 days, and 719468 moves day 0 to
    // 1970-01-01. For 2000-03-01, era is 5 and doe is 0: 730485 - 719468 = 11017 days.
    const int y = int(year) - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned m = month > 2 ? month - 3 : month + 9;
    const unsigned doy = (153 * m + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = int64_t(era) * 146097 + int64_t(doe) - 719468;
    return int32_t(days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + int64_t(second));
}

int32_t read_timestamp(const uint8_t *ts) {
    return calendar_seconds(2000 + bcd_swapped(ts[0]), bcd_swapped(ts[1]), bcd_swapped(ts[2]), bcd_swapped(ts[3]),
                            bcd_swapped(ts[4]), bcd_swapped(ts[5]));
}

// The sender: alphanumeric (GSM 7-bit), or swapped digits with "+" for
// international numbers; a trailing filler is dropped.
void read_number(char *out, const uint8_t *digits, unsigned length, unsigned type) {
    size_t used = 0;
    if ((type & 0xF0) == 0xD0) {
        const size_t octets = (length + 1) / 2;
        // Here length counts half-octets, so this is length * 4 / 7 rounded down: 7 half-octets
        // are 28 bits, (7 + 1) / 2 = 4 characters. The loop also checks that each septet ends
        // within the octets.
        const unsigned chars = (length + length / 7) / 2;
        for (unsigned k = 0; k < chars && 7 * (k + 1) <= 8 * octets && used + 1 < SMS_NUMBER_BYTES; ++k) {
            const uint16_t u = kGsmToUnicode[septet(digits, octets, 7 * size_t(k))];
            out[used++] = u >= 0x20 && u < 0x7F ? char(u) : '?';
        }
        out[used] = '\0';
        return;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (type == 0x91) out[used++] = '+';
    for (unsigned i = 0; i < length; ++i) {
        const uint8_t octet = digits[i / 2];
        out[used++] = kDigits[i % 2 == 0 ? octet & 0x0F : octet >> 4];
    }
    // An odd length already stops before the high half of the last octet; this handles a length
    // that counts the filler as a digit.
    if (used > 0 && out[used - 1] == 'F') --used;
    out[used] = '\0';
}

void cannot_decode(sms_data *out) {
    SMS_LOG("codec_not_support!!\n\r");
    size_t used = 0;
    for (const char *c = kCannotDecode; *c != '\0'; ++c) put_group(out->text, used, sizeof out->text, uint16_t(*c));
}

// The GSM user data in its coding; false when the PDU is shorter than its
// lengths claim.
bool read_userdata(sms_data *out, Octets &in, uint8_t first, uint8_t dcs, unsigned udl) {
    const bool has_header = (first & 0x40) != 0;
    size_t used = 0;
    // Other coding groups, compressed text and alphabet value 3 get the fixed notice as their
    // text. The message still counts as decoded, so its sender and time are kept, and the user
    // data is left unread.
    if (dcs >= 0x40 || (dcs & 0x20) != 0 || ((dcs >> 2) & 3) == 3) {
        cannot_decode(out);
        return true;
    }
    const unsigned coding = (dcs >> 2) & 3;
    if (coding == 0) {  // read_userdata_default: GSM 7-bit unpacking
        // The length counts septets, rounded up here to whole octets: 160 septets take 140.
        const size_t octets = (size_t(udl) * 7 + 7) / 8;
        const uint8_t *ud = in.take(octets);
        if (ud == nullptr) return false;
        size_t first_septet = 0;
        if (has_header) {
            if (octets == 0) return false;
            const size_t header_octets = size_t(ud[0]) + 1;
            if (header_octets > octets) return false;
            // A header of 5 octets plus its length octet is 48 bits; (48 + 6) / 7 = 7, so the text
            // starts at bit 49. The length includes these 7 septets, which leaves 153 of 160 for
            // text.
            first_septet = (header_octets * 8 + 6) / 7;   // the fill bits put the text on a septet boundary
            if (first_septet > udl) return false;
        }
        for (size_t k = first_septet; k < udl; ++k) {
            const unsigned code = septet(ud, octets, 7 * k);
            // An escape becomes a space, and the septet after it is looked up in the same basic
            // table as any other.
            const uint16_t unit = code == sms_codec::kGsmEscape ? 0x0020 : kGsmToUnicode[code];
            SMS_LOG("words[%d]='%c' val[%x]\n\r", int(k - first_septet), unit < 0x7F ? char(unit) : '?', unsigned(unit));
            if (!put_group(out->text, used, sizeof out->text, unit)) break;
        }
        return true;
    }
    const uint8_t *ud = in.take(udl);
    if (ud == nullptr) return false;
    size_t start = 0;
    if (has_header) {
        // The zero length must be tested first, because ud[0] does not belong to the user data
        // then.
        if (udl == 0 || size_t(ud[0]) + 1 > udl) return false;
        start = size_t(ud[0]) + 1;
    }
    if (coding == 1) {
        for (size_t i = start; i < udl && ud[i] != 0; ++i)
            if (!put_group(out->text, used, sizeof out->text, ud[i])) break;
        return true;
    }
    // Units are big-endian, so 04 16 is 0x0416. A zero unit ends the text, and an odd last octet
    // is dropped.
    for (size_t i = start; i + 1 < udl; i += 2) {
        const uint16_t unit = uint16_t(ud[i] << 8 | ud[i + 1]);
        if (unit == 0 || !put_group(out->text, used, sizeof out->text, unit)) break;
    }
    return true;
}

// CDMA user data: 5-bit encoding and 8-bit field count, then the fields.
bool decode_user_data_cdma(sms_data *out, const uint8_t *value, size_t length) {
    Bits bits(value, length);
    // The two declarators are initialised left to right, so the bits are read in order. These 13
    // bits leave the characters off octet boundaries, hence the bit reader.
    const unsigned encoding = bits.get(5), fields = bits.get(8);
    if (!bits.ok()) return false;
    SMS_LOG("coding type : %d, word_number : %d\n\r", int(encoding), int(fields));
    if (fields == 0) return true;
    unsigned width, header_bits, fewer;
    switch (encoding) {
    // The field count includes the header, so fewer is the header's size in characters: 49 / 7 =
    // 7, 48 / 16 = 3 and 48 / 8 = 6. The 7-bit case has one fill bit after the 48 header bits.
    case 2: width = 7, header_bits = 49, fewer = 7; break;
    case 4: width = 16, header_bits = 48, fewer = 3; break;
    case 8: width = 8, header_bits = 48, fewer = 6; break;
    default: SMS_LOG("Unsupported coding type\n\r"); return false;
    }
    unsigned chars = fields;
    // The flag comes from subparameter 0, so that one must precede the user data; otherwise the
    // header is read as characters.
    if (out->header_flag) {
        if (fields < fewer) return false;
        bits.skip(header_bits);
        chars -= fewer;
    }
    // Checked once for all characters, so the reads in the loop below cannot run out: 160
    // characters of 7 bits need 1120 bits.
    if (size_t(chars) * width > bits.left()) return false;
    size_t used = 0;
    for (unsigned i = 0; i < chars; ++i)
        if (!put_group(out->text, used, sizeof out->text, uint16_t(bits.get(width)))) break;
    return bits.ok();
}

bool decode_cdma_address(sms_data *out, const uint8_t *value, size_t length) {
    Bits bits(value, length);
    const unsigned digit_mode = bits.get(1), number_mode = bits.get(1);
    if (digit_mode != 0 || number_mode != 0) {
        SMS_LOG("-%s() : faill\n\r", __func__);
        return false;
    }
    const unsigned fields = bits.get(8);
    if (!bits.ok() || size_t(fields) * 4 > bits.left()) return false;
    size_t used = 0;
    for (unsigned i = 0; i < fields; ++i) {
        const unsigned digit = bits.get(4);
        char tmp[4];
        // Digit code 10 means zero, so the codes 1, 10, 2 give "102".
        const int n = snprintf(tmp, sizeof tmp, "%u", digit == 10 ? 0u : digit);
        // The count is 8 bits wide and can exceed the 64-byte field; >= keeps one byte for the
        // terminator.
        if (used + size_t(n) >= sizeof out->number) return false;
        memcpy(out->number + used, tmp, size_t(n));
        used += size_t(n);
    }
    out->number[used] = '\0';
    SMS_LOG("sender_number : %s\n\r", out->number);
    return true;
}

bool decode_bearer_data(sms_data *out, const uint8_t *value, size_t length) {
    Octets in(value, length);
    while (in.left() > 0) {  // read_bearer_param: one subparameter a turn
        const uint8_t id = in.next(), size = in.next();
        const uint8_t *field = in.take(size);
        if (!in.ok()) return false;
        switch (id) {
        case 0: {   // message identifier
            Bits bits(field, size);
            out->cdma_msg_type = uint8_t(bits.get(4));
            // Steps over 16 bits to reach the header flag, so the field needs 21 bits, or three
            // octets.
            bits.get(16);
            out->header_flag = uint8_t(bits.get(1));
            if (!bits.ok()) return false;
            break;
        }
        case 1:
            if (!decode_user_data_cdma(out, field, size)) return false;
            break;
        case 3: {   // message-centre time stamp, BCD YY MM DD hh mm ss
            if (size < 6) return false;
            // Tens are in the high nibble here, the reverse of bcd_swapped: 0x24 is 24.
            auto bcd = [&](int i) { return unsigned(field[i] >> 4) * 10u + (field[i] & 0x0F); };
            out->scts = calendar_seconds(2000 + bcd(0), bcd(1), bcd(2), bcd(3), bcd(4), bcd(5));
            break;
        }
        // An unknown subparameter is passed over by its size, whereas pdu2text_cdma refuses a
        // message with an unknown parameter.
        default: SMS_LOG("Unsupported param id : %d\n\r", int(id)); break;
        }
        // A break inside the switch would leave only the switch, so the loop is ended here; what
        // follows subparameter 14 is ignored.
        if (id == 14) break;
    }
    return true;
}

void clear(sms_data *out) { memset(out, 0, sizeof *out); }

// Whether the user-data length counts septets: the general groups (with or
// without auto-deletion) in the default alphabet uncompressed, the
// message-waiting groups that store or discard, and the class group's
// default alphabet.
bool septet_coding(uint8_t dcs) {
    // The mask 0x2C covers the compression bit and both alphabet bits: 0x00 and 0x11 count
    // septets, 0x08 counts octets. In the last group 0xF1 counts septets and 0xF5 octets.
    if (dcs < 0x80) return (dcs & 0x2C) == 0;
    if (dcs >= 0xC0 && dcs < 0xE0) return true;
    if (dcs >= 0xF0) return (dcs & 0x04) == 0;
    return false;
}

// The fields of a DELIVER up to its user data; the reader is left at the
// user data. False when a length reaches past the octets.
struct DeliverHead {
    uint8_t first = 0, sender_len = 0, sender_type = 0, pid = 0, dcs = 0, udl = 0;
    // Both pointers lead into the octets behind the reader and are set only if read_head succeeds.
    const uint8_t *digits = nullptr;
    const uint8_t *ts = nullptr;
};

bool read_head(Octets &in, DeliverHead &h) {
    const uint8_t smsc_len = in.next();
    SMS_LOG("my_sms.smsc_len = %d\n\r", int(smsc_len));
    in.take(smsc_len);
    h.first = in.next();
    h.sender_len = in.next();
    h.sender_type = in.next();
    // The sender length is checked before it sizes the next read. It counts digits, so 11 digits
    // take (11 + 1) / 2 = 6 octets. Failures of the later reads are caught together by the final
    // ok().
    if (!in.ok() || h.sender_len > kMaxAddressDigits) return false;
    h.digits = in.take((h.sender_len + 1u) / 2);
    h.pid = in.next();
    h.dcs = in.next();
    h.ts = in.take(7);
    h.udl = in.next();
    return in.ok();
}

// A PDU text into octets, with the record cleared; false on null
// arguments or text that is no PDU.
bool begin(sms_data *out, const char *pdu, uint8_t (&octets)[SMS_PDU_MAX_OCTETS], int &n) {
    if (out == nullptr || pdu == nullptr) {
        blv_printf("pdu2text function parameter is null\n\r");
        return false;
    }
    // Clearing before the text is parsed means that a refused PDU leaves an empty record, not the
    // previous message.
    clear(out);
    n = sms_codec::pdu_octets(pdu, octets);
    return n >= 0;
}

}  // namespace

namespace sms_codec {

int gsm_user_data_header(const char *pdu, std::span<uint8_t, SMS_PDU_MAX_OCTETS> header) {
    uint8_t octets[SMS_PDU_MAX_OCTETS];
    const int n = pdu_octets(pdu, octets);
    // The result is -1 for a PDU that cannot be read, 0 for no header or an empty one, else the
    // number of octets copied, without the length octet.
    if (n < 0) return -1;
    Octets in(octets, size_t(n));
    DeliverHead head;
    if (!read_head(in, head)) return -1;
    if ((head.first & 0x40) == 0) return 0;
    const size_t ud_octets = septet_coding(head.dcs) ? (size_t(head.udl) * 7 + 7) / 8 : head.udl;
    if (ud_octets == 0 || ud_octets > in.left()) return -1;
    const uint8_t h = in.next();
    const uint8_t *body = in.take(h);
    // The header must fit the user data, not merely the PDU, since octets may follow the user
    // data. The body is at most 254 octets, so it fits the span.
    if (body == nullptr || size_t(h) + 1 > ud_octets) return -1;
    memcpy(header.data(), body, h);
    return h;
}

}  // namespace sms_codec

extern "C" int pdu2text(sms_data *out, const char *pdu) {
    uint8_t octets[SMS_PDU_MAX_OCTETS];
    int n = 0;
    if (!begin(out, pdu, octets, n)) return 0;
    Octets in(octets, size_t(n));
    DeliverHead head;
    if (!read_head(in, head)) return 0;
    SMS_LOG("my_sms.sms_deliver = 0x%02x\n\r", unsigned(head.first));
    SMS_LOG("my_sms.sender_len = %d\n\r", int(head.sender_len));
    SMS_LOG("my_sms.sender_type = 0x%02x\n\r", unsigned(head.sender_type));
    SMS_LOG("my_sms.tp_pid = 0x%02x\n\r", unsigned(head.pid));
    SMS_LOG("my_sms.tp_dcs = 0x%02x\n\r", unsigned(head.dcs));
    SMS_LOG("my_sms.tp_udl = %d\n\r", int(head.udl));
    // This must directly follow read_head, which leaves the reader at the user data. On failure
    // the record is cleared, as part of the text may already be written.
    if (!read_userdata(out, in, head.first, head.dcs, head.udl)) {
        clear(out);
        return 0;
    }
    out->header_flag = (head.first & 0x40) ? 1 : 0;
    out->scts = read_timestamp(head.ts);
    read_number(out->number, head.digits, head.sender_len, head.sender_type);
    SMS_LOG("my_sms.sender_number = %s\n\r", out->number);
    return 1;
}

extern "C" int pdu2text_cdma(sms_data *out, const char *pdu) {
    uint8_t octets[SMS_PDU_MAX_OCTETS];
    int n = 0;
    if (!begin(out, pdu, octets, n)) return 0;
    Octets in(octets, size_t(n));
    const uint8_t type = in.next();
    if (type != 0) {
        SMS_LOG("unsupported CDMA MSG_TYPE : %d\n\r", int(type));
        return 0;
    }
    while (in.left() > 0) {  // read_p2p_param: one parameter a turn
        const uint8_t id = in.next(), size = in.next();
        const uint8_t *value = in.take(size);
        if (!in.ok()) return 0;
        bool ok = true;
        switch (id) {
        case 0: {
            const unsigned teleservice = size >= 2 ? unsigned(value[0] << 8 | value[1]) : 0;
            if (teleservice != kCdmaTeleservice) {
                SMS_LOG("err : telesvc_id = %d\n\r", int(teleservice));
                ok = false;
            }
            break;
        }
        case 2: ok = decode_cdma_address(out, value, size); break;
        case 1: case 3: case 6: break;
        case 8: ok = decode_bearer_data(out, value, size); break;
        default: ok = false; break;
        }
        if (!ok) {
            // An earlier parameter may already have filled in the number, so a refusal clears the
            // record.
            clear(out);
            return 0;
        }
        // Bearer data ends the message, so the sender's address is picked up only if it comes
        // before it.
        if (id == 8) break;
    }
    return 1;
}
