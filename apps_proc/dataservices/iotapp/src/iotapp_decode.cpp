// Decoders of the modem's SIM and network records, bounded by the record
// and the caller's buffer.
#include <string.h>

#include "iotapp_zvmi.h"

namespace {

constexpr uint32_t kIccidMax = 30;
constexpr uint32_t kImsiMax = 15;
constexpr uint8_t kFiller = 0xF;

char nibble_char(uint8_t n) { return n < 10 ? char('0' + n) : char('a' + n - 10); }

}  // namespace

extern "C" {

int iotapp_iccid_decode(const uint8_t *content, uint32_t len, char *out, uint32_t out_size) {
    if ((content == nullptr && len != 0) || out == nullptr || out_size == 0) return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < len && n + 2 <= kIccidMax && n + 2 < out_size; ++i) {
        out[n++] = nibble_char(content[i] & 0xF);
        out[n++] = nibble_char(content[i] >> 4);
    }
    out[n] = '\0';
    return int(n);
}

int iotapp_imsi_decode(const uint8_t *content, uint32_t len, char *out, uint32_t out_size) {
    if (content == nullptr || out == nullptr || out_size == 0 || len < 2) return -1;
    // The length byte may claim more than the file holds: the file bounds it.
    const uint32_t bytes = content[0] < len - 1 ? content[0] : len - 1;
    uint32_t n = 0;
    const auto put = [&](uint8_t d) {
        if (d == kFiller || n >= kImsiMax || n + 1 >= out_size) return false;
        if (d > 9) {
            n = UINT32_MAX;
            return false;
        }
        out[n++] = char('0' + d);
        return true;
    };
    // The first byte after the length carries one digit, in its high nibble.
    bool more = bytes >= 1 && put(content[1] >> 4);
    for (uint32_t i = 2; more && i <= bytes; ++i) more = put(content[i] & 0xF) && put(content[i] >> 4);
    if (n == UINT32_MAX || n == 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return int(n);
}

int iotapp_plmn_decode(const uint8_t digits[3], int is_mnc, char out[4]) {
    if (digits == nullptr || out == nullptr) return -1;
    const int n = is_mnc != 0 && digits[2] == 0xFF ? 2 : 3;
    for (int i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            out[0] = '\0';
            return -1;
        }
        out[i] = char(digits[i]);
    }
    out[n] = '\0';
    return n;
}

}  // extern "C"
