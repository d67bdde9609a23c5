// iotapp_zvmi_dsd: data-system determination for applications: the system in
// use, the network bearer it makes, and the return of service told by its
// indication.
#include <stdio.h>

#include "dsd_v01.h"
#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "iotapp_zvmi_common.h"
#include "msg.h"

namespace {

// Finds the data system in use and turns it into a bearer number. Both the query and the
// indication pass the system through bearer_of, which also stores the radio in service through
// iotapp::set_radio. They share last_bearer, so the indication posts a bearer when it differs from
// the one last posted or answered.
constexpr uint8_t kIdNetwork = 29, kIdBearer = 35;
enum Radio : int { kLte = 1, kGsm = 2, kWcdma = 3 };

struct DsdState {
    iotapp::ClientSlot client{"DSD", {}, 0, 0, {}};
    // The bearer last posted or answered (the indication takes no lock:
    // one word).
    int last_bearer = -1;
};
DsdState g;

// The bearer of a system, and the radio in service it means.
int bearer_of(const dsd_system_v01 &s) {
    switch (s.radio) {
        case ZVMI_DSD_RADIO_LTE:
            iotapp::set_radio(kLte);
            return s.sub_mode == ZVMI_DSD_LTE_SUB_NB1 ? 5 : 6;
        case ZVMI_DSD_RADIO_GSM: iotapp::set_radio(kGsm); return 0;
        case ZVMI_DSD_RADIO_WCDMA: iotapp::set_radio(kWcdma); return 2;
        // An unlisted radio answers 0 as GSM does, but leaves the stored radio as it was.
        default: return 0;
    }
}

void on_indication(zvmi_client_type h, uint32_t msg, const void *p, uint32_t n, void *) {
    if (msg != ZVMI_DSD_SYSTEM_STATUS_IND) return;
    dsd_system_status_ind_msg_v01 ind{};
    if (zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, &ind, sizeof ind) != ZVMI_NO_ERR) return;
    if (ind.system_valid != 0) {
        const int bearer = bearer_of(ind.system);
        if (bearer != g.last_bearer) {
            g.last_bearer = bearer;
            char text[16];
            snprintf(text, sizeof text, "%d", bearer);
            iotapp::post_info(kIdBearer, text);
        }
    }
    // Reached by every decoded status indication, also when the bearer is unchanged or no system
    // came with it.
    iotapp::notice_service(1);
    iotapp::post_info(kIdNetwork, "1");
}

}  // namespace

extern "C" {

int iotapp_zvmi_dsd_init(void) {
    // Read before client_open, while the count still tells whether the slot was unopened. Later
    // inits skip the registration.
    const bool first = g.client.opens == 0;
    if (iotapp::client_open(g.client, DSD_V01_SERVICE_OBJECT(), on_indication, __func__) != 0) return -1;
    if (!first) return 0;
    dsd_empty_msg_v01 req{};
    dsd_result_resp_msg_v01 resp{};
    iotapp::send_sync(g.client, ZVMI_DSD_INDICATION_REGISTER_REQ, &req, sizeof req, &resp, sizeof resp, __func__);
    return 0;
}

void iotapp_zvmi_dsd_release(void) { iotapp::client_release(g.client, "IOT_COMMON: dsd client release success \n"); }

// Gives 0 with out filled, 1 when the modem names no system, and -1 on failure. In the last two
// cases out is untouched.
int iotapp_zvmi_dsd_get_system_status(iotapp_dsd_system_status *out) {
    if (out == nullptr) return -1;
    dsd_empty_msg_v01 req{};
    dsd_get_system_status_resp_msg_v01 resp{};
    if (iotapp::send_sync(g.client, ZVMI_DSD_GET_SYSTEM_STATUS_REQ, &req, sizeof req, &resp, sizeof resp, __func__) !=
        0)
        return -1;
    if (resp.system_valid == 0) return 1;
    out->radio = resp.system.radio;
    out->sub_mode = resp.system.sub_mode;
    out->bearer = uint32_t(bearer_of(resp.system));
    // Remembered so that the indication does not post a bearer that a caller has just been given.
    g.last_bearer = int(out->bearer);
    return 0;
}

int iotapp_zvmi_dsd_get_bearer(void) {
    iotapp_dsd_system_status s{};
    const int rc = iotapp_zvmi_dsd_get_system_status(&s);
    // No system reads as bearer 0, while a failure stays -1. LTE with the NB1 sub mode gives 5.
    return rc < 0 ? -1 : rc == 1 ? 0 : int(s.bearer);
}

}  // extern "C"

void iotapp::forget_dsd() { g = DsdState{}; }
