// The modem's answers as any bytes: the first byte picks the answer, the
// next two the size the caller asked for, the rest is the message payload
// (or, for the AT centre, the command and what came back). The image's
// engine decodes the payload with the service's tables into a record of
// exactly its size, and the device application's reading of it must stay
// inside the caller's buffer: each buffer is exactly as large as asked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "blv_atc_state.h"
#include "blv_efs_client.h"
#include "cm_request_parse.h"
#include "dms_v01.h"
#include "efs_get_put_v01.h"
#include "nas_v01.h"
#include "uim_v01.h"
#include "wds_v01.h"

namespace {

template <typename T>
bool decode(const zvmi_idl_service_object *svc, uint16_t id, const uint8_t *p, uint32_t n, std::vector<uint8_t> &rec) {
    rec.assign(sizeof(T), 0);
    return zvmi_idl_message_decode(svc, ZVMI_IDL_RESPONSE, id, n ? p : nullptr, n, rec.data(), uint32_t(rec.size())) ==
           0;
}

void efs_get(const uint8_t *p, uint32_t n, uint32_t asked) {
    std::vector<uint8_t> rec;
    if (!decode<efs_get_resp_msg_v01>(EFS_GET_PUT_V01_SERVICE_OBJECT(), ZVMI_EFS_GET_REQ, p, n, rec)) return;
    const auto &resp = *reinterpret_cast<const efs_get_resp_msg_v01 *>(rec.data());
    const uint32_t length = asked % 3073;
    std::vector<uint8_t> buf(length, 0xEE);
    const int got = blv_efs_internal::get_answer(resp, length ? buf.data() : nullptr, length);
    if (got > int(length)) __builtin_trap();
    if (got < 0)
        for (uint8_t b : buf)
            if (b != 0xEE) __builtin_trap();   // a failed get leaves the buffer alone
}

void sim_file(const uint8_t *p, uint32_t n) {
    std::vector<uint8_t> rec;
    if (!decode<uim_read_transparent_resp_msg_v01>(UIM_V01_SERVICE_OBJECT(), ZVMI_UIM_READ_TRANSPARENT_REQ, p, n, rec))
        return;
    const auto &resp = *reinterpret_cast<const uim_read_transparent_resp_msg_v01 *>(rec.data());
    if (!resp.content_valid) return;
    const uint32_t len = std::min<uint32_t>(resp.content_len, ZVMI_UIM_CONTENT_MAX);
    zvz7k_imsi_info imsi{};
    if (cm_request_internal::imsi_from_file(resp.content, len, &imsi) == 2 &&
        strnlen(imsi.imsi, sizeof imsi.imsi) != 2 * size_t(resp.content[0]) - 1)
        __builtin_trap();
    char iccid[ZVZ7K_ICCID_LEN];
    cm_request_internal::iccid_from_file(resp.content, len, iccid);
}

void card_status(const uint8_t *p, uint32_t n) {
    std::vector<uint8_t> rec;
    if (!decode<uim_get_card_status_resp_msg_v01>(UIM_V01_SERVICE_OBJECT(), ZVMI_UIM_GET_CARD_STATUS_REQ, p, n, rec))
        return;
    const auto &resp = *reinterpret_cast<const uim_get_card_status_resp_msg_v01 *>(rec.data());
    if (resp.apps_len > ZVMI_UIM_APPS_MAX) __builtin_trap();
    // Any card the decision may meet, from the answer's bytes.
    zvz7k_card_info card{};
    card.card_state = p[0] % 3;
    card.app_count = uint8_t(n > 1 ? p[1] : 0);   // past the 8 records on purpose
    for (uint32_t i = 0; i < 8 && 2 + 4 * i + 3 < n; ++i)
        card.apps[i] = {p[2 + 4 * i], p[3 + 4 * i], p[4 + 4 * i], p[5 + 4 * i]};
    zvz7k_sim_module_code(parse_dev_sim_status(&card));
}

void imei(const uint8_t *p, uint32_t n) {
    std::vector<uint8_t> rec;
    if (!decode<dms_get_serials_resp_msg_v01>(DMS_V01_SERVICE_OBJECT(), ZVMI_DMS_GET_SERIALS_REQ, p, n, rec)) return;
    const auto &resp = *reinterpret_cast<const dms_get_serials_resp_msg_v01 *>(rec.data());
    char text[16];
    cm_request_internal::copy_text(text, sizeof text, resp.imei, sizeof resp.imei);
}

void band(const uint8_t *p, uint32_t n) {
    std::vector<uint8_t> rec;
    if (!decode<nas_get_rf_band_info_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_RF_BAND_INFO_REQ, p, n, rec))
        return;
    const auto &resp = *reinterpret_cast<const nas_get_rf_band_info_resp_msg_v01 *>(rec.data());
    if (resp.rf_band_info_len > ZVMI_NAS_RF_BANDS_MAX) __builtin_trap();
    for (uint32_t i = 0; i < resp.rf_band_info_len; ++i) cm_request_internal::lte_band_of(resp.rf_band_info[i].active_band);
    std::vector<uint8_t> srv;
    if (decode<nas_get_serving_system_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_SERVING_SYSTEM_REQ, p, n,
                                                    srv) &&
        reinterpret_cast<const nas_get_serving_system_resp_msg_v01 *>(srv.data())->data_caps_len >
            ZVMI_NAS_DATA_CAPS_MAX)
        __builtin_trap();
}

void cell_location(const uint8_t *p, uint32_t n) {
    std::vector<uint8_t> rec;
    if (!decode<nas_get_cell_loc_info_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_CELL_LOC_INFO_REQ, p, n,
                                                    rec))
        return;
    const auto &resp = *reinterpret_cast<const nas_get_cell_loc_info_resp_msg_v01 *>(rec.data());
    if (resp.lte_intra_len > ZVMI_NAS_INTRA_CELLS_MAX) __builtin_trap();
    std::vector<zvz7k_cell_location> out(1);
    cm_request_internal::cell_location_from(resp, out.data());
    if (out[0].lte_count > ZVMI_NAS_INTRA_CELLS_MAX) __builtin_trap();
}

// Transmit and receive power, the network's time and the SIM's power: the
// records they fill stay within range, and a refused time leaves its
// record alone. Then the other answers of the request layer.
void power_and_time(const uint8_t *p, uint32_t n, uint32_t asked) {
    std::vector<uint8_t> rec;
    if (decode<nas_get_tx_rx_info_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_TX_RX_INFO_REQ, p, n, rec)) {
        const auto &resp = *reinterpret_cast<const nas_get_tx_rx_info_resp_msg_v01 *>(rec.data());
        int32_t last_tx = int32_t(asked) - 0x8000;
        zvz7k_tx_rx_power out{};
        cm_request_internal::tx_rx_from(resp, &last_tx, &out);
        if (out.tx_valid && out.tx != last_tx) __builtin_trap();
    }
    if (decode<nas_get_network_time_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_NETWORK_TIME_REQ, p, n, rec)) {
        const auto &resp = *reinterpret_cast<const nas_get_network_time_resp_msg_v01 *>(rec.data());
        zvz7k_network_time t{0xFFFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        if (cm_request_internal::network_time_from(resp, &t) == 2) {
            if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
                t.second > 60)
                __builtin_trap();
        } else if (t.year != 0xFFFF || t.month != 0xEE || t.second != 0xEE) {
            __builtin_trap();
        }
    }
    decode<uim_power_resp_msg_v01>(UIM_V01_SERVICE_OBJECT(), asked & 1 ? ZVMI_UIM_POWER_UP_REQ : ZVMI_UIM_POWER_DOWN_REQ,
                                   p, n, rec);
    // The answers the requests read field by field: decoded into records of
    // exactly their size, counts within their arrays, texts terminated.
    if (decode<nas_get_sys_info_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_SYS_INFO_REQ, p, n, rec)) {
        const auto &r = *reinterpret_cast<const nas_get_sys_info_resp_msg_v01 *>(rec.data());
        volatile uint32_t sink = r.lte_sys.cell_id ^ r.gsm_sys.area_code ^ r.wcdma_sys.mcc[2];
        (void)sink;
    }
    decode<nas_get_sig_info_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_SIG_INFO_REQ, p, n, rec);
    decode<nas_get_edrx_resp_msg_v01>(NAS_V01_SERVICE_OBJECT(), ZVMI_NAS_GET_EDRX_REQ, p, n, rec);
    if (decode<dms_get_sw_version_resp_msg_v01>(DMS_V01_SERVICE_OBJECT(), ZVMI_DMS_GET_SW_VERSION_REQ, p, n, rec)) {
        const auto &r = *reinterpret_cast<const dms_get_sw_version_resp_msg_v01 *>(rec.data());
        char text[64];
        cm_request_internal::copy_text(text, sizeof text, r.sw_version, sizeof r.sw_version);
    }
    if (decode<wds_list_apns_resp_v01>(WDS_V01_SERVICE_OBJECT(), ZVMI_WDS_LIST_APNS_REQ, p, n, rec)) {
        const auto &r = *reinterpret_cast<const wds_list_apns_resp_v01 *>(rec.data());
        if (r.list_len > sizeof r.list / sizeof r.list[0]) __builtin_trap();
        char name[ZVZ7K_PROFILE_TEXT];
        if (r.list_valid && r.list_len > 0)
            cm_request_internal::copy_text(name, sizeof name, r.list[0].name, sizeof r.list[0].name);
    }
}

// The centre's command (up to the first NUL, at most 63 characters) and
// what came back (at most 511 bytes, as its buffer keeps).
void at_answer(const uint8_t *p, uint32_t n) {
    using namespace blv_atc_internal;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, n));
    const size_t cmd_len = std::min<size_t>(nul ? size_t(nul - p) : n, kCmdBytes - 1);
    char cmd[kCmdBytes] = {};
    memcpy(cmd, p, cmd_len);
    const size_t rest = nul ? n - size_t(nul - p) - 1 : 0;
    char text[kRxBytes] = {};
    memcpy(text, nul ? nul + 1 : p + n, std::min<size_t>(rest, kRxBytes - 1));
    has_final_result(text);
    const size_t before = strlen(text);
    strip_echo(cmd, text);
    if (strlen(text) > before) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 70000) return 0;
    const uint32_t asked = uint32_t(data[1]) | uint32_t(data[2]) << 8;
    const uint8_t *p = data + 3;
    const uint32_t n = uint32_t(size - 3);
    switch (data[0] % 8) {
    case 0: efs_get(p, n, asked); break;
    case 1: sim_file(p, n); break;
    case 2: imei(p, n); break;
    case 3: band(p, n); break;
    case 4: if (n > 0) card_status(p, n); break;
    case 5: cell_location(p, n); break;
    case 7: power_and_time(p, n, asked); break;
    default: at_answer(p, n); break;
    }
    return 0;
}
