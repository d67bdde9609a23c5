// iotapp_zvmi_dms: device management for applications: the module's identity
// and the application priority.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dms_v01.h"
#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "iotapp_zvmi_common.h"
#include "msg.h"

namespace {

// Asks the modem's device management service for identity texts, PSM settings, power state and
// application priority, and passes PSM timer changes on as device information. The one client slot
// is shared: iotapp_zvmi_dms_init opens it, the requests travel through it with iotapp::send_sync,
// and iotapp_zvmi_dms_release gives it up, so the init comes before any query. Queries that answer
// with a pointer give null when the exchange fails. Changes take the other way, from the modem
// into on_indication and out through iotapp::post_info.
iotapp::ClientSlot g_dms{"DMS", {}, 0, 0, {}};

// Device-information ids of the PSM timers.
constexpr uint8_t kIdPeriodicTimer = 47, kIdActiveTimer = 48;

// The largest value, 4294967295, has ten digits, so the number and its terminator fit in the 16
// bytes.
void post_seconds(uint8_t id, uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%u", unsigned(v));
    iotapp::post_info(id, text);
}

// PSM configuration changes: the timers of an enabled PSM.
void on_indication(zvmi_client_type h, uint32_t msg, const void *p, uint32_t n, void *) {
    // The structure below fits this one message, so the id is checked before anything is decoded.
    if (msg != ZVMI_DMS_PSM_CFG_CHANGE_IND) return;
    dms_psm_cfg_change_ind_msg_v01 ind{};
    if (zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, &ind, sizeof ind) != ZVMI_NO_ERR) {
        IOTAPP_LOG(MSG_LVL_ERROR, "%s(): undecodable PSM configuration change", __func__);
        return;
    }
    // A report that lacks the enabled flag is treated like a disabled PSM: its timers are dropped
    // even if they are present.
    if (ind.psm_enabled_valid == 0 || ind.psm_enabled == 0) return;
    if (ind.active_timer_valid != 0) post_seconds(kIdActiveTimer, ind.active_timer);
    if (ind.periodic_timer_valid != 0) post_seconds(kIdPeriodicTimer, ind.periodic_timer);
}

// One text (TLV 0x01) of an empty request.
char *text_query(uint32_t msg, const char *func) {
    dms_empty_msg_v01 req{};
    auto *resp = static_cast<dms_text_resp_msg_v01 *>(calloc(1, sizeof(dms_text_resp_msg_v01)));
    if (resp == nullptr) return nullptr;
    // The text is copied while the response still exists, because resp is freed before the return.
    char *out = iotapp::send_sync(g_dms, msg, &req, sizeof req, resp, sizeof *resp, func) == 0
                    ? iotapp::text_copy(resp->text, ZVMI_DMS_TEXT_MAX)
                    : nullptr;
    free(resp);
    return out;
}

// Hands over the whole response, so the caller must free it. Null stands for a failed allocation
// as well as for a failed exchange.
dms_get_sw_version_resp_msg_v01 *sw_version(const char *func) {
    dms_empty_msg_v01 req{};
    auto *resp = static_cast<dms_get_sw_version_resp_msg_v01 *>(calloc(1, sizeof(dms_get_sw_version_resp_msg_v01)));
    if (resp != nullptr &&
        iotapp::send_sync(g_dms, ZVMI_DMS_GET_SW_VERSION_REQ, &req, sizeof req, resp, sizeof *resp, func) != 0) {
        free(resp);
        return nullptr;
    }
    return resp;
}

}  // namespace

extern "C" {

int iotapp_zvmi_dms_init(void) {
    return iotapp::client_open(g_dms, DMS_V01_SERVICE_OBJECT(), on_indication, __func__);
}

void iotapp_zvmi_dms_release(void) { iotapp::client_release(g_dms, "IOT_COMMON: DMS release success \n"); }

// The serial number given here is the IMEI. A response that carries none yields null, just as a
// failed exchange does.
char *get_device_serial_number(void) {
    dms_empty_msg_v01 req{};
    auto *resp = static_cast<dms_get_serials_resp_msg_v01 *>(calloc(1, sizeof(dms_get_serials_resp_msg_v01)));
    if (resp == nullptr) return nullptr;
    char *out = nullptr;
    if (iotapp::send_sync(g_dms, ZVMI_DMS_GET_SERIALS_REQ, &req, sizeof req, resp, sizeof *resp, __func__) == 0 &&
        resp->imei_valid != 0)
        out = iotapp::text_copy(resp->imei, ZVMI_DMS_TEXT_MAX);
    free(resp);
    return out;
}

char *get_device_manufacturer(void) { return text_query(ZVMI_DMS_GET_MANUFACTURER_REQ, __func__); }
char *get_device_model_number(void) { return text_query(ZVMI_DMS_GET_MODEL_REQ, __func__); }
char *get_device_hw_version(void) { return text_query(ZVMI_DMS_GET_HW_REV_REQ, __func__); }
char *get_device_fw_version(void) { return text_query(ZVMI_DMS_GET_REVISION_REQ, __func__); }
char *get_msisdn_frm_uim(void) { return text_query(ZVMI_DMS_GET_MSISDN_REQ, __func__); }

char *get_device_sw_version(void) {
    dms_get_sw_version_resp_msg_v01 *resp = sw_version(__func__);
    if (resp == nullptr) return nullptr;
    // The extended version wins when the modem sends one, and the plain version is the fallback.
    char *out = iotapp::text_copy(resp->sw_version_ext_valid != 0 ? resp->sw_version_ext : resp->sw_version,
                                  ZVMI_DMS_TEXT_MAX);
    free(resp);
    return out;
}

char *get_device_modem_build_id(void) {
    dms_get_sw_version_resp_msg_v01 *resp = sw_version(__func__);
    if (resp == nullptr) return nullptr;
    char *out = nullptr;
    if (resp->images_valid != 0) {
        // The length comes out of the response, so the array's own size bounds the loop as well.
        // The first modem build entry ends the search, and without one the result stays null.
        for (uint32_t i = 0; i < resp->images_len && i < ZVMI_DMS_IMAGES_MAX; ++i) {
            if (resp->images[i].type == ZVMI_DMS_IMAGE_TYPE_MODEM_BUILD) {
                out = iotapp::text_copy(resp->images[i].text, ZVMI_DMS_IMAGE_TEXT_MAX);
                break;
            }
        }
    }
    free(resp);
    return out;
}

// Asks the modem to report PSM changes, which on_indication then turns into posts. The init does
// not send this request, so a caller who wants the timers must make this call after it.
int register_psm_cfg_change(void) {
    dms_set_event_report_req_msg_v01 req{};
    req.report_psm_cfg_change_valid = 1;
    req.report_psm_cfg_change = 1;
    dms_resp_msg_v01 resp{};
    return iotapp::send_sync(g_dms, ZVMI_DMS_SET_EVENT_REPORT_REQ, &req, sizeof req, &resp, sizeof resp, __func__);
}

// Copies the valid flags along with the values, so the caller has to look at a flag before using
// its value. The result comes from calloc and is released with free, as set_psm_params does.
iotapp_psm_params *get_psm_params(void) {
    dms_empty_msg_v01 req{};
    dms_get_psm_config_resp_msg_v01 resp{};
    if (iotapp::send_sync(g_dms, ZVMI_DMS_GET_PSM_CONFIG_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0)
        return nullptr;
    auto *out = static_cast<iotapp_psm_params *>(calloc(1, sizeof(iotapp_psm_params)));
    if (out == nullptr) return nullptr;
    *out = {resp.psm_enabled_valid, resp.psm_enabled,          resp.active_timer_valid,
            resp.active_timer,      resp.periodic_timer_valid, resp.periodic_timer};
    return out;
}

// The request's active time has no valid flag of its own, so a value goes out with whatever else
// is set. When the caller gives none, the modem's present one is read and sent back. For example,
// params with just psm_enabled set, on a modem whose active timer is 60, send psm_enabled together
// with active_time 60.
int set_psm_params(const iotapp_psm_params *params) {
    if (params == nullptr) return -1;
    dms_set_active_time_req_msg_v01 req{};
    if (params->active_timer_valid != 0) {
        req.active_time = params->active_timer;
    } else {
        iotapp_psm_params *now = get_psm_params();
        const bool known = now != nullptr && now->active_timer_valid != 0;
        // The value is taken before the free, and known is kept apart because now can't be read
        // afterwards.
        if (known) req.active_time = now->active_timer;
        free(now);
        // Going on here would send the zero that req started with as the new active time.
        if (!known) {
            IOTAPP_LOG(MSG_LVL_ERROR, "%s(): the modem's active timer is not known", __func__);
            return -1;
        }
    }
    req.psm_enabled_valid = params->psm_enabled_valid;
    req.psm_enabled = params->psm_enabled;
    req.periodic_timer_valid = params->periodic_timer_valid;
    req.periodic_timer = params->periodic_timer;
    dms_resp_msg_v01 resp{};
    return iotapp::send_sync(g_dms, ZVMI_DMS_SET_ACTIVE_TIME_REQ, &req, sizeof req, &resp, sizeof resp, __func__);
}

int get_device_power_state(void) {
    dms_empty_msg_v01 req{};
    dms_get_power_state_resp_msg_v01 resp{};
    if (iotapp::send_sync(g_dms, ZVMI_DMS_GET_POWER_STATE_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0)
        return -1;
    // The first element is the high part: 1 and 100 give 1 * 256 + 100 = 356.
    return resp.power_state[0] * 256 + resp.power_state[1];
}

int set_app_priority(int priority) {
    // Checked before the cast to uint8_t, which would turn 256 into a valid looking 0.
    if (priority != 0 && priority != 1) {
        IOTAPP_LOG(MSG_LVL_ERROR, "%s(): invalid priority %d", __func__, priority);
        return -1;
    }
    dms_set_app_priority_req_msg_v01 req{uint8_t(priority)};
    dms_resp_msg_v01 resp{};
    return iotapp::send_sync(g_dms, ZVMI_DMS_SET_APP_PRIORITY_REQ, &req, sizeof req, &resp, sizeof resp, __func__);
}

iotapp_app_priority *get_app_priority(void) {
    dms_empty_msg_v01 req{};
    dms_get_app_priority_resp_msg_v01 resp{};
    // Both values must be present, so a caller gets either the pair or null.
    if (iotapp::send_sync(g_dms, ZVMI_DMS_GET_APP_PRIORITY_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0 ||
        resp.priority_valid == 0 || resp.loaded_valid == 0)
        return nullptr;
    auto *out = static_cast<iotapp_app_priority *>(calloc(1, sizeof(iotapp_app_priority)));
    if (out == nullptr) return nullptr;
    out->priority = resp.priority;
    out->loaded_state = resp.loaded;
    out->kind = 2;
    return out;
}

}  // extern "C"

// Puts the starting value back, with no open count. This does not go through
// iotapp::client_release.
void iotapp::forget_dms() { g_dms = iotapp::ClientSlot{"DMS", {}, 0, 0, {}}; }
