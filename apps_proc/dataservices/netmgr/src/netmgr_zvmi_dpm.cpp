// The data-port mapper client: at start-up, wait for the modem's port
// mapper and open this processor's hardware data port on it, retrying
// until it succeeds. The client stays open afterwards.
#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "netmgr_core.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_dpm.h"
#include "netmgr_zvmi_wds.h"
#include "zvmi_data_v01.h"

// netmgr_dpm_init blocks its calling thread on a flag and a signal raised by notify_cb, then
// creates the client in g_dpm and sends the open request through netmgr_dpm_port_open. The wait
// state sits on that function's stack and the callback gets its address, while g_dpm outlives the
// call. The port can be opened only after the client exists, as the request goes out on
// g_dpm.client.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr uint32_t kServiceUp = 0x1;
constexpr xo_ticks kRecheck = 19200000;   // one second of the 19.2 MHz counter

// Shared by the waiting thread and the notifier callback. service_up is the real condition and
// only goes from 0 to 1; the signal merely ends the wait early.
struct DpmWait {
    volatile uint8_t service_up;
    zvrt_thread waiter;
    zvrt_signal signal;
};

// ports_open is 1 only after an open request has succeeded, and a client of 0 means that none is
// held.
struct Dpm {
    uint8_t ports_open;
    zvmi_client_type client;
};
Dpm g_dpm;

void notify_cb(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *data) {
    auto *w = static_cast<DpmWait *>(data);
    MSG_LOG(MSG_LVL_MED, "DPM service event[%d] notification received", event);
    if (w == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid params, notify_cb_data[%p]", w);
        return;
    }
    // Repeated reports end here, before the event is even looked at.
    if (w->service_up) {
        MSG_LOG(MSG_LVL_MED, "DPM service is UP prior to setting the status in the notification callback");
        return;
    }
    if (event != 0) {
        MSG_LOG(MSG_LVL_MED, "DPM service event[%d] is not currently supported", event);
        return;
    }
    // The same thread id means that the callback runs within zvmi_client_register_notify_cb.
    // Setting the flag is enough then, because the loop in netmgr_dpm_init tests it before its
    // first wait.
    if (zvrt_thread_get_id() == w->waiter) {
        // Inside the registration: the start-up has not begun to wait.
        MSG_LOG(MSG_LVL_MED, "DPM service is already up!");
        w->service_up = 1;
        return;
    }
    // The flag goes first: a waiter woken before it was set would see 0 and could sleep for
    // another second.
    w->service_up = 1;
    zvrt_signal_set(&w->signal, kServiceUp);
}

}  // namespace

// Sends nothing and returns 0, so netmgr_dpm_port_open goes on to send its request when the ports
// are already marked open.
int netmgr_dpm_port_close(void) {
    MSG_LOG(MSG_LVL_MED, "Handling of DPM port close operation is not supported");
    return 0;
}

int netmgr_dpm_port_open(void) {
    if (g_dpm.ports_open) {
        MSG_LOG(MSG_LVL_MED, "DPM ports already opened, need to close them first");
        if (netmgr_dpm_port_close() != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to close the already opened DPM ports");
            return -1;
        }
    }
    auto *req = static_cast<dpm_open_port_req_v01 *>(NETMGR_MALLOC(sizeof(dpm_open_port_req_v01)));
    if (req == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to allocate memory for DPM port open message");
        return -1;
    }
    memset(req, 0, sizeof *req);
    req->hw_data_ports_valid = 1;
    req->hw_data_ports_len = 1;
    req->hw_data_ports[0].ep = {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    zvmi_data_resp_v01 resp{};
    const zvmi_client_error rc = zvmi_client_send_msg_sync(g_dpm.client, ZVMI_DPM_OPEN_PORT_REQ, req, sizeof *req,
                                                           &resp, sizeof resp, NETMGR_ZVMI_TIMEOUT_MS);
    NETMGR_FREE(req);
    if (rc != ZVMI_NO_ERR || resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "DPM port open request message failed with error[%d]",
                rc != ZVMI_NO_ERR ? rc : resp.resp.error);
        // Clears a 1 left by an earlier open, so a failed second open reads as not open.
        g_dpm.ports_open = 0;
        return -1;
    }
    g_dpm.ports_open = 1;
    return 0;
}

int netmgr_dpm_init(void) {
    const zvmi_idl_service_object *svc = DPM_V01_SERVICE_OBJECT();
    if (svc == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to get the DPM service object[%p]", svc);
        return -1;
    }
    DpmWait w{};
    // Recorded before the registration, since notify_cb may run inside it and compares against
    // this id.
    w.waiter = zvrt_thread_get_id();
    zvrt_signal_init_default(&w.signal);
    zvmi_client_type notifier = 0;
    zvmi_client_os_params os{};
    zvmi_cci_os_signal_init(&os);
    if (zvmi_client_notifier_init(svc, &os, &notifier) == ZVMI_NO_ERR)
        zvmi_client_register_notify_cb(notifier, notify_cb, &w);
    else
        MSG_LOG(MSG_LVL_ERROR, "Failed to create the DPM service notifier");
    // Woken by the arrival; the flag is looked at again every second as
    // well, so that an arrival reported between the look and the wait is
    // never slept through.
    while (!w.service_up) {
        uint32_t bits = 0;
        // The bits and the return value are not used. After a timeout with service_up still 0 the
        // loop simply waits again.
        zvrt_signal_wait_timed(&w.signal, kServiceUp, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK, &bits,
                               kRecheck);
    }
    for (;;) {
        // Cleared on each try, so that the handle released in the previous round does not linger
        // if this initialization fails.
        g_dpm.client = 0;
        const zvmi_client_error rc =
            zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, nullptr, nullptr, nullptr, NETMGR_ZVMI_TIMEOUT_MS,
                                      &g_dpm.client);
        if (rc != ZVMI_NO_ERR) {
            MSG_LOG(MSG_LVL_ERROR, "ZVMI DPM client initialization failed with error[%d]", rc);
            MSG_LOG(MSG_LVL_ERROR, "DPM client initialization failed!");
            continue;
        }
        MSG_LOG(MSG_LVL_MED, "ZVMI DPM client initialization successful with client id[%p]",
                reinterpret_cast<void *>(uintptr_t(g_dpm.client)));
        if (netmgr_dpm_port_open() == 0) break;
        MSG_LOG(MSG_LVL_ERROR, "DPM port open failed!");
        // Only a failed port open gets here, so there is a client to release. Without this each
        // retry would leave one more client behind.
        zvmi_client_release(g_dpm.client);
    }
    // The notifier goes before the signal and before w leaves scope, because notify_cb was given
    // the address of w.
    if (notifier != 0) zvmi_client_release(notifier);
    zvrt_signal_destroy(&w.signal);
    MSG_LOG(MSG_LVL_MED, "Net manager DPM module successfully initialized!");
    return 0;
}

int netmgr_dpm_ports_open(void) { return g_dpm.ports_open; }

// Puts g_dpm back to its start values, so that a later netmgr_dpm_init begins without a client or
// an open port.
void netmgr_dpm_testing_reset(void) {
    if (g_dpm.client != 0) zvmi_client_release(g_dpm.client);
    g_dpm = Dpm{};
}
