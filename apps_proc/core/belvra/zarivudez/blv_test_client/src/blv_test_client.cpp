// The device tests' four clients of the modem's services and the requests
// sent over them.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "blv_print.h"
#include "blv_test_client.h"
#include "cm_request.h"
#include "dms_v01.h"
#include "nas_v01.h"
#include "uim_v01.h"
#include "wds_v01.h"

namespace {

constexpr uint32_t kTimeoutMs = 3000;
constexpr uint32_t kResetTimeoutMs = 180000;
constexpr uint8_t kModeOnline = 0;
constexpr uint8_t kModeLowPower = 1;
constexpr uint8_t kProfile3gpp = 0;
constexpr uint8_t kProfileIndex = 1;
// Limit on twice the IMSI's byte count, so a count of 8 is the largest accepted; it decodes to 15
// digits, since the first byte gives one.
constexpr size_t kImsiMax = 16;

struct Client {
    const char *name;
    const zvmi_idl_service_object *(*svc)();
    // Zero means closed: send() refuses it and the release skips it.
    zvmi_client_type handle;
};

// Opened and released together, in this order.
Client g_clients[] = {
    {"CM_ZVMI_DMS", [] { return DMS_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_NAS", [] { return NAS_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_UIM", [] { return UIM_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_WDS", [] { return WDS_V01_SERVICE_OBJECT(); }, 0},
};
// These names are bound by position, so a change to the order of g_clients must be matched here.
Client &g_dms = g_clients[0];
Client &g_nas = g_clients[1];
Client &g_uim = g_clients[2];
Client &g_wds = g_clients[3];

// Holds 0 until a first reading is accepted, and is left alone by a refused one.
std::atomic<int32_t> g_last_rssi{0};

// A closed client yields ZVMI_INVALID_CLNT without a message going out, so the requests below
// simply fail before the init or after the release.
template <typename Req, typename Resp>
zvmi_client_error send(const Client &c, uint32_t msg, Req *req, Resp *resp, uint32_t timeout_ms = kTimeoutMs) {
    if (c.handle == 0) return ZVMI_INVALID_CLNT;
    return zvmi_client_send_msg_sync(c.handle, msg, req, sizeof *req, resp, sizeof *resp, timeout_ms);
}

// Needs both a delivered exchange and a success result from the modem. The response is taken by
// reference, so a send() nested in the same call has filled it by the time it is read here.
template <typename Resp>
bool succeeded(zvmi_client_error e, const Resp &resp) {
    return e == ZVMI_NO_ERR && resp.resp.result == ZVMI_RESULT_SUCCESS;
}

// A transparent file of the SIM read whole, its content in resp.
bool read_sim_file(uint16_t file, const uint8_t *path, uint32_t path_len, uim_read_transparent_resp_msg_v01 *resp) {
    uim_read_transparent_req_msg_v01 req{};
    req.session.session_type = ZVMI_UIM_SESSION_PRIMARY_GW;
    req.file.file_id = file;
    req.file.path_len = path_len;
    memcpy(req.file.path, path, path_len);
    return succeeded(send(g_uim, ZVMI_UIM_READ_TRANSPARENT_REQ, &req, resp), *resp) && resp->content_valid != 0 &&
           resp->content_len <= sizeof resp->content;
}

char hex_digit(uint8_t nibble) { return "0123456789abcdef"[nibble & 0xF]; }

}  // namespace

extern "C" {

// A refused file leaves the caller's text untouched, because the checks come before the first
// write.
int blv_test_decode_imsi(const uint8_t *content, uint32_t len, char *imsi) {
    if (content == nullptr || imsi == nullptr || len == 0) return 0;
    const uint32_t bcd = content[0];
    // Keeping the count below len makes content[bcd] the last byte read.
    if (bcd == 0 || bcd >= len || 2 * size_t(bcd) > kImsiMax) return 0;
    size_t n = 0;
    // The low nibble of this byte is no digit and is dropped; later bytes give low then high. For
    // example, {2, 0x09, 0x10} becomes "0", then "01": "001".
    imsi[n++] = hex_digit(content[1] >> 4);
    for (uint32_t i = 2; i <= bcd; ++i) {
        imsi[n++] = hex_digit(content[i]);
        imsi[n++] = hex_digit(content[i] >> 4);
    }
    imsi[n] = '\0';
    return 1;
}

int blv_test_decode_iccid(const uint8_t *content, uint32_t len, char *iccid) {
    if (content == nullptr || iccid == nullptr) return 0;
    size_t n = 0;
    // One place is kept for the terminator. No bytes at all give an empty text and still return 1.
    for (uint32_t i = 0; i < len && n < BLV_TEST_TEXT_MAX - 1; ++i) {
        iccid[n++] = hex_digit(content[i]);
        const uint8_t high = content[i] >> 4;
        // Room is tested again because the low nibble may have taken the last place: after 15 full
        // bytes there are 30 digits, the 16th adds its low one and its high one is left out.
        if (high <= 9 && n < BLV_TEST_TEXT_MAX - 1) iccid[n++] = char('0' + high);
    }
    iccid[n] = '\0';
    return 1;
}

int blv_test_client_open(const zvmi_idl_service_object *svc, zvmi_client_type *client) {
    return zv_init_service_lines(svc, client, "\n");
}

int blv_test_zvmi_init(void) {
    for (Client &c : g_clients) {
        // The handle is stored only after a successful open, so the release on failure touches
        // just the clients that did open.
        zvmi_client_type h = 0;
        if (blv_test_client_open(c.svc(), &h) != 0) {
            blv_printf("zv_init_service failed: svc[%s]\n", c.name);
            blv_test_zvmi_release();
            return 0;
        }
        c.handle = h;
    }
    return 1;
}

void blv_test_zvmi_release(void) {
    for (Client &c : g_clients) {
        if (c.handle != 0) zvmi_client_release(c.handle);
        // Clearing the handle makes a repeated release harmless and later requests fail in send().
        c.handle = 0;
    }
}

int blv_test_set_online(int online) {
    dms_set_operating_mode_req_msg_v01 mode{};
    // The modem's values run opposite to the argument: online 1 sends 0, and 0 sends 1.
    mode.operating_mode = online != 0 ? kModeOnline : kModeLowPower;
    dms_resp_msg_v01 mode_resp{};
    if (!succeeded(send(g_dms, ZVMI_DMS_SET_OPERATING_MODE_REQ, &mode, &mode_resp), mode_resp)) return 0;
    nas_empty_msg_v01 reset{};
    nas_result_resp_msg_v01 reset_resp{};
    // The reset is sent only once the mode is accepted, and may take up to three minutes. If it
    // fails, the mode has already been changed.
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_RESET_REQ, &reset, &reset_resp, kResetTimeoutMs);
    if (!succeeded(e, reset_resp)) {
        blv_printf("err[%d], zvmi_resp.resp.result[%d], zvmi_resp.resp.error[%d]\n", int(e),
                   int(reset_resp.resp.result), int(reset_resp.resp.error));
        return 0;
    }
    return 1;
}

int blv_test_is_registered(void) {
    nas_empty_msg_v01 req{};
    nas_get_cell_loc_info_resp_msg_v01 resp{};
    // Registration is inferred from the modem answering the cell location request; the answer's
    // contents are not looked at.
    return succeeded(send(g_nas, ZVMI_NAS_GET_CELL_LOC_INFO_REQ, &req, &resp), resp) ? 1 : 0;
}

int blv_test_set_profile_apn(const char *apn) {
    wds_modify_profile_req_v01 req{};
    req.profile.type = kProfile3gpp;
    req.profile.index = kProfileIndex;
    req.pdp_type_valid = 1;
    req.pdp_type = 0;
    req.apn_valid = 1;
    // A null APN is sent as an empty one, and a long one is cut to the field.
    snprintf(req.apn, sizeof req.apn, "%s", apn != nullptr ? apn : "");
    req.username_valid = 1;
    req.auth_pref_valid = 1;
    req.auth_pref = 0;
    wds_resp_v01 resp{};
    (void)send(g_wds, ZVMI_WDS_MODIFY_PROFILE_REQ, &req, &resp);
    return 1;
}

int blv_test_read_signal(void) {
    nas_empty_msg_v01 req{};
    nas_get_sig_info_resp_msg_v01 resp{};
    if (!succeeded(send(g_nas, ZVMI_NAS_GET_SIG_INFO_REQ, &req, &resp), resp) || resp.lte_valid == 0) return 0;
    const nas_lte_sig_v01 &lte = resp.lte;
    // Integer division drops the fraction, so an SNR from -9 to 9 gives 0 and refuses the reading,
    // while 80 gives 8 and passes. If RSSI, RSRQ or RSRP is 0, the SNR is not considered.
    if (lte.rssi != 0 && lte.rsrq != 0 && lte.rsrp != 0 && lte.snr / 10 == 0) return 0;
    g_last_rssi = lte.rssi;
    return 1;
}

int32_t blv_test_last_rssi(void) { return g_last_rssi.load(); }

int blv_test_read_imei(char *imei) {
    if (imei == nullptr) return 0;
    dms_empty_msg_v01 req{};
    dms_get_serials_resp_msg_v01 resp{};
    if (!succeeded(send(g_dms, ZVMI_DMS_GET_SERIALS_REQ, &req, &resp), resp) || resp.imei_valid == 0) return 0;
    // Cut to the caller's text.
    const size_t n = strnlen(resp.imei, BLV_TEST_TEXT_MAX - 1);
    memcpy(imei, resp.imei, n);
    imei[n] = '\0';
    return 1;
}

int blv_test_read_imsi(char *imsi) {
    if (imsi == nullptr) return 0;
    static constexpr uint8_t kPath[] = {0x00, 0x3F, 0xFF, 0x7F};
    uim_read_transparent_resp_msg_v01 resp{};
    if (!read_sim_file(ZVMI_UIM_FILE_IMSI, kPath, sizeof kPath, &resp)) return 0;
    return blv_test_decode_imsi(resp.content, resp.content_len, imsi);
}

int blv_test_read_iccid(char *iccid) {
    if (iccid == nullptr) return 0;
    static constexpr uint8_t kPath[] = {0x00, 0x3F};
    uim_read_transparent_resp_msg_v01 resp{};
    if (!read_sim_file(ZVMI_UIM_FILE_ICCID, kPath, sizeof kPath, &resp)) return 0;
    return blv_test_decode_iccid(resp.content, resp.content_len, iccid);
}

int blv_test_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = blv_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

// Passing the text through "%s" prints percent signs as they are; unlike the standard puts, no
// newline is added.
int blv_test_puts(const char *text) { return blv_printf("%s", text != nullptr ? text : ""); }

int blv_test_vsprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    if (buf == nullptr || size == 0 || fmt == nullptr) return 0;
    const int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would need, so a cut text reports what was
    // stored: 10 characters into 8 bytes give 7.
    return size_t(n) < size ? n : int(size - 1);
}

int blv_test_sprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = blv_test_vsprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
