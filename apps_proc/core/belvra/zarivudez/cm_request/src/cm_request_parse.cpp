// Reading the SIM's identity files.
#include "cm_request_parse.h"

#include <stdio.h>
#include <string.h>

namespace cm_request_internal {

namespace {

constexpr uint32_t kImsiBytesMax = 8;    // 15 digits
constexpr uint32_t kIccidBytesMax = 16;  // what the digit buffer holds
constexpr size_t kDigitBuffer = 32;
const char kHex[] = "0123456789abcdef";

}  // namespace

int imsi_from_file(const uint8_t *content, uint32_t len, zvz7k_imsi_info *out) {
    if (content == nullptr || len == 0) return 0;
    const uint32_t l = content[0];
    if (l == 0 || l >= len || 2 * l > 2 * kImsiBytesMax) return 0;
    zvz7k_imsi_info r{};
    size_t n = 0;
    r.imsi[n++] = kHex[content[1] >> 4];
    for (uint32_t i = 2; i <= l; ++i) {
        r.imsi[n++] = kHex[content[i] & 0xF];
        r.imsi[n++] = kHex[content[i] >> 4];
    }
    r.imsi[n] = '\0';
    r.valid = 1;
    *out = r;
    return 2;
}

int iccid_from_file(const uint8_t *content, uint32_t len, char out[ZVZ7K_ICCID_LEN]) {
    if (content == nullptr || len == 0 || len > kIccidBytesMax) return 0;
    char digits[kDigitBuffer] = {};
    size_t n = 0;
    for (uint32_t i = 0; i < len && n < sizeof digits - 1; ++i) {
        const unsigned lo = content[i] & 0xF, hi = content[i] >> 4;
        const int w = hi > 9 ? snprintf(digits + n, sizeof digits - n, "%u", lo)
                             : snprintf(digits + n, sizeof digits - n, "%u%u", lo, hi);
        if (w < 0) break;
        n = n + size_t(w) < sizeof digits ? n + size_t(w) : sizeof digits - 1;
    }
    copy_text(out, ZVZ7K_ICCID_LEN, digits, sizeof digits);
    return 2;
}

uint32_t lte_band_of(uint32_t code) {
    struct Run {
        uint16_t first_code, last_code, first_band;
    };
    static constexpr Run kRuns[] = {
        {120, 133, 1},  {134, 134, 17}, {135, 142, 33}, {143, 146, 18}, {147, 147, 24}, {148, 148, 25},
        {149, 151, 41}, {152, 152, 23}, {153, 153, 26}, {154, 154, 32}, {158, 158, 28}, {159, 159, 29},
        {160, 160, 30}, {161, 161, 66}, {163, 163, 46}, {164, 164, 27}, {165, 165, 31}, {166, 166, 71},
        {167, 167, 47}, {168, 168, 48},
    };
    for (const Run &r : kRuns)
        if (code >= r.first_code && code <= r.last_code) return r.first_band + (code - r.first_code);
    return code;
}

uint8_t attach_pdp_type(uint8_t pdp_type) {
    switch (pdp_type) {
    case 1: return 2;
    case 2: return 3;
    default: return 0;
    }
}

uint8_t auth_preference(uint8_t auth_type) {
    switch (auth_type) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    default: return 3;
    }
}

void copy_text(char *dst, size_t size, const char *src, size_t src_max) {
    const size_t n = strnlen(src, src_max);
    const size_t k = n < size - 1 ? n : size - 1;
    memcpy(dst, src, k);
    dst[k] = '\0';
}

}  // namespace cm_request_internal
