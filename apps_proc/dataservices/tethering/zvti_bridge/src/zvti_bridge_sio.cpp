// The bridge's ports: opens and closes on the device mapper's behalf,
// forwarding both ways, the watermark flow control and the line mirroring.
#include "err.h"
#include "rdm.h"
#include "zvrt_guard.h"
#include "zvti_bridge_internal.h"

namespace zvti_bridge_internal {

namespace {

// ---- callbacks of the serial ports and queues (their threads) --------------------

// The serial layer's receive and DTR callbacks carry no context: one
// function per bridge.
template <int B>
void host_rx(dsm_item **chain) {
    dsm_item *p = *chain;
    *chain = nullptr;
    post(kCmdFromHost, B, 0, p);
}
template <int B>
void modem_rx(dsm_item **chain) {
    dsm_item *p = *chain;
    *chain = nullptr;
    post(kCmdFromModem, B, 0, p);
}
template <int B>
void host_dtr_changed() {
    post(kCmdHostDtr, B);
}
template <int B>
void uart_line_changed(uint32_t) {
    post(kCmdHostDtr, B);
}

constexpr sio_rx_cb kHostRx[kBridges] = {host_rx<0>, host_rx<1>};
constexpr sio_rx_cb kModemRx[kBridges] = {modem_rx<0>, modem_rx<1>};
constexpr sio_event_cb kHostDtr[kBridges] = {host_dtr_changed<0>, host_dtr_changed<1>};
constexpr sio_line_cb kUartLine[kBridges] = {uart_line_changed<0>, uart_line_changed<1>};

int index_of(const bridge_rec *b) { return b == nullptr ? -1 : int(b - g.bridges); }

// The modem stream's line callbacks get their bridge record; it is taken
// for the bridge whose modem stream it holds.
int bridge_of_modem_record(void *data) {
    const auto *rec = static_cast<const bridge_rec *>(data);
    if (rec == nullptr || rec->modem_stream == SIO_NO_STREAM) return -1;
    for (int b = 0; b < kBridges; ++b)
        if (g.bridges[b].modem_stream == rec->modem_stream) return b;
    return -1;
}

void modem_dtr_changed(void *data) {
    const int b = bridge_of_modem_record(data);
    if (b < 0) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_dtr_smd_to_zvti_cb: Invalid Bridge ID %u",
                uint32_t(index_of(static_cast<bridge_rec *>(data))));
        return;
    }
    post(kCmdModemDtr, uint32_t(b));
}
void modem_cd_changed(void *data) {
    const int b = bridge_of_modem_record(data);
    if (b < 0) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_cd_smd_to_zvti_cb: Invalid Bridge ID %u",
                uint32_t(index_of(static_cast<bridge_rec *>(data))));
        return;
    }
    post(kCmdModemCd, uint32_t(b));
}
void modem_ri_changed(void *data) {
    const int b = bridge_of_modem_record(data);
    if (b < 0) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_ri_smd_to_zvti_cb: Invalid Bridge ID %u",
                uint32_t(index_of(static_cast<bridge_rec *>(data))));
        return;
    }
    post(kCmdModemRi, uint32_t(b));
}

// Watermark callbacks run with the queue's lock held; they only post.
void modem_queue_low(dsm_watermark *, void *data) {
    post(kCmdModemQueueLow, uint32_t(index_of(static_cast<bridge_rec *>(data))));
}
void modem_queue_high(dsm_watermark *, void *data) {
    post(kCmdModemQueueHigh, uint32_t(index_of(static_cast<bridge_rec *>(data))));
}
void host_queue_low(dsm_watermark *, void *data) {
    post(kCmdHostQueueLow, uint32_t(index_of(static_cast<bridge_rec *>(data))));
}
void host_queue_high(dsm_watermark *, void *data) {
    post(kCmdHostQueueHigh, uint32_t(index_of(static_cast<bridge_rec *>(data))));
}

// ---- helpers of the task -------------------------------------------------------

// A spill queue has no bound of its own: what is in it was already
// received, and the hold-off bounds how much more comes.
void spill_init(bridge_rec &r, int i) {
    if (r.spill_wm[i].cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&r.spill_wm[i]);
    dsm_queue_init(&r.spill_wm[i], 0xFFFFFFFFu, &r.spill_q[i]);
}

void queue_init(bridge_rec &r, dsm_watermark &wm, q_head &head, dsm_wm_cb low, dsm_wm_cb high) {
    // What a closed stream left is freed before the record is made anew.
    if (wm.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&wm);
    dsm_queue_init(&wm, g.dne, &head);
    dsm_set_low_wm(&wm, ZVTI_BRIDGE_LOW_WM);
    dsm_set_hi_wm(&wm, ZVTI_BRIDGE_HIGH_WM);
    dsm_set_item_wm(&wm, ZVTI_BRIDGE_LOW_ITEMS, ZVTI_BRIDGE_HIGH_ITEMS);
    wm.on_low = low;
    wm.on_low_data = &r;
    wm.on_high = high;
    wm.on_high_data = &r;
}

sio_stream_id open_port(sio_port_id port, dsm_watermark &tx, sio_rx_cb rx) {
    sio_open_record rec{};
    const bool uart = port == kPortUart1;
    rec.stream_mode = uart ? kModeUart : kModeOther;
    rec.tx_queue = &tx;
    rec.rx_bitrate = rec.tx_bitrate = uart ? kRateUart : SIO_RATE_FROM_PORT;
    rec.port_id = port;
    rec.rx_cb = rx;
    return sio_open(&rec);
}

// Completion of the modem stream's close: the bridge is free again and the
// mapper hears that the close is done. A bridge opened again in the
// meantime keeps its ports and queues; the mapper hears of the close
// either way.
void zvti_bridge_clear_port(void *data) {
    auto *r = static_cast<bridge_rec *>(data);
    bool closed;
    {
        zvrt::MutexGuard held(&g.mutex);
        closed = r->host_stream == SIO_NO_STREAM && r->modem_stream == SIO_NO_STREAM;
        if (closed) {
            r->host_port = r->modem_port = 0;
            r->baud_stream = SIO_NO_STREAM;
        }
    }
    if (closed) {
        DSM_EMPTY_QUEUE(&r->modem_wm);
        DSM_EMPTY_QUEUE(&r->host_wm);
        for (dsm_watermark &spill : r->spill_wm)
            if (spill.cookie == DSM_WM_COOKIE) DSM_EMPTY_QUEUE(&spill);
    }
    rdm_notify(RDM_DUN_SRVC, RDM_ASSIGN_DONE);
}

// The serial layer's close completion carries no context: one per bridge.
template <int B>
void modem_closed() {
    zvti_bridge_clear_port(&g.bridges[B]);
}
constexpr sio_done_cb kModemClosed[kBridges] = {modem_closed<0>, modem_closed<1>};

void zvti_bridge_disconnect_port(int b) {
    bridge_rec &r = g.bridges[b];
    // The multiplexed port goes away: the multiplexer closes down first and
    // the bridge leaves multiplexing, as after the host's close-down.
    if (b == 0 && (g.mux_mode || ds_mux_get_state() != DS_MUX_STATE_IDLE)) ds_mux_close_down();
    if (b == 0 && g.mux_hold) {
        g.mux_hold = 0;
        DSM_EMPTY_QUEUE(&g.mux_held_wm);
    }
    const sio_stream_id host = r.host_stream, modem = r.modem_stream;
    {
        zvrt::MutexGuard held(&g.mutex);
        r.host_stream = r.modem_stream = SIO_NO_STREAM;
    }
    ioctl(host, SIO_IOCTL_DSR_DEASSERT);
    sio_close(host, nullptr);
    if (modem != SIO_NO_STREAM)
        sio_close(modem, kModemClosed[b]);
    else
        zvti_bridge_clear_port(&r);
}

}  // namespace

void ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    if (stream != SIO_NO_STREAM) sio_ioctl(stream, cmd, param);
}

bool read_line(sio_stream_id stream, sio_ioctl_cmd cmd) {
    bool on = false;
    sio_ioctl_param p{};
    p.on_flag = &on;
    if (stream != SIO_NO_STREAM) sio_ioctl(stream, cmd, &p);
    return on;
}

// ---- open and close --------------------------------------------------------------

void zvti_bridge_sio_open(sio_port_id port) {
    int b;
    sio_port_id modem;
    if (port == kPortUart1 || port == kPortUsbCdc) {
        b = 0;
        modem = kPortDs;
    } else if (port == kPortUsbCdc2) {
        b = 1;
        modem = kPortData1;
    } else {
        // The multiplexer's logical ports (0x901-0x903) come with the
        // multiplexer; only the three host ports are bridged.
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: open of port 0x%x refused", port);
        rdm_notify(RDM_DUN_SRVC, RDM_ASSIGN_FAILED);
        return;
    }
    bridge_rec &r = g.bridges[b];
    // One host port per bridge: a bridge open on the UART does not take the
    // USB port as well, nor the other way round.
    if (r.host_stream != SIO_NO_STREAM && r.host_port != port) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: bridge %d serves port 0x%x, open of 0x%x refused", b,
                r.host_port, port);
        rdm_notify(RDM_DUN_SRVC, RDM_ASSIGN_FAILED);
        return;
    }
    {
        zvrt::MutexGuard held(&g.mutex);
        r.host_port = port;
        r.modem_port = modem;
    }
    zvti_bridge_open(b);
    // A host port that could not be opened is not served: the mapper hears
    // so, and the device does not show the dial-up service.
    if (r.host_stream == SIO_NO_STREAM) {
        zvrt::MutexGuard held(&g.mutex);
        r.host_port = r.modem_port = 0;
    }
    rdm_notify(RDM_DUN_SRVC, r.host_stream != SIO_NO_STREAM ? RDM_ASSIGN_DONE : RDM_ASSIGN_FAILED);
}

void zvti_bridge_open(int b) {
    bridge_rec &r = g.bridges[b];
    if (r.host_stream == SIO_NO_STREAM) {
        spill_init(r, 1);
        queue_init(r, r.host_wm, r.host_q, host_queue_low, host_queue_high);
        const sio_stream_id s = open_port(r.host_port, r.host_wm, kHostRx[b]);
        if (s == SIO_NO_STREAM) {
            // A port the USB composition lacks: the device mapper unmaps it.
            MSG_LOG(MSG_LVL_HIGH, " Physical Stream ID is invalid for Bridge Id %d\n", b);
            DSM_QUEUE_DESTROY(&r.host_wm);
            return;
        }
        zvrt::MutexGuard held(&g.mutex);
        r.host_stream = s;
    }
    if (r.modem_stream == SIO_NO_STREAM) {
        spill_init(r, 0);
        queue_init(r, r.modem_wm, r.modem_q, modem_queue_low, modem_queue_high);
        const sio_stream_id s = open_port(r.modem_port, r.modem_wm, kModemRx[b]);
        if (s == SIO_NO_STREAM) {
            MSG_LOG(MSG_LVL_ERROR, " SMD Stream ID is invalid for Bridge Id %d\n", b);
            DSM_QUEUE_DESTROY(&r.modem_wm);
        } else {
            zvrt::MutexGuard held(&g.mutex);
            r.modem_stream = s;
        }
    }

    if (r.host_port == kPortUart1) r.baud_stream = r.host_stream;
    zvti_bridge_register_host_dtr(b);
    sio_ioctl_param p{};
    const struct {
        sio_ioctl_cmd cmd;
        sio_event_data_cb cb;
    } lines[] = {{SIO_IOCTL_ENABLE_DTR_EVENT_EXT, modem_dtr_changed},
                 {SIO_IOCTL_ENABLE_CD_EVENT_EXT, modem_cd_changed},
                 {SIO_IOCTL_ENABLE_RI_EVENT_EXT, modem_ri_changed}};
    for (const auto &l : lines) {
        p = {};
        p.event_data.cb = l.cb;
        p.event_data.data = &r;
        ioctl(r.modem_stream, l.cmd, &p);
    }
    ioctl(r.modem_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE);
    ioctl(r.host_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE);
}

void zvti_bridge_register_host_dtr(int b) {
    const bridge_rec &r = g.bridges[b];
    sio_ioctl_param p{};
    if (r.host_port == kPortUart1) {
        p.line_cb = kUartLine[b];
        ioctl(r.host_stream, SIO_IOCTL_UART_DTR_EVENT, &p);
    } else {
        p.event_cb = kHostDtr[b];
        ioctl(r.host_stream, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
    }
}

void zvti_bridge_sio_close(sio_port_id port) {
    const int b = port == kPortUsbCdc ? 0 : port == kPortUsbCdc2 ? 1 : port == kPortUart1 ? 0 : -1;
    if (b < 0 || g.bridges[b].host_stream == SIO_NO_STREAM || g.bridges[b].host_port != port) {
        // Nothing of that port is open: it is free at once.
        rdm_notify(RDM_DUN_SRVC, RDM_ASSIGN_DONE);
        return;
    }
    if (port == kPortUart1) {
        // The UART's bridge stays open; the device keeps its service.
        MSG_LOG(MSG_LVL_HIGH, "zvti_bridge: close of port 0x%x, the bridge stays open", port);
        rdm_notify(RDM_DUN_SRVC, RDM_ASSIGN_FAILED);
        return;
    }
    zvti_bridge_disconnect_port(b);
}

// ---- forwarding, flow and lines ------------------------------------------------

namespace {

// Whether an item of n bytes fits the queue toward the side now.
bool fits(bridge_rec &r, bool to_host, uint32_t n) {
    dsm_watermark &wm = to_host ? r.host_wm : r.modem_wm;
    return uint64_t(dsm_wm_byte_count(&wm)) + n <= wm.dont_exceed;
}

}  // namespace

void zvti_bridge_sio_forward(int b, uint8_t id, dsm_item *packet) {
    bridge_rec &r = g.bridges[b];
    const bool to_host = id == kCmdFromModem;
    if (b == 0 && !to_host && g.mux_hold) {
        DSM_ENQUEUE(&g.mux_held_wm, &packet);
        return;
    }
    if (b == 0 && g.mux_mode) {
        if (!to_host) {
            ds_mux_phys_rx(&packet);
            return;
        }
        // The modem's "DS" channel has no host while the port is
        // multiplexed (its ready line is down): what it says is dropped,
        // never taken for the host's frames.
        const uint32_t n = dsm_length_packet(packet);
        {
            zvrt::MutexGuard held(&g.mutex);
            ++g.ds_dropped_packets;
            g.ds_dropped_bytes += n;
        }
        MSG_LOG(MSG_LVL_MED, "zvti_bridge: %d bytes from DS dropped in mux mode", n);
        DSM_FREE_PACKET(&packet);
        return;
    }
    const sio_stream_id to = to_host ? r.host_stream : r.modem_stream;
    if (to == SIO_NO_STREAM) {
        DSM_FREE_PACKET(&packet);
        return;
    }
    dsm_watermark &spill = r.spill_wm[to_host ? 1 : 0];
    // Each item goes by itself, in order: no copy is made. Behind what
    // already waits, or past the queue's bound, it waits too.
    while (packet != nullptr) {
        dsm_item *next = packet->pkt_ptr;
        packet->pkt_ptr = nullptr;
        if (dsm_is_wm_empty(&spill) != 0 && fits(r, to_host, packet->used))
            sio_transmit(to, packet);
        else
            DSM_ENQUEUE(&spill, &packet);
        packet = next;
    }
}

void zvti_bridge_sio_unspill(int b, bool to_host) {
    bridge_rec &r = g.bridges[b];
    const sio_stream_id to = to_host ? r.host_stream : r.modem_stream;
    dsm_watermark &spill = r.spill_wm[to_host ? 1 : 0];
    if (to == SIO_NO_STREAM || spill.cookie != DSM_WM_COOKIE) return;
    // Only this task takes from or adds to the spill queue: what its head
    // shows is what the dequeue gives. One that does not fit yet waits for
    // the next low mark.
    while (auto *head = static_cast<dsm_item *>(q_check(&r.spill_q[to_host ? 1 : 0]))) {
        if (!fits(r, to_host, head->used)) return;
        sio_transmit(to, DSM_DEQUEUE(&spill));
    }
}

// The queue toward the modem holds off the host's port, the queue toward
// the host the modem's.
void zvti_bridge_set_flow_ctl(int b, uint8_t id) {
    const bridge_rec &r = g.bridges[b];
    // The multiplexer's held frames go when the host port's queue drains.
    if (id == kCmdHostQueueLow && b == 0 && g.mux_mode) ds_mux_phys_tx_ready();
    if (id == kCmdHostQueueLow) zvti_bridge_sio_unspill(b, true);
    if (id == kCmdModemQueueLow) zvti_bridge_sio_unspill(b, false);
    switch (id) {
    case kCmdModemQueueLow: ioctl(r.host_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE); break;    // zvti_bridge_enable_phys
    case kCmdModemQueueHigh: ioctl(r.host_stream, SIO_IOCTL_INBOUND_FLOW_DISABLE); break;  // zvti_bridge_disable_phys
    case kCmdHostQueueLow: ioctl(r.modem_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE); break;    // zvti_bridge_enable_smd
    case kCmdHostQueueHigh: ioctl(r.modem_stream, SIO_IOCTL_INBOUND_FLOW_DISABLE); break;  // zvti_bridge_disable_smd
    default: break;
    }
}

void zvti_bridge_sio_set_dtr(int b, uint8_t id) {
    const bridge_rec &r = g.bridges[b];
    if (r.host_stream == SIO_NO_STREAM || r.modem_stream == SIO_NO_STREAM) return;
    if (id == kCmdHostDtr) {
        const bool up = read_line(r.host_stream, r.host_port == kPortUart1 ? SIO_IOCTL_UART_GET_DTR
                                                                          : SIO_IOCTL_DTE_READY_ASSERTED);
        ioctl(r.modem_stream, up ? SIO_IOCTL_DSR_ASSERT : SIO_IOCTL_DSR_DEASSERT);
    } else {
        const bool up = read_line(r.modem_stream, SIO_IOCTL_DTE_READY_ASSERTED);
        ioctl(r.host_stream, up ? SIO_IOCTL_DSR_ASSERT : SIO_IOCTL_DSR_DEASSERT);
    }
}

void zvti_bridge_sio_set_cd(int b) {
    const bridge_rec &r = g.bridges[b];
    if (r.host_stream == SIO_NO_STREAM || r.modem_stream == SIO_NO_STREAM) return;
    const bool up = read_line(r.modem_stream, SIO_IOCTL_GET_CURRENT_CD);
    ioctl(r.host_stream, up ? SIO_IOCTL_CD_ASSERT : SIO_IOCTL_CD_DEASSERT);
}

void zvti_bridge_sio_set_ri(int b) {
    const bridge_rec &r = g.bridges[b];
    if (r.host_stream == SIO_NO_STREAM || r.modem_stream == SIO_NO_STREAM) return;
    const bool up = read_line(r.modem_stream, SIO_IOCTL_GET_CURRENT_RI);
    ioctl(r.host_stream, up ? SIO_IOCTL_RI_ASSERT : SIO_IOCTL_RI_DEASSERT);
}

}  // namespace zvti_bridge_internal
