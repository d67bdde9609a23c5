// The network manager's non-IP data and internal-IPv6 clients.
#include "netmgr_zvmi_nipd.h"

#include <string.h>

#include "ds_zvmi_client_helper.h"
#include "msg.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_wds.h"

// Wraps the synchronous requests of two modem services, non-IP data and the DINS address lookup,
// and turns downlink indications into queued commands. Requests go through sync(), which folds the
// transport status and the modem's response header into one 0 or -1. Downlink data runs the other
// way: the client library calls netmgr_nipd_ind_cb, which decodes into a heap buffer and passes
// that buffer on with a command. A client has to be opened by its init function first, and its
// handle goes back through the release helper shared with the wireless-data client.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

void *as_ptr(zvmi_client_type h) { return reinterpret_cast<void *>(uintptr_t(h)); }

// Gives back both statuses, so a caller can tell a request that never got an answer (sent) from
// one the modem refused (r).
int sync(zvmi_client_type h, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
         zvmi_client_error *sent, zvmi_response_type *r) {
    *sent = zvmi_client_send_msg_sync(h, msg, req, req_len, resp, resp_len, NETMGR_ZVMI_TIMEOUT_MS);
    // Relies on the response header being the first member of the response struct passed in.
    memcpy(r, resp, sizeof *r);
    return *sent == ZVMI_NO_ERR && r->result == 0 ? 0 : -1;
}

}  // namespace

int netmgr_nipd_init(const char *dev_name, zvmi_client_type *out, netmgr_link_info *link_info, int with_ind) {
    *out = 0;
    // link_info comes back as the data argument of netmgr_nipd_ind_cb, so it has to stay valid
    // while indications can arrive.
    const zvmi_client_error rc =
        zvmi_client_nipd_init_instance(dev_name, NIPD_V01_SERVICE_OBJECT(), ZVMI_ANY_INSTANCE,
                                       with_ind ? netmgr_nipd_ind_cb : nullptr, link_info, nullptr,
                                       NETMGR_ZVMI_TIMEOUT_MS, out);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed initialize the ZVMI client instance[%s] with error[%d]",
                        dev_name != nullptr ? dev_name : "", rc);
        *out = 0;
        return -1;
    }
    return 0;
}

int netmgr_nipd_release(int link, zvmi_client_type handle) { return netmgr_zvmi_release_client(link, handle, ""); }

int netmgr_nipd_register_ind(zvmi_client_type handle) {
    nipd_reg_ind_req_v01 req{1, 1};
    zvmi_data_resp_v01 resp{};
    zvmi_client_error sent;
    zvmi_response_type r;
    return sync(handle, ZVMI_NIPD_REG_IND_REQ, &req, sizeof req, &resp, sizeof resp, &sent, &r);
}

int netmgr_nipd_bind(uint8_t mux_id, zvmi_client_type handle) {
    // Filled by position, so the order here must follow the struct.
    zvmi_data_bind_req_v01 req{1, {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE}, 1, mux_id};
    zvmi_data_resp_v01 resp{};
    zvmi_client_error sent;
    zvmi_response_type r;
    if (sync(handle, ZVMI_NIPD_BIND_REQ, &req, sizeof req, &resp, sizeof resp, &sent, &r) != 0) {
        // Logs the transport error if there is one, otherwise the error the modem answered.
        MSG_LOG(MSG_LVL_ERROR, "NIPD_BIND_CLIENT_REQ error %d", sent != ZVMI_NO_ERR ? sent : r.error);
        return -1;
    }
    return 0;
}

int netmgr_nipd_send_uplink(zvmi_client_type handle, const nipd_uplink_req_v01 *req) {
    if (req == nullptr) return -1;
    zvmi_data_resp_v01 resp{};
    zvmi_client_error sent;
    zvmi_response_type r;
    if (sync(handle, ZVMI_NIPD_UPLINK_REQ, req, sizeof *req, &resp, sizeof resp, &sent, &r) == 0) return 0;
    // The modem's error counts only when the send itself succeeded; without an answer, r says
    // nothing about the flow.
    if (sent == ZVMI_NO_ERR && r.error == ZVMI_NIPD_ERR_FLOW_SUSPENDED) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to send non-ip uplink data for clnt_handle [%p] due to flow suspension",
                as_ptr(handle));
        return -2;
    }
    MSG_LOG(MSG_LVL_ERROR, "Failed to send non-ip uplink data with error[%d] and response[%d/%d]", sent, r.result,
            r.error);
    return -1;
}

int netmgr_nipd_get_stats(zvmi_client_type handle, nipd_get_stats_resp_v01 *out) {
    zvmi_client_error sent;
    zvmi_response_type r;
    // out is itself the response buffer, so its contents count only after a 0.
    return out == nullptr ? -1 : sync(handle, ZVMI_NIPD_GET_STATS_REQ, nullptr, 0, out, sizeof *out, &sent, &r);
}

int netmgr_nipd_get_capability(zvmi_client_type handle, uint32_t *interconnect) {
    nipd_get_capability_resp_v01 resp{};
    zvmi_client_error sent;
    zvmi_response_type r;
    if (interconnect == nullptr) return -1;
    if (sync(handle, ZVMI_NIPD_GET_CAPABILITY_REQ, nullptr, 0, &resp, sizeof resp, &sent, &r) != 0) return -1;
    *interconnect = resp.interconnect_valid ? resp.interconnect : 0;
    return 0;
}

void netmgr_nipd_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
    auto *link_info = static_cast<netmgr_link_info *>(data);
    if (msg_id != ZVMI_NIPD_DOWNLINK_IND) {
        MSG_LOG(MSG_LVL_ERROR, "Discarding async response, msg[0x%x] link[%p] handle[%p]!\n", msg_id, link_info,
                as_ptr(handle));
        return;
    }
    // Allocated because the command carries just a pointer, and the decoded data must outlive this
    // callback.
    auto *ind = static_cast<nipd_downlink_ind_v01 *>(NETMGR_MALLOC(sizeof(nipd_downlink_ind_v01)));
    if (ind == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager NIPD allocating memory for decoding the DL data failed[%p]", ind);
        return;
    }
    if (zvmi_client_message_decode(handle, ZVMI_IDL_INDICATION, msg_id, buf, len, ind, sizeof *ind) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Decoding NIPD DL  indication, msg[0x%x] link info[%p]handle[%p] failed!\n", msg_id,
                link_info, as_ptr(handle));
        NETMGR_FREE(ind);
        return;
    }
    netmgr_cmd *cmd = netmgr_exec_get_cmd();
    if (cmd == nullptr) {
        NETMGR_FREE(ind);
        return;
    }
    cmd->input = NETMGR_ZVMI_MSG_CMD;
    cmd->link_info = link_info;
    cmd->msg_kind = NETMGR_MSG_NIPD_IND;
    cmd->nipd_clnt_hndl = as_ptr(handle);
    cmd->nipd_msg_id = msg_id;
    // From here the command refers to the buffer; once the put succeeds, freeing it is the
    // processing's job.
    cmd->nipd_dl_data = ind;
    // A failed put leaves both the buffer and the command with this function, so both are given
    // back.
    if (netmgr_exec_put_cmd(cmd) != 0) {
        NETMGR_FREE(ind);
        netmgr_exec_release_cmd(cmd);
    }
}

int netmgr_dins_init(const char *dev_name, zvmi_client_type *out) {
    *out = 0;
    // No indication callback is registered, so there is no callback data either.
    const zvmi_client_error rc = zvmi_client_dins_init_instance(dev_name, DINS_V01_SERVICE_OBJECT(), ZVMI_ANY_INSTANCE,
                                                                nullptr, nullptr, nullptr, NETMGR_ZVMI_TIMEOUT_MS, out);
    if (rc != ZVMI_NO_ERR) {
        *out = 0;
        return -1;
    }
    return 0;
}

int netmgr_dins_release(int link, zvmi_client_type handle) { return netmgr_zvmi_release_client(link, handle, ""); }

int netmgr_dins_get_ipv6(zvmi_client_type handle, uint8_t mux_id, uint8_t addr[16]) {
    zvmi_data_bind_req_v01 req{1, {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE}, 1, mux_id};
    dins_get_ipv6_resp_v01 resp{};
    zvmi_client_error sent;
    zvmi_response_type r;
    // The null test comes first so that nothing is sent without a place for the result. An answer
    // that succeeds but carries no address also counts as a failure, and addr is then left
    // untouched.
    if (addr == nullptr || sync(handle, ZVMI_DINS_GET_IPV6_REQ, &req, sizeof req, &resp, sizeof resp, &sent, &r) != 0 ||
        !resp.addr_valid)
        return -1;
    memcpy(addr, resp.addr, 16);
    return 0;
}
