// The command channel's clients and the requests sent over them.
#include "cm_request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "blv_print.h"
#include "cm_log.h"
#include "cm_request_parse.h"
#include "dms_v01.h"
#include "nas_v01.h"
#include "uim_v01.h"
#include "wds_v01.h"
#include "zvmi_dms_ids.h"
#include "zvrt_guard.h"

namespace {

// The wait applies to a single message: a request that sends two in a row, such as
// zvz7k_request_set_pdp_context, can block for about 6 seconds.
constexpr uint32_t kSyncTimeoutMs = 3000;

// A client of 0 means closed: send refuses it and the release skips it. The service object is
// reached through a function, so it is fetched when the channel is set up and not during static
// initialisation.
struct Channel {
    const char *name;
    const zvmi_idl_service_object *(*svc)();
    zvmi_client_type client;
};

// The order matters twice. Setup opens the clients in it, and g_dms, g_nas, g_uim and the index 3
// in zvz7k_request_set_pdp_context pick entries by position, so a new service belongs at the end.
Channel g_channels[] = {
    {"CM_ZVMI_DMS", [] { return DMS_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_NAS", [] { return NAS_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_UIM", [] { return UIM_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_WDS", [] { return WDS_V01_SERVICE_OBJECT(); }, 0},
};
Channel &g_dms = g_channels[0];

// The channel's clients are opened and closed by whoever sets it up; the
// requests read the handle under the same lock.
zvrt::LazyMutex g_lock;

Channel &g_nas = g_channels[1];
Channel &g_uim = g_channels[2];

// What the last serving-system answer said, for the roaming request.
struct ServingCache {
    // -1 stands for "not told yet" in both fields. The roaming request treats an untold service
    // status like full service, but reports nothing while the roaming flag is still -1.
    int service_status = -1;
    int roaming = -1;
};
ServingCache g_serving;
// The last transmit power the modem gave in traffic (dBm).
int32_t g_last_tx = 0;

// Copies the handle and drops the lock before the caller uses it, so a request waiting seconds for
// the modem does not hold up others that need g_lock.
zvmi_client_type client_of(const Channel &c) {
    zvrt::MutexGuard held(g_lock.get());
    return c.client;
}

// One synchronous request: the framework's result, and the modem's in resp.
template <typename Req, typename Resp>
zvmi_client_error send(const Channel &c, uint32_t msg, Req *req, Resp *resp, uint32_t timeout_ms = kSyncTimeoutMs) {
    const zvmi_client_type h = client_of(c);
    // A closed channel fails here, without a message. The message sizes below come from the
    // pointer types, so req and resp must point to the exact structures of msg.
    if (h == 0) return ZVMI_INVALID_CLNT;
    return zvmi_client_send_msg_sync(h, msg, req, sizeof *req, resp, sizeof *resp, timeout_ms);
}

// Reads the modem's result even when the framework's call failed and no answer came, so callers
// zero the response before sending.
void log_failure(zvmi_client_error e, const zvmi_response_type &r) {
    CM_LOG("err[%d], zvmi_resp.resp.result[%d], zvmi_resp.resp.error[%d]\n\r", int(e), int(r.result), int(r.error));
}

// The customer application's priority query, given by the connection
// manager: while the GNSS engine holds the radio the cell requests wait.
std::atomic<zvz7k_priority_query> g_priority_query{nullptr};

bool gnss_holds_radio() {
    // The pointer is loaded once, so the null check and the call use the same query even if
    // another thread replaces it in between.
    const zvz7k_priority_query query = g_priority_query.load();
    uint8_t priority = 0, state = 0;
    // A query that fails counts as "radio free": the cell requests then go to the modem as if no
    // query had been set.
    if (query == nullptr || query(&priority, &state) != 0) return false;
    return state == 2 || state == 4;
}

// Shared by the two cell requests. It does not look at the GNSS state itself, so callers check
// gnss_holds_radio first, and they pass a zeroed resp because the failure log reads it.
bool read_cell_location(nas_get_cell_loc_info_resp_msg_v01 *resp) {
    nas_empty_msg_v01 req{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_CELL_LOC_INFO_REQ, &req, resp);
    if (e != ZVMI_NO_ERR || resp->resp.result != ZVMI_RESULT_SUCCESS) {
        log_failure(e, resp->resp);
        return false;
    }
    return true;
}

// A transparent file of the SIM, its content in resp.
zvmi_client_error read_sim_file(uint16_t file, const uint8_t *path, uint32_t path_len,
                                uim_read_transparent_resp_msg_v01 *resp) {
    uim_read_transparent_req_msg_v01 req{};
    req.session.session_type = ZVMI_UIM_SESSION_PRIMARY_GW;
    req.file.file_id = file;
    // The path must fit the request's path array. Its length is in bytes, two for each directory:
    // 4 for the IMSI's path, 2 for the ICCID's.
    req.file.path_len = path_len;
    memcpy(req.file.path, path, path_len);
    return send(g_uim, ZVMI_UIM_READ_TRANSPARENT_REQ, &req, resp);
}

}  // namespace

extern "C" {

int zv_init_service(const zvmi_idl_service_object *svc, zvmi_client_type *client) {
    return zv_init_service_lines(svc, client, "\n\r");
}

int zv_init_service_lines(const zvmi_idl_service_object *svc, zvmi_client_type *client, const char *eol) {
    if (svc == nullptr || client == nullptr) {
        blv_printf("Service object is NULL%s", eol);
        return -2;
    }
    // The notifier's own signal, one reply bit, no timer: it is only held
    // while the instance is looked up.
    zvmi_client_os_params os{};
    // The notifier needs a reply bit in these parameters; the rest stays zero.
    os.reply_mask = 1;
    zvmi_client_type notifier = 0;
    zvmi_client_error e = zvmi_client_notifier_init(svc, &os, &notifier);
    if (e != ZVMI_NO_ERR) {
        blv_printf("zvmi_client_notifier_init failed: err[%d]%s", int(e), eol);
        return int(e);
    }
    zvmi_service_info info{};
    // From here the notifier exists, so failures no longer return at once but fall through to its
    // release at the end.
    e = zvmi_client_get_service_instance(svc, ZVMI_ANY_INSTANCE, &info);
    if (e != ZVMI_NO_ERR) {
        blv_printf("zvmi_client_get_any_service failed: err[%d]%s", int(e), eol);
    } else {
        zvmi_client_os_params client_os{};
        // The client is written only by this call; the null callback arguments mean that no
        // indication handler is registered for it.
        e = zvmi_client_init(&info, svc, nullptr, nullptr, &client_os, client);
        if (e != ZVMI_NO_ERR) blv_printf("zvmi_client_init failed: err[%d]%s", int(e), eol);
    }
    // Reached on success and on failure alike. The client opened above does not depend on the
    // notifier, and e still holds the first error, or 0.
    zvmi_client_release(notifier);
    return int(e);
}

// Each handle is published under the lock as soon as it is open, so the release can find those
// opened before a failure. A stored handle is overwritten without being released, so each setup
// must be paired with a release before the next.
int zvy5m_setup_command_channel(void) {
    for (Channel &c : g_channels) {
        zvmi_client_type h = 0;
        if (zv_init_service(c.svc(), &h) != 0) {
            blv_printf("zv_init_service failed: svc[%s]\n\r", c.name);
            // Closes the entries already opened: if the third service fails, the first two are
            // released and the others are skipped because their client is 0.
            zvy5m_release_command_channel();
            return -1;
        }
        zvrt::MutexGuard held(g_lock.get());
        c.client = h;
    }
    return 0;
}

int zvy5m_release_command_channel(void) {
    for (Channel &c : g_channels) {
        zvmi_client_type h = 0;
        {
            // Taking the handle and zeroing it in one locked step means that two simultaneous
            // releases cannot both get it, and requests starting afterwards see a closed channel.
            // The release call itself runs outside the lock.
            zvrt::MutexGuard held(g_lock.get());
            h = c.client;
            c.client = 0;
        }
        if (h != 0) zvmi_client_release(h);
    }
    return 0;
}

int zvz7k_request_get_sw_version(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    // Set before anything can fail, so the caller has an empty string, not old contents, whenever
    // 0 is returned from here on.
    buffer[0] = '\0';
    const zvmi_client_type h = client_of(g_dms);
    if (h == 0) return 0;
    dms_empty_msg_v01 req{};
    dms_get_sw_version_resp_msg_v01 resp{};
    const zvmi_client_error e =
        zvmi_client_send_msg_sync(h, ZVMI_DMS_GET_SW_VERSION_REQ, &req, sizeof req, &resp, sizeof resp, kSyncTimeoutMs);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) return 0;
    // Both sizes are passed: one bounds the writing, the other the reading of the modem's
    // fixed-size field.
    cm_request_internal::copy_text(buffer, size, resp.sw_version, sizeof resp.sw_version);
    return 2;
}

int zvz7k_request_get_serving_system_info(zvz7k_serving_system *out) {
    if (out == nullptr) return 0;
    nas_empty_msg_v01 req{};
    nas_get_serving_system_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_SERVING_SYSTEM_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        log_failure(e, resp.resp);
        return 0;
    }
    *out = {};
    if (resp.srv_status_valid) {
        out->status = resp.srv_status;
        // The cache is shared with zvz7k_request_get_roaming_status, which may run on another
        // thread. An answer without a service status leaves the cached one as it was.
        zvrt::MutexGuard held(g_lock.get());
        g_serving.service_status = resp.srv_status;
        CM_LOG("srv_status:%d\n\r", int(resp.srv_status));
    }
    // The count comes from the modem, so it is limited to the array's size before it is used as an
    // index.
    const uint32_t caps = resp.data_caps_valid ? std::min<uint32_t>(resp.data_caps_len, ZVMI_NAS_DATA_CAPS_MAX) : 0;
    if (caps != 0) {
        // The last capability in the list decides the type: a list of 5, 11 gives 4 (LTE), and a
        // list of 11, 5 gives 3 (WCDMA). An empty list leaves the 0 from the clearing above.
        switch (resp.data_caps[caps - 1]) {
        case 6: out->type = 1; break;
        case 1: out->type = 2; break;
        case 5: out->type = 3; break;
        case 11: out->type = 4; break;
        default: out->type = 0; break;
        }
        CM_LOG("srv_type:%d\n\r", int(out->type));
    }
    if (resp.roaming_ind_valid) {
        zvrt::MutexGuard held(g_lock.get());
        // The modem's indicator is the reverse of the cached flag: 0 means roaming and is kept as
        // 1, 1 means home and is kept as 0. Another value leaves the earlier flag standing.
        g_serving.roaming = resp.roaming_ind == 0 ? 1 : resp.roaming_ind == 1 ? 0 : g_serving.roaming;
        CM_LOG("roaming_status:%d\n\r", g_serving.roaming);
    } else {
        CM_LOG("get roaming status fail\n\r");
    }
    return 2;
}

int zvz7k_request_get_roaming_status(zvz7k_roaming_status *out) {
    if (out == nullptr) return 0;
    // Works on a copy taken under the lock, so status and flag come from the same moment.
    ServingCache c;
    {
        zvrt::MutexGuard held(g_lock.get());
        c = g_serving;
    }
    if (c.service_status == -1 || c.service_status == 2) {
        // While no roaming flag has been seen the record is left untouched and the request still
        // returns 2, so callers should initialise it beforehand.
        if (c.roaming == 0 || c.roaming == 1) *out = {uint8_t(c.roaming), uint8_t(c.roaming)};
    } else {
        // Only the status is set to unknown here; the indicator keeps the caller's value.
        out->status = 3;
        CM_LOG("no available service, keep roaming status as unknown\n\r");
    }
    return 2;
}

int zvz7k_request_get_sim_status(uint8_t *sim_state) {
    if (sim_state == nullptr) return 0;
    uim_get_card_status_req_msg_v01 req{};
    uim_get_card_status_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_uim, ZVMI_UIM_GET_CARD_STATUS_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        CM_LOG("QQ uim_get_card_status Fail: RET[%d], RESP[%d] , ERR[%d] QQQQQQ\n\r", int(e), int(resp.resp.result),
               int(resp.resp.error));
        return 0;
    }
    // The modem's card status lists its applications and, beside them,
    // their PIN1 states; a card that lists applications is present.
    zvz7k_card_info card{};
    // The card state is derived from the presence of the application list, and error_code stays 0
    // from the initialisation because nothing here fills it.
    card.card_state = resp.apps_valid ? 1 : 0;
    card.app_count = uint8_t(std::min<uint32_t>(resp.apps_valid ? resp.apps_len : 0, ZVMI_UIM_APPS_MAX));
    const uint32_t pins = resp.pin1_valid ? std::min<uint32_t>(resp.pin1_len, ZVMI_UIM_APPS_MAX) : 0;
    for (uint8_t i = 0; i < card.app_count; ++i) {
        card.apps[i].app_state = resp.apps[i].state;
        // The PIN1 list can be shorter than the application list. With two applications and one
        // PIN1 entry, the second application keeps pin1_state 0, unknown.
        if (i < pins) card.apps[i].pin1_state = resp.pin1[i];
    }
    CM_LOG("card_info.card_state=%u\n\r", unsigned(card.card_state));
    CM_LOG("card_info.app_info_len=%u\n\r", unsigned(card.app_count));
    const uint8_t code = parse_dev_sim_status(&card);
    if (card.card_state != 1) CM_LOG("card_status[%d], error_code=[%d]\n\r", int(card.card_state), int(card.error_code));
    CM_LOG("sim_status:%d\n\r", int(code));
    // A code of 0 means that nothing decided the state. It counts as a failure, and *sim_state
    // keeps its old value.
    if (code == 0) {
        CM_LOG("ERROR_sim\n\r");
        return 0;
    }
    *sim_state = code;
    return 2;
}

int zvz7k_request_get_signal_strength(zvz7k_signal_info *out) {
    if (out == nullptr) return 0;
    nas_empty_msg_v01 req{};
    nas_get_sig_info_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_SIG_INFO_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR) {
        CM_LOG("zvmi_client_send_msg_sync(ZVMI_NAS_GET_SIG_INFO_REQ_MSG_V01) failed: %d\n\r", int(e));
        return 0;
    }
    if (resp.resp.result != ZVMI_RESULT_SUCCESS) {
        CM_LOG("nas_get_sig_info_resp error: %d\n\r", int(resp.resp.error));
        return 0;
    }
    CM_LOG("GSM Signal Vaild[%d], RSSI[%d]\n\r", int(resp.gsm_rssi_valid), int(resp.gsm_rssi));
    CM_LOG("WCDMA Signal Vaild[%d], RSSI[%d], ECIO[%d]\n\r", int(resp.wcdma_valid), int(resp.wcdma.rssi),
           int(resp.wcdma.ecio));
    CM_LOG("LTE Signal Vaild[%d], RSSI[%d], RSRQ[%d], RSRP[%d], SNR[%d]\n\r", int(resp.lte_valid), int(resp.lte.rssi),
           int(resp.lte.rsrq), int(resp.lte.rsrp), int(resp.lte.snr));
    constexpr int32_t kNone = -999;
    // Starts from the caller's record, so a field that no branch below writes keeps the value it
    // came in with. The caller's record changes only at the end, after the modem has answered
    // successfully.
    zvz7k_signal_info r = *out;
    r.valid = 1;
    if (resp.lte_valid) {
        r.rssi = resp.lte.rssi;
        r.rsrq = resp.lte.rsrq;
        r.rsrp = resp.lte.rsrp;
        // Integer division drops the last digit towards zero: 125 becomes 12, and -15 becomes -1.
        r.snr = resp.lte.snr / 10;
        r.ecio = 0;
    } else {
        if (resp.wcdma_valid) {
            r.rssi = resp.wcdma.rssi;
            // The modem gives a positive count of half steps below zero: 12 becomes -6, and 7
            // becomes -3 because the division truncates. The cast comes first so that the negation
            // is done on a signed number.
            r.ecio = -int32_t(resp.wcdma.ecio) / 2;
        } else if (resp.gsm_rssi_valid) {
            r.rssi = resp.gsm_rssi;
        } else {
            CM_LOG("Non-3GPP RAT??\n\r");
        }
        // Applies to WCDMA, GSM and the case of no known radio, as these three values are filled
        // from the LTE answer alone. In the last case rssi keeps the caller's value although valid
        // is 1.
        r.rsrp = r.rsrq = r.snr = kNone;
    }
    *out = r;
    return 2;
}

int zvz7k_request_set_ue_edrx_params(const zvz7k_edrx_info *edrx) {
    if (edrx == nullptr) return 0;
    nas_edrx_msg_v01 req{};
    // An optional item counts only when its valid flag is set, so the five flags go with the five
    // values below.
    req.on_valid = req.cycle_valid = req.ptw_valid = req.radio_valid = req.ciot_valid = 1;
    // Any non-zero enable is sent as exactly 1.
    req.on = edrx->enable != 0 ? 1 : 0;
    req.cycle = edrx->cycle_length;
    req.ptw = edrx->ptw;
    req.radio = ZVMI_NAS_EDRX_RADIO_LTE;
    req.ciot = ZVMI_NAS_CIOT_M1;
    nas_result_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_SET_EDRX_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        CM_LOG("QQ nas_set_edrx Fail: RET[%d], RESP[%d] , ERR[%d] QQQQQQ\n", int(e), int(resp.resp.result),
               int(resp.resp.error));
        return 0;
    }
    return 2;
}

int zvz7k_request_get_ue_edrx_params(zvz7k_edrx_info *out) {
    if (out == nullptr) return 0;
    nas_edrx_msg_v01 req{};
    // The radio and mode select which eDRX setting is read. They must match those in the set
    // request, or the values read back would belong to another setting.
    req.radio_valid = req.ciot_valid = 1;
    req.radio = ZVMI_NAS_EDRX_RADIO_LTE;
    req.ciot = ZVMI_NAS_CIOT_M1;
    nas_get_edrx_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_EDRX_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        CM_LOG("QQ nas_get_edrx Fail: RET[%d], RESP[%d] , ERR[%d] QQQQQQ\n", int(e), int(resp.resp.result),
               int(resp.resp.error));
        return 0;
    }
    // Starts from zero and not from the caller's record, so an item missing from the answer reads
    // as 0 after a success.
    zvz7k_edrx_info r{};
    if (resp.on_valid) r.enable = resp.on;
    if (resp.cycle_valid) r.cycle_length = resp.cycle;
    if (resp.ptw_valid) r.ptw = resp.ptw;
    CM_LOG("edrx_enable:%d\n\r", int(r.enable));
    CM_LOG("edrx_cycle_length:%d\n\r", int(r.cycle_length));
    CM_LOG("edrx_ptw:%d\n\r", int(r.ptw));
    *out = r;
    return 2;
}

int zvz7k_request_set_pdp_context(const zvz7k_pdp_profile *profile) {
    if (profile == nullptr) return 0;
    Channel &wds = g_channels[3];
    wds_empty_v01 list_req{};
    // Both messages live on the heap. Zeroed memory leaves the optional items' valid flags off and
    // gives the failure log defined values to read when no answer arrives.
    auto *list = static_cast<wds_list_apns_resp_v01 *>(calloc(1, sizeof(wds_list_apns_resp_v01)));
    auto *req = static_cast<wds_apn_req_v01 *>(calloc(1, sizeof(wds_apn_req_v01)));
    if (list == nullptr || req == nullptr) {
        // One of the two may have been allocated; free accepts the null pointer of the other.
        free(list);
        free(req);
        return 0;
    }
    int rc = 0;
    zvmi_client_error e = send(wds, ZVMI_WDS_LIST_APNS_REQ, &list_req, list);
    // An empty table fails too: there is no attach entry to change, and list[0] below must exist.
    if (e != ZVMI_NO_ERR || list->resp.result != ZVMI_RESULT_SUCCESS || !list->list_valid || list->list_len == 0) {
        log_failure(e, list->resp);
    } else {
        // A reference into list, so list must stay allocated until the last use of attach.
        const wds_apn_entry_v01 &attach = list->list[0];
        CM_LOG("original attach pdn pdp type = %d, apn name = %s\n\r", int(attach.type), attach.name);
        // The old type and name tell the modem which entry is meant; the new_ fields carry what it
        // should become. Swapping them would address an entry under the profile's name.
        req->type = attach.type;
        cm_request_internal::copy_text(req->name, sizeof req->name, attach.name, sizeof attach.name);
        req->new_name_valid = 1;
        cm_request_internal::copy_text(req->new_name, sizeof req->new_name, profile->apn, sizeof profile->apn);
        req->new_type_valid = 1;
        req->new_type = cm_request_internal::attach_pdp_type(profile->pdp_type);
        req->auth_pref_valid = 1;
        // Credentials need both the flag at exactly 1 and a user name. With an empty name, neither
        // name nor password is sent, even if a password is given.
        const bool credentials = profile->credentials == 1 && profile->user[0] != '\0';
        // The preference is always sent, as 0 without credentials, so an authentication setting
        // from an earlier profile does not stay in force.
        req->auth_pref = credentials ? cm_request_internal::auth_preference(profile->auth_type) : 0;
        if (credentials) {
            req->user_valid = 1;
            cm_request_internal::copy_text(req->user, sizeof req->user, profile->user, sizeof profile->user);
            req->password_valid = 1;
            cm_request_internal::copy_text(req->password, sizeof req->password, profile->password,
                                           sizeof profile->password);
        }
        CM_LOG("zvmi_req.changed_apn_name = %s\n\r", req->new_name);
        CM_LOG("zvmi_req.username = %s\n\r", req->user);
        // The password itself never goes to the log.
        CM_LOG("zvmi_req.password length = %u\n\r", unsigned(strnlen(req->password, sizeof req->password)));
        CM_LOG("zvmi_req.authentication_preference =%d\n\r", int(req->auth_pref));
        CM_LOG("zvmi_req.changed_pdp_type = %d\n\r", int(req->new_type));
        wds_resp_v01 resp{};
        // rc becomes 2 only after this second message succeeds. A failure of either message goes
        // on to the same cleanup below.
        e = send(wds, ZVMI_WDS_MODIFY_APN_REQ, req, &resp);
        if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS)
            CM_LOG("Ret[%d], RESP[%d] Err[%d]\n\r", int(e), int(resp.resp.result), int(resp.resp.error));
        else
            rc = 2;
    }
    // The request held the credentials: cleared before the heap has it back.
    memset(req, 0, sizeof *req);
    free(req);
    free(list);
    return rc;
}

void zvz7k_request_set_priority_query(zvz7k_priority_query query) { g_priority_query.store(query); }

int zvz7k_request_gnss_holds_radio(void) { return gnss_holds_radio() ? 1 : 0; }

int zvz7k_request_get_cell_id_info(uint32_t *cell_id) {
    if (cell_id == nullptr) return 0;
    // Returns success without touching *cell_id, so a result of 2 does not prove a fresh value;
    // callers that need to know can ask zvz7k_request_gnss_holds_radio.
    if (gnss_holds_radio()) return 2;
    nas_get_cell_loc_info_resp_msg_v01 resp{};
    if (!read_cell_location(&resp)) return 0;
    // An answer without an LTE cell id is still a success, with the caller's value kept.
    if (resp.lte_cell_id_valid) {
        *cell_id = resp.lte_cell_id;
        CM_LOG("cell_id:%X\n\r", unsigned(*cell_id));
    }
    return 2;
}

int zvz7k_request_get_cell_location_info(zvz7k_cell_location *out) {
    if (out == nullptr) return 0;
    // Comes before the record is cleared, so a caller keeps its previous neighbour lists while the
    // GNSS engine holds the radio.
    if (gnss_holds_radio()) return 2;
    nas_get_cell_loc_info_resp_msg_v01 resp{};
    if (!read_cell_location(&resp)) return 0;
    cm_request_internal::cell_location_from(resp, out);
    if (resp.timing_advance_valid) CM_LOG("ta: %d\n\r", int(out->timing_advance));
    if (resp.lte_intra_valid) CM_LOG("intra\n\r");
    return 2;
}

int zvz7k_request_get_current_band_info(zvz7k_band_info *out) {
    if (out == nullptr) return 0;
    nas_empty_msg_v01 req{};
    nas_get_rf_band_info_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_RF_BAND_INFO_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        log_failure(e, resp.resp);
        return 0;
    }
    if (!resp.rf_band_info_valid || resp.rf_band_info_len == 0) {
        CM_LOG("error\n\r");
        return 0;
    }
    // Only the first entry is used, even when the modem lists several radio interfaces.
    const nas_rf_band_v01 &b = resp.rf_band_info[0];
    if (b.radio_if == ZVMI_NAS_RADIO_IF_UMTS) {
        CM_LOG("UMTS\n\r");
        // Values above 79 are shifted down to the band number: 80 gives 1 and 84 gives 5, while 79
        // and below pass unchanged.
        out->band = b.active_band > 79 ? uint32_t(b.active_band) - 79 : b.active_band;
    } else if (b.radio_if == ZVMI_NAS_RADIO_IF_LTE) {
        CM_LOG("LTE\n\r");
        out->band = cm_request_internal::lte_band_of(b.active_band);
    } else {
        // Leaves before the channel is written, so band and channel are either both updated or
        // both kept.
        return 2;
    }
    out->channel = b.active_channel;
    return 2;
}

int zvz7k_request_get_imei_info(char imei[ZVZ7K_IMEI_LEN]) {
    if (imei == nullptr) return 0;
    dms_empty_msg_v01 req{};
    dms_get_serials_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_dms, ZVMI_DMS_GET_SERIALS_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS || !resp.imei_valid) {
        CM_LOG("ERROR_imei\n\r");
        // The caller gets a printable "0" here, so the text can be used without looking at the
        // return value.
        snprintf(imei, ZVZ7K_IMEI_LEN, "%s", "0");
        return 0;
    }
    cm_request_internal::copy_text(imei, ZVZ7K_IMEI_LEN, resp.imei, sizeof resp.imei);
    CM_LOG("imei:%s\n\r", imei);
    return 2;
}

int zvz7k_request_get_imsi_info(zvz7k_imsi_info *out) {
    if (out == nullptr) return 0;
    // File ids are sent low byte first, so 3F00 becomes 00 3F and 7FFF becomes FF 7F. The path
    // names the directories above the file; the file's own id is passed separately.
    static const uint8_t kPath[] = {0x00, 0x3F, 0xFF, 0x7F};   // 3F00 7FFF
    auto *resp = static_cast<uim_read_transparent_resp_msg_v01 *>(calloc(1, sizeof(uim_read_transparent_resp_msg_v01)));
    if (resp == nullptr) return 0;
    const zvmi_client_error e = read_sim_file(ZVMI_UIM_FILE_IMSI, kPath, sizeof kPath, resp);
    int rc = 0;
    if (e != ZVMI_NO_ERR || resp->resp.result != ZVMI_RESULT_SUCCESS || !resp->content_valid) {
        CM_LOG("ret=%d,result=%d,error=%d\n\r", int(e), int(resp->resp.result), int(resp->resp.error));
    } else {
        // The parser returns 2 or a failure and is given the record directly; its result becomes
        // this request's result.
        rc = cm_request_internal::imsi_from_file(resp->content, resp->content_len, out);
        if (rc != 2) CM_LOG("invalid imsi..\n\r");
    }
    if (rc != 2) CM_LOG("ERROR_imsi\n\r");
    free(resp);
    return rc;
}

int zvz7k_request_get_iccid(char iccid[ZVZ7K_ICCID_LEN]) {
    if (iccid == nullptr) return 0;
    static const uint8_t kPath[] = {0x00, 0x3F};   // 3F00
    auto *resp = static_cast<uim_read_transparent_resp_msg_v01 *>(calloc(1, sizeof(uim_read_transparent_resp_msg_v01)));
    if (resp == nullptr) return 0;
    const zvmi_client_error e = read_sim_file(ZVMI_UIM_FILE_ICCID, kPath, sizeof kPath, resp);
    int rc = 0;
    if (e != ZVMI_NO_ERR || resp->resp.result != ZVMI_RESULT_SUCCESS || !resp->content_valid) {
        log_failure(e, resp->resp);
    } else {
        rc = cm_request_internal::iccid_from_file(resp->content, resp->content_len, iccid);
    }
    // A read that failed and a content the parser refused meet here, so both replace whatever is
    // in the buffer with "0".
    if (rc == 2) {
        CM_LOG("ICCID:%s\n\r", iccid);
    } else {
        CM_LOG("Error_iccid\n\r");
        snprintf(iccid, ZVZ7K_ICCID_LEN, "%s", "0");
    }
    free(resp);
    return rc;
}

int zvz7k_request_set_radio_mode(uint8_t mode, uint8_t *out) {
    dms_set_operating_mode_req_msg_v01 req{};
    // The modem's numbering is the reverse of the caller's: 1 is sent as 0. Any mode other than 1
    // asks for low power.
    req.operating_mode = mode == 1 ? 0 : 1;   // 0 online, 1 low power
    dms_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_dms, ZVMI_DMS_SET_OPERATING_MODE_REQ, &req, &resp);
    CM_LOG("set radio mode %d: RET[%d], RESP[%d], ERR[%d]\n\r", int(mode), int(e), int(resp.resp.result),
           int(resp.resp.error));
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) return 0;
    // Reports the mode that was asked for, not one read back from the modem. A null out is allowed
    // for callers that do not need it.
    if (out != nullptr) *out = mode;
    return 2;
}

int zvz7k_request_get_current_operator(zvz7k_operator_info *out) {
    if (out == nullptr) return 0;
    nas_empty_msg_v01 req{};
    nas_get_sys_info_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_SYS_INFO_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        log_failure(e, resp.resp);
        return 0;
    }
    // When several systems are reported the first in this order wins: LTE, then WCDMA, then GSM.
    // The pointer refers into resp and also serves below to tell LTE from the others.
    const nas_sys_v01 *sys = resp.lte_sys_valid     ? &resp.lte_sys
                             : resp.wcdma_sys_valid ? &resp.wcdma_sys
                             : resp.gsm_sys_valid   ? &resp.gsm_sys
                                                    : nullptr;
    if (sys == nullptr) {
        CM_LOG("no system information\n\r");
        return 0;
    }
    // Digits as characters; a missing third MNC digit is 0xFF.
    auto number = [](const uint8_t *d) {
        uint32_t v = 0;
        // Stops at the first byte that is not a digit: '3','1','0' gives 310, and '2','6',0xFF
        // gives 26. With no digit at all the result is 0.
        for (int i = 0; i < 3 && d[i] >= '0' && d[i] <= '9'; ++i) v = v * 10 + uint32_t(d[i] - '0');
        return v;
    };
    // Only one of lac and tac is written below, and the other keeps the caller's value: after an
    // LTE answer, lac is whatever the record held before.
    zvz7k_operator_info r = *out;
    r.mcc = number(sys->mcc);
    r.mnc = number(sys->mnc);
    if (sys == &resp.lte_sys)
        r.tac = sys->area_code;
    else
        r.lac = sys->area_code;
    r.cell_id = sys->cell_id;
    CM_LOG("mcc:%u, mnc:%u, lac:%u, tac:%u, cell id:%u\n\r", unsigned(r.mcc), unsigned(r.mnc), unsigned(r.lac),
           unsigned(r.tac), unsigned(r.cell_id));
    *out = r;
    return 2;
}

int zvz7k_request_set_frequency_band(const zvz7k_band_selection *sel) {
    if (sel == nullptr) return 0;
    auto mask = [](uint32_t count, const uint32_t *bands) {
        uint32_t m = 0;
        // The count is limited to the array's size. Bands outside 1 to 32 are skipped, as shifting
        // a 32-bit value by 32 or more is undefined; a repeated band sets the same bit again.
        for (uint32_t i = 0; i < std::min<uint32_t>(count, ZVZ7K_BANDS_MAX); ++i)
            if (bands[i] >= 1 && bands[i] <= 32) m |= 1u << (bands[i] - 1);
        return m;
    };
    nas_set_sys_sel_pref_req_msg_v01 req{};
    req.m1_bands = mask(sel->m1_count, sel->m1_bands);
    req.nb1_bands = mask(sel->nb1_count, sel->nb1_bands);
    // Decided by the mask and not by the count, so a list holding only out-of-range bands is
    // treated as empty and is not sent as a preference for no band.
    req.m1_bands_valid = req.m1_bands != 0;
    req.nb1_bands_valid = req.nb1_bands != 0;
    // Nothing usable in either list returns 0 without a message, the same value as a refusal by
    // the modem.
    if (!req.m1_bands_valid && !req.nb1_bands_valid) return 0;
    nas_result_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_SET_SYS_SEL_PREF_REQ, &req, &resp);
    CM_LOG("set band: RET[%d], RESP[%d], ERR[%d]\n\r", int(e), int(resp.resp.result), int(resp.resp.error));
    return e == ZVMI_NO_ERR && resp.resp.result == ZVMI_RESULT_SUCCESS ? 2 : 0;
}

int zvz7k_request_get_tx_rx_power(uint8_t service_type, zvz7k_tx_rx_power *out) {
    if (out == nullptr) return 0;
    nas_get_tx_rx_info_req_msg_v01 req{};
    req.radio_if = service_type == 3 ? ZVMI_NAS_RADIO_IF_UMTS : service_type == 4 ? ZVMI_NAS_RADIO_IF_LTE : 0;
    nas_get_tx_rx_info_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_TX_RX_INFO_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        log_failure(e, resp.resp);
        return 0;
    }
    // Starts from the caller's values, so the receive power survives an answer that carries
    // neither chain.
    zvz7k_tx_rx_power r = *out;
    {
        // The lock covers g_last_tx, which is passed by pointer as the remembered transmit power
        // shared by callers on different threads.
        zvrt::MutexGuard held(g_lock.get());
        cm_request_internal::tx_rx_from(resp, &g_last_tx, &r);
    }
    if (r.tx_valid) CM_LOG("tx:%d\n\r", int(r.tx));
    else CM_LOG("NO TX\n\r");
    if (resp.rx_chain_0_valid || resp.rx_chain_1_valid) CM_LOG("rx:%d\n\r", int(r.rx));
    *out = r;
    return 2;
}

int zvz7k_request_get_network_time(zvz7k_network_time *out) {
    if (out == nullptr) return 0;
    nas_empty_msg_v01 req{};
    nas_get_network_time_resp_msg_v01 resp{};
    const zvmi_client_error e = send(g_nas, ZVMI_NAS_GET_NETWORK_TIME_REQ, &req, &resp);
    zvz7k_network_time t{};
    // The order of the conditions matters: the answer is converted only after both the call and
    // the modem reported success. The conversion fills a local record, so a refused time never
    // reaches *out.
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS ||
        cm_request_internal::network_time_from(resp, &t) != 2) {
        CM_LOG("QQ nas_get_network_time_info Fail: RET[%d], RESP[%d] , ERR[%d] QQQQQQ\n", int(e),
               int(resp.resp.result), int(resp.resp.error));
        return 0;
    }
    CM_LOG("Year:%u, Month:%u, Day:%u, Hour:%u, Minute:%u, Second:%u", unsigned(t.year), unsigned(t.month),
           unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    *out = t;
    return 2;
}

int zvz7k_request_set_sim_power_on_off(uint8_t on) {
    uim_power_req_msg_v01 req{};
    req.slot = ZVMI_UIM_SLOT_1;
    // Sent with power-up only; a power-down request leaves the item out.
    if (on != 0) req.ignore_hot_swap_valid = 1;   // present, value 0
    uim_power_resp_msg_v01 resp{};
    const zvmi_client_error e =
        send(g_uim, on != 0 ? ZVMI_UIM_POWER_UP_REQ : ZVMI_UIM_POWER_DOWN_REQ, &req, &resp);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        CM_LOG("err[%d], zvmi_resp.resp.result[%d], zvmi_resp.resp.error[%d]\n", int(e), int(resp.resp.result),
               int(resp.resp.error));
        return 0;
    }
    return 2;
}

}  // extern "C"
