// ds_mux_logical: the logical ports 0x901..0x903 (DLCIs 1..3): their serial
// driver, their port-map devices, and the signals they exchange with the host.
#include <stdio.h>
#include <string.h>

#include "ds_mux_internal.h"
#include "log.h"
#include "zvrt_guard.h"

namespace ds_mux_internal {

namespace {

// Ties each serial port to one DLCI and moves its data, signals and flow state between the opener
// and the host side, through the entries of g.ports. ds_mux_ext_sio_init must run first, since it
// gives a port its DLCI and device; logical_prepare then resets the rest and defines the timers,
// and logical_activate requests the port-map assignment. drv_transmit passes data towards the
// host, and logical_deliver puts host data on the opener's queue. The driver, timer and signal
// paths change port state under g.mutex, while callbacks, posts and assignment requests run after
// it is released.
constexpr sio_port_id kFirstPort = 0x901;
constexpr uint8_t kRdmTries = 10;
constexpr uint32_t kRdmRetryMs = 100;

// Maps by distance from kFirstPort: 0x903 gives index 2, while 0x900 gives -1 and so a null
// pointer, which callers must test.
LogicalPort *port_of(sio_port_id port) {
    const int i = int(port) - int(kFirstPort);
    return i >= 0 && i < kPorts ? &g.ports[i] : nullptr;
}

void post(uint8_t kind, const LogicalPort &p) {
    const uint8_t payload[8] = {kind, p.dlci, p.local_dv, p.local_rtc, p.local_fc, p.local_ic, 0, 0};
    send_cmd(payload);
}

// ---- the serial driver (the opener's thread) ----

int32_t drv_open(sio_open_record *r) {
    LogicalPort *p = port_of(r->port_id);
    if (p == nullptr || p->dlci == 255) return SIO_OPEN_NO_PORT;
    {
        zvrt::MutexGuard held(&g.mutex);
        p->stream = r->stream_id;
        p->rx_q = r->rx_queue;
        p->tx_q = r->tx_queue;
        // 3 is the open state that drv_transmit and logical_deliver require before they move data.
        p->status = 3;
        // 1 means inbound flow is stopped, so the port starts blocked until the opener sends
        // SIO_IOCTL_INBOUND_FLOW_ENABLE.
        p->local_fc = 1;
    }
    post(kPortOpened, *p);
    return SIO_OPEN_OK;
}

void drv_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
    if (LogicalPort *p = port_of(port)) {
        {
            // Status and queues change in one locked step, so logical_deliver can't see an open
            // port whose queue is already gone.
            zvrt::MutexGuard held(&g.mutex);
            p->status = 0;
            p->local_rtc = p->local_dv = p->local_ic = 0;
            p->local_fc = 1;
            // The queues are the opener's again.
            p->rx_q = p->tx_q = nullptr;
            p->stream = SIO_NO_STREAM;
            p->dtr_cb = p->cd_cb = p->ri_cb = nullptr;
        }
        post(kPortClosed, *p);
    }
    // Runs even for an unknown port, so the closer gets its completion; for a known one the queue
    // pointers are already dropped by now.
    if (done != nullptr) done();
}

void drv_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *prm) {
    LogicalPort *p = port_of(port);
    if (p == nullptr) return;
    // Stores one local signal and posts only when it changed: a second SIO_IOCTL_CD_ASSERT finds
    // local_dv already 1 and sends nothing. The post comes after the locked block.
    auto set_local = [&](uint8_t LogicalPort::*field, uint8_t v) {
        bool changed;
        {
            zvrt::MutexGuard held(&g.mutex);
            changed = p->*field != v;
            p->*field = v;
        }
        if (changed) post(kSignalsChanged, *p);
    };
    auto read = [&](uint8_t v) {
        if (prm != nullptr && prm->on_flag != nullptr) *prm->on_flag = v != 0;
    };
    auto set_cb = [&](sio_event_data_cb LogicalPort::*cb, void *LogicalPort::*data, bool on) {
        zvrt::MutexGuard held(&g.mutex);
        p->*cb = on && prm != nullptr ? prm->event_data.cb : nullptr;
        p->*data = on && prm != nullptr ? prm->event_data.data : nullptr;
    };
    switch (cmd) {
    case SIO_IOCTL_CD_ASSERT: set_local(&LogicalPort::local_dv, 1); break;
    case SIO_IOCTL_CD_DEASSERT: set_local(&LogicalPort::local_dv, 0); break;
    case SIO_IOCTL_RI_ASSERT: set_local(&LogicalPort::local_ic, 1); break;
    case SIO_IOCTL_RI_DEASSERT: set_local(&LogicalPort::local_ic, 0); break;
    // local_fc is inverted against the command names: enabling flow stores 0, disabling it stores
    // 1.
    case SIO_IOCTL_INBOUND_FLOW_ENABLE: set_local(&LogicalPort::local_fc, 0); break;
    case SIO_IOCTL_INBOUND_FLOW_DISABLE: set_local(&LogicalPort::local_fc, 1); break;
    case SIO_IOCTL_DSR_ASSERT: set_local(&LogicalPort::local_rtc, 1); break;
    case SIO_IOCTL_DSR_DEASSERT: set_local(&LogicalPort::local_rtc, 0); break;
    case SIO_IOCTL_GET_CURRENT_CD: read(p->remote_cd); break;
    case SIO_IOCTL_GET_CURRENT_RI: read(p->remote_ri); break;
    case SIO_IOCTL_DTE_READY_ASSERTED: read(p->remote_dtr); break;
    case SIO_IOCTL_CHANGE_MODE:
        if (prm != nullptr && prm->open_record != nullptr) {
            zvrt::MutexGuard held(&g.mutex);
            p->rx_q = prm->open_record->rx_queue;
            p->tx_q = prm->open_record->tx_queue;
        }
        break;
    case SIO_IOCTL_ENABLE_DTR_EVENT_EXT:
        MSG_LOG(MSG_LVL_LOW, "ds_mux_ioctl ENABLE DTR EVT EXT cb 0x%x data 0x%x", 0, 0);
        set_cb(&LogicalPort::dtr_cb, &LogicalPort::dtr_data, true);
        break;
    case SIO_IOCTL_DISABLE_DTR_EVENT_EXT: set_cb(&LogicalPort::dtr_cb, &LogicalPort::dtr_data, false); break;
    case SIO_IOCTL_ENABLE_CD_EVENT_EXT:
        MSG_LOG(MSG_LVL_LOW, "ds_mux_ioctl ENABLE CD EVT EXT cb 0x%x data 0x%x", 0, 0);
        set_cb(&LogicalPort::cd_cb, &LogicalPort::cd_data, true);
        break;
    case SIO_IOCTL_DISABLE_CD_EVENT_EXT: set_cb(&LogicalPort::cd_cb, &LogicalPort::cd_data, false); break;
    case SIO_IOCTL_ENABLE_RI_EVENT_EXT:
        MSG_LOG(MSG_LVL_LOW, "ds_mux_ioctl ENABLE RI EVT EXT cb 0x%x data 0x%x", 0, 0);
        set_cb(&LogicalPort::ri_cb, &LogicalPort::ri_data, true);
        break;
    case SIO_IOCTL_DISABLE_RI_EVENT_EXT: set_cb(&LogicalPort::ri_cb, &LogicalPort::ri_data, false); break;
    default: break;
    }
}

void drv_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) {
    LogicalPort *p = port_of(port);
    const uint32_t n = chain == nullptr ? 0 : dsm_length_packet(chain);
    // An unusable port, a missing queue or an empty chain ends here, and the chain is freed
    // because the caller has handed it over.
    if (p == nullptr || p->status != 3 || p->tx_q == nullptr || n == 0) {
        MSG_LOG(MSG_LVL_ERROR, " ds_mux_logical_drv_sio_transmit couldn't transmit index %d  tx ptr %x  len  %d",
                p == nullptr ? -1 : int(p - g.ports), 0, n);
        if (chain != nullptr) DSM_FREE_PACKET(&chain);
        return;
    }
    log_data(kLogLogicalTx, p->dlci, chain);
    transmit_data(p->dlci, &chain);
}

const sio_driver_ops kOps = {drv_open, drv_close, drv_ioctl, drv_transmit, nullptr, nullptr,
                             nullptr,  nullptr,   nullptr,   nullptr,      0};

// ---- the port map ----

void ds_mux_logical_rdm_oprt_timer_cb(timer_cb_data_type data) {
    const auto i = int(data);
    if (i < 0 || i >= kPorts) return;
    {
        zvrt::MutexGuard held(&g.mutex);
        // The flag is set before the signal so that rdm_retry_sig_hdlr finds it; the new request
        // is made there, not in the timer callback.
        g.ports[i].rdm_retry_due = true;
    }
    set_sig(kSigRdmRetry);
}

void assign(LogicalPort &p);

void ds_mux_logical_rdm_assign_port_cb(rdm_assign_status status, rdm_service_id, rdm_device_id device) {
    LogicalPort *p = nullptr;
    for (LogicalPort &q : g.ports)
        if (q.device == device) p = &q;
    if (p == nullptr) return;
    zvrt::MutexGuard held(&g.mutex);
    if (p->rdm_status != 1) return;
    // assign has already counted the request being answered, so the ninth busy answer (9 < 10)
    // starts the timer and the tenth falls through to status 0.
    if (status == RDM_ASSIGN_BUSY && p->rdm_retries < kRdmTries) {
        timer_set(&p->rdm_timer, kRdmRetryMs, 0, T_MSEC);
        return;
    }
    p->rdm_status = status == RDM_ASSIGN_DONE ? 2 : 0;
}

// Counts the try before requesting, because the answer callback compares that count. The lock is
// released first since the callback takes g.mutex itself.
void assign(LogicalPort &p) {
    {
        zvrt::MutexGuard held(&g.mutex);
        ++p.rdm_retries;
        ++g.stats.rdm_assign_tries;
    }
    // Not written to the port map: the logical ports exist only while
    // the host multiplexes.
    rdm_assign_port_tmp(RDM_DATA_SRVC, p.device, ds_mux_logical_rdm_assign_port_cb);
}

}  // namespace

// The stored DLCI must match as well as the range, so DLCI 0 and ports marked 255 both give null.
LogicalPort *port_of_dlci(uint8_t dlci) {
    return dlci >= 1 && dlci <= kPorts && g.ports[dlci - 1].dlci == dlci ? &g.ports[dlci - 1] : nullptr;
}

void logical_prepare() {
    for (int i = 0; i < kPorts; ++i) {
        LogicalPort &p = g.ports[i];
        // The timer must be cleared and undefined before the structure holding it is overwritten
        // below.
        if (p.rdm_timer_defined) {
            timer_clr(&p.rdm_timer, T_MSEC);
            timer_undef(&p.rdm_timer);
        }
        // What registration set stays: port, DLCI and device.
        const sio_port_id port = p.port;
        // A port number of 0 means registration did not fill this entry; 255 then marks it
        // unusable for drv_open, logical_activate and port_of_dlci.
        const uint8_t dlci = port != 0 ? p.dlci : 255;
        const rdm_device_id device = p.device;
        p = LogicalPort{};
        p.port = port;
        p.dlci = dlci;
        p.device = device;
        p.stream = SIO_NO_STREAM;
        p.local_fc = 1;
        // Index i comes back as the callback's data, and the stored result lets the next call
        // undefine just the timers that were defined.
        p.rdm_timer_defined = timer_def(&p.rdm_timer, nullptr, TIMER_FUNC1_CB_TYPE,
                                        reinterpret_cast<void *>(ds_mux_logical_rdm_oprt_timer_cb), timer_cb_data_type(i)) == TE_SUCCESS;
    }
    g.ports_prepared = true;
}

void logical_activate() {
    for (LogicalPort &p : g.ports) {
        if (p.dlci == 255) continue;
        rdm_set_srv_compat(RDM_DATA_SRVC, p.device);
        {
            // Test and set share one lock, so two overlapping calls can't both start a request. A
            // port already assigned, with status 2, is requested again.
            zvrt::MutexGuard held(&g.mutex);
            if (p.rdm_status == 1) continue;   // a request already runs
            p.rdm_status = 1;
            p.rdm_retries = 0;
        }
        assign(p);
    }
}

void rdm_retry_sig_hdlr(uint32_t, void *) {
    for (LogicalPort &p : g.ports) {
        bool due;
        {
            zvrt::MutexGuard held(&g.mutex);
            due = p.rdm_retry_due && p.rdm_status == 1;
            p.rdm_retry_due = false;
        }
        if (due) assign(p);
    }
}

void ds_mux_logical_notify_conneted_dlci(uint8_t dlci) {
    const LogicalPort *p = port_of_dlci(dlci);
    if (p == nullptr) return;
    // With dv and rtc 0 and fc 1, the values logical_prepare and drv_close set, nothing is sent.
    // An opener that enabled inbound flow has fc 0, so the host is told.
    if (p->local_dv || p->local_rtc || !p->local_fc)
        prepare_and_send_msc(dlci, p->local_fc, p->local_rtc, p->local_dv, p->local_ic, 1);
}

namespace {

// A callback and its data, copied under g.mutex and run after release, so that the callback can
// itself issue an ioctl that takes the mutex.
struct Changed {
    sio_event_data_cb cb;
    void *data;
};

void call(const Changed (&c)[3]) {
    for (const Changed &x : c)
        if (x.cb != nullptr) x.cb(x.data);
}

}  // namespace

void ds_mux_logical_notify_disconneted_dlci(uint8_t dlci) {
    LogicalPort *p = port_of_dlci(dlci);
    if (p == nullptr) return;
    Changed changed[3] = {};
    dsm_watermark *tx = nullptr;
    {
        zvrt::MutexGuard held(&g.mutex);
        if (p->remote_dtr) changed[0] = {p->dtr_cb, p->dtr_data};
        if (p->remote_cd) changed[1] = {p->cd_cb, p->cd_data};
        if (p->remote_ri) changed[2] = {p->ri_cb, p->ri_data};
        p->remote_dtr = p->remote_cd = p->remote_ri = p->remote_fc = 0;
        tx = p->tx_q;
    }
    if (tx != nullptr) DSM_EMPTY_QUEUE(tx);
    call(changed);
}

void logical_remote_signals(uint8_t dlci, uint8_t v24) {
    LogicalPort *p = port_of_dlci(dlci);
    if (p == nullptr || !(v24 & kV24Ea)) return;
    const uint8_t dtr = (v24 & kV24Rtc) ? 1 : 0, cd = (v24 & kV24Dv) ? 1 : 0, ri = (v24 & kV24Ic) ? 1 : 0,
                  fc = (v24 & kV24Fc) ? 1 : 0;
    Changed changed[3] = {};
    bool fc_changed;
    {
        zvrt::MutexGuard held(&g.mutex);
        // Old and new values are compared before the stores below. From all zero, an octet with
        // just EA and RTC set selects the DTR callback alone and leaves flow untouched.
        if (p->remote_dtr != dtr) changed[0] = {p->dtr_cb, p->dtr_data};
        if (p->remote_cd != cd) changed[1] = {p->cd_cb, p->cd_data};
        if (p->remote_ri != ri) changed[2] = {p->ri_cb, p->ri_data};
        fc_changed = p->remote_fc != fc;
        p->remote_dtr = dtr;
        p->remote_cd = cd;
        p->remote_ri = ri;
        p->remote_fc = fc;
    }
    // A set FC bit stops flow for kFlowHost, and the mask is touched on a change only.
    if (fc_changed) fc ? disable_flow_mask(dlci, kFlowHost) : enable_flow_mask(dlci, kFlowHost);
    call(changed);
}

void logical_deliver(uint8_t dlci, dsm_item **packet) {
    LogicalPort *p = port_of_dlci(dlci);
    dsm_watermark *rx = nullptr;
    if (p != nullptr) {
        zvrt::MutexGuard held(&g.mutex);
        if (p->status == 3) rx = p->rx_q;
    }
    if (rx == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_logical_input_rx_data input failed rx queue %x port status %d", 0,
                p == nullptr ? -1 : p->status);
        ++g.stats.logical_rx_dropped;
        DSM_FREE_PACKET(packet);
        return;
    }
    log_data(kLogLogicalRx, dlci, *packet);
    DSM_ENQUEUE(rx, packet);
}

}  // namespace ds_mux_internal

using namespace ds_mux_internal;

namespace {

// Offers the three logical ports to the serial layer and names the ones it
// takes in the port map.
void ds_mux_logicali_driver_init(sio_register_port_fn register_port) {
    for (int i = 0; i < kPorts; ++i) {
        LogicalPort &p = g.ports[i];
        const sio_port_registration reg = {0, uint32_t(kFirstPort + i), 0, 1, 0, &kOps};
        if (register_port(&reg) == 0) continue;
        // For i = 0 this gives port 0x901, DLCI 1 and RDM_MUX_DEV_1, but the name RDM_MUX_DEV_0,
        // as the names count from zero.
        p.port = sio_port_id(kFirstPort + i);
        p.dlci = uint8_t(i + 1);
        p.device = RDM_MUX_DEV_1 + i;
        char name[RDM_DEVICE_NAME_SIZE];
        snprintf(name, sizeof name, "RDM_MUX_DEV_%u", unsigned(uint8_t(i)));   // i < kPorts
        if (rdm_add_device(p.device, name, p.port) == 0)
            MSG_LOG(MSG_LVL_ERROR, " Error in registering the device:%d", p.device);
    }
}

}  // namespace

// Returns 1 even when no port was accepted; 0 means just that no register function was given.
extern "C" uint32_t ds_mux_ext_sio_init(sio_register_port_fn register_port) {
    if (register_port == nullptr) return 0;
    ds_mux_logicali_driver_init(register_port);
    return 1;
}
