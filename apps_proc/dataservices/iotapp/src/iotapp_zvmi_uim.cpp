// iotapp_zvmi_uim: the SIM for applications: ICCID and IMSI read from the
// card's files.
#include <stdlib.h>
#include <string.h>

#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "iotapp_zvmi_common.h"
#include "msg.h"
#include "uim_v01.h"

namespace {

// Reads the ICCID and the IMSI from files on the SIM, and the state of its application from the
// card status. The two file readers differ in session, path and decoder and share read_file, which
// asks the modem and decodes the bytes into a new text. All requests use this one slot, so
// iotapp_zvmi_uim_init must have opened it.
iotapp::ClientSlot g_uim{"UIM", {}, 0, 0, {}};

using Decoder = int (*)(const uint8_t *, uint32_t, char *, uint32_t);

// Reads a transparent file whole and decodes it into a new text.
char *read_file(uint8_t session, uint16_t file_id, const uint8_t *path, uint32_t path_len, Decoder decode,
                uint32_t text_max, const char *func) {
    uim_read_transparent_req_msg_v01 req{};
    req.session.session_type = session;
    req.file.file_id = file_id;
    req.file.path_len = path_len;
    // The length is not checked here, so a caller's path must fit the request's array. The two
    // callers pass 2 and 4 bytes.
    memcpy(req.file.path, path, path_len);
    auto *resp =
        static_cast<uim_read_transparent_resp_msg_v01 *>(calloc(1, sizeof(uim_read_transparent_resp_msg_v01)));
    // text_max counts characters, and the extra byte is for the terminator. The decoder is given
    // the full size.
    char *text = static_cast<char *>(malloc(text_max + 1));
    char *out = nullptr;
    if (resp != nullptr && text != nullptr &&
        iotapp::send_sync(g_uim, ZVMI_UIM_READ_TRANSPARENT_REQ, &req, sizeof req, resp, sizeof *resp, func) == 0) {
        // The length must be checked before decode runs, as it would otherwise read past the
        // content array.
        if (resp->content_valid == 0 || resp->content_len > ZVMI_UIM_CONTENT_MAX ||
            decode(resp->content, resp->content_len, text, text_max + 1) < 0) {
            IOTAPP_LOG(MSG_LVL_ERROR, "%s(): bad file 0x%x from the card (%u bytes)", func, unsigned(file_id),
                       unsigned(resp->content_valid != 0 ? resp->content_len : 0));
        } else {
            out = text;
            // Ownership moves to out, so the free below does nothing on success and releases the
            // buffer on failure.
            text = nullptr;
        }
    }
    free(text);
    free(resp);
    return out;
}

}  // namespace

extern "C" {

int iotapp_zvmi_uim_init(void) { return iotapp::client_open(g_uim, UIM_V01_SERVICE_OBJECT(), nullptr, __func__); }

void iotapp_zvmi_uim_release(void) { iotapp::client_release(g_uim, "IOT_COMMON: uim client release success \n"); }

char *get_iccid_frm_physical_slot(void) {
    // Each file id in the path has its low byte first.
    static const uint8_t kPath[] = {0x00, 0x3F};   // 3F00
    return read_file(ZVMI_UIM_SESSION_CARD_SLOT_1, ZVMI_UIM_FILE_ICCID, kPath, sizeof kPath, iotapp_iccid_decode, 30,
                     __func__);
}

char *get_imsi_frm_physical_slot(void) {
    static const uint8_t kPath[] = {0x00, 0x3F, 0xFF, 0x7F};   // 3F00 7FFF
    return read_file(ZVMI_UIM_SESSION_PRIMARY_GW, ZVMI_UIM_FILE_IMSI, kPath, sizeof kPath, iotapp_imsi_decode, 15,
                     __func__);
}

}  // extern "C"

extern "C" int iotapp_zvmi_uim_get_sim_state(void) {
    uim_get_card_status_req_msg_v01 req{1, 1};
    uim_get_card_status_resp_msg_v01 resp{};
    if (iotapp::send_sync(g_uim, ZVMI_UIM_GET_CARD_STATUS_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0 ||
        resp.apps_valid == 0)
        return -1;
    int state = -1;
    for (uint32_t i = 0; i < resp.apps_len && i < ZVMI_UIM_APPS_MAX; ++i)
        if (resp.apps[i].type == ZVMI_UIM_APP_SIM || resp.apps[i].type == ZVMI_UIM_APP_USIM)
            state = resp.apps[i].state;
    return state;
}

void iotapp::forget_uim() { g_uim = iotapp::ClientSlot{"UIM", {}, 0, 0, {}}; }
