// The bridge's start-up, its task and command queue, the device mapper's
// callbacks and the don't-exceed level.
#include <new>

#include "atfwd.h"
#include "efs.h"
#include "err.h"
#include "memheap.h"
#include "rcinit.h"
#include "rdm.h"
#include "timer.h"
#include "zvrt_guard.h"
#include "zvti_bridge_internal.h"

namespace zvti_bridge_internal {

bridge_state g;

// Hands one command to the bridge task and takes over packet and data. Once the record is queued,
// the task's side disposes of both; if no record can be had, both are freed here, unless the
// caller asked for a fatal error instead.
void post(uint8_t id, uint32_t value, uint32_t value2, dsm_item *packet, bool fatal_without_record,
          void *data) {
    auto *c = static_cast<cmd_rec *>(sys_malloc(sizeof(cmd_rec)));
    if (c == nullptr) {
        if (fatal_without_record) {
            MSG_LOG(MSG_LVL_FATAL, "Cannot obtain command buffer. Assert");
            ERR_FATAL(id, value, 0);
        }
        MSG_LOG(MSG_LVL_ERROR, "Cannot obtain command buffer");
        if (packet != nullptr) DSM_FREE_PACKET(&packet);
        sys_free(data);
        return;
    }
    // sys_malloc returns raw memory, so the record is constructed in place before its fields and
    // link are used.
    new (c) cmd_rec{};
    c->id = id;
    c->value = value;
    c->value2 = value2;
    c->packet = packet;
    c->data = data;
    q_link_init(c, &c->link);
    // The watermarks' commands overtake the packets: queued behind them, a
    // hold-off would come only after every packet already posted had
    // overfilled the queue it is meant to protect.
    const bool flow = id >= kCmdModemQueueLow && id <= kCmdHostQueueHigh;
    // zvti_bridge_enqueue_cmd: the record joins its queue here.
    q_put(flow ? &g.flowq : &g.cmdq, &c->link);
    // Signalled only after the record is queued, so the woken task finds it. The mutex is the one
    // the task holds while it clears the signal.
    zvrt::MutexGuard held(&g.mutex);
    zvrt_signal_set(&g.signal, kSigCommand);
}

// Runs until both queues are empty, because several posts may have merged into one signal. The
// flow queue is looked at again before each ordinary command, so a watermark command posted in the
// middle of a burst still goes ahead of the packets waiting.
void process_commands() {
    uint32_t n = 0;
    for (;;) {
        auto *c = static_cast<cmd_rec *>(q_get(&g.flowq));
        if (c == nullptr) c = static_cast<cmd_rec *>(q_get(&g.cmdq));
        if (c == nullptr) break;
        // A long burst of commands leaves the lower-priority threads a moment.
        if (++n % kPauseEvery == 0) timer_sleep(kPauseUs, T_USEC, 0);
        run_command(*c);
        sys_free(c->data);
        sys_free(c);
    }
}

// For open and close, value is a port id (0x201, for example); for the commands guarded by
// bridge_ok it is a bridge index. Hence bridge_ok is ignored in the first two cases.
void run_command(cmd_rec &c) {
    const int bridge = int(c.value);
    const bool bridge_ok = bridge >= 0 && bridge < kBridges;
    switch (c.id) {
    case kCmdOpen: zvti_bridge_sio_open(sio_port_id(c.value)); return;
    case kCmdClose: zvti_bridge_sio_close(sio_port_id(c.value)); return;
    case kCmdFromModem:
    case kCmdFromHost:
        if (bridge_ok) {
            zvti_bridge_sio_forward(bridge, c.id, c.packet);
            // The forward call has taken the packet, so the pointer is cleared to keep the free at
            // the end from releasing it again. With a bad index the packet stays attached and is
            // freed there.
            c.packet = nullptr;
        }
        break;
    case kCmdModemDtr:
    case kCmdHostDtr:
        if (bridge_ok) zvti_bridge_sio_set_dtr(bridge, c.id);
        break;
    case kCmdModemCd:
        if (bridge_ok) zvti_bridge_sio_set_cd(bridge);
        break;
    case kCmdModemRi:
        if (bridge_ok) zvti_bridge_sio_set_ri(bridge);
        break;
    case kCmdModemQueueLow:
    case kCmdModemQueueHigh:
    case kCmdHostQueueLow:
    case kCmdHostQueueHigh:
        if (bridge_ok) zvti_bridge_set_flow_ctl(bridge, c.id);
        break;
    default:
        if (c.id > kCmdLast) {
            MSG_LOG(MSG_LVL_ERROR, "Command ID Range check failed");
            ++g.dropped_commands;
        } else if (c.id == kCmdAtfwdServiceUp) {
            zvti_bridge_register_at_cmds();
        } else {
            run_mux_command(c);
        }
        break;
    }
    if (c.packet != nullptr) DSM_FREE_PACKET(&c.packet);
}

// ---- the device mapper ---------------------------------------------------------

namespace {

void zvti_bridge_rdm_open_cb(uint16_t port, void *) { post(kCmdOpen, port); }
void zvti_bridge_rdm_close_cb(uint16_t port, void *) { post(kCmdClose, port); }
// Posted as non-fatal: without memory the AT commands stay unregistered and an error is logged,
// but the processor keeps running.
void zvti_bridge_zvmi_service_up_cb() { post(kCmdAtfwdServiceUp, 0, 0, nullptr, false); }

}  // namespace

// The multi-device form: every open and close names its port.
void zvti_bridge_rdm_registration_init() {
    rdm_register_func_multi_dev(RDM_DUN_SRVC, zvti_bridge_rdm_open_cb, zvti_bridge_rdm_close_cb,
                                nullptr);
    rdm_set_srv_compat(RDM_DUN_SRVC, RDM_USB_RDX_DEV);
    rdm_set_srv_compat(RDM_DUN_SRVC, RDM_USB_RDX2_DEV);
    rdm_set_srv_compat(RDM_DUN_SRVC, RDM_UART2_DEV);
}

void zvti_bridge_cmdq_init() {
    q_init(&g.cmdq);
    q_init(&g.flowq);
}

// ---- the don't-exceed level -----------------------------------------------------

uint32_t dne_from_text(const char *text, size_t n) {
    // Reads one decimal number after leading blanks and ignores what follows it: " 20000\n" gives
    // 20000, while "abc", "-5" and "0" give the default.
    size_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t v = 0;
    bool digits = false;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        v = v * 10 + uint32_t(text[i] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        // 2147483647 is accepted, 2147483648 gives the default.
        if (v > 0x7FFFFFFFu) return ZVTI_BRIDGE_DNE_DEFAULT;
    }
    return digits && v >= 1 ? uint32_t(v) : ZVTI_BRIDGE_DNE_DEFAULT;
}

void zvti_bridge_set_dne_wm_level() {
    char text[kDneFileBytes];
    // Stays -1 if the open fails, so a file that is absent, unreadable or empty leads to the
    // default.
    int32_t n = -1;
    const int fd = efs_open(ZVTI_BRIDGE_DNE_FILE, EFS_O_RDONLY, 0);
    if (fd >= 0) {
        n = efs_read(fd, text, sizeof text);
        efs_close(fd);
    }
    g.dne = n > 0 ? dne_from_text(text, size_t(n)) : ZVTI_BRIDGE_DNE_DEFAULT;
    if (n > 0 && g.dne != ZVTI_BRIDGE_DNE_DEFAULT)
        MSG_LOG(MSG_LVL_HIGH, "zvti_bridge_set_dne_wm_level : zvti_bridge_dne_wm_level %u ", g.dne);
    else
        MSG_LOG(MSG_LVL_HIGH, "zvti_bridge_set_dne_wm_level : default zvti_bridge_dne_wm_level %u ",
                g.dne);
}

}  // namespace zvti_bridge_internal

using namespace zvti_bridge_internal;

extern "C" {

void zvti_bridge(void) {
    // Rebuilds the state in place, so a repeated start-up begins from initial values, not from
    // what the previous run left.
    g.~bridge_state();
    new (&g) bridge_state{};
    for (bridge_rec &b : g.bridges) b.modem_stream = b.host_stream = b.baud_stream = SIO_NO_STREAM;
    if (zvrt_mutex_init(&g.mutex) != 0) ERR_FATAL(0, 0, 0);
    if (zvrt_signal_init_default(&g.signal) != 0) ERR_FATAL(0, 0, 0);
    // The queues, mutex and signal must be ready before the registrations below, whose callbacks
    // post commands.
    zvti_bridge_cmdq_init();
    zvti_bridge_rdm_registration_init();
    atfwd_set_service_up_cb(zvti_bridge_internal::zvti_bridge_zvmi_service_up_cb);
    zvti_bridge_set_dne_wm_level();
    g.mux_mode = 0;
    g.last_cmux_result = 1;
    ds_mux_powerup();
    g.wait_mask = kSigCommand;
}

// zvti_bridge_task_entry: the bridge task's entry; its loop is
// zvti_bridge_signal_wait.
void zvti_bridge_task(uint32_t) {
    rcinit_task_handshake();
    g.task = zvrt_thread_get_id();
    ds_mux_task_init(&g.signal);
    for (;;) {
        // The multiplexer adds its signals to the mask as it needs them.
        const uint32_t mask = g.wait_mask | ds_mux_wait_mask();
        const uint32_t bits = zvrt_signal_wait(&g.signal, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        {
            zvrt::MutexGuard held(&g.mutex);
            // Cleared before the commands run: a post arriving during processing sets the signal
            // again, and the next wait returns at once.
            zvrt_signal_clear(&g.signal, (bits & kSigCommand) ? bits : (bits & mask));
        }
        if (bits & kSigCommand) process_commands();
        // The wake bit is not dispatched; its effect is another turn of the loop, which builds the
        // mask anew.
        const uint32_t mux_bits = bits & mask & ~(kSigCommand | kSigMuxWake);
        if (mux_bits != 0) ds_mux_dispatch_signals(mux_bits);
    }
}

// zvti_bridge_task_handle: the bridge task's handle.
zvrt_thread zvti_bridge_task_handle_get(void) { return g.task; }

}  // extern "C"
