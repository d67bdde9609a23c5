// Subsystem control, the client side: one client per peer processor,
// opened on first use and kept, one command outstanding per peer.
#include <string.h>

#include "ssctl_v02.h"
#include "sys_m_internal.h"
#include "zvmi_client.h"
#include "zvmi_ssctl_v02.h"
#include "zvrt_guard.h"

namespace sys_m {

namespace {

// Sends subsystem-control commands to a peer and tracks whether the peer is still working on the
// last one. A command marks its peer busy, opens the client if needed, arms a timer and waits for
// the response. A good response only means the command was accepted; the peer stays busy until its
// indication arrives or the timer runs out. The busy flag is shared by the sender, the indication
// callback and the timer callback, so each changes it under an interrupt lock.
constexpr uint32_t kOpenTimeoutMs = 5000;
// Used twice: as the limit for the synchronous response and as the longest time a peer stays busy
// without an indication.
constexpr uint32_t kBusyMs = 9000;
constexpr uint32_t kReplyBit = 0x20;
constexpr uint32_t kTimeoutBit = 0x40;

// Its address is handed to the client and the timer as callback data, so a Peer must stay in place
// once opened.
struct Peer {
    uint32_t type;
    zvmi_client_type handle;   // 0 until opened
    bool busy;
    bool timer_defined;
    timer_client timer;        // its expiry clears busy
};

struct Clients {
    zvmi_client_os_params os;  // shared by both peers' clients
    bool os_ready;
    Peer peers[2];
};
Clients g_clients = {.peers = {{SSCTL_PEER_MODEM}, {SSCTL_PEER_SECOND}}};

Peer *peer_of(uint32_t type) {
    for (Peer &p : g_clients.peers)
        if (p.type == type) return &p;
    return nullptr;
}

// Frees a peer that accepted a command but never indicated completion; otherwise it would answer
// SSCTL_CMD_BUSY for good.
void not_busy(timer_cb_data_type data) {
    zvrt::IntLock lock;
    reinterpret_cast<Peer *>(data)->busy = false;
}

// The peer's indication: the command it reports is carried out. Acts on
// the indication's own message id, whichever command the client was first
// opened with.
void indication(zvmi_client_type, uint32_t msg_id, const void *, uint32_t, void *data) {
    Peer *p = static_cast<Peer *>(data);
    // The time left on the timer gives the time taken: 8950 ms left of 9000 is logged as 50 ms.
    const uint64_t left = timer_clr_64(&p->timer, T_MSEC);
    {
        zvrt::IntLock lock;
        p->busy = false;
    }
    SYS_M_MSG(MSG_LVL_MED, "peer %d indication 0x%x after %d ms", p->type, msg_id, uint32_t(kBusyMs - left));
    // For the other peer, becoming free is all that an indication does.
    if (p->type != SSCTL_PEER_MODEM) return;
    switch (msg_id) {
    case ZVMI_SSCTL_HIBERNATE:
        // Completion of the hibernate command is what lets the monitor carry on with the
        // hibernation.
        sys_m_hibernation_resume();
        break;
    case ZVMI_SSCTL_RESTART:
    case ZVMI_SSCTL_SHUTDOWN:
    case ZVMI_SSCTL_SUBSYS_EVENT:
        break;
    default:
        SYS_M_ULOG(1, "SSCTL client unhandled ssctl_cmd = %d to send indication", msg_id);
        break;
    }
}

bool open(Peer &p, const zvmi_idl_service_object *svc) {
    if (p.handle != 0) return true;
    const int32_t rc = zvmi_client_init_instance(svc, ZVMI_SSCTL_INSTANCE_OF_PEER(p.type), indication, &p,
                                                 &g_clients.os, kOpenTimeoutMs, &p.handle);
    if (rc != ZVMI_NO_ERR) {
        // The handle goes back to 0 so that the next command tries to open the client again.
        p.handle = 0;
        SYS_M_MSG(MSG_LVL_ERROR, "no subsystem control on peer %d (%d)", p.type, rc);
        SYS_M_ULOG(2, "ssctl client of peer %d: init failed %d", p.type, rc);
        return false;
    }
    // Defined once per peer; later commands only set and clear it.
    if (!p.timer_defined) {
        timer_def(&p.timer, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(not_busy),
                  reinterpret_cast<timer_cb_data_type>(&p));
        p.timer_defined = true;
    }
    return true;
}

int send(Peer &p, uint32_t cmd, const void *request) {
    const void *req = nullptr;
    uint32_t req_len = 0;
    // Only the subsystem event carries a payload; the other commands go out with a null request of
    // length 0.
    if (cmd == ZVMI_SSCTL_SUBSYS_EVENT) {
        req = request;
        req_len = sizeof(ssctl_subsys_event_req_msg_v02);
    }
    if (cmd == ZVMI_SSCTL_HIBERNATE) SYS_M_ULOG(0, "ssctl_v02_send_hibernation_req");
    ssctl_resp_msg_v02 resp{};
    const int32_t rc = zvmi_client_send_msg_sync(p.handle, cmd, req, req_len, &resp, sizeof resp, kBusyMs);
    // Two layers can fail: first the transport, where no usable response came, then the peer's own
    // result inside the response.
    if (rc != ZVMI_NO_ERR) {
        SYS_M_ULOG(1, "ERROR ret= %d\n", rc);
        SYS_M_MSG(MSG_LVL_ERROR, "command 0x%x to peer %d not sent (%d)", cmd, p.type, rc);
        return SSCTL_CMD_FAILED;
    }
    if (resp.resp.result != ZVMI_RESULT_SUCCESS) {
        SYS_M_ULOG(1, "ERROR, responce = %d\n", resp.resp.error);
        SYS_M_MSG(MSG_LVL_ERROR, "command 0x%x refused by peer %d (%d)", cmd, p.type, resp.resp.error);
        return SSCTL_CMD_FAILED;
    }
    if (cmd == ZVMI_SSCTL_HIBERNATE) SYS_M_ULOG(0, "SSCTL Hibernation Success");
    return SSCTL_CMD_OK;
}

}  // namespace

}  // namespace sys_m

using namespace sys_m;

extern "C" {

// Returns SSCTL_CMD_OK once the peer accepts, SSCTL_CMD_BUSY while an earlier command is pending,
// and SSCTL_CMD_FAILED for an unknown peer, an unsupported command, an event without a request, or
// a failed open or send.
int zvmi_ssctl_v02_client_send_cmd(uint32_t peer_type, uint32_t cmd, const void *request) {
    Peer *p = peer_of(peer_type);
    if (p == nullptr) return SSCTL_CMD_FAILED;
    if (cmd != ZVMI_SSCTL_RESTART && cmd != ZVMI_SSCTL_SHUTDOWN && cmd != ZVMI_SSCTL_SUBSYS_EVENT &&
        cmd != ZVMI_SSCTL_HIBERNATE) {
        SYS_M_ULOG(1, "SSCTL v02 client unhandled cmd = %d", cmd);
        return SSCTL_CMD_FAILED;
    }
    if (cmd == ZVMI_SSCTL_SUBSYS_EVENT && request == nullptr) return SSCTL_CMD_FAILED;
    const zvmi_idl_service_object *svc = SSCTL_V02_SERVICE_OBJECT();
    if (!g_clients.os_ready) {
        // Commands come from the monitor's threads one at a time.
        g_clients.os.signal = nullptr;
        g_clients.os.reply_mask = kReplyBit;
        g_clients.os.timeout_mask = kTimeoutBit;
        zvmi_cci_os_signal_prepare(&g_clients.os);
        g_clients.os_ready = true;
    }
    {
        // Test and set share one lock, so two callers cannot both find the peer free.
        zvrt::IntLock lock;
        if (p->busy) return SSCTL_CMD_BUSY;
        p->busy = true;   // taken before the client opens: one command at a time
    }
    if (!open(*p, svc)) {
        zvrt::IntLock lock;
        p->busy = false;
        return SSCTL_CMD_FAILED;
    }
    // Armed before sending because the indication may come at once and clears the timer. Armed
    // afterwards, it could outlive its command and free the peer in the middle of a later one.
    timer_set(&p->timer, kBusyMs, 0, T_MSEC);
    const int rc = send(*p, cmd, request);
    // No indication is expected for a failed command, so the peer is released here instead of
    // after the full timeout.
    if (rc != SSCTL_CMD_OK) {
        timer_clr(&p->timer, T_MSEC);
        zvrt::IntLock lock;
        p->busy = false;
    }
    return rc;
}

}  // extern "C"

// Tests start every case on a fresh chip: the clients are forgotten.
extern "C" void zvmi_ssctl_v02_client_testing_reset(void) {
    g_clients = Clients{.peers = {{SSCTL_PEER_MODEM}, {SSCTL_PEER_SECOND}}};
}
