// Openers of the data services' modem clients.
#include "ds_zvmi_client_helper.h"

#include "ds_util.h"
#include "msg.h"
#include "wds_v01.h"

// Opens modem clients for the data services through one shared helper that logs a failed open and
// passes its error code on. The wireless-data opener does more: it translates the device name,
// opens the client, then sends a synchronous bind request on it. A failed bind undoes the open, so
// the caller gets either a usable client or an error.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// Bounds the bind request alone; the open before it waits by the caller's timeout_ms, so one call
// can spend both.
constexpr uint32_t kBindTimeoutMs = 10000;

zvmi_client_error open(const zvmi_idl_service_object *svc, uint32_t instance, zvmi_client_ind_cb ind_cb,
                       void *ind_data, zvmi_client_os_params *os_params, uint32_t timeout_ms, zvmi_client_type *out) {
    const zvmi_client_error rc = zvmi_client_init_instance(svc, instance, ind_cb, ind_data, os_params, timeout_ms, out);
    if (rc != ZVMI_NO_ERR) MSG_LOG(MSG_LVL_ERROR, "zvmi_client_init_instance() error %d", rc);
    return rc;
}

}  // namespace

extern "C" {

zvmi_client_error zvmi_client_wds_init_instance(const char *dev_name, const zvmi_idl_service_object *svc,
                                                uint32_t instance, zvmi_client_ind_cb ind_cb, void *ind_data,
                                                zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                                zvmi_client_type *out) {
    MSG_LOG(MSG_LVL_LOW, "zvmi_client_wds_init_instance(): Entry()");
    int ep_type = -1, iface_id = -1, mux_id = -1;
    // Translated before anything opens: a name that does not translate
    // must not leave a client behind.
    if (ds_get_conn_id_by_name(dev_name, &ep_type, &iface_id, &mux_id) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Dev to conn_id translation failed: dev %s", dev_name != nullptr ? dev_name : "");
        return ZVMI_INTERNAL_ERR;
    }
    const zvmi_client_error rc = open(svc, instance, ind_cb, ind_data, os_params, timeout_ms, out);
    // Two cases leave here: a failed open with its own error code, and a successful open without a
    // positive multiplexer id, which returns ZVMI_NO_ERR with the client open but unbound.
    if (rc != ZVMI_NO_ERR || mux_id <= 0) return rc;
    // Zeroed so that optional fields not set below stay marked absent.
    wds_bind_mux_req_v01 req{};
    req.ep_valid = 1;
    req.ep.ep_type = uint32_t(ep_type);
    req.ep.iface_id = uint32_t(iface_id);
    req.mux_id_valid = 1;
    // For "rmnet_data2" the request carries endpoint {5, 0} and multiplexer id 3.
    req.mux_id = uint8_t(mux_id);
    wds_resp_v01 resp{};
    const zvmi_client_error sent =
        zvmi_client_send_msg_sync(*out, ZVMI_WDS_BIND_MUX_PORT_REQ, &req, sizeof req, &resp, sizeof resp, kBindTimeoutMs);
    // The send can succeed while the modem refuses the bind, so both results are checked.
    if (sent != ZVMI_NO_ERR || resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Binding the WDS client to mux id %d failed with error[%d] and response[%d/%d]",
                mux_id, sent, resp.resp.result, resp.resp.error);
        // Release needs the handle, so it is cleared only afterwards; the caller must not release
        // it again.
        zvmi_client_release(*out);
        *out = 0;
        return ZVMI_INTERNAL_ERR;
    }
    return ZVMI_NO_ERR;
}

// The device name is ignored, so no translation or bind takes place.
zvmi_client_error zvmi_client_nipd_init_instance(const char *, const zvmi_idl_service_object *svc, uint32_t instance,
                                                 zvmi_client_ind_cb ind_cb, void *ind_data,
                                                 zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                                 zvmi_client_type *out) {
    return open(svc, instance, ind_cb, ind_data, os_params, timeout_ms, out);
}

zvmi_client_error zvmi_client_dins_init_instance(const char *, const zvmi_idl_service_object *svc, uint32_t instance,
                                                 zvmi_client_ind_cb ind_cb, void *ind_data,
                                                 zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                                 zvmi_client_type *out) {
    return open(svc, instance, ind_cb, ind_data, os_params, timeout_ms, out);
}

}  // extern "C"
