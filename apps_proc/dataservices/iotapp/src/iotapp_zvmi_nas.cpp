// Network access for applications: service status, the cell and its
// signal.
#include <stdlib.h>
#include <string.h>

#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "iotapp_zvmi_common.h"
#include "msg.h"
#include "nas_v01.h"

namespace {

enum Radio : int { kNone = 0, kLte = 1, kGsm = 2, kWcdma = 3 };
constexpr int kBearerNb1 = 7;

struct NasState {
    iotapp::ClientSlot client{"NAS", {}, 0, 0, {}};
    zvrt::LazyMutex mu;   // the service-status and operating-mode queries
    int radio = kLte;
    int op_mode = 0;
    int bearer = 0;
    bool roaming = false;
};
NasState g;

bool sys_info(nas_get_sys_info_resp_msg_v01 *resp, const char *func) {
    nas_empty_msg_v01 req{};
    *resp = {};
    return iotapp::send_sync(g.client, ZVMI_NAS_GET_SYS_INFO_REQ, &req, sizeof req, resp, sizeof *resp, func) == 0;
}

bool has_service(uint8_t valid, const nas_srv_status_v01 &s) {
    return valid != 0 && s.status == ZVMI_NAS_SRV_FULL &&
           (s.domain == ZVMI_NAS_DOMAIN_PS || s.domain == ZVMI_NAS_DOMAIN_CS_PS);
}

// The system record of the radio in service, or null.
const nas_sys_v01 *serving_sys(const nas_get_sys_info_resp_msg_v01 &r) {
    switch (g.radio) {
        case kLte: return r.lte_sys_valid != 0 ? &r.lte_sys : nullptr;
        case kGsm: return r.gsm_sys_valid != 0 ? &r.gsm_sys : nullptr;
        case kWcdma: return r.wcdma_sys_valid != 0 ? &r.wcdma_sys : nullptr;
        default: return nullptr;
    }
}

}  // namespace

extern "C" {

int iotapp_zvmi_nas_init(void) {
    if (iotapp::client_open(g.client, NAS_V01_SERVICE_OBJECT(), nullptr, __func__) != 0) return -1;
    g.radio = kLte;
    return 0;
}

void iotapp_zvmi_nas_release(void) { iotapp::client_release(g.client, "IOT_COMMON: nas client release success \n"); }

int nas_get_signal_strength(const char *name) {
    if (name == nullptr) return -1;
    const bool strength = strcmp(name, "4G Signal Strength") == 0, rsrq = strcmp(name, "RSRQ") == 0;
    if (!strength && !rsrq) return -1;
    nas_empty_msg_v01 req{};
    nas_get_sig_info_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_NAS_GET_SIG_INFO_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0)
        return -1;
    switch (g.radio) {
        case kLte:
            if (resp.lte_valid == 0) return -1;
            return strength ? resp.lte.rsrp : resp.lte.rsrq;
        case kGsm: return strength && resp.gsm_rssi_valid != 0 ? resp.gsm_rssi : -1;
        case kWcdma: return strength && resp.wcdma_valid != 0 ? resp.wcdma.rssi : -1;
        default: return -1;
    }
}

char *get_mcc_mnc_info(const char *name) {
    if (name == nullptr) return nullptr;
    const bool mcc = strcmp(name, "MCC") == 0, mnc = strcmp(name, "MNC") == 0;
    if (!mcc && !mnc) return nullptr;
    nas_get_sys_info_resp_msg_v01 resp;
    if (!sys_info(&resp, __func__)) return nullptr;
    const nas_sys_v01 *sys = serving_sys(resp);
    char text[4];
    if (sys == nullptr || iotapp_plmn_decode(mcc ? sys->mcc : sys->mnc, mnc, text) < 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "%s(): no valid %s from the modem", __func__, name);
        return nullptr;
    }
    return iotapp::text_copy(text, 3);
}

int nas_get_ue_info(const char *name) {
    if (name == nullptr) return -1;
    nas_get_sys_info_resp_msg_v01 resp;
    if (!sys_info(&resp, __func__)) return -1;
    const nas_sys_v01 *sys = serving_sys(resp);
    if (sys == nullptr) return -1;
    if (strcmp(name, "Base Station ID") == 0) return int(sys->cell_id);
    if (strcmp(name, "MCC") == 0 || strcmp(name, "MNC") == 0) {
        char text[4];
        return iotapp_plmn_decode(strcmp(name, "MCC") == 0 ? sys->mcc : sys->mnc, name[1] == 'N', text) < 0
                   ? -1
                   : atoi(text);
    }
    if (strcmp(name, "RoamStatus") == 0) {
        g.roaming = sys->roaming != 0;
        return g.roaming ? 1 : 0;
    }
    if (strcmp(name, "TAC") == 0) return resp.lte_sys_valid != 0 ? resp.lte_sys.area_code : -1;
    if (strcmp(name, "LAC") == 0) return resp.gsm_sys_valid != 0 ? resp.gsm_sys.area_code : -1;
    return -1;
}

int iotapp_zvmi_get_service_status(void) {
    zvrt::MutexGuard lock(g.mu.get());
    nas_get_sys_info_resp_msg_v01 resp;
    if (!sys_info(&resp, __func__)) return -1;
    if (has_service(resp.lte_srv_valid, resp.lte_srv)) {
        g.radio = kLte;
        if (resp.lte_ciot_mode_valid != 0) {
            if (resp.lte_ciot_mode == ZVMI_NAS_CIOT_NB1) {
                g.bearer = kBearerNb1;
                g.op_mode = 2;
            } else if (resp.lte_ciot_mode == ZVMI_NAS_CIOT_M1) {
                g.op_mode = 1;
            }
        }
        return 1;
    }
    if (has_service(resp.gsm_srv_valid, resp.gsm_srv)) {
        g.radio = kGsm;
        return 1;
    }
    if (has_service(resp.wcdma_srv_valid, resp.wcdma_srv)) {
        g.radio = kWcdma;
        return 1;
    }
    return 0;
}

int zvmi_nas_get_lte_op_mode(void) {
    zvrt::MutexGuard lock(g.mu.get());
    nas_get_sys_info_resp_msg_v01 resp;
    if (!sys_info(&resp, __func__)) return -1;
    if (!has_service(resp.lte_srv_valid, resp.lte_srv) || resp.lte_ciot_mode_valid == 0) return 0;
    return int(resp.lte_ciot_mode);
}

int iotapp_zvmi_nas_radio(void) { return g.radio; }
int iotapp_zvmi_nas_op_mode(void) { return g.op_mode; }
int iotapp_zvmi_nas_bearer(void) { return g.bearer; }

}  // extern "C"

void iotapp::forget_nas() { g = NasState{}; }
