// Subsystem control, the service side: the modem's restart and power-off
// requests, its questions for the failure reason, and its subsystem
// events, for the system monitor. One client at a time.
#include <stdio.h>
#include <string.h>

#include "ssctl_v02.h"
#include "sys_m_internal.h"
#include "zvmi_csi.h"
#include "zvmi_ssctl_v02.h"
#include "zvrt_guard.h"

namespace sys_m {

namespace {

// Answers a connected client's subsystem-control requests and hands them to the monitor. The
// connect callback fills the single slot, and the request callback checks it before dispatching.
// Restart and shutdown stay recorded as the command in progress after their response, and further
// requests are refused until zvmi_ssctl_v02_service_send_done reports completion and clears the
// record. Questions for the failure reason and subsystem events finish within the callback.
struct Slot {
    zvmi_csi_client_handle client;
    bool connected;
};

struct Service {
    zvmi_csi_service_handle handle;
    Slot slot;
    uint32_t cmd;   // in progress, 0 when none
};
Service g_svc;

// Indexed by the event value of the request, so 1 is "after_powerup".
constexpr const char *kEventNames[] = {"before_powerup", "after_powerup", "before_shutdown", "after_shutdown"};

zvmi_csi_cb_error connect(zvmi_csi_client_handle client, void *, void **cookie) {
    zvrt::IntLock lock;
    // A second client is turned away until the first disconnects.
    if (g_svc.slot.connected) return ZVMI_CSI_CB_NO_MEM;
    g_svc.slot = {client, true};
    *cookie = &g_svc.slot;
    return ZVMI_CSI_CB_NO_ERR;
}

void disconnect(void *cookie, void *) {
    zvrt::IntLock lock;
    if (cookie == &g_svc.slot) g_svc.slot.connected = false;
}

zvmi_csi_error answer(zvmi_csi_req_handle req, uint32_t msg, uint16_t result, uint16_t error) {
    ssctl_resp_msg_v02 resp{};
    resp.resp.result = result;
    resp.resp.error = error;
    return zvmi_csi_send_resp(req, msg, &resp, sizeof resp);
}

void failure_reason(zvmi_csi_req_handle req) {
    ssctl_get_failure_reason_resp_msg_v02 resp{};
    const char *reason = sys_m_failure_reason_buffer();
    // The length is bounded by the message field, and an empty buffer is still answered, as a
    // valid reason of length 0.
    resp.error_details_len = uint32_t(strnlen(reason, ZVMI_SSCTL_FAILURE_REASON_MAX));
    memcpy(resp.error_details, reason, resp.error_details_len);
    resp.error_details_valid = 1;
    zvmi_csi_send_resp(req, ZVMI_SSCTL_GET_FAILURE_REASON, &resp, sizeof resp);
}

// The response goes first, then the event is passed on, and the closing indication tells the
// client that it was handled.
void subsys_event(zvmi_csi_req_handle req, const ssctl_subsys_event_req_msg_v02 *ev) {
    answer(req, ZVMI_SSCTL_SUBSYS_EVENT, ZVMI_RESULT_SUCCESS, 0);
    // One byte more than the longest name, zeroed, keeps the text terminated, since the message
    // carries a length instead.
    char name[ZVMI_SSCTL_SUBSYS_NAME_MAX + 1] = {};
    memcpy(name, ev->subsys_name, ev->subsys_name_len < ZVMI_SSCTL_SUBSYS_NAME_MAX ? ev->subsys_name_len
                                                                                  : ZVMI_SSCTL_SUBSYS_NAME_MAX);
    const char *event = ev->event < 4 ? kEventNames[ev->event] : "";
    char text[64];
    // Builds the form the notification table uses: "modem" with event 1 gives
    // "ssr:modem:after_powerup". An event of 4 or more leaves the last part empty, which matches
    // no entry.
    snprintf(text, sizeof text, "ssr:%s:%s", name, event);
    SYS_M_MSG(MSG_LVL_HIGH, "SSUBSYS_EVENT %d", ev->event);
    ulog_realtime_printf(g.ulog, 1, "APSS:ssctl_v02:: SSUBSYS_EVENT = %s", text);
    sys_m_update_notification_id(text);
    // Null means the notification just stored; if the text was unknown, nothing is sent on.
    sys_m_notify_ssr_event(nullptr);
    zvmi_csi_send_ind(g_svc.slot.client, ZVMI_SSCTL_SUBSYS_EVENT, nullptr, 0);
}

zvmi_csi_cb_error request(void *cookie, zvmi_csi_req_handle req, uint32_t msg, void *c_struct, uint32_t, void *) {
    bool valid;
    {
        zvrt::IntLock lock;
        valid = cookie == &g_svc.slot && g_svc.slot.connected && g_svc.cmd == 0;
        // Checked and recorded under one lock, so a second restart or shutdown cannot slip in
        // between. Other messages leave cmd at 0.
        if (valid && (msg == ZVMI_SSCTL_RESTART || msg == ZVMI_SSCTL_SHUTDOWN)) g_svc.cmd = msg;
    }
    if (!valid) {
        answer(req, msg, ZVMI_RESULT_FAILURE, ZVMI_ERR_OPERATION_REFUSED);
        return ZVMI_CSI_CB_NO_ERR;
    }
    switch (msg) {
    case ZVMI_SSCTL_RESTART:
        // The response is sent before the monitor is asked to act, so the client has it before the
        // restart begins.
        answer(req, msg, ZVMI_RESULT_SUCCESS, 0);
        sys_m_request_restart();
        break;
    case ZVMI_SSCTL_SHUTDOWN:
        answer(req, msg, ZVMI_RESULT_SUCCESS, 0);
        sys_m_request_poweroff();
        break;
    case ZVMI_SSCTL_GET_FAILURE_REASON:
        failure_reason(req);
        break;
    case ZVMI_SSCTL_SUBSYS_EVENT:
        subsys_event(req, static_cast<const ssctl_subsys_event_req_msg_v02 *>(c_struct));
        break;
    default:
        answer(req, msg, ZVMI_RESULT_FAILURE, ZVMI_ERR_OPERATION_REFUSED);
        break;
    }
    return ZVMI_CSI_CB_NO_ERR;
}

}  // namespace

}  // namespace sys_m

using namespace sys_m;

extern "C" {

// Returns 0 when registration fails, and the stored handle is then left unchanged.
zvmi_csi_service_handle zvmi_ssctl_v02_service_register(zvmi_csi_os_params *os_params) {
    zvmi_csi_options o{};
    o.mask = ZVMI_CSI_OPT_INSTANCE_ID;
    o.instance_id = ZVMI_SSCTL_INSTANCE_APPS;
    zvmi_csi_service_handle h = 0;
    const zvmi_csi_error rc =
        zvmi_csi_register_with_options(SSCTL_V02_SERVICE_OBJECT(), connect, disconnect, request, nullptr, os_params, &o, &h);
    if (rc != ZVMI_CSI_NO_ERR) {
        SYS_M_MSG(MSG_LVL_ERROR, "subsystem control service not registered (%d)", rc);
        return 0;
    }
    g_svc.handle = h;
    return h;
}

// Reports the recorded restart or shutdown as done, with an indication that carries the command's
// own id.
zvmi_csi_error zvmi_ssctl_v02_service_send_done(void) {
    uint32_t cmd;
    zvmi_csi_client_handle client;
    {
        // Copied out so that the indication is sent without holding the interrupt lock.
        zvrt::IntLock lock;
        cmd = g_svc.cmd;
        client = g_svc.slot.client;
    }
    if (cmd != ZVMI_SSCTL_RESTART && cmd != ZVMI_SSCTL_SHUTDOWN) {
        SYS_M_ULOG(1, "ssctl service: no command to report done (%d)", cmd);
        return ZVMI_CSI_INTERNAL_ERR;
    }
    const zvmi_csi_error rc = zvmi_csi_send_ind(client, cmd, nullptr, 0);
    zvrt::IntLock lock;
    // Cleared even if the indication failed, so the service takes requests again.
    g_svc.cmd = 0;
    return rc;
}

uint32_t zvmi_ssctl_v02_service_cmd(void) { return g_svc.cmd; }

}  // extern "C"

extern "C" void zvmi_ssctl_v02_service_testing_reset(void) { g_svc = Service{}; }
