// The relay's client of the modem's data-port mapper: created once the
// service is there, it binds "DATA40_CNTL" and the function's endpoint
// while the host holds DTR up.
#include <string.h>

#include "err.h"
#include "hsu_al_ecm.h"
#include "memheap.h"
#include "zvmi_data_v01.h"
#include "zvti_internal.h"

namespace zvti_internal {

namespace {

// Event 0 is the one acted on. The callback only posts, so the client is created on the relay's
// task when it runs kCmdDpmUp.
void dpm_service_available_cb(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *) {
    if (event == 0) post(kCmdDpmUp);
}

// Used by both open and close, so the two requests name the same channel and endpoint. It reads
// g.eps.usb, which zvti_dpm_port_open must have filled before.
void fill_control_port(dpm_control_port_v01 &port) {
    strncpy(port.port_name, ZVTI_MODEM_CHANNEL, ZVMI_DPM_PORT_NAME_MAX);
    port.ep = {g.eps.usb.ep_type, g.eps.usb.iface_id};
}

}  // namespace

// Runs on the task before its command loop and only arranges to be told of the service; the client
// itself comes later, in zvti_dpm_client_init. A failure here is logged and the task carries on
// with dpm_ready still 0.
void zvti_dpm_init() {
    const zvmi_idl_service_object *svc = DPM_V01_SERVICE_OBJECT();
    if (svc == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ZVTI DPM service object not available");
        return;
    }
    // The notifier keeps its OS record for as long as it lives.
    zvmi_cci_os_signal_init(&g.notifier_os);
    // The OS record must be initialised before this call, which ties the notifier to it.
    const zvmi_client_error rc = zvmi_client_notifier_init(svc, &g.notifier_os, &g.notifier);
    if (rc != ZVMI_NO_ERR) {
        MSG_LOG(MSG_LVL_ERROR, "Unable to Initialize Client Notifier %d ", rc);
        return;
    }
    const zvmi_client_error reg = zvmi_client_register_notify_cb(g.notifier, dpm_service_available_cb, nullptr);
    if (reg != ZVMI_NO_ERR) MSG_LOG(MSG_LVL_ERROR, "Unable to Register DPM Service available Notify  Call Back %d ", reg);
}

// Runs for each service-up event, so the first test makes a repeat harmless once a client exists.
// The attempts block the task: 10 tries of up to 1000 ms can hold back other commands for about
// ten seconds.
void zvti_dpm_client_init() {
    if (g.dpm_ready) return;
    const zvmi_idl_service_object *svc = DPM_V01_SERVICE_OBJECT();
    for (uint32_t attempt = 0; attempt < kDpmAttempts; ++attempt) {
        zvmi_client_type client = 0;
        if (zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, nullptr, nullptr, nullptr, kDpmWaitMs, &client) ==
            ZVMI_NO_ERR) {
            g.dpm_client = client;
            g.dpm_ready = 1;
            MSG_LOG(MSG_LVL_HIGH, " DPM client inited %d", attempt + 1);
            // With a client in hand the notifier has done its work. The handle is set to 0, which
            // stands for none in the test before the release.
            if (g.notifier != 0) zvmi_client_release(g.notifier);
            g.notifier = 0;
            return;
        }
    }
    // Reached only when all ten attempts have failed; the relay cannot bind the modem side without
    // this client, so the system stops.
    MSG_LOG(MSG_LVL_FATAL, "Can not init DPM client even after %d attempts ", kDpmAttempts);
    MSG_LOG(MSG_LVL_FATAL, "Unable to init DPM Client");
    ERR_FATAL(kDpmAttempts, 0, 0);
}

// Reads the function's endpoint afresh at each open, then asks the mapper to bind it and waits for
// the answer. False means the modem side is not bound; g.eps may have changed even so.
bool zvti_dpm_port_open() {
    sio_ioctl_param p{};
    hsu_al_ecm_info info{};
    p.driver = &info;
    // Without a stream the call is skipped and info stays zero, so a closed stream and an endpoint
    // not reported end in the same test below.
    if (g.usb_stream != SIO_NO_STREAM) sio_control_ioctl(g.usb_stream, HSU_AL_ECM_IOCTL_GET_INFO, &p);
    if (info.kind == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get EP info");
        return false;
    }
    g.eps.usb = {info.kind, info.value};
    // Until the host sets its data format the modem sees the function's endpoint.
    g.eps.modem = g.eps.usb;
    auto *req = static_cast<dpm_open_port_req_v01 *>(sys_malloc(sizeof(dpm_open_port_req_v01)));
    if (req == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "No memory for the DPM open request");
        return false;
    }
    // Clears every valid flag, so only the fields set below are marked as present in the request.
    memset(req, 0, sizeof *req);
    req->control_ports_valid = 1;
    req->control_ports_len = 1;
    fill_control_port(req->control_ports[0]);
    req->hw_data_ports_valid = 1;
    req->hw_data_ports_len = 1;
    req->hw_data_ports[0].ep = {g.eps.usb.ep_type, g.eps.usb.iface_id};
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Sending to modem  SMD channel %s, Peripheral type %d, peripheral id %d",
                    ZVTI_MODEM_CHANNEL, g.eps.usb.ep_type, g.eps.usb.iface_id);
    // Zeroed so that the log below prints defined values even when the send fails and no response
    // arrives.
    zvmi_data_resp_v01 resp{};
    const zvmi_client_error rc = zvmi_client_send_msg_sync(g.dpm_client, ZVMI_DPM_OPEN_PORT_REQ, req, sizeof *req,
                                                           &resp, sizeof resp, kDpmWaitMs);
    // The send is synchronous, so the request is finished with here; freeing it before the result
    // is tested covers both outcomes.
    sys_free(req);
    // Two separate results: rc tells whether the exchange took place, resp.result whether the
    // modem agreed. Both must be good.
    if (rc != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        // The modem refusing is its answer, not a broken system: the host's
        // packet is dropped and the next DTR or packet asks again.
        MSG_LOG(MSG_LVL_ERROR, "zvmi_client_send_msg_sync(dpm_port_open): error %d result %d", rc, resp.resp.result);
        MSG_LOG(MSG_LVL_ERROR, "Cannot open port %d : %d", ZVTI_MODEM_PORT, resp.resp.error);
        MSG_LOG(MSG_LVL_ERROR, "Unable to open DATA40_CNTL port");
        return false;
    }
    MSG_LOG(MSG_LVL_HIGH, "DPM port opened");
    return true;
}

// Names the endpoint stored by the last open instead of asking the stream again, which may be gone
// by now. A failure is only logged, and the caller gets no result to act on.
void zvti_dpm_port_close() {
    dpm_close_port_req_v01 req{};
    req.control_ports_valid = 1;
    req.control_ports_len = 1;
    fill_control_port(req.control_ports[0]);
    zvmi_data_resp_v01 resp{};
    const zvmi_client_error rc =
        zvmi_client_send_msg_sync(g.dpm_client, ZVMI_DPM_CLOSE_PORT_REQ, &req, sizeof req, &resp, sizeof resp, kDpmWaitMs);
    if (rc != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "zvmi_client_send_msg_sync(dpm_port_close): error %d result %d", rc, resp.resp.result);
        MSG_LOG(MSG_LVL_ERROR, "Cannot close port %d : %d", ZVTI_MODEM_PORT, resp.resp.error);
        MSG_LOG(MSG_LVL_ERROR, "Unable to close DATA40_CNTL port");
    }
}

}  // namespace zvti_internal
