// Reading the SIM's identity files.
#include "cm_request_parse.h"

#include <stdio.h>
#include <string.h>

namespace cm_request_internal {

namespace {

// Turns raw SIM file bytes and decoded modem answers into the records and codes the requests hand
// out. The functions keep no state of their own: the one value carried between calls, the last
// transmit power, belongs to the caller. Readers that can refuse their input check it before
// writing to the caller's record. SIM status takes two steps: parse_dev_sim_status reduces a card
// to one state code, which zvz7k_sim_module_code then maps to a module code.
constexpr uint32_t kImsiBytesMax = 8;    // 15 digits
constexpr uint32_t kIccidBytesMax = 16;  // what the digit buffer holds
constexpr size_t kDigitBuffer = 32;
const char kHex[] = "0123456789abcdef";

}  // namespace

int imsi_from_file(const uint8_t *content, uint32_t len, zvz7k_imsi_info *out) {
    if (content == nullptr || len == 0) return 0;
    const uint32_t l = content[0];
    // The length byte does not count itself, so l + 1 bytes must be present; hence l equal to len
    // is refused too.
    if (l == 0 || l >= len || 2 * l > 2 * kImsiBytesMax) return 0;
    zvz7k_imsi_info r{};
    size_t n = 0;
    // Only the high nibble of this byte is a digit, so l bytes give 2 * l - 1 digits: 15 for l =
    // 8. Bytes 09 10 10 start the text 00101.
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
        // A high nibble above 9 is filler after an odd digit count, so F2 adds just "2".
        const int w = hi > 9 ? snprintf(digits + n, sizeof digits - n, "%u", lo)
                             : snprintf(digits + n, sizeof digits - n, "%u%u", lo, hi);
        if (w < 0) break;
        // snprintf returns the length it wanted, not what fitted. Sixteen full bytes want 32
        // characters where 31 fit, so n is held at 31 to stay inside the buffer.
        n = n + size_t(w) < sizeof digits ? n + size_t(w) : sizeof digits - 1;
    }
    copy_text(out, ZVZ7K_ICCID_LEN, digits, sizeof digits);
    return 2;
}

void tx_rx_from(const nas_get_tx_rx_info_resp_msg_v01 &resp, int32_t *last_tx, zvz7k_tx_rx_power *out) {
    if (resp.tx_valid && resp.tx.in_traffic) {
        out->tx_valid = 1;
        // Integer division drops the fraction towards zero: 231 becomes 23 and -45 becomes -4.
        out->tx = resp.tx.power / 10;
        *last_tx = out->tx;
    } else {
        out->tx_valid = 0;
        out->tx = *last_tx;
    }
    if (resp.rx_chain_0_valid)
        out->rx = resp.rx_chain_0.power / 10;
    else if (resp.rx_chain_1_valid)
        out->rx = resp.rx_chain_1.power / 10;
}

int network_time_from(const nas_get_network_time_resp_msg_v01 &resp, zvz7k_network_time *out) {
    if (!resp.universal_time_valid) return 0;
    const nas_time_v01 &t = resp.universal_time;
    // Second 60 is let through for a leap second.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60)
        return 0;
    *out = {t.year, t.month, t.day, t.hour, t.minute, t.second};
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
    // Bands rise with the codes inside a run: 122 lies in the run from 120, giving 1 + 2 = 3.
    // Codes in the gaps, such as 155 or 162, match no run.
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
    // The bounded scan lets src lack a terminator within src_max. A size of 0 would wrap size - 1
    // round to a huge limit.
    const size_t n = strnlen(src, src_max);
    const size_t k = n < size - 1 ? n : size - 1;
    memcpy(dst, src, k);
    dst[k] = '\0';
}

void cell_location_from(const nas_get_cell_loc_info_resp_msg_v01 &resp, zvz7k_cell_location *out) {
    memset(static_cast<void *>(out), 0, sizeof *out);
    if (resp.timing_advance_valid) out->timing_advance = resp.timing_advance;
    if (!resp.lte_intra_valid) return;
    const uint32_t earfcn = resp.lte_serving_valid ? resp.lte_serving.earfcn : 0;
    // The modem's count is capped to the answer's array here; the loop separately stops when the
    // output array is full.
    const uint32_t n = resp.lte_intra_len < ZVMI_NAS_INTRA_CELLS_MAX ? resp.lte_intra_len : ZVMI_NAS_INTRA_CELLS_MAX;
    for (uint32_t i = 0; i < n && out->lte_count < ZVZ7K_NEIGHBOURS_MAX; ++i) {
        const nas_lte_intra_cell_v01 &c = resp.lte_intra[i];
        out->lte[out->lte_count++] = {earfcn, c.pci, c.rsrp / 10, c.rsrp / 10, c.rsrq / 10};
    }
}

}  // namespace cm_request_internal

namespace {

// kPinUnknown is internal: it sends the search on to the next application, while the other two end
// it.
constexpr uint8_t kNoDecision = 0, kUndecided = 22, kPinUnknown = 24;

uint8_t pin1_code(uint8_t pin1_state) {
    switch (pin1_state) {
    case 0: return kPinUnknown;
    case 1: return 3;
    case 2: return kNoDecision;
    case 3: return 2;
    case 4: return 4;
    case 5: return 20;
    default: return kUndecided;
    }
}

uint8_t app_code(const zvz7k_card_app &a) {
    switch (a.app_state) {
    case 0:
    case 5: return 21;
    case 6: return 23;
    case 7: return 2;
    case 4:
        if (a.perso_state == 2) return pin1_code(a.pin1_state);
        if (a.perso_state == 3) {
            static constexpr uint8_t kCode[] = {10, 12, 14, 16, 5};
            return a.perso_feature < 5 ? kCode[a.perso_feature] : kUndecided;
        }
        if (a.perso_state == 4) {
            static constexpr uint8_t kPuk[] = {11, 13, 15, 17};
            return a.perso_feature < 4 ? kPuk[a.perso_feature] : kUndecided;
        }
        return kUndecided;
    default: return pin1_code(a.pin1_state);
    }
}

}  // namespace

extern "C" {

uint8_t parse_dev_sim_status(const zvz7k_card_info *card) {
    if (card == nullptr) return kNoDecision;
    if (card->card_state != 1) return 18;
    const uint8_t n = card->app_count < 8 ? card->app_count : 8;
    if (n == 0) return kNoDecision;
    for (uint8_t i = 0; i < n; ++i)
        if (const uint8_t c = app_code(card->apps[i]); c != kPinUnknown) return c;
    return kUndecided;
}

int zvz7k_sim_module_code(uint8_t sim_state) {
    switch (sim_state) {
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 8: return 4;
    case 9: return 5;
    case 10: return 7;
    case 11: return 8;
    case 18: return 0;
    case 20:
    case 21: return 6;
    case 23: return 9;
    // Codes without a case, such as 0, 14 and 22, share this value.
    default: return 10;
    }
}

}  // extern "C"

