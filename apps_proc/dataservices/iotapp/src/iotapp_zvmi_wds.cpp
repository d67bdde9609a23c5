// iotapp_zvmi_wds: wireless data for applications: the modem's APN table, and
// its packet statistics reports as notifications.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ds_zvmi_client_helper.h"
#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "iotapp_zvmi_common.h"
#include "msg.h"
#include "wds_v01.h"

namespace {

// Device-information ids of the byte counters.
constexpr uint8_t kIdTxBytes = 37, kIdRxBytes = 38;

// Shared by all requests to the modem's wireless data service. iotapp_zvmi_wds_init has to open it
// before the APN functions can work.
iotapp::ClientSlot g_wds{"WDS", {}, 0, 0, {}};

// Handed to iotapp::client_open as the way to open this client, so that it is bound to the
// rmnet_data0 interface.
zvmi_client_error open_bound(const zvmi_idl_service_object *svc, uint32_t instance, zvmi_client_ind_cb ind_cb,
                             void *ind_data, zvmi_client_os_params *os_params, uint32_t timeout_ms,
                             zvmi_client_type *out) {
    return zvmi_client_wds_init_instance("rmnet_data0", svc, instance, ind_cb, ind_data, os_params, timeout_ms, out);
}

void post_count(uint8_t id, uint64_t v) {
    char text[24];
    // The largest 64-bit count has 20 digits, which fits with its terminator.
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    iotapp::post_info(id, text);
}

void on_indication(zvmi_client_type h, uint32_t msg, const void *p, uint32_t n, void *) {
    if (msg != ZVMI_WDS_EVENT_REPORT_IND) return;
    auto *ind = static_cast<wds_event_report_ind_v01 *>(calloc(1, sizeof(wds_event_report_ind_v01)));
    if (ind == nullptr) return;
    if (zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, ind, sizeof *ind) == ZVMI_NO_ERR) {
        // The counters are independent: a report with just one of them posts just that one.
        if (ind->tx_bytes_valid != 0) post_count(kIdTxBytes, ind->tx_bytes);
        if (ind->rx_bytes_valid != 0) post_count(kIdRxBytes, ind->rx_bytes);
    }
    free(ind);
}

// dst needs max + 1 bytes, because the terminator comes after up to max characters. With a max of
// 4, "internet" becomes "inte". The bound on strnlen also keeps it from reading further into src
// than needed.
void copy_cut(char *dst, size_t max, const char *src) {
    const size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Add (type is the entry's) or modify (the entry of type and name gets
// new_type).
int apn_change(uint32_t msg, const char *name, uint8_t type, const uint8_t *new_type, const char *user,
               const char *password, const char *func) {
    if (name == nullptr) return -1;
    auto *req = static_cast<wds_apn_req_v01 *>(calloc(1, sizeof(wds_apn_req_v01)));
    if (req == nullptr) return -1;
    copy_cut(req->name, ZVMI_WDS_APN_MAX, name);
    req->type = type;
    // The valid flags tell the modem which fields count. A null new_type, user or password leaves
    // its flag at 0 from the calloc.
    if (new_type != nullptr) {
        req->new_type_valid = 1;
        req->new_type = *new_type;
    }
    if (user != nullptr) {
        req->user_valid = 1;
        copy_cut(req->user, ZVMI_WDS_USER_MAX, user);
    }
    if (password != nullptr) {
        req->password_valid = 1;
        copy_cut(req->password, ZVMI_WDS_USER_MAX, password);
    }
    wds_resp_v01 resp{};
    const int rc = iotapp::send_sync(g_wds, msg, req, sizeof *req, &resp, sizeof resp, func);
    // The request held the password: leave none of it on the heap.
    memset(req, 0, sizeof *req);
    free(req);
    return rc;
}

// The caller frees the list. Null covers a failed allocation and a failed exchange, while an empty
// table is a list without entries.
wds_list_apns_resp_v01 *list(const char *func) {
    wds_empty_v01 req{};
    auto *resp = static_cast<wds_list_apns_resp_v01 *>(calloc(1, sizeof(wds_list_apns_resp_v01)));
    if (resp != nullptr &&
        iotapp::send_sync(g_wds, ZVMI_WDS_LIST_APNS_REQ, &req, sizeof req, resp, sizeof *resp, func) != 0) {
        free(resp);
        return nullptr;
    }
    return resp;
}

// The entry of the list whose name matches, or null.
const wds_apn_entry_v01 *find(const wds_list_apns_resp_v01 &l, const char *name) {
    if (l.list_valid == 0) return nullptr;
    char cut[ZVMI_WDS_APN_MAX + 1];
    // The name is cut to the length used when entries are sent, so an overlong name still finds
    // its shortened entry. The comparison ignores case.
    copy_cut(cut, ZVMI_WDS_APN_MAX, name);
    for (uint32_t i = 0; i < l.list_len && i < ZVMI_WDS_APN_LIST_MAX; ++i)
        if (strcasecmp(l.list[i].name, cut) == 0) return &l.list[i];
    return nullptr;
}

}  // namespace

extern "C" {

int iotapp_zvmi_wds_init(void) { return iotapp::client_open(g_wds, WDS_V01_SERVICE_OBJECT(), on_indication, __func__, open_bound); }

void iotapp_zvmi_wds_release(void) { iotapp::client_release(g_wds, "IOT_COMMON: wds client release success \n"); }

int iotapp_zvmi_wds_add_apn(const char *name, uint8_t type, const char *user, const char *password) {
    // An added entry's type travels in new_type, and the request's own type field is 0.
    return apn_change(ZVMI_WDS_ADD_APN_REQ, name, 0, &type, user, password, __func__);
}

// The pair of name and type picks the entry. A null user or password is left out of the request.
int iotapp_zvmi_wds_modify_apn(const char *name, uint8_t type, uint8_t new_type, const char *user,
                               const char *password) {
    return apn_change(ZVMI_WDS_MODIFY_APN_REQ, name, type, &new_type, user, password, __func__);
}

int iotapp_zvmi_wds_delete_apn(const char *name, uint8_t type) {
    if (name == nullptr) return -1;
    wds_apn_key_req_v01 req{};
    req.type = type;
    copy_cut(req.name, ZVMI_WDS_APN_MAX, name);
    wds_resp_v01 resp{};
    return iotapp::send_sync(g_wds, ZVMI_WDS_DELETE_APN_REQ, &req, sizeof req, &resp, sizeof resp, __func__);
}

// Gives 1 if the modem has the name, 0 if not, and -1 if it gave no answer. The request's type
// stays 0.
int iotapp_zvmi_wds_query_apn(const char *name) {
    if (name == nullptr) return -1;
    wds_apn_key_req_v01 req{};
    copy_cut(req.name, ZVMI_WDS_APN_MAX, name);
    wds_query_apn_resp_v01 resp{};
    if (iotapp::send_sync(g_wds, ZVMI_WDS_QUERY_APN_REQ, &req, sizeof req, &resp, sizeof resp, __func__) != 0 ||
        resp.found_valid == 0)
        return -1;
    return resp.found != 0 ? 1 : 0;
}

int iotapp_zvmi_wds_list_apns(iotapp_apn_entry *out, uint32_t max) {
    // A null out is accepted with a max of 0. The modem is still asked, and the result is then 0.
    if (out == nullptr && max != 0) return -1;
    wds_list_apns_resp_v01 *l = list(__func__);
    if (l == nullptr) return -1;
    uint32_t n = 0;
    if (l->list_valid != 0)
        for (; n < l->list_len && n < ZVMI_WDS_APN_LIST_MAX && n < max; ++n) {
            out[n].type = l->list[n].type;
            copy_cut(out[n].name, IOTAPP_APN_NAME_MAX, l->list[n].name);
        }
    free(l);
    return int(n);
}

int iotapp_zvmi_wds_get_apn_type(const char *name) {
    if (name == nullptr) return -1;
    wds_list_apns_resp_v01 *l = list(__func__);
    if (l == nullptr) return -1;
    const wds_apn_entry_v01 *e = find(*l, name);
    // Must be read before the free, since e points into the list.
    const int type = e != nullptr ? e->type : -1;
    free(l);
    return type;
}

int iotapp_zvmi_wds_set_apn_type(const char *name, uint8_t type) {
    if (name == nullptr) return -1;
    wds_list_apns_resp_v01 *l = list(__func__);
    if (l == nullptr) return -1;
    const wds_apn_entry_v01 *e = find(*l, name);
    int rc = -1;
    // The modification below uses the name and type from the table as its key, so the caller's
    // spelling may differ in case. The list must stay allocated until that call returns.
    if (e == nullptr)
        IOTAPP_LOG(MSG_LVL_ERROR, "%s(): no APN %s in the modem's table", __func__, name);
    else
        rc = apn_change(ZVMI_WDS_MODIFY_APN_REQ, e->name, e->type, &type, nullptr, nullptr, __func__);
    free(l);
    return rc;
}

int iotapp_zvmi_wds_search_profile(const char *apn, uint8_t pdp_type, uint8_t *found_type) {
    if (apn == nullptr || found_type == nullptr) return -1;
    wds_list_apns_resp_v01 *l = list(__func__);
    if (l == nullptr) return -1;
    // The modem's table holds a name once, whatever its type.
    const wds_apn_entry_v01 *e = find(*l, apn);
    // The result is 0 for an entry of the wanted type, 1 when type 3 is wanted and the entry has 0
    // or 2, and 2 for no match. Wanting 3 and finding 2 gives 1 with found_type 2. Wanting 0 and
    // finding 2 gives 2, and found_type is not written.
    int rc = 2;
    if (e != nullptr && e->type == pdp_type)
        rc = 0;
    else if (e != nullptr && pdp_type == 3 && (e->type == 0 || e->type == 2))
        rc = 1;
    if (rc != 2) *found_type = e->type;
    free(l);
    return rc;
}

int iotapp_zvmi_wds_create_profile(const iotapp_wds_profile *p) {
    if (p == nullptr) return -1;
    int rc = iotapp_zvmi_wds_add_apn(p->apn, p->pdp_type, p->user_valid ? p->user : nullptr,
                                     p->password_valid ? p->password : nullptr);
    // The table takes the authentication only in a modification.
    if (rc == 0 && p->auth_valid) {
        // Works on a copy because p is const. The entry just added has the type pdp_type, so that
        // becomes the key for finding it, and the user and password are left out as the addition
        // already sent them.
        iotapp_wds_profile m = *p;
        m.found_type = p->pdp_type;
        m.user_valid = m.password_valid = 0;
        rc = iotapp_zvmi_wds_modify_profile(&m);
        memset(&m, 0, sizeof m);
    }
    return rc;
}

// The entry is found by apn and found_type, and pdp_type is what it becomes. A caller who keeps
// the type must therefore set both to the same value.
int iotapp_zvmi_wds_modify_profile(const iotapp_wds_profile *p) {
    if (p == nullptr) return -1;
    auto *req = static_cast<wds_apn_req_v01 *>(calloc(1, sizeof(wds_apn_req_v01)));
    if (req == nullptr) return -1;
    copy_cut(req->name, ZVMI_WDS_APN_MAX, p->apn);
    req->type = p->found_type;
    req->new_type_valid = 1;
    req->new_type = p->pdp_type;
    if (p->user_valid) {
        req->user_valid = 1;
        copy_cut(req->user, ZVMI_WDS_USER_MAX, p->user);
    }
    if (p->password_valid) {
        req->password_valid = 1;
        copy_cut(req->password, ZVMI_WDS_USER_MAX, p->password);
    }
    if (p->auth_valid) {
        req->auth_pref_valid = 1;
        req->auth_pref = p->auth;
    }
    wds_resp_v01 resp{};
    const int rc = iotapp::send_sync(g_wds, ZVMI_WDS_MODIFY_APN_REQ, req, sizeof *req, &resp, sizeof resp, __func__);
    memset(req, 0, sizeof *req);
    free(req);
    return rc;
}

int iotapp_zvmi_wds_profile_disabled(const char *apn, uint8_t pdp_type) {
    // Required by the search but not used afterwards. A search result of 1, a near match in type,
    // gives -1 here just as no match does.
    uint8_t found = 0;
    // The modem's table keeps no disabled state: a profile it has is in use.
    return iotapp_zvmi_wds_search_profile(apn, pdp_type, &found) == 0 ? 0 : -1;
}

// Renames an entry found by its old name and type. No new type, user or password is marked valid,
// so the request carries the name change alone.
int iotapp_zvmi_wds_update_profile_apn(const char *old_apn, const char *new_apn, uint8_t pdp_type) {
    if (old_apn == nullptr || new_apn == nullptr) return -1;
    auto *req = static_cast<wds_apn_req_v01 *>(calloc(1, sizeof(wds_apn_req_v01)));
    if (req == nullptr) return -1;
    copy_cut(req->name, ZVMI_WDS_APN_MAX, old_apn);
    req->type = pdp_type;
    req->new_name_valid = 1;
    copy_cut(req->new_name, ZVMI_WDS_APN_MAX, new_apn);
    wds_resp_v01 resp{};
    const int rc = iotapp::send_sync(g_wds, ZVMI_WDS_MODIFY_APN_REQ, req, sizeof *req, &resp, sizeof resp, __func__);
    free(req);
    return rc;
}

}  // extern "C"

void iotapp::forget_wds() { g_wds = iotapp::ClientSlot{"WDS", {}, 0, 0, {}}; }
