// Insides shared by the encoder, the decoders and the part store.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "blv_print.h"
#include "blv_sms_codec.h"
#include "blv_sms_log.h"

namespace sms_codec {

constexpr uint8_t kGsmEscape = 27;

// The default alphabet: GSM 7-bit code -> Unicode. The escape code keeps
// its own value here; the decoder shows it as a space.
inline constexpr std::array<uint16_t, 128> kGsmToUnicode = [] {
    std::array<uint16_t, 128> t{};
    for (uint16_t i = 0; i < 128; ++i) t[i] = i;
    constexpr uint16_t low[32] = {0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,
                                  0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,
                                  0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,
                                  0x03A3, 0x0398, 0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9};
    for (int i = 0; i < 32; ++i) t[i] = low[i];
    t[0x24] = 0x00A4;
    t[0x40] = 0x00A1;
    t[0x5B] = 0x00C4, t[0x5C] = 0x00D6, t[0x5D] = 0x00D1, t[0x5E] = 0x00DC, t[0x5F] = 0x00A7;
    t[0x60] = 0x00BF;
    t[0x7B] = 0x00E4, t[0x7C] = 0x00F6, t[0x7D] = 0x00F1, t[0x7E] = 0x00FC, t[0x7F] = 0x00E0;
    return t;
}();

// Hexadecimal text of a received PDU to octets: an even number of digits,
// nothing else, at most SMS_PDU_MAX_OCTETS octets. The count, or -1.
int pdu_octets(const char *text, std::span<uint8_t, SMS_PDU_MAX_OCTETS> out);

// The user-data header of a GSM DELIVER PDU without its length octet:
// its length (0 when the PDU has none), or -1 when the PDU is malformed or
// shorter than its lengths claim.
int gsm_user_data_header(const char *pdu, std::span<uint8_t, SMS_PDU_MAX_OCTETS> header);

// Appends one "%04x" group; false when the text buffer is full.
bool put_group(char *text, size_t &used, size_t capacity, uint16_t unit);

}  // namespace sms_codec
