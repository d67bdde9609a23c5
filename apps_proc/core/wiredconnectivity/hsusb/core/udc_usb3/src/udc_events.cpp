// Events: the interrupt service routine, the deferred routine that
// dispatches event buffer 0, the endpoint and device events, remote
// wake-up and function wake-up.
#include "err.h"
#include "hsu_lpm.h"
#include "udc_internal.h"

namespace udc {

namespace {

// Turns controller interrupts into calls on the endpoint code and the device core. intr runs
// first: it acknowledges what the hardware reports, moves the event buffer's write position and
// collects soft flags. soft_intr then walks the buffer from the read to the write position, sends
// each word to ep_event or dev_event, and acts on the flags last. The device handlers drive the
// controller state between enabled and connected, which decides whether a later event is obeyed or
// dropped. Remote wake-up spans two passes: one asks for the link, and the link event that follows
// finishes the job.
constexpr uint32_t kPwrEvntStatus = 0x858, kPwrEvntStatus2 = 0x8F8;
constexpr uint32_t kWakeupSettleUs = 200;

// Scoped hold on the interrupt lock, so that early returns release it too. It covers what intr
// shares with soft_intr: soft_flags and the write position. Copying is deleted because a copy
// would unlock a second time.
class Lock {
public:
    Lock() { hsu_os_interrupt_lock(); }
    ~Lock() { hsu_os_interrupt_unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Starts at 2 because physical endpoints 0 and 1 are the control pair. Endpoints without a pipe
// are skipped.
void clear_endpoint_stalls(Controller &c) {
    for (uint8_t i = 2; i < c.ep_count; ++i)
        if (c.eps[i].pipe != nullptr) stall_ep(c, c.eps[i], false);
}

// No state has the value 3, so this test means connected (4) or later.
void handle_resume(Controller &c) {
    if (c.state >= 3 && c.cbs != nullptr) c.cbs->resume(c.core);
    else UDC_LOG("DCD, not_connected");
}

// Splits the word into endpoint (bits 1 to 5), type (6 to 9), status (12 to 15) and parameter (16
// up). For example 0x30C0 gives endpoint 0, type 3 (not ready) and status 3, the set-up stage, and
// so ends in ctrl_abandon.
void ep_event(Controller &c, uint32_t evt) {
    const uint8_t phys = uint8_t((evt >> 1) & 0x1Fu);
    const uint32_t type = (evt >> 6) & 0xFu;
    const uint32_t status = (evt >> 12) & 0xFu;
    const uint32_t param = evt >> 16;
    // The field can hold up to 31, more than the array may have, so this test must come before the
    // indexing.
    if (phys >= c.ep_count) return;
    Endpoint &e = c.eps[phys];
    switch (type) {
    case EP_EVT_XFER_COMPLETE:
        UDC_LOG("XFER_COMPLETE, EP 0x%X, stream_id %u", phys, param);
        if (phys == 3) UDC_LOG("DIAG: XFER_COMPLETE, EP 0x%X, stream_id %u", phys, param);
        // Events can still be queued when op_disable_ep frees the rings. A null streams pointer is
        // how such a late event is recognised.
        if (e.streams == nullptr) {
            UDC_LOG("Ignore event as EP 0x%X is already unconfigured", phys);
            break;
        }
        // The finished transfer no longer holds its resource. Zero means none, and it has to be in
        // place before handle_completion looks at the stream.
        e.streams[0].rsc = 0;
        handle_completion(c, e, e.streams[0]);
        break;
    case EP_EVT_XFER_IN_PROGRESS:
        UDC_LOG("XFER_INPROGRESS, EP 0x%X", phys);
        if (e.streams == nullptr) {
            UDC_LOG("Ignore event as EP 0x%X is already unconfigured", phys);
            break;
        }
        e.iso_in_progress = 1;
        // Status bit 3 on an isochronous endpoint is counted as a missed interval, and the
        // endpoint is marked not ready before its finished requests are processed.
        if (e.type == CORE_XFER_ISOC && (status & 0x8u)) {
            e.iso_not_ready = 1;
            hsu_log_count_event(kCountIsocMissed, 0);
        }
        handle_timeout(c, e);
        break;
    case EP_EVT_XFER_NOT_READY:
        UDC_LOG("XFER_NOTREADY, EP 0x%X", phys);
        if (phys < 2) {
            if (status == kCtrlStageSetup) {
                // The host sent a set-up packet while another stage was
                // pending: that stage is over, the packet waits for a set-up TRB.
                ctrl_abandon(c);
                break;
            }
            // No request belongs to this event, hence the null. The state machine gets the
            // endpoint, which tells it the direction the host is asking for.
            ctrl_sm_notify(c, e, nullptr, SM_NOT_READY);
        } else if (e.type == CORE_XFER_ISOC) {
            e.iso_not_ready = 1;
        }
        break;
    case EP_EVT_STREAM: UDC_LOG("STREAM, EP 0x%X, stream_id %u", phys, param); break;
    case EP_EVT_CMD_COMPLETE: {
        const uint32_t cmd = (param >> 8) & 0xFu, rsc = param & 0x7Fu;
        switch (cmd) {
        case CMD_SETTRANSFRESOURCE:
            UDC_LOG("EP_CMD_COMPLETE, set_xfer_res, no_xfer_rsc %u, EP 0x%X", status, phys);
            break;
        case CMD_START_TRANSFER:
            UDC_LOG("EP_CMD_COMPLETE, start_transfer, xfer_rsc %u, bus_time_exp %u, no_xfer_rsc %u, EP 0x%X", rsc,
                    status & 1u, (status >> 1) & 1u, phys);
            break;
        case CMD_END_TRANSFER:
            UDC_LOG("EP_CMD_COMPLETE, end_xfer, dma_stopped %u, invalid_xfer_rsc %u, EP 0x%X", status & 1u,
                    (status >> 1) & 1u, phys);
            break;
        default: UDC_LOG("EP_CMD_COMPLETE, EP 0x%X", phys); break;
        }
        break;
    }
    default: UDC_LOG("DCD, unknown_event %d, EP 0x%X", type, phys); break;
    }
}

// Runs once per connection: a repeat is ignored until a reset or disconnect takes the state back
// to enabled. An unknown speed code leaves the state as it was, so a later event can still
// complete the connection.
void connection_done(Controller &c) {
    UDC_LOG("connection_done");
    if (c.state >= STATE_CONNECTED) return;
    const uint32_t code = rd(c, DSTS) & 0x7u;
    if (code > 4) {
        UDC_LOG("DCD, connection_speed_unknown");
        c.speed = CORE_SPEED_UNKNOWN;
        return;
    }
    // Indexed by the low three bits of DSTS, whose codes are not in speed order: 0 is high speed,
    // 1 and 3 are full, 2 is low and 4 is super. The range test above keeps the index within the
    // five entries.
    static constexpr uint8_t kSpeed[5] = {CORE_SPEED_HIGH, CORE_SPEED_FULL, CORE_SPEED_LOW, CORE_SPEED_FULL,
                                          CORE_SPEED_SUPER};
    c.speed = kSpeed[code];
    UDC_LOG("connection_speed %u", c.speed);
    clear_bits(c, GCTL, 0x3u << 6);
    if (c.speed == CORE_SPEED_SUPER) {
        hsu_lpm_udc_set_ss_phy_mode(c.bus, 1);
        clear_bits(c, DCTL, kDctlInitU1 | kDctlInitU2);
    } else {
        hsu_lpm_udc_set_ss_phy_mode(c.bus, 0);
    }
    // The control packet size follows from c.speed, which must therefore be set by now: 512 bytes
    // at super speed, 64 at high. Both directions are reconfigured, and a failure is logged
    // without stopping the connection.
    for (uint8_t i = 0; i < 2; ++i) {
        c.eps[i].mps = control_mps(c);
        if (config_ep(c, c.eps[i], true) == 0) continue;
        if (i == 0) UDC_LOG("DCD, udc_dcd_config_ep_cfg_OUT_EP_failed");
        else UDC_LOG("DCD, udc_dcd_config_ep_cfg_IN_EP_failed");
    }
    if (c.cbs != nullptr && c.cbs->connect != nullptr) c.cbs->connect(c.core, c.speed);
    c.state = STATE_CONNECTED;
}

// Takes the device back to enabled but leaves it on the bus, unlike disconnect_handling, which
// also clears run/stop. The drop to enabled is what lets the next connection_done through. State
// and speed change before the disconnect callback, so the core is called with the connection
// already gone.
void bus_reset(Controller &c) {
    UDC_LOG("usb_reset");
    if (c.state <= STATE_ENABLED) {
        UDC_LOG("DCD, not_connected, exiting_API");
        return;
    }
    core_clear_function_marks(c.core);
    c.state = STATE_ENABLED;
    c.speed = CORE_SPEED_UNKNOWN;
    if (c.cbs != nullptr) c.cbs->disconnect(c.core);
    clear_endpoint_stalls(c);
    hsu_lpm_udc_set_ss_phy_mode(c.bus, 0);
    clear_bits(c, DCTL, kDctlAcceptU1 | kDctlAcceptU2);
    clear_bits(c, DCFG, kDcfgAddrMask);
    c.pending_address = -1;
    c.remote_wakeup_in_progress = 0;
    link_events(c, false);
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESET, c.bus);
}

void link_change(Controller &c, uint32_t info) {
    UDC_LOG("LINK_STATE_CHANGE, event_info %u", info);
    hsu_os_bus_cancel_scheduled_lpm_entry(c.bus);
    switch (info) {
    case kLinkU0:
        // wake_the_host set this flag and turned link events on. Reaching U0 ends that wake-up, so
        // both are undone before the core is resumed.
        if (c.remote_wakeup_in_progress) {
            c.remote_wakeup_in_progress = 0;
            link_events(c, false);
            UDC_LOG("udc_dcd_ops_wake_the_host, resume_U0_from_remote_wakeup");
            handle_resume(c);
        }
        // Function wake-ups held back while the link was down are sent from here. The resume
        // callback comes first because function_wakeup_cb tests whether the core is suspended.
        if (c.speed == CORE_SPEED_SUPER) function_wakeup_cb(c);
        break;
    case 1: UDC_LOG("link_state_change, U1"); break;
    case 2: UDC_LOG("link_state_change, U2"); break;
    case kLinkU3: UDC_LOG("link_state_change, SUSPEND_U3"); break;
    default: UDC_LOG("DCD, link_state_change, UNKNOWN %u", info); break;
    }
}

void wakeup_event(Controller &c) {
    // At high speed, a wake-up while the core is not suspended ends the short L1 sleep. The core
    // was not told of the L1 entry, so it gets no resume either.
    if (!core_is_suspended(c.core) && c.speed == CORE_SPEED_HIGH) {
        UDC_LOG("L1_EXIT");
        hsu_log_count_event(kCountL1Exit, 0);
        return;
    }
    UDC_LOG("RESUME");
    c.remote_wakeup_in_progress = 0;
    link_events(c, false);
    handle_resume(c);
    if (c.speed == CORE_SPEED_SUPER) function_wakeup_cb(c);
}

void suspend_event(Controller &c, uint32_t info) {
    // Below super speed, link state 2 means L1 sleep, which is merely counted. Other states, and
    // super speed whatever the state, are a real suspend: link events go on so that the return to
    // U0 is noticed.
    if (c.speed == CORE_SPEED_SUPER || info != 2) {
        UDC_LOG("SUSPEND");
        if (c.state >= 3) {
            link_events(c, true);
            if (c.cbs != nullptr) c.cbs->suspend(c.core);
        } else {
            UDC_LOG("DCD, not_connected");
        }
        return;
    }
    UDC_LOG("L1_ENTER");
    hsu_log_count_event(kCountL1Enter, 0);
}

// The type is in bits 8 to 11 and the link state in bits 16 to 19: 0x00030301 is type 3, a link
// change, with state 3 (U3).
void dev_event(Controller &c, uint32_t evt) {
    const uint32_t type = (evt >> 8) & 0xFu;
    const uint32_t info = (evt >> 16) & 0xFu;
    switch (type) {
    case DEV_EVT_DISCONNECT:
        UDC_LOG("disconnect");
        disconnect_handling(c);
        break;
    case DEV_EVT_RESET: bus_reset(c); break;
    case DEV_EVT_CONNECT_DONE: connection_done(c); break;
    case DEV_EVT_LINK_CHANGE: link_change(c, info); break;
    case DEV_EVT_WAKEUP: wakeup_event(c); break;
    case DEV_EVT_SUSPEND: suspend_event(c, info); break;
    default: UDC_LOG("DCD, unknown_event %u", type); break;
    }
}

}  // namespace

// Reached from the disconnect event and from the VBUS-low flag, possibly for the same unplugging.
// The state test makes the second call do nothing. The last two writes undo connect_now in reverse
// order: the wrapper bits first, then run/stop.
void disconnect_handling(Controller &c) {
    if (c.state <= STATE_ENABLED) {
        UDC_LOG("DCD, already_disconnected");
        return;
    }
    core_disallow_enumeration(core_controller_index(c.core));
    c.state = STATE_ENABLED;
    c.speed = CORE_SPEED_UNKNOWN;
    if (c.cbs != nullptr) c.cbs->disconnect(c.core);
    clear_endpoint_stalls(c);
    clear_bits(c, DCTL, kDctlAcceptU1 | kDctlAcceptU2);
    clear_bits(c, DCFG, kDcfgAddrMask);
    c.pending_address = -1;
    hsu_lpm_udc_set_ss_phy_mode(c.bus, 0);
    clear_bits(c, WRAP(0x810), (1u << 20) | (1u << 28));
    clear_bits(c, DCTL, kDctlRunStop);
}

// In interrupt context: power events and the event count, nothing more.
int intr(void *ctx) {
    Controller &c = *static_cast<Controller *>(ctx);
    Lock lock;
    const uint32_t pwr = rd(c, WRAP(kPwrEvntStatus));
    if (pwr != 0) {
        wr(c, WRAP(kPwrEvntStatus), pwr);
        const bool in = pwr & (1u << 4), out = pwr & (1u << 5);
        // With both bits set, the second status register decides. Bit 4 clear selects the IN path.
        // Bit 4 set selects OUT if bits 3 and 5 are set as well, so 0x38 means OUT, while 0x10
        // raises neither flag.
        if (in && out) {
            UDC_LOG("Concurrent IN OUT L2");
            const uint32_t s2 = rd(c, WRAP(kPwrEvntStatus2));
            if (!(s2 & (1u << 4))) c.soft_flags |= kFlagL2In;
            else if ((s2 & (1u << 3)) && (s2 & (1u << 5))) c.soft_flags |= kFlagL2Out;
        } else if (in) {
            UDC_LOG("pwr_evnt_irq_stat_lpm, queued_l2_lpm_IN_soft_intr, irq_status 0x%X", pwr);
            c.soft_flags |= kFlagL2In;
        } else if (out) {
            UDC_LOG("pwr_evnt_irq_stat_lpm, queued_l2_lpm_OUT_soft_intr, irq_status 0x%X", pwr);
            c.soft_flags |= kFlagL2Out;
        }
        if (pwr & (1u << 24)) {
            UDC_LOG("pwr_evnt_irq_stat_gsi_l1_exit, issue remote wakeup, irq_status 0x%08X", pwr);
            link_state_request(c, kLinkRecovery);
        }
    }
    const uint32_t count = rd(c, GEVNTCOUNT(0)) & ~3u;
    // The count is in bytes and an event takes four, hence the mask above. The size test also
    // keeps the modulo from dividing by zero. Writing the count back takes these bytes off the
    // pending count, so the next read covers newer events.
    if (count != 0 && c.evt.size != 0) {
        c.evt.wpos = (c.evt.wpos + count) % c.evt.size;
        wr(c, GEVNTCOUNT(0), count);
    }
    const uint32_t vbus = hsu_os_bus_take_client_events(c.bus, ctx);
    if (vbus & 1u) {
        UDC_LOG("disconnect_event, PMIC_to_UDC");
        c.soft_flags |= kFlagVbusLow;
    }
    if (vbus & 2u) {
        UDC_LOG("connect_event, PMIC_to_UDC");
        c.soft_flags |= kFlagVbusHigh;
    }
    // Non-zero means there is work for soft_intr: unread events, or a flag that may have been left
    // by an earlier interrupt.
    return c.evt.rpos != c.evt.wpos || c.soft_flags != 0 || count != 0 ? 1 : 0;
}

// On the job thread, under the giant lock.
void soft_intr(void *ctx) {
    Controller &c = *static_cast<Controller *>(ctx);
    uint8_t flags;
    {
        // Flags are copied and cleared in one locked step. One raised by intr after this stays set
        // for the next run.
        Lock lock;
        flags = c.soft_flags;
        c.soft_flags = 0;
    }
    // The write position is read again after each batch, so events that arrive during dispatch are
    // handled in this run.
    for (;;) {
        uint32_t wpos;
        {
            Lock lock;
            wpos = c.evt.wpos;
        }
        if (c.evt.rpos == wpos || c.evt.virt == nullptr) break;
        while (c.evt.rpos != wpos) {
            const uint32_t evt = __atomic_load_n(reinterpret_cast<uint32_t *>(c.evt.virt + c.evt.rpos), __ATOMIC_ACQUIRE);
            // The read position moves on before dispatch, so an event is consumed even when it is
            // dropped. In a 1280-byte buffer, offset 1276 wraps to 0.
            c.evt.rpos = (c.evt.rpos + 4) % c.evt.size;
            if (c.state < STATE_ENABLED) continue;   // disabled meanwhile
            if ((evt & 1u) == 0) ep_event(c, evt);
            else if ((evt & 0xFEu) == 0) dev_event(c, evt);
            else UDC_LOG("DCD, unknown_non_device_event %d", evt);
        }
    }
    // Flags come after the queued events, so transfers completed before an unplugging are still
    // processed. Low is handled before high, which leaves a quick unplug and replug connected.
    if (flags & kFlagVbusLow) {
        disconnect_handling(c);
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_DISCONNECT | (1u << 16), c.bus);
    }
    if (flags & kFlagVbusHigh) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_CONNECT, c.bus);
    if (flags & kFlagL2In) hsu_lpm_udc_handle_l2(c.bus, HSU_LPM_L2_IN_PATH);
    if (flags & kFlagL2Out) hsu_lpm_udc_handle_l2(c.bus, HSU_LPM_L2_OUT_PATH);
}

// Returns 0 when the wake-up has started, when the link is already up, and on a time-out of the
// notification, where nothing is sent. Other notification errors give -1.
int wake_the_host(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (c.core == nullptr) ERR_FATAL(0, 0, 0);
    const int rc = hsu_os_notify(HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP, c.bus);
    if (rc == HSU_OS_ETIMEDOUT) {
        UDC_LOG("try_again_exception");
        return 0;
    }
    if (rc != 0) {
        UDC_LOG("DCD, remote_wakeup_prevented_by_porting_layer_err, rc 0x%08X", rc);
        return -1;
    }
    hsu_os_delay_us(kWakeupSettleUs);
    if (((rd(c, DSTS) >> 18) & 0xFu) == kLinkU3) {
        // The flag and link events are set before the link is asked to recover, because
        // link_change finishes the resume only if it finds the flag when U0 is reported.
        c.remote_wakeup_in_progress = 1;
        link_events(c, true);
        link_state_request(c, kLinkRecovery);
        UDC_LOG("exit_success");
    } else {
        UDC_LOG("link already resumed when try wakeup");
    }
    return 0;
}

// Has an effect at super speed alone. A repeated request returns 0 while the first is still
// marked. During a remote wake-up the marks are simply left for link_change, which calls
// function_wakeup_cb at U0.
int function_wakeup_request(jdevice_t dev, uint8_t iface) {
    Controller &c = ctrl_of(dev);
    if (c.speed != CORE_SPEED_SUPER) return 0;
    if (iface >= core_iface_count(c.core)) ERR_FATAL(iface, 0, 0);
    core_iface_marks *m = core_iface_marks_of(c.core, iface);
    if (m == nullptr || m->wake_requested) return 0;
    UDC_LOG("iface_num %u", iface);
    m->wake_requested = 1;
    m->wake_pending = 1;
    if (!c.remote_wakeup_in_progress) function_wakeup_cb(c);
    return 0;
}

void function_wakeup_cb(Controller &c) {
    if (c.core == nullptr || c.speed != CORE_SPEED_SUPER || !core_any_function_remote_wakeup(c.core)) return;
    // A suspended link cannot carry the notification. The host is woken first, and the link event
    // for U0 brings control back here.
    if (core_is_suspended(c.core)) {
        UDC_LOG("core_state_suspended (U3), wake_the_host");
        wake_the_host(c.dev);
        return;
    }
    if (((rd(c, DSTS) >> 18) & 0xFu) != kLinkU0) {
        UDC_LOG("link_state not_U0_U3, reschedule_function_wakeup_cb");
        return;
    }
    for (uint8_t i = 0; i < core_iface_count(c.core); ++i) {
        core_iface_marks *m = core_iface_marks_of(c.core, i);
        if (m == nullptr || !m->suspended || !m->wake_requested || !m->wake_pending) continue;
        // The interface number goes in from bit 4 upward, above a type of 1: interface 2 gives
        // 0x21.
        const uint32_t par = uint32_t(i) * 16u + 1u;
        gen_cmd(c, kGcmdDeviceNotification, par);
        UDC_LOG("state_U0, send_func_wake, iface %u, DGCMDPAR 0x%08X, DGCMD 0x%08X", i, par,
                kGcmdDeviceNotification);
    }
}

}  // namespace udc
