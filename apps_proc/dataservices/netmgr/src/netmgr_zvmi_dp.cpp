// The data path's data format (WDA) and filter (DFS) clients.
#include "netmgr_zvmi_dp.h"

#include <string.h>

#include "msg.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_wds.h"

// Every exchange here is a synchronous request bounded by NETMGR_ZVMI_TIMEOUT_MS, and it succeeds
// only when both the transport and the modem's result report no error. The data format half opens
// a client inside wda_request and releases it before returning, so its callers hold no handle. The
// filter half works on a handle that the caller gets from netmgr_dfs_init, passes to the bind, add
// and remove calls, and gives back through netmgr_dfs_release. The one piece of state used across
// calls is the data_format_configured flag in netmgr_g.
MSG_SSID_REGISTER(MSG_SSID_DS);

// ---- data format (netmgr_zvmi_wda) --------------------------------------------------

namespace {

constexpr char kDataFormatDev[] = "rmnet_data0";

void *as_ptr(zvmi_client_type h) { return reinterpret_cast<void *>(uintptr_t(h)); }

// One WDA request on a client of its own.
int wda_request(uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len, const char *what) {
    zvmi_client_type h = 0;
    const zvmi_client_error rc =
        zvmi_client_init_instance(WDA_V01_SERVICE_OBJECT(), ZVMI_ANY_INSTANCE, nullptr, nullptr, nullptr,
                                  NETMGR_ZVMI_TIMEOUT_MS, &h);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to initialize the WDA ZVMI client[%d]", rc);
        MSG_LOG(MSG_LVL_ERROR, "ZVMI WDA client initialization failed");
        return -1;
    }
    MSG_LOG(MSG_LVL_LOW, "ZVMI WDA client initialization successful with client id[%p]", as_ptr(h));
    // The outcome is kept and not tested yet, so that the client is released on the failing path
    // as well.
    const zvmi_client_error sent = zvmi_client_send_msg_sync(h, msg, req, req_len, resp, resp_len, NETMGR_ZVMI_TIMEOUT_MS);
    zvmi_response_type r;
    // The result is read from the start of resp, so a type passed here must begin with a
    // zvmi_response_type. The callers zero resp first; a reply that was never filled in then reads
    // as result 0, and only the test of sent reveals the failure.
    memcpy(&r, resp, sizeof r);
    const zvmi_client_error released = zvmi_client_release(h);
    // A failed release is only logged; the return value depends on the request alone.
    if (released != ZVMI_NO_ERR) MSG_LOG(MSG_LVL_ERROR, "Failed to release the WDA ZVMI client[%d]", released);
    if (sent != ZVMI_NO_ERR || r.result != 0) {
        // The number logged is the transport error if there was one, otherwise the error the modem
        // gave in its response.
        MSG_LOG(MSG_LVL_ERROR, "%s with error[%d]", what, sent != ZVMI_NO_ERR ? sent : r.error);
        return -1;
    }
    return 0;
}

// A value sent must come back the same.
bool same(uint8_t sent_valid, uint32_t sent, uint8_t got_valid, uint32_t got) {
    // A field that was not sent passes whatever the modem answers. A sent 5 passes only on a valid
    // 5: an answer of 0, or a 5 without its valid flag, fails.
    return !sent_valid || (got_valid && got == sent);
}

// The valid flags are not printed, so a 0 in the log can also stand for a field the modem left
// out.
void log_format(const char *what, const char *dev, const wda_data_format_resp_v01 &f) {
    MSG_LOG_SPRINTF(MSG_LVL_MED, "%s : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d\n", what, dev, f.ll_prot, f.qos,
                    f.ul_agg, f.dl_agg);
    MSG_LOG_SPRINTF(MSG_LVL_MED, "%s : dl_pkt=%d, dl_size=%d, qos_hdr=%d, dl_pad=%d, fc=%d\n", what, f.dl_max_dgrams,
                    f.dl_max_size, f.qos_hdr, f.dl_pad, f.flow_ctl);
}

}  // namespace

// When the modem answers with other values the return is -1, but resp still holds its answer, so
// the caller can see which value differed. With a null argument nothing is touched.
int netmgr_wda_set_data_format(const char *dev_name, wda_set_data_format_req_v01 *req, wda_data_format_resp_v01 *resp) {
    if (dev_name == nullptr || req == nullptr || resp == nullptr) return -1;
    // This overwrites any endpoint the caller put in req, and the change stays visible to the
    // caller afterwards.
    req->ep_valid = 1;
    req->ep = {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Setting WDA data format : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d\n", dev_name,
                    req->ll_prot, req->qos, req->ul_agg, req->dl_agg);
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Setting WDA data format : dl_pkt=%d, dl_size=%d, qos_hdr=%d, dl_pad=%d, fc=%d\n",
                    req->dl_max_dgrams, req->dl_max_size, req->qos_hdr, req->dl_pad, req->flow_ctl);
    memset(resp, 0, sizeof *resp);
    if (wda_request(ZVMI_WDA_SET_DATA_FORMAT_REQ, req, sizeof *req, resp, sizeof *resp,
                    "Setting the WDA data format failed") != 0)
        return -1;
    const wda_data_format_resp_v01 &r = *resp;
    // A result of 0 is not enough, because the modem may answer with values other than those asked
    // for. For the request of netmgr_call_config_data_format only qos, ul_agg and dl_agg are
    // really compared; the other six have a valid flag of 0 and pass.
    const bool accepted = same(req->qos_valid, req->qos, r.qos_valid, r.qos) &&
                          same(req->ll_prot_valid, req->ll_prot, r.ll_prot_valid, r.ll_prot) &&
                          same(req->ul_agg_valid, req->ul_agg, r.ul_agg_valid, r.ul_agg) &&
                          same(req->dl_agg_valid, req->dl_agg, r.dl_agg_valid, r.dl_agg) &&
                          same(req->dl_max_dgrams_valid, req->dl_max_dgrams, r.dl_max_dgrams_valid, r.dl_max_dgrams) &&
                          same(req->dl_max_size_valid, req->dl_max_size, r.dl_max_size_valid, r.dl_max_size) &&
                          same(req->qos_hdr_valid, req->qos_hdr, r.qos_hdr_valid, r.qos_hdr) &&
                          same(req->dl_pad_valid, req->dl_pad, r.dl_pad_valid, r.dl_pad) &&
                          same(req->flow_ctl_valid, req->flow_ctl, r.flow_ctl_valid, r.flow_ctl);
    if (!accepted) {
        log_format("Modem rejected data format and responded with", dev_name, r);
        return -1;
    }
    return 0;
}

// alt_ep may be null only when use_alt_ep is 0, and it is then ignored in favour of the fixed
// endpoint. resp is zeroed before the request, so it carries no values over from an earlier call.
int netmgr_wda_get_data_format(const char *dev_name, int use_alt_ep, const zvmi_data_ep_v01 *alt_ep,
                               wda_data_format_resp_v01 *resp) {
    if (dev_name == nullptr || resp == nullptr || (use_alt_ep && alt_ep == nullptr)) return -1;
    wda_get_data_format_req_v01 req{};
    req.ep_valid = 1;
    req.ep = use_alt_ep ? *alt_ep : zvmi_data_ep_v01{ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    memset(resp, 0, sizeof *resp);
    if (wda_request(ZVMI_WDA_GET_DATA_FORMAT_REQ, &req, sizeof req, resp, sizeof *resp,
                    "Getting the WDA data format failed") != 0)
        return -1;
    log_format("Modem responded with WDA data format", dev_name, *resp);
    return 0;
}

// Either output pointer may be null when the caller wants only the other limit.
int netmgr_wda_get_ul_agg_params(const char *dev_name, uint32_t *max_dgrams, uint32_t *max_size) {
    wda_data_format_resp_v01 resp{};
    // Cleared before the request, so that a failed exchange and a limit the modem leaves out both
    // read as 0.
    if (max_dgrams != nullptr) *max_dgrams = 0;
    if (max_size != nullptr) *max_size = 0;
    if (netmgr_wda_get_data_format(dev_name, 0, nullptr, &resp) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get the WDA data format from the modem");
        return 0;
    }
    // Each limit depends on its own valid flag, so one can be filled in while the other stays 0.
    if (max_dgrams != nullptr && resp.ul_max_dgrams_valid) *max_dgrams = resp.ul_max_dgrams;
    if (max_size != nullptr && resp.ul_max_size_valid) *max_size = resp.ul_max_size;
    return 0;
}

int netmgr_wda_set_zvmap_settings(const char *dev_name, wda_set_zvmap_req_v01 *req, wda_set_zvmap_resp_v01 *resp) {
    if (dev_name == nullptr || req == nullptr || resp == nullptr) return -1;
    req->ep_valid = 1;
    req->ep = {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    memset(resp, 0, sizeof *resp);
    if (wda_request(ZVMI_WDA_SET_ZVMAP_REQ, req, sizeof *req, resp, sizeof *resp, "Setting the ZVMAP settings failed") != 0)
        return -1;
    // Only ibfc is checked against the answer, and only if it was sent. Sending 1 and getting back
    // 0, or getting no valid ibfc at all, gives -1.
    if (req->ibfc_valid && !(resp->ibfc_valid && resp->ibfc == req->ibfc)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Modem rejected ZVMAP settings and responded with dev=%s, ibfc=%d", dev_name,
                        resp->ibfc);
        return -1;
    }
    return 0;
}

int netmgr_call_config_data_format(void) {
    if (netmgr_g.data_format_configured) return 0;
    // Fields not set below keep a valid flag of 0, so they are neither requested nor compared with
    // the answer.
    wda_set_data_format_req_v01 req{};
    req.qos_valid = 1;
    req.qos = 0;
    req.ul_agg_valid = 1;
    req.ul_agg = 5;
    req.dl_agg_valid = 1;
    req.dl_agg = 5;
    wda_data_format_resp_v01 resp{};
    if (netmgr_wda_set_data_format(kDataFormatDev, &req, &resp) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Configuring the WDA format for %s failed", kDataFormatDev);
        return -1;
    }
    // Set only once the modem has confirmed the values. From then on the first line returns 0
    // without contacting the modem.
    netmgr_g.data_format_configured = 1;
    return 0;
}

// ---- filters (netmgr_zvmi_dfs) ------------------------------------------------------

namespace {

void dfs_ind_cb(zvmi_client_type, uint32_t, const void *, uint32_t, void *) {
    MSG_LOG(MSG_LVL_MED, "Received DFS indication callback on link[%d]\n", 0);
    MSG_LOG(MSG_LVL_MED, "Handling of DFS indication callback not supported");
}

}  // namespace

// out must not be null, since it is written before anything else, and it holds 0 after every
// failure. dev_name serves only the error log and may be null. Indications reach dfs_ind_cb only
// when with_ind is nonzero.
int netmgr_dfs_init(const char *dev_name, zvmi_client_type *out, netmgr_link_info *link_info, int with_ind) {
    *out = 0;
    const zvmi_client_error rc = zvmi_client_init_instance(DFS_V01_SERVICE_OBJECT(), ZVMI_ANY_INSTANCE,
                                                           with_ind ? dfs_ind_cb : nullptr, link_info, nullptr,
                                                           NETMGR_ZVMI_TIMEOUT_MS, out);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed initialize the ZVMI client instance[%s] with error[%d]",
                        dev_name != nullptr ? dev_name : "", rc);
        *out = 0;
        return -1;
    }
    return 0;
}

int netmgr_dfs_release(int link, zvmi_client_type handle) { return netmgr_zvmi_release_client(link, handle, "DFS "); }

// The IP family, endpoint and mux id go out in one request, each with its valid flag set.
// ip_family is passed on unchecked, so the caller must give a value the service knows.
int netmgr_dfs_bind(uint8_t mux_id, zvmi_client_type handle, uint32_t ip_family) {
    dfs_bind_req_v01 req{};
    req.ip_pref_valid = 1;
    req.ip_pref = ip_family;
    req.ep_valid = 1;
    req.ep = {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    req.mux_id_valid = 1;
    req.mux_id = mux_id;
    zvmi_data_resp_v01 resp{};
    const zvmi_client_error sent =
        zvmi_client_send_msg_sync(handle, ZVMI_DFS_BIND_REQ, &req, sizeof req, &resp, sizeof resp, NETMGR_ZVMI_TIMEOUT_MS);
    if (sent != ZVMI_NO_ERR || resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to set IP preference with for clnt_hndl[%p] with error[%d] and response[%d/%d]",
                as_ptr(handle), sent, resp.resp.result, resp.resp.error);
        return -1;
    }
    return 0;
}

int netmgr_dfs_add_filters(int link, zvmi_client_type handle, uint32_t msg_id, const dfs_add_filters_req_v01 *req,
                           dfs_add_filters_resp_v01 *resp) {
    // The two accepted messages share one request and one response type. Another id is refused
    // before sending, because these structures and sizes would not belong to it.
    if (req == nullptr || resp == nullptr ||
        (msg_id != ZVMI_DFS_ADD_PDN_FILTERS_REQ && msg_id != ZVMI_DFS_ADD_MO_EX_FILTERS_REQ))
        return -1;
    // resp is not cleared here, and the failure log reads it even when the send itself failed. The
    // caller must therefore pass zeroed memory, as netmgr_iface_add_shared_pdn_filter_util does.
    const zvmi_client_error sent =
        zvmi_client_send_msg_sync(handle, msg_id, req, sizeof *req, resp, sizeof *resp, NETMGR_ZVMI_TIMEOUT_MS);
    if (sent != ZVMI_NO_ERR || resp->resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to add filters for link[%d] with error[%d] and response[%d/%d]", link, sent,
                resp->resp.result, resp->resp.error);
        return -1;
    }
    return 0;
}

int netmgr_dfs_remove_filters(int link, zvmi_client_type handle, const dfs_remove_filters_req_v01 *req) {
    if (req == nullptr) return -1;
    zvmi_data_resp_v01 resp{};
    const zvmi_client_error sent = zvmi_client_send_msg_sync(handle, ZVMI_DFS_REMOVE_FILTERS_REQ, req, sizeof *req,
                                                             &resp, sizeof resp, NETMGR_ZVMI_TIMEOUT_MS);
    if (sent != ZVMI_NO_ERR || resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to remove filters for link[%d] with error[%d] and response[%d/%d]", link, sent,
                resp.resp.result, resp.resp.error);
        return -1;
    }
    return 0;
}

// Start 5000 and range 100 give two rules in one request, both with dst_port 5000 and dst_range
// 100, the first for TCP and the second for UDP. The port values are passed on unchecked.
int netmgr_iface_add_shared_pdn_filter_util(int link, zvmi_client_type dfs_handle, uint8_t ip_version,
                                            uint16_t start_port, uint16_t range, netmgr_pdn_filter_result *out) {
    // A handle of 0 is what netmgr_dfs_init leaves after a failure, so it is refused here. out is
    // not written on this path.
    if (out == nullptr || (ip_version != 4 && ip_version != 6) || dfs_handle == 0) {
        MSG_LOG(MSG_LVL_ERROR, "netmgr_iface_add_shared_pdn_filter_util Invalid Input Parameters");
        return -1;
    }
    // From here on every failure leaves out zeroed, with a count of 0.
    memset(out, 0, sizeof *out);
    auto *req = static_cast<dfs_add_filters_req_v01 *>(NETMGR_MALLOC(sizeof(dfs_add_filters_req_v01)));
    if (req == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager allocating memory for adding filter req failed for netmgr link id[%d]", link);
        return -1;
    }
    auto *resp = static_cast<dfs_add_filters_resp_v01 *>(NETMGR_MALLOC(sizeof(dfs_add_filters_resp_v01)));
    if (resp == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager allocating memory for adding filter response failed for netmgr link id[%d]",
                link);
        // This return bypasses the common exit at the end, which frees both buffers, so req has to
        // be freed here.
        NETMGR_FREE(req);
        return -1;
    }
    memset(req, 0, sizeof *req);
    memset(resp, 0, sizeof *resp);
    req->rules_valid = 1;
    // Must match the size of protocols and the loop bound, or filled rules would go unsent or
    // empty ones be sent.
    req->rules_len = 2;
    const uint32_t protocols[2] = {ZVMI_DFS_PROTO_TCP, ZVMI_DFS_PROTO_UDP};
    for (uint32_t i = 0; i < 2; ++i) {
        dfs_rule_v01 &r = req->rules[i];
        r.ip.ip_version = ip_version;
        r.xport.protocol = protocols[i];
        // The port block has to belong to the rule's own protocol: rule 0 fills xport.tcp, rule 1
        // fills xport.udp.
        dfs_port_v01 &p = protocols[i] == ZVMI_DFS_PROTO_TCP ? r.xport.tcp : r.xport.udp;
        p.valid_mask = ZVMI_DFS_PORT_DST;
        p.dst_port = start_port;
        p.dst_range = range;
    }
    MSG_LOG(MSG_LVL_MED, "netmgr_service_add_pdn_sharing_filters for netmgr link id[%d]", link);
    int rc = netmgr_dfs_add_filters(link, dfs_handle, ZVMI_DFS_ADD_PDN_FILTERS_REQ, req, resp);
    if (rc == 0) {
        // Per rule, its first handle and the first entry of the parallel list.
        const uint32_t n = resp->handles_valid ? (resp->handles_len < 2 ? resp->handles_len : 2) : 0;
        // n never exceeds the two slots in out: a handles_len of 3 gives 2, a length of 1 gives 1,
        // and a missing list gives 0.
        for (uint32_t i = 0; i < n; ++i) out->handles[i] = resp->handles[i];
        // Entries are optional. With two handles but an entries_len of 1, entries[1] stays zero
        // and the call still succeeds, since count follows the handles.
        if (resp->entries_valid)
            for (uint32_t i = 0; i < n && i < resp->entries_len; ++i) out->entries[i] = resp->entries[i];
        out->count = n;
        // An accepted request without any handle counts as a failure, because the caller would
        // have nothing to refer to the filters by.
        if (n == 0) rc = -1;
    }
    if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Failed to add IPv4 filters for netmgr link id[%d]", link);
    NETMGR_FREE(resp);
    NETMGR_FREE(req);
    return rc;
}
