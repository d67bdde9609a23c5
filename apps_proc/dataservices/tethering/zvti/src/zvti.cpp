// The relay's start-up, its task and command queue, and the port map's
// callbacks.
#include <new>

#include "err.h"
#include "memheap.h"
#include "rcinit.h"
#include "rdm.h"
#include "zvrt_guard.h"
#include "zvti_internal.h"

namespace zvti_internal {

State g;

void post(uint8_t id, int16_t value, dsm_item *packet) {
    auto *c = static_cast<Cmd *>(sys_malloc(sizeof(Cmd)));
    if (c == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Command buffer allocation faled");
        MSG_LOG(MSG_LVL_FATAL, "Cannot obtain command buffer. Assert");
        ERR_FATAL(id, uint32_t(value), 0);
    }
    new (c) Cmd{};
    c->id = id;
    c->value = value;
    c->packet = packet;
    q_link_init(c, &c->link);
    // The queues' levels overtake the packets: behind them, a hold-off
    // would come only after every packet already posted had gone on.
    const bool flow = id >= kCmdHostQueueLow && id <= kCmdModemQueueHigh;
    q_put(flow ? &g.flowq : &g.cmdq, &c->link);
    zvrt::MutexGuard held(&g.mutex);
    zvrt_signal_set(&g.signal, kSigCommand);
}

namespace {

void run(Cmd &c) {
    switch (c.id) {
    case kCmdDpmUp: zvti_dpm_client_init(); break;
    case kCmdDtr:
        if (zvti_get_line_state()) zvti_handle_dtr_high_signal();
        else zvti_handle_dtr_low_signal();
        break;
    case kCmdPacket:
        zvti_relay(c.value, c.packet);
        c.packet = nullptr;
        break;
    case kCmdHostQueueLow: zvti_host_queue_low(); break;
    case kCmdHostQueueHigh: zvti_smd_flow_disable(); break;
    case kCmdModemQueueLow: g.ul_flow_ctl = 0; break;
    case kCmdModemQueueHigh: g.ul_flow_ctl = 1; break;
    case kCmdModemClosed: zvti_smd_port_close(); break;
    case kCmdRdmOpen: zvti_process_rdm_open_evt(); break;
    case kCmdRdmClose: zvti_process_rdm_close_evt(); break;
    default:
        MSG_LOG(MSG_LVL_ERROR, "Invalid command id %d", c.id);
        ++g.stats.dropped_commands;
        break;
    }
    if (c.packet != nullptr) DSM_FREE_PACKET(&c.packet);
}

// The port map gives the service device 11's port: the control stream
// opens on the task.
void zvti_rdm_rmnet_open_cb(uint16_t port) {
    if (port != ZVTI_USB_PORT) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_rdm_rmnet_open_cb: ignoring port %d", port);
        return;
    }
    post(kCmdRdmOpen);
}
void zvti_rdm_rmnet_close_cb() { post(kCmdRdmClose); }

// Both command queues, empty.
void zvti_cmdq_init() {
    q_init(&g.cmdq);
    q_init(&g.flowq);
}

// Waits for a posted command and takes its signal back under the mutex.
void zvti_signal_wait() {
    zvrt_signal_wait(&g.signal, kSigCommand, ZVRT_SIGNAL_ATTR_WAIT_ANY);
    zvrt::MutexGuard held(&g.mutex);
    zvrt_signal_clear(&g.signal, kSigCommand);
}

}  // namespace

void process_commands() {
    for (;;) {
        auto *c = static_cast<Cmd *>(q_get(&g.flowq));
        if (c == nullptr) c = static_cast<Cmd *>(q_get(&g.cmdq));
        if (c == nullptr) break;
        run(*c);
        sys_free(c);
    }
}

}  // namespace zvti_internal

using namespace zvti_internal;

extern "C" {

void zvti_task_init(void) {
    g.~State();
    new (&g) State{};
    // zvti_ph_init, zvti_modem_init: the peripheral and modem halves are
    // fields of the one state record, bound here.
    g.usb_stream = g.modem_stream = SIO_NO_STREAM;
    if (zvrt_mutex_init(&g.mutex) != 0) ERR_FATAL(0, 0, 0);
    if (zvrt_signal_init_default(&g.signal) != 0) ERR_FATAL(0, 0, 0);
    zvti_cmdq_init();
    rdm_register_open_func(RDM_DATA_WWAN_SRVC, zvti_rdm_rmnet_open_cb);
    rdm_set_srv_compat(RDM_DATA_WWAN_SRVC, RDM_USB_NET_WWAN_DEV);
    rdm_register_close_func(RDM_DATA_WWAN_SRVC, zvti_rdm_rmnet_close_cb);
}

void zvti_task_entry(uint32_t) {
    rcinit_task_handshake();
    g.task = zvrt_thread_get_id();
    zvti_dpm_init();
    for (;;) {
        zvti_signal_wait();
        process_commands();
    }
}

zvrt_thread zvti_task_handle_get(void) { return g.task; }

void zvti_get_stats(zvti_stats *out) {
    if (out == nullptr) return;
    zvrt::MutexGuard held(&g.mutex);
    *out = g.stats;
    out->modem_port_open = g.modem_port_open;
    out->dpm_ready = g.dpm_ready;
    out->ul_flow_ctl = g.ul_flow_ctl;
    out->usb_stream = g.usb_stream;
    out->modem_stream = g.modem_stream;
    out->eps = g.eps;
}

}  // extern "C"
