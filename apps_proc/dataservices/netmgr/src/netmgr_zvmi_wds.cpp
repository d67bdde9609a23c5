// The network manager's wireless-data client.
#include "netmgr_zvmi_wds.h"

#include <string.h>

#include "ds_zvmi_client_helper.h"
#include "msg.h"
#include "netmgr_platform.h"

// Sends wireless-data requests and converts the modem's asynchronous answers and indications into
// commands for the message processing. Queries and settings go through sync() and report straight
// to the caller. A start, and a stop when asked, go out asynchronously and come back through
// netmgr_wds_async_cb, which copies the answer into a command with post(). Indications take their
// own path and are decoded by netmgr_wds_ind_cb directly into a command. The error and notify
// registration is state shared by all clients and is made by the first init that succeeds.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// netmgr_wds_abort looks for this error to tell an abort that came too late from one that failed.
constexpr uint16_t kErrInvalidTxn = 22;
// Only netmgr_wds_get_apn_rate singles this error out, to answer -8 instead of -1.
constexpr uint16_t kErrNotSupported = 3;

void *as_ptr(zvmi_client_type h) { return reinterpret_cast<void *>(uintptr_t(h)); }

// The error and notify callbacks only log: losing the service is seen by
// the requests that fail.
bool g_error_cb_registered;
zvmi_client_type g_notifier;
// The notifier is given this object's address, so it has static lifetime instead of living on the
// stack of netmgr_wds_init.
zvmi_client_os_params g_notifier_os;

void error_cb(zvmi_client_type, zvmi_client_error error, void *) {
    // Registered with null callback data, so the link is not known here; the 0 in the log is a
    // constant.
    MSG_LOG(MSG_LVL_ERROR, "Received WDS error callback with error[0x%x] on link[%d]\n", error, 0);
    MSG_LOG(MSG_LVL_ERROR, "Handling of WDS error callback not supported");
}

void notify_cb(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *) {
    MSG_LOG(MSG_LVL_MED, "Received WDS notify callback with event[0x%x] on link[%d]\n", event, 0);
    MSG_LOG(MSG_LVL_MED, "Handling of WDS notify callback not supported");
}

// The modem's result and error stay in the caller's typed response, where the callers read them
// for their log lines; sent holds the transport status.
int sync(zvmi_client_type h, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
         zvmi_client_error *sent) {
    *sent = zvmi_client_send_msg_sync(h, msg, req, req_len, resp, resp_len, NETMGR_ZVMI_TIMEOUT_MS);
    zvmi_response_type r;
    // Works for the different response types because each begins with the response header.
    memcpy(&r, resp, sizeof r);
    return *sent == ZVMI_NO_ERR && r.result == 0 ? 0 : -1;
}


// A command for the message processing, holding len bytes of msg.
int post(int32_t kind, zvmi_client_type handle, uint32_t msg_id, netmgr_link_info *link_info, const void *msg,
         uint32_t len) {
    // The bytes of msg are copied into the command, so msg stays the caller's to free whether or
    // not the post succeeds.
    netmgr_cmd *cmd = netmgr_exec_get_cmd();
    if (cmd == nullptr) return -1;
    cmd->input = NETMGR_ZVMI_MSG_CMD;
    cmd->link = 0;
    cmd->sm_instance = 0;
    cmd->link_info = link_info;
    cmd->msg_kind = kind;
    cmd->msg_clnt_hndl = as_ptr(handle);
    cmd->msg_id = msg_id;
    // len must fit the command's payload. The callback passes the size of the expected struct, not
    // the length it was told.
    if (msg != nullptr) memcpy(cmd->msg.bytes, msg, len);
    // A command that was not queued still belongs to this function and has to go back.
    if (netmgr_exec_put_cmd(cmd) != 0) {
        netmgr_exec_release_cmd(cmd);
        return -1;
    }
    return 0;
}

}  // namespace

int netmgr_wds_init(const char *dev_name, zvmi_client_type *out, netmgr_link_info *link_info, int with_ind) {
    const zvmi_idl_service_object *svc = WDS_V01_SERVICE_OBJECT();
    *out = 0;
    const zvmi_client_error rc =
        zvmi_client_wds_init_instance(dev_name, svc, ZVMI_ANY_INSTANCE, with_ind ? netmgr_wds_ind_cb : nullptr,
                                      link_info, nullptr, NETMGR_ZVMI_TIMEOUT_MS, out);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed initialize the ZVMI client instance[%s] with error[%d]",
                        dev_name != nullptr ? dev_name : "", rc);
        // A failed init can still have written a handle; it is released before out is cleared, or
        // nobody could release it later.
        if (*out != 0) zvmi_client_release(*out);
        *out = 0;
        return -1;
    }
    // The flag is set before the registrations and their failure does not clear it, so they are
    // tried once, with the first client that opens, and later clients skip them.
    if (!g_error_cb_registered) {
        g_error_cb_registered = true;
        zvmi_client_register_error_cb(*out, error_cb, nullptr);
        // The signal object has to be initialised before the notifier is given it.
        zvmi_cci_os_signal_init(&g_notifier_os);
        if (zvmi_client_notifier_init(svc, &g_notifier_os, &g_notifier) == ZVMI_NO_ERR)
            zvmi_client_register_notify_cb(g_notifier, notify_cb, nullptr);
    }
    return 0;
}

int netmgr_zvmi_release_client(int link, zvmi_client_type handle, const char *kind) {
    const zvmi_client_error rc = zvmi_client_release(handle);
    if (rc != ZVMI_NO_ERR) {
        // kind is printed directly before "clnt_hndl", so a non-empty one brings its own trailing
        // space: "DFS " gives "DFS clnt_hndl[...]". It must not be null.
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to release %sclnt_hndl[%p] on link[%d] with error[%d]", kind,
                        as_ptr(handle), link, rc);
        return -1;
    }
    return 0;
}

int netmgr_wds_release(int link, zvmi_client_type handle) { return netmgr_zvmi_release_client(link, handle, ""); }

// Returns once the request is sent; the outcome of the start arrives later through
// netmgr_wds_async_cb. A 0 here therefore does not mean that the call is up.
int netmgr_wds_start_nw_if(zvmi_client_type handle, wds_start_req_v01 *req, netmgr_link_info *link_info,
                           int32_t *txn) {
    if (req == nullptr || txn == nullptr) return -1;
    // The defaults and their valid flags are written into the caller's request, so sending the
    // same struct again keeps them without logging again.
    if (!req->call_type_valid) {
        MSG_LOG(MSG_LVL_MED, "Call type not set in the start network params, defaulting to EMBEDDED call type");
        req->call_type_valid = 1;
        req->call_type = 1;
    }
    if (!req->by_apn_valid) {
        MSG_LOG(MSG_LVL_MED, "Setting the Bring up call by APN");
        req->by_apn_valid = 1;
        req->by_apn = 1;
    }
    if (!req->ep_valid) {
        MSG_LOG(MSG_LVL_MED, "Setting the EP ID TLV");
        req->ep_valid = 1;
        req->ep = {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    }
    // The framework's response buffer; the callback frees it.
    auto *resp = static_cast<wds_start_resp_v01 *>(NETMGR_MALLOC(sizeof(wds_start_resp_v01)));
    if (resp == nullptr) return -1;
    zvmi_txn_handle t = nullptr;
    // link_info travels as callback data. netmgr_wds_async_cb drops an answer whose link_info is
    // null, so the caller has to pass one to see the result.
    zvmi_client_error rc = zvmi_client_send_msg_async(handle, ZVMI_WDS_START_NET_REQ, req, sizeof *req, resp,
                                                      sizeof *resp, netmgr_wds_async_cb, link_info, &t);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG(MSG_LVL_ERROR, "Start network interface request failed with error[%d]", rc);
        // After a failed send, t tells who owns the buffer. Null means no transaction was made and
        // it is still ours; otherwise it is left to the callback, and freeing it here as well
        // would free it twice.
        if (t == nullptr) NETMGR_FREE(resp);
        return -1;
    }
    // The request went: an answer that already came (and took the
    // transaction with it) leaves its id unknown, not the start failed.
    uint32_t id = 0;
    *txn = zvmi_client_get_async_txn_id(handle, t, &id) == ZVMI_NO_ERR ? int32_t(id) : -1;
    return 0;
}

// Two modes: the synchronous stop waits for the modem's answer and uses neither link_info nor txn,
// while the asynchronous one needs txn and returns as soon as the request is sent.
int netmgr_wds_stop_nw_if(int link, zvmi_client_type handle, uint32_t pkt_handle, int async,
                          netmgr_link_info *link_info, int32_t *txn) {
    wds_stop_req_v01 req{pkt_handle};
    if (!async) {
        wds_resp_v01 resp{};
        zvmi_client_error sent;
        if (sync(handle, ZVMI_WDS_STOP_NET_REQ, &req, sizeof req, &resp, sizeof resp, &sent) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to stop network interface for link[%d] with error[%d] and response[%d/%d]",
                    link, sent, resp.resp.result, resp.resp.error);
            return -1;
        }
        return 0;
    }
    auto *resp = static_cast<wds_resp_v01 *>(NETMGR_MALLOC(sizeof(wds_resp_v01)));
    // Both checks share one exit, so a buffer that was allocated is freed again when only txn is
    // missing.
    if (resp == nullptr || txn == nullptr) {
        if (resp != nullptr) NETMGR_FREE(resp);
        return -1;
    }
    zvmi_txn_handle t = nullptr;
    zvmi_client_error rc = zvmi_client_send_msg_async(handle, ZVMI_WDS_STOP_NET_REQ, &req, sizeof req, resp,
                                                      sizeof *resp, netmgr_wds_async_cb, link_info, &t);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG(MSG_LVL_ERROR, "Stop network interface request failed for link[%d] with error[%d]", link, rc);
        // The same ownership rule as in the start: the buffer is ours only if no transaction was
        // made.
        if (t == nullptr) NETMGR_FREE(resp);
        return -1;
    }
    // As in the start, txn can be -1 with a return of 0: the stop was sent but its id is not
    // known.
    uint32_t id = 0;
    *txn = zvmi_client_get_async_txn_id(handle, t, &id) == ZVMI_NO_ERR ? int32_t(id) : -1;
    return 0;
}

// Returns 0 in two cases, and aborted separates them: 1 when the modem cancelled the start, 0 when
// there was nothing left to cancel.
int netmgr_wds_abort(zvmi_client_type handle, int32_t txn, int *aborted) {
    if (aborted == nullptr) return -1;
    *aborted = 0;
    // The request holds 16 bits of the id: 7 goes out as 7, while the -1 of an unknown id would go
    // out as 65535.
    wds_abort_req_v01 req{uint16_t(txn)};
    wds_resp_v01 resp{};
    zvmi_client_error sent;
    if (sync(handle, ZVMI_WDS_ABORT_REQ, &req, sizeof req, &resp, sizeof resp, &sent) == 0) {
        *aborted = 1;
        return 0;
    }
    // Requires a successful send, because the modem's error means something only in an answer.
    if (sent == ZVMI_NO_ERR && resp.resp.error == kErrInvalidTxn) return 0;   // answered already: stop instead
    MSG_LOG(MSG_LVL_ERROR, "Failed to abort transaction[%d] with error[%d] and response[%d/%d]", txn, sent,
            resp.resp.result, resp.resp.error);
    return -1;
}

int netmgr_wds_get_pkt_stats(int link, zvmi_client_type handle, uint32_t mask, wds_get_pkt_stats_resp_v01 *out) {
    wds_get_pkt_stats_req_v01 req{mask};
    zvmi_client_error sent;
    if (out == nullptr) return -1;
    // out doubles as the response buffer, so the caller can use its contents only after a 0.
    if (sync(handle, ZVMI_WDS_GET_PKT_STATS_REQ, &req, sizeof req, out, sizeof *out, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get packet statistics for link[%d] with error[%d] and response[%d/%d]",
                link, sent, out->resp.result, out->resp.error);
        return -1;
    }
    return 0;
}

int netmgr_wds_reset_pkt_stats(int link, zvmi_client_type handle) {
    wds_resp_v01 resp{};
    zvmi_client_error sent;
    // The request has no fields, so a null body of length 0 is sent.
    if (sync(handle, ZVMI_WDS_RESET_PKT_STATS_REQ, nullptr, 0, &resp, sizeof resp, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to reset packet statistics for link[%d] with error[%d] and response[%d/%d]",
                link, sent, resp.resp.result, resp.resp.error);
        return -1;
    }
    return 0;
}

int netmgr_wds_get_bearer_tech(int link, zvmi_client_type handle, wds_get_bearer_resp_v01 *out) {
    zvmi_client_error sent;
    if (out == nullptr) return -1;
    if (sync(handle, ZVMI_WDS_GET_BEARER_TECH_REQ, nullptr, 0, out, sizeof *out, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get data bearer for link[%d] with error[%d] and response[%d/%d]", link, sent,
                out->resp.result, out->resp.error);
        return -1;
    }
    return 0;
}

int netmgr_wds_get_bearer_tech_ex(int link, zvmi_client_type handle, wds_get_bearer_ex_resp_v01 *out) {
    zvmi_client_error sent;
    if (out == nullptr) return -1;
    if (sync(handle, ZVMI_WDS_GET_BEARER_TECH_EX_REQ, nullptr, 0, out, sizeof *out, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get extended data bearer for link[%d] with error[%d] and response[%d/%d]",
                link, sent, out->resp.result, out->resp.error);
        return -1;
    }
    return 0;
}

int netmgr_wds_get_ipv6_ext(int link, zvmi_client_type handle, wds_get_ipv6_ext_resp_v01 *out) {
    zvmi_client_error sent;
    if (out == nullptr) return -1;
    if (sync(handle, ZVMI_WDS_GET_IPV6_EXT_REQ, nullptr, 0, out, sizeof *out, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get avail ext ipv6 address link[%d] with error[%d] and response[%d/%d] and %d",
                link, sent, out->resp.result, out->resp.error, out->list_valid);
        // The return value stays 0 after a failed query, so this flag has to be cleared, whatever
        // the response left in it. The single -1 of this function is for a null out.
        out->list_valid = 0;
    }
    return 0;
}

int netmgr_wds_set_xfer_status(int link, zvmi_client_type handle, int32_t value) {
    // The sign is kept while widening: 1 stays 1, and -1 becomes 0xFFFFFFFFFFFFFFFF. Going through
    // uint32_t would turn -1 into 0x00000000FFFFFFFF.
    wds_set_xfer_status_req_v01 req{uint64_t(int64_t(value))};
    wds_resp_v01 resp{};
    zvmi_client_error sent;
    if (sync(handle, ZVMI_WDS_SET_XFER_STATUS_REQ, &req, sizeof req, &resp, sizeof resp, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to set data transfer status for link[%d] with error[%d] and response[%d/%d]",
                link, sent, resp.resp.result, resp.resp.error);
        return -1;
    }
    MSG_LOG(MSG_LVL_MED, "successfully set the value - %d \n", value);
    return 0;
}

int netmgr_wds_get_apn_rate(int link, zvmi_client_type handle, uint32_t out[2]) {
    wds_get_apn_rate_resp_v01 resp{};
    zvmi_client_error sent;
    if (out == nullptr) return -1;
    if (sync(handle, ZVMI_WDS_GET_APN_RATE_REQ, nullptr, 0, &resp, sizeof resp, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get APN rate control for link[%d] with error[%d] and response[%d/%d]", link,
                sent, resp.resp.result, resp.resp.error);
        // A transport failure always gives -1; -8 needs an actual answer from the modem saying so.
        return sent == ZVMI_NO_ERR && resp.resp.error == kErrNotSupported ? -8 : -1;
    }
    // Both rates are written together and only on success, so a failed call leaves the caller's
    // values as they were.
    out[0] = resp.rate_a;
    out[1] = resp.rate_b;
    return 0;
}

int netmgr_wds_get_splmn_rate(int link, zvmi_client_type handle, uint32_t *out) {
    wds_get_splmn_rate_resp_v01 resp{};
    zvmi_client_error sent;
    if (out == nullptr) return -1;
    if (sync(handle, ZVMI_WDS_GET_SPLMN_RATE_REQ, nullptr, 0, &resp, sizeof resp, &sent) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get serving PLMN rate control for link[%d] with error[%d] and response[%d/%d]",
                link, sent, resp.resp.result, resp.resp.error);
        return -1;
    }
    // A successful answer can still hold no usable rate. With enabled_valid 1, enabled 0 and a
    // valid rate of 10, the result is -1 and out is not written.
    if (!(resp.enabled_valid && resp.enabled != 0) || !resp.rate_valid) {
        MSG_LOG(MSG_LVL_ERROR, "Either splmn rate control not enabled or not valid enabled[%d] valid[%d]", resp.enabled,
                resp.rate_valid);
        return -1;
    }
    *out = resp.rate;
    return 0;
}

int netmgr_wds_register_bearer_reports(zvmi_client_type handle) {
    wds_set_event_report_req_v01 req{1, 1};
    wds_resp_v01 resp{};
    zvmi_client_error sent;
    // Nothing is logged here; the caller gets just 0 or -1.
    return sync(handle, ZVMI_WDS_SET_EVENT_REPORT_REQ, &req, sizeof req, &resp, sizeof resp, &sent);
}

// Takes over the response buffer allocated by the start or the stop, so each way out of this
// function frees a non-null resp.
void netmgr_wds_async_cb(zvmi_client_type handle, uint32_t msg_id, void *resp, uint32_t len, void *data,
                         zvmi_client_error transport_error) {
    auto *link_info = static_cast<netmgr_link_info *>(data);
    // The posted command carries link 0 for any link, so link_info is what leads back to the real
    // one; an answer without it is dropped.
    if (resp == nullptr || link_info == nullptr || transport_error != ZVMI_NO_ERR) {
        MSG_LOG(MSG_LVL_ERROR, "Discarding async response, msg[0x%x], handle[%p]", msg_id, as_ptr(handle));
        if (resp != nullptr) NETMGR_FREE(resp);
        return;
    }
    const bool small = msg_id == ZVMI_WDS_RESET_REQ || msg_id == ZVMI_WDS_ABORT_REQ || msg_id == ZVMI_WDS_STOP_NET_REQ;
    // The size expected for this message, 0 for an id not handled here. A shorter answer is
    // dropped, and of a longer one only the expected bytes are copied. An unknown id thus gives
    // want 0, a log line and no command.
    const uint32_t want = msg_id == ZVMI_WDS_START_NET_REQ ? sizeof(wds_start_resp_v01) : small ? sizeof(wds_resp_v01) : 0;
    if (want == 0 || len < want) {
        MSG_LOG(MSG_LVL_ERROR, "Discarding async response, msg[0x%x] link[%d] handle[%p]!\n", msg_id, 0, as_ptr(handle));
    } else if (post(NETMGR_MSG_WDS_ASYNC_RSP, handle, msg_id, link_info, resp, want) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Posting async response, msg[0x%x] link[%d] handle[%p] failed!", msg_id, 0, as_ptr(handle));
    }
    // Reached after a successful post too, because the command holds its own copy.
    NETMGR_FREE(resp);
}

void netmgr_wds_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
    auto *link_info = static_cast<netmgr_link_info *>(data);
    uint32_t size = 0;
    // Picks the decoded struct's size, which is also the room given to the decoder. Ids not listed
    // leave before a command is taken.
    switch (msg_id) {
    case ZVMI_WDS_EVENT_REPORT_IND: size = sizeof(wds_event_report_ind_v01); break;
    case ZVMI_WDS_PKT_SRVC_STATUS_IND: size = sizeof(wds_pkt_srvc_status_ind_v01); break;
    case ZVMI_WDS_XFER_STATUS_IND: size = sizeof(wds_xfer_status_ind_v01); break;
    case ZVMI_WDS_RATE_CHANGE_IND: size = sizeof(wds_rate_change_ind_v01); break;
    default: return;   // not for the network manager
    }
    // Decoding writes straight into the command's payload, so a struct added to the switch has to
    // fit in it as well.
    static_assert(sizeof(wds_event_report_ind_v01) <= NETMGR_MSG_PAYLOAD_SIZE);
    netmgr_cmd *cmd = netmgr_exec_get_cmd();
    if (cmd == nullptr) return;
    if (zvmi_client_message_decode(handle, ZVMI_IDL_INDICATION, msg_id, buf, len, cmd->msg.bytes, size) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Decoding WDS indication, msg[0x%x] link[%d] handle[%p] failed!\n", msg_id, 0,
                as_ptr(handle));
        // Decoding happens after the command was taken, so a failure has to give it back unposted.
        netmgr_exec_release_cmd(cmd);
        return;
    }
    cmd->input = NETMGR_ZVMI_MSG_CMD;
    cmd->link_info = link_info;
    cmd->msg_kind = NETMGR_MSG_WDS_IND;
    cmd->msg_clnt_hndl = as_ptr(handle);
    cmd->msg_id = msg_id;
    // The decoded data lies inside the command, so releasing the command is all the cleanup a
    // failed put needs.
    if (netmgr_exec_put_cmd(cmd) != 0) netmgr_exec_release_cmd(cmd);
}
