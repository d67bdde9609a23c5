// iotapp_zvmi_nas: network access for applications: service status, the cell
// and its signal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "iotapp_zvmi_common.h"
#include "msg.h"
#include "nas_v01.h"

namespace {

// Reports service, cell, signal and selection preferences from the modem's network access service,
// and sends their changes to the application. Two paths feed the shared state g: the indications
// and some of the queries both store the radio in service, the operating mode and the bearer. That
// stored radio then decides which record of a response later queries read. The init opens the
// client and registers for the indications, so it comes first. The handlers kept here also serve
// the other modules, through iotapp::post_info and iotapp::notice_service.
enum Radio : int { kNone = 0, kLte = 1, kGsm = 2, kWcdma = 3 };
constexpr int kBearerNb1 = 7;

// Device-information ids of the notifications.
constexpr uint8_t kIdSignal = 10, kIdMcc = 12, kIdMnc = 13, kIdCellId = 17, kIdNetwork = 29, kIdRoaming = 30,
                  kIdLinkQuality = 36, kIdLteOpMode = 49;

// The radio starts as LTE rather than none, so that queries which choose a record by it have one
// to look at before any system information has arrived.
struct NasState {
    iotapp::ClientSlot client{"NAS", {}, 0, 0, {}};
    zvrt::LazyMutex mu;   // the service-status and operating-mode queries
    // Written by the indications too, which take no lock: each is one word.
    int radio = kLte;
    int op_mode = 0;   // 1 LTE-M, 2 NB-IoT: iotapp_radio_mode and iotapp_radio_service_type
    int bearer = 0;
    bool roaming = false;
    bool roaming_reports = false;
    iotapp_info_post_fn post = nullptr;
    iotapp_service_notice_fn service_notice = nullptr;
};
NasState g;

void post(uint8_t id, const char *text) { iotapp::post_info(id, text); }

void post_int(uint8_t id, long v) {
    char text[16];
    snprintf(text, sizeof text, "%ld", v);
    post(id, text);
}

// Callers pass an uninitialised local, so the response is cleared here first. On false they must
// not use it.
bool sys_info(nas_get_sys_info_resp_msg_v01 *resp, const char *func) {
    nas_empty_msg_v01 req{};
    *resp = {};
    return iotapp::send_sync(g.client, ZVMI_NAS_GET_SYS_INFO_REQ, &req, sizeof req, resp, sizeof *resp, func) == 0;
}

// Full service alone is not enough: the domain must include packet data. A radio with full service
// in the circuit-switched domain alone counts as having none.
bool has_service(uint8_t valid, const nas_srv_status_v01 &s) {
    return valid != 0 && s.status == ZVMI_NAS_SRV_FULL &&
           (s.domain == ZVMI_NAS_DOMAIN_PS || s.domain == ZVMI_NAS_DOMAIN_CS_PS);
}

// The system record of the radio in service, or null.
const nas_sys_v01 *serving_sys(const nas_get_sys_info_resp_msg_v01 &r) {
    // After a loss of service the stored radio is kNone, which ends in the default: callers then
    // find no record.
    switch (g.radio) {
        case kLte: return r.lte_sys_valid != 0 ? &r.lte_sys : nullptr;
        case kGsm: return r.gsm_sys_valid != 0 ? &r.gsm_sys : nullptr;
        case kWcdma: return r.wcdma_sys_valid != 0 ? &r.wcdma_sys : nullptr;
        default: return nullptr;
    }
}

// System information: the radio in service, or the loss of service, and
// what the serving cell says.
void on_sys_info(const nas_sys_info_ind_msg_v01 &ind) {
    // The order of the rows is the order of preference. The srv members refer into ind, so the
    // table is good for this call alone.
    const struct {
        int radio;
        uint8_t valid;
        const nas_srv_status_v01 &srv;
        const char *name;
    } radios[] = {{kLte, ind.lte_srv_valid, ind.lte_srv, "lte"},
                  {kGsm, ind.gsm_srv_valid, ind.gsm_srv, "gsm"},
                  {kWcdma, ind.wcdma_srv_valid, ind.wcdma_srv, "wcdma"}};
    bool reported = false;
    int serving = kNone;
    for (const auto &r : radios) {
        if (r.valid == 0) continue;
        reported = true;
        IOTAPP_LOG(MSG_LVL_MED, "service status of %s :%d and domain:%d\n", r.name, r.srv.status, r.srv.domain);
        // The first radio with packet service is kept. The loop still runs on so that the others
        // are logged.
        if (serving == kNone && has_service(r.valid, r.srv)) serving = r.radio;
    }
    // An indication without a service record says nothing about service, so the state is left
    // alone. That differs from records that are present but show no service, which count as a loss
    // below.
    if (!reported) {
        IOTAPP_LOG(MSG_LVL_MED, "No Valid service \n");
        return;
    }
    // The state is cleared before the handlers run, so one that asks iotapp_zvmi_nas_radio already
    // gets kNone.
    if (serving == kNone) {
        g.radio = kNone;
        g.bearer = 0;
        g.op_mode = 0;
        iotapp::notice_service(0);
        post(kIdNetwork, "0");
        return;
    }
    g.radio = serving;
    // NB1 stores operating mode 2 and bearer 7, M1 stores mode 1 and leaves the bearer, and
    // another value stores mode 0. What is posted is the modem's own number and not the stored
    // one.
    if (serving == kLte && ind.lte_ciot_mode_valid != 0) {
        g.op_mode = ind.lte_ciot_mode == ZVMI_NAS_CIOT_NB1 ? 2 : ind.lte_ciot_mode == ZVMI_NAS_CIOT_M1 ? 1 : 0;
        if (ind.lte_ciot_mode == ZVMI_NAS_CIOT_NB1) g.bearer = kBearerNb1;
        post_int(kIdLteOpMode, long(ind.lte_ciot_mode));
    }
    const nas_sys_v01 *sys = serving == kLte     ? (ind.lte_sys_valid != 0 ? &ind.lte_sys : nullptr)
                             : serving == kGsm   ? (ind.gsm_sys_valid != 0 ? &ind.gsm_sys : nullptr)
                                                 : (ind.wcdma_sys_valid != 0 ? &ind.wcdma_sys : nullptr);
    // Service can be reported without a system record. The radio is then updated, but there is no
    // cell to describe.
    if (sys == nullptr) return;
    // Roaming is posted for every indication that shows it, its end just once. With reports on and
    // g.roaming false, the roaming values 1, 1, 0, 0 post "1", "1", "0" and then nothing.
    if (g.roaming_reports) {
        if (sys->roaming > 0) {
            IOTAPP_LOG(MSG_LVL_MED, "In Roaming\n");
            g.roaming = true;
            post(kIdRoaming, "1");
        } else if (g.roaming) {
            g.roaming = false;
            post(kIdRoaming, "0");
        }
    }
    // Room for three digits and the terminator. The second argument of the decoder is 0 for the
    // MCC and 1 for the MNC, and a code that can't be decoded is not posted.
    char text[4];
    if (iotapp_plmn_decode(sys->mcc, 0, text) >= 0) post(kIdMcc, text);
    if (iotapp_plmn_decode(sys->mnc, 1, text) >= 0) post(kIdMnc, text);
    post_int(kIdCellId, long(sys->cell_id));
}

// Signal information: the strength of the radio in service, and for LTE
// the link quality.
void on_sig_info(const nas_sig_info_ind_msg_v01 &ind) {
    // One radio is posted per indication, with LTE first, then GSM, then WCDMA. If LTE and GSM are
    // both valid, the GSM value is dropped.
    if (ind.lte_valid != 0) {
        post_int(kIdSignal, ind.lte.rsrp);
        post_int(kIdLinkQuality, ind.lte.rsrq);
    } else if (ind.gsm_rssi_valid != 0) {
        post_int(kIdSignal, ind.gsm_rssi);
    } else if (ind.wcdma_valid != 0) {
        post_int(kIdSignal, ind.wcdma.rssi);
    }
}

void on_indication(zvmi_client_type h, uint32_t msg, const void *p, uint32_t n, void *) {
    IOTAPP_LOG(MSG_LVL_LOW, "\n Received Indication form the NAS service :%d\n", int(msg));
    // The two messages have different structures, so the id picks the one to decode into. A
    // message that fails to decode changes no state.
    if (msg == ZVMI_NAS_SYS_INFO_IND) {
        nas_sys_info_ind_msg_v01 ind{};
        if (zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, &ind, sizeof ind) == ZVMI_NO_ERR)
            on_sys_info(ind);
    } else if (msg == ZVMI_NAS_SIG_INFO_IND) {
        nas_sig_info_ind_msg_v01 ind{};
        if (zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, &ind, sizeof ind) == ZVMI_NO_ERR)
            on_sig_info(ind);
    }
}

}  // namespace

extern "C" {

int iotapp_zvmi_nas_init(void) {
    // Taken before client_open, as the registrations below belong to the first opening.
    const bool first = g.client.opens == 0;
    if (iotapp::client_open(g.client, NAS_V01_SERVICE_OBJECT(), on_indication, __func__) != 0) return -1;
    // Done on every successful init, not just the first, so it replaces a radio that an indication
    // had stored.
    g.radio = kLte;
    if (!first) return 0;
    nas_indication_register_req_msg_v01 reg{1, 1, 1, 1};
    nas_result_resp_msg_v01 resp{};
    // A failed registration does not fail the init: the client is open and can still be queried.
    if (iotapp::send_sync(g.client, ZVMI_NAS_INDICATION_REGISTER_REQ, &reg, sizeof reg, &resp, sizeof resp,
                          __func__) == 0)
        IOTAPP_LOG(MSG_LVL_HIGH, "IOT_COMMON: Indication register request is success....!!!!\n");
    nas_config_sig_info2_req_msg_v01 rate{1, 10};
    // The structure is used a second time, so the first answer is cleared out of it.
    resp = {};
    if (iotapp::send_sync(g.client, ZVMI_NAS_CONFIG_SIG_INFO2_REQ, &rate, sizeof rate, &resp, sizeof resp,
                          __func__) == 0)
        IOTAPP_LOG(MSG_LVL_HIGH, "IOT_COMMON: Config_Sig_Info2 is success....!!!!\n");
    return 0;
}

// A null handler switches the posts off, since iotapp::post_info tests for it before calling. The
// service notice below works the same way.
void iotapp_zvmi_set_info_post(iotapp_info_post_fn fn) { g.post = fn; }
void iotapp_zvmi_set_service_notice(iotapp_service_notice_fn fn) { g.service_notice = fn; }
// Off at the start. While off, on_sys_info neither posts roaming nor changes the stored roaming
// state.
void iotapp_zvmi_set_roaming_reports(int on) { g.roaming_reports = on != 0; }

void iotapp_zvmi_nas_release(void) { iotapp::client_release(g.client, "IOT_COMMON: nas client release success \n"); }

// The stored radio decides what is read, whatever the name says: "4G Signal Strength" gives the
// GSM RSSI while GSM is in service. RSRQ exists here for LTE alone and is -1 on the other radios.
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
    // The flag mnc doubles as the decoder's second argument, which is 0 for an MCC and 1 for an
    // MNC.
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
    // This comes before the names are looked at, so even TAC and LAC give -1 when the radio in
    // service has no record.
    if (sys == nullptr) return -1;
    if (strcmp(name, "Base Station ID") == 0) return int(sys->cell_id);
    if (strcmp(name, "MCC") == 0 || strcmp(name, "MNC") == 0) {
        char text[4];
        // The second letter tells the names apart: N in MNC, C in MCC. The result is a number, so
        // leading zeros are lost and "001" becomes 1. get_mcc_mnc_info keeps the digits as text.
        return iotapp_plmn_decode(strcmp(name, "MCC") == 0 ? sys->mcc : sys->mnc, name[1] == 'N', text) < 0
                   ? -1
                   : atoi(text);
    }
    if (strcmp(name, "RoamStatus") == 0) {
        // The answer is stored too, and this affects later posts: after a query that found
        // roaming, the next indication without it posts "0" if reports are on.
        g.roaming = sys->roaming != 0;
        return g.roaming ? 1 : 0;
    }
    // Read from the LTE record whichever radio is in service, as LAC below is read from the GSM
    // one.
    if (strcmp(name, "TAC") == 0) return resp.lte_sys_valid != 0 ? resp.lte_sys.area_code : -1;
    if (strcmp(name, "LAC") == 0) return resp.gsm_sys_valid != 0 ? resp.gsm_sys.area_code : -1;
    return -1;
}

// Tests the radios in the same order as on_sys_info and stores the first one with packet service,
// so a call also steers the queries that go by the stored radio. Gives 1 for service, 0 for none
// and -1 when the modem could not be asked.
int iotapp_zvmi_get_service_status(void) {
    zvrt::MutexGuard lock(g.mu.get());
    nas_get_sys_info_resp_msg_v01 resp;
    if (!sys_info(&resp, __func__)) return -1;
    if (has_service(resp.lte_srv_valid, resp.lte_srv)) {
        g.radio = kLte;
        // A mode other than NB1 or M1 leaves the stored operating mode as it was, and M1 does not
        // touch the bearer.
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
    // The stored radio keeps its last value here. It is on_sys_info that sets it to kNone.
    return 0;
}

// Gives the modem's own mode number, not the 1 and 2 kept in g.op_mode. It is 0 when LTE has no
// packet service or the mode is not told.
int zvmi_nas_get_lte_op_mode(void) {
    zvrt::MutexGuard lock(g.mu.get());
    nas_get_sys_info_resp_msg_v01 resp;
    if (!sys_info(&resp, __func__)) return -1;
    if (!has_service(resp.lte_srv_valid, resp.lte_srv) || resp.lte_ciot_mode_valid == 0) return 0;
    return int(resp.lte_ciot_mode);
}

int zvmi_nas_get_network_time(uint8_t *daylight_saving) {
    nas_empty_msg_v01 req{};
    nas_get_network_time_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_NAS_GET_NETWORK_TIME_REQ, &req, sizeof req, &resp, sizeof resp, __func__) !=
            0 ||
        resp.time_zone_valid == 0)
        return -1;
    // A missing value is written as 0. On failure the function has already returned and the
    // caller's variable is untouched.
    if (daylight_saving != nullptr) *daylight_saving = resp.daylight_saving_valid != 0 ? resp.daylight_saving : 0;
    // The zone counts quarter hours and the result is in minutes: 8 gives 120. As results are
    // multiples of 15, none can be mistaken for the -1 of a failure.
    return resp.time_zone * 15;
}

int iotapp_zvmi_get_cell_loc_info(const char *name) {
    if (name == nullptr) return -1;
    nas_empty_msg_v01 req{};
    nas_get_cell_loc_info_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_NAS_GET_CELL_LOC_INFO_REQ, &req, sizeof req, &resp, sizeof resp, __func__) !=
        0)
        return -1;
    // The first three values don't depend on the stored radio. The two serving cell values further
    // down do.
    if (strcmp(name, "RCCS") == 0) return resp.rrc_state_valid != 0 ? resp.rrc_state : -1;
    if (strcmp(name, "EMMS") == 0) return resp.emm_state_valid != 0 ? resp.emm_state : -1;
    if (strcmp(name, "TADV") == 0) return resp.timing_advance_valid != 0 ? int(resp.timing_advance) : -1;
    // Only LTE's serving cell is given: another radio in service has none here.
    const bool lte = g.radio == kLte && resp.lte_serving_valid != 0;
    if (strcmp(name, "SERVING_PCI") == 0) return lte ? resp.lte_serving.pci : -1;
    if (strcmp(name, "SERVING_EARFCN") == 0) return lte ? resp.lte_serving.earfcn : -1;
    return -1;
}

int iotapp_zvmi_get_mode_pref(void) {
    nas_empty_msg_v01 req{};
    nas_get_sys_sel_pref_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_NAS_GET_SYS_SEL_PREF_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0)
        return -1;
    // No mode in the answer gives 0, which keeps it apart from the -1 of a failed request.
    return resp.mode_valid != 0 ? resp.mode : 0;
}

iotapp_sys_sel_pref *zvmi_nas_get_sys_sel_pref(int id) {
    nas_empty_msg_v01 req{};
    nas_get_sys_sel_pref_resp_msg_v01 resp{};
    // The range is tested first, so an id outside it never reaches the modem.
    if (id < 40 || id > 44 ||
        iotapp::send_sync(g.client, ZVMI_NAS_GET_SYS_SEL_PREF_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0)
        return nullptr;
    iotapp_sys_sel_pref out{};
    // Fills in the value even when it is not valid. That does no harm, because out is thrown away
    // unless the returned flag is true.
    const auto one = [&out](uint8_t valid, uint32_t v) {
        out.value[0] = v;
        out.count = 1;
        return valid != 0;
    };
    bool present = false;
    switch (id) {
        case 40: present = one(resp.ciot_lte_valid, resp.ciot_lte); break;
        case 41: present = one(resp.m1_bands_valid, resp.m1_bands); break;
        case 42: present = one(resp.nb1_bands_valid, resp.nb1_bands); break;
        case 43: present = one(resp.mode_valid, resp.mode); break;
        default:
            // Id 44 is the one left for this case. A list longer than the result can hold is
            // refused as a whole rather than cut, and the test must come before the memcpy.
            present = resp.rat_order_valid != 0 && resp.rat_order_len <= IOTAPP_SYS_SEL_VALUES_MAX;
            if (present) {
                out.count = resp.rat_order_len;
                memcpy(out.value, resp.rat_order, out.count * sizeof out.value[0]);
            }
    }
    if (!present) return nullptr;
    // The caller owns this copy and releases it with free.
    auto *copy = static_cast<iotapp_sys_sel_pref *>(malloc(sizeof out));
    if (copy != nullptr) *copy = out;
    return copy;
}

int zvmi_nas_set_sys_sel_pref(int id, const uint32_t *value, uint32_t count) {
    if (id < 40 || id > 46) return -2;
    nas_set_sys_sel_pref_req_msg_v01 req{};
    // These two ids are fixed settings: value and count are ignored and may be null and 0.
    if (id == 45 || id == 46) {
        req.ciot_lte_valid = 1;
        req.ciot_lte = id == 45 ? 4 : 3;
    } else if (value == nullptr || count == 0 || count > (id == 44 ? IOTAPP_SYS_SEL_VALUES_MAX : 1u)) {
        // Id 44 takes a list, the ids 40 to 43 exactly one value: id 41 with a count of 2 ends
        // here.
        IOTAPP_LOG(MSG_LVL_ERROR, "%s(): %u values for id %d", __func__, unsigned(count), id);
        return -1;
    } else if (id == 40) {
        req.ciot_lte_valid = 1;
        req.ciot_lte = value[0];
    } else if (id == 41) {
        req.m1_bands_valid = 1;
        req.m1_bands = value[0];
    } else if (id == 42) {
        req.nb1_bands_valid = 1;
        req.nb1_bands = value[0];
    } else if (id == 43) {
        // The request's mode has 16 bits, so 0x10000 would be sent as 0 without this test.
        if (value[0] > 0xFFFF) return -1;
        req.mode_valid = 1;
        req.mode = uint16_t(value[0]);
    } else {
        req.rat_order_valid = 1;
        req.rat_order_len = count;
        memcpy(req.rat_order, value, count * sizeof value[0]);
    }
    nas_result_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_NAS_SET_SYS_SEL_PREF_REQ, &req, sizeof req, &resp, sizeof resp, __func__) == 0)
        return 0;
    // The response is read although send_sync failed: the modem's own result and error in it tell
    // a refused setting, -8, from the other failures, -1.
    return resp.resp.result != ZVMI_RESULT_SUCCESS && resp.resp.error == ZVMI_NAS_ERR_SET_REFUSED ? -8 : -1;
}

// One byte carries two four-bit values: 0x25 is sent as 5 from the low half and 2 from the high
// half. A radio of 2 selects NB1 and any other number M1.
int nas_set_edrx_params(uint8_t value, int radio) {
    nas_edrx_msg_v01 req{1, 1, 1, uint8_t(value & 0x0F), 1, uint8_t(value >> 4), 1, ZVMI_NAS_EDRX_RADIO_LTE, 1,
                         radio == 2 ? ZVMI_NAS_CIOT_NB1 : ZVMI_NAS_CIOT_M1};
    nas_result_resp_msg_v01 resp{};
    return iotapp::send_sync(g.client, ZVMI_NAS_SET_EDRX_REQ, &req, sizeof req, &resp, sizeof resp, __func__);
}

// Joins the two halves in the layout nas_set_edrx_params takes: cycle 5 and ptw 2 give 5 + 2 * 16
// = 37, or 0x25. Both must be present, otherwise the caller's value is not written.
int nas_get_edrx_params(int radio, uint8_t *value) {
    if (value == nullptr) return -1;
    nas_edrx_msg_v01 req{};
    req.radio_valid = 1;
    req.radio = ZVMI_NAS_EDRX_RADIO_LTE;
    req.ciot_valid = 1;
    req.ciot = radio == 2 ? ZVMI_NAS_CIOT_NB1 : ZVMI_NAS_CIOT_M1;
    nas_get_edrx_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_NAS_GET_EDRX_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0 ||
        resp.cycle_valid == 0 || resp.ptw_valid == 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "ZVMI error while fetching EDRX Parameters. error = %d", int(resp.resp.error));
        return -1;
    }
    *value = uint8_t((resp.cycle & 0x0F) + (resp.ptw & 0x0F) * 16);
    return 0;
}

// This and the two getters below return what was last stored, without asking the modem or taking
// the lock.
int iotapp_zvmi_nas_radio(void) { return g.radio; }
int iotapp_zvmi_nas_op_mode(void) { return g.op_mode; }
int iotapp_zvmi_nas_bearer(void) { return g.bearer; }

}  // extern "C"

// The other modules post through here as well, so one handler receives all device information.
// Until it is set, posts are dropped.
void iotapp::post_info(uint8_t id, const char *text) {
    if (g.post != nullptr) g.post(id, text);
}
void iotapp::notice_service(int available) {
    if (g.service_notice != nullptr) g.service_notice(available);
}
// Lets the data system module store the radio it found, which changes the record that the queries
// here read.
void iotapp::set_radio(int radio) { g.radio = radio; }

// The handlers and the roaming switch go too, so they must be set again after this.
void iotapp::forget_nas() { g = NasState{}; }
