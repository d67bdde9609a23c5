// The relay's two control streams: opening and closing them, the host's
// DTR, the queues' flow control and the relaying itself.
#include <string.h>

#include "byteorder.h"
#include "rdm.h"
#include "zvrt_guard.h"
#include "zvti_internal.h"

namespace zvti_internal {

namespace {

// ---- callbacks (their threads): they only post -------------------------------------

void usb_rx(dsm_item **chain) {
    // Nulling the caller's pointer moves ownership of the chain into the posted command, so the
    // caller has nothing left to free.
    dsm_item *p = *chain;
    *chain = nullptr;
    // The stream id travels with the packet, so zvti_relay can tell later whether that stream is
    // still the current one.
    post(kCmdPacket, g.usb_stream, p);
}
void modem_rx(dsm_item **chain) {
    dsm_item *p = *chain;
    *chain = nullptr;
    post(kCmdPacket, g.modem_stream, p);
}
void zvti_ph_dtr_changed_cb() { post(kCmdDtr); }
void zvti_smd_sio_close_cb() { post(kCmdModemClosed); }
void host_low(dsm_watermark *, void *) { post(kCmdHostQueueLow); }
void host_high(dsm_watermark *, void *) { post(kCmdHostQueueHigh); }
void zvti_smd_low_wm_cb(dsm_watermark *, void *) { post(kCmdModemQueueLow); }
void zvti_smd_high_wm_cb(dsm_watermark *, void *) { post(kCmdModemQueueHigh); }

// The cookie tells an initialised watermark from one that was never made, so the destroy runs only
// on the former. The two callbacks are what drive flow control for this queue.
void queue_init(dsm_watermark &wm, q_head &head, dsm_wm_cb low, dsm_wm_cb high) {
    // What a closed stream left is freed before the queue is made anew.
    if (wm.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&wm);
    dsm_queue_init(&wm, ZVTI_DNE_WM, &head);
    dsm_set_low_wm(&wm, ZVTI_LOW_WM);
    dsm_set_hi_wm(&wm, ZVTI_HIGH_WM);
    wm.on_low = low;
    wm.on_high = high;
}

void queue_release(dsm_watermark &wm) {
    if (wm.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&wm);
}

// Does nothing without a stream, so the flow-control calls and zvti_get_line_state need no check
// of their own.
void ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param = nullptr) {
    if (stream != SIO_NO_STREAM) sio_control_ioctl(stream, cmd, param);
}

// Stream ids change only through here in this file, so each change happens under g.mutex.
void set_stream(sio_stream_id &which, sio_stream_id value) {
    zvrt::MutexGuard held(&g.mutex);
    which = value;
}

// The packet as flat bytes in g.in: its size, or 0 when it is larger than
// a control message can be (it is freed either way).
uint32_t take(dsm_item *&packet) {
    // An oversized packet copies nothing, so got is 0 while n is not, and the result is 0. An
    // empty packet also gives 0, so callers can't tell the two apart.
    const uint32_t n = dsm_length_packet(packet);
    const uint32_t got = n <= ZVTI_MSG_MAX ? DSM_PULLUP(&packet, g.in, n) : 0;
    if (packet != nullptr) DSM_FREE_PACKET(&packet);
    return got == n ? n : 0;
}

// Copies the bytes into pool buffers, and the caller owns the result. When the pool runs out
// midway the partial chain is freed, so a cut-off message is never returned.
dsm_item *chain_of(const uint8_t *bytes, uint32_t n) {
    dsm_item *p = nullptr;
    if (DSM_PUSHDOWN_TAIL_LONG(&p, bytes, n, &dsm_large_item_pool) != n) {
        if (p != nullptr) DSM_FREE_PACKET(&p);
        return nullptr;
    }
    return p;
}

// Checks run from cheapest to dearest: flow control, size, framing, binding, rewrite, room in the
// queue. A packet dropped for flow control is counted there whether or not it was well formed.
void from_host(dsm_item *packet) {
    if (g.ul_flow_ctl) {
        ++g.stats.ul_flow_dropped;
        MSG_LOG(MSG_LVL_ERROR, "UL Flow control detected, drop packet num %d", g.stats.ul_flow_dropped);
        DSM_FREE_PACKET(&packet);
        return;
    }
    // The packet is consumed here whatever the result, so the later returns have nothing to free.
    // Both directions share g.in and g.out, so two relays must not overlap.
    const uint32_t n = take(packet);
    if (n == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Empty or oversized packet from the host dropped");
        ++g.stats.bad_frames;
        return;
    }
    if (const int32_t bad = zvti_frame_check(g.in, n)) {
        ++g.stats.bad_frames;
        MSG_LOG(MSG_LVL_ERROR, "Bad packet from the host (%d, %d octets) dropped", bad, n);
        return;
    }
    // A host packet can arrive before DTR has been handled, so the binding is made on demand. The
    // handler returns no result, hence the second look at the same state; while an earlier channel
    // is still closing it does nothing and the packet is dropped.
    if (!g.modem_port_open || g.modem_stream == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_HIGH, "DTR is not set. Setting it now");
        zvti_handle_dtr_high_signal();
        if (!g.modem_port_open || g.modem_stream == SIO_NO_STREAM) {
            MSG_LOG(MSG_LVL_ERROR, "Unable to Open SMD SIO Channel - Drop Packet");
            ++g.stats.unbound_dropped;
            return;
        }
    }
    uint32_t out_len = 0;
    const int32_t rc = zvti_rmnet_ep_info_translation_req(&g.eps, g.in, n, g.out, sizeof g.out, &out_len);
    if (rc == ZVTI_REWRITE_FAILED) {
        ++g.stats.rewrite_failures;
        if (g.in[ZVTI_SVC_TYPE_AT] == ZVTI_SVC_WDS)
            MSG_LOG(MSG_LVL_ERROR, "Failed to process WDS service msg %d", le16_get(g.in + ZVTI_MSG_ID_AT));
        else
            MSG_LOG(MSG_LVL_ERROR, "Failed to process WDA service msg %d", le16_get(g.in + ZVTI_MSG_ID_AT));
        return;
    }
    // Only a completed rewrite fills g.out and out_len; an unchanged message goes out straight
    // from g.in with its own size.
    const uint8_t *bytes = rc == ZVTI_REWRITE_DONE ? g.out : g.in;
    const uint32_t size = rc == ZVTI_REWRITE_DONE ? out_len : n;
    // The queue would free it silently past its don't-exceed level.
    if (dsm_wm_byte_count(&g.modem_wm) + size > ZVTI_DNE_WM) {
        ++g.stats.ul_flow_dropped;
        MSG_LOG(MSG_LVL_ERROR, "UL Flow control detected, drop packet num %d", g.stats.ul_flow_dropped);
        return;
    }
    dsm_item *chain = chain_of(bytes, size);
    if (chain == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "No packet buffer for %d octets toward the modem", size);
        ++g.stats.unbound_dropped;
        return;
    }
    // The chain belongs to the driver from here on. The counter therefore means handed over, not
    // read by the modem.
    sio_control_transmit(g.modem_stream, chain);
    ++g.stats.to_modem;
    MSG_LOG(MSG_LVL_LOW, "Sent Packet to modem size %d", size);
}

void from_modem(dsm_item *packet) {
    const uint32_t n = take(packet);
    // The packet is already freed by take, so an empty, oversized or hostless one ends here,
    // without being counted.
    if (n == 0 || g.usb_stream == SIO_NO_STREAM) return;
    uint32_t out_len = 0;
    // Unlike a host packet, one from the modem that fails the frame check is not dropped: it skips
    // the rewrite and goes to the host as it came.
    const int32_t rc = zvti_frame_check(g.in, n) == 0
                           ? zvti_rmnet_ep_info_translation_resp(&g.eps, g.in, n, g.out, sizeof g.out, &out_len)
                           : ZVTI_REWRITE_UNCHANGED;
    if (rc == ZVTI_REWRITE_FAILED) {
        ++g.stats.rewrite_failures;
        MSG_LOG(MSG_LVL_ERROR, "Failed to process WDS service msg %d", le16_get(g.in + ZVTI_MSG_ID_AT));
        return;
    }
    const uint8_t *bytes = rc == ZVTI_REWRITE_DONE ? g.out : g.in;
    const uint32_t size = rc == ZVTI_REWRITE_DONE ? out_len : n;
    dsm_item *chain = chain_of(bytes, size);
    if (chain == nullptr) {
        ++g.stats.dl_dropped;
        MSG_LOG(MSG_LVL_ERROR, "Error in sending ZVMUX packet to peripheral, free DSM item");
        return;
    }
    // Held off above the high level, the modem still has packets in
    // flight: what would pass the don't-exceed level waits its turn.
    if (!dsm_is_wm_empty(&g.spill_wm) || dsm_wm_byte_count(&g.host_wm) + size > ZVTI_DNE_WM) {
        DSM_ENQUEUE(&g.spill_wm, &chain);
        return;
    }
    sio_control_transmit(g.usb_stream, chain);
    ++g.stats.to_host;
    MSG_LOG(MSG_LVL_LOW, "Sent Packet to Peripheral of size %d", size);
}

}  // namespace

// Prepares the port's queue, opens the stream on it and stores the id only on success. The queue
// has to exist first because the open record points at it.
sio_stream_id zvti_sio_open(sio_port_id port) {
    sio_open_record rec{};
    rec.stream_mode = kStreamMode;
    rec.rx_bitrate = rec.tx_bitrate = SIO_RATE_FROM_PORT;
    rec.port_id = port;
    dsm_watermark *wm;
    if (port == ZVTI_USB_PORT) {
        queue_init(g.host_wm, g.host_q, host_low, host_high);
        // No bound of its own: the hold-off bounds what comes into it.
        queue_release(g.spill_wm);
        dsm_queue_init(&g.spill_wm, DSM_WM_NO_PACKET_LIMIT, &g.spill_q);
        wm = &g.host_wm;
        rec.rx_cb = usb_rx;
    } else if (port == ZVTI_MODEM_PORT) {
        queue_init(g.modem_wm, g.modem_q, zvti_smd_low_wm_cb, zvti_smd_high_wm_cb);
        wm = &g.modem_wm;
        rec.rx_cb = modem_rx;
    } else {
        MSG_LOG(MSG_LVL_ERROR, "Invalid port id %d", port);
        return SIO_NO_STREAM;
    }
    rec.tx_queue = wm;
    const sio_stream_id s = sio_control_open(&rec);
    if (s == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_ERROR, "Stream id %d is invalid for port %d ", s, port);
        queue_release(*wm);
        return s;
    }
    if (port == ZVTI_USB_PORT) {
        set_stream(g.usb_stream, s);
        MSG_LOG(MSG_LVL_HIGH, "zvti_sio_open:Peripheral(USB) SIO stream Id %d ", s);
        sio_ioctl_param p{};
        p.event_cb = zvti_ph_dtr_changed_cb;
        // Only the host side reports DTR changes; the modem channel follows them through the high
        // and low handlers.
        ioctl(s, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
    } else {
        set_stream(g.modem_stream, s);
        MSG_LOG(MSG_LVL_HIGH, "zvti_sio_open:SMD SIO stream Id %d", s);
    }
    return s;
}

void zvti_process_rdm_open_evt() {
    const rdm_assign_status r = zvti_sio_open(ZVTI_USB_PORT) != SIO_NO_STREAM ? RDM_ASSIGN_DONE : RDM_ASSIGN_FAILED;
    rdm_notify(RDM_DATA_WWAN_SRVC, r);
}

void zvti_process_rdm_close_evt() {
    if (g.usb_stream != SIO_NO_STREAM) {
        const sio_stream_id usb = g.usb_stream, modem = g.modem_stream;
        // Both ids are cleared before anything closes, so packets posted earlier no longer match a
        // stream and zvti_relay frees them.
        set_stream(g.usb_stream, SIO_NO_STREAM);
        set_stream(g.modem_stream, SIO_NO_STREAM);
        sio_control_close(usb, nullptr);
        // These queues go only after their stream is closed. The modem's queue stays until
        // zvti_smd_port_close.
        queue_release(g.host_wm);
        queue_release(g.spill_wm);
        if (modem != SIO_NO_STREAM) {
            // The mapper's binding goes with the channel.
            if (g.modem_port_open) zvti_dpm_port_close();
            sio_control_close(modem, zvti_smd_sio_close_cb);
        }
    }
    // Sent even when no stream was open, so a repeated close is still answered.
    rdm_notify(RDM_DATA_WWAN_SRVC, RDM_ASSIGN_DONE);
}

void zvti_smd_port_close() {
    // A channel opened again meanwhile keeps its queue.
    if (g.modem_stream != SIO_NO_STREAM) return;
    // Clearing this flag is what lets zvti_handle_dtr_high_signal bind again. The flow flag goes
    // too, or from_host would keep dropping packets on the next channel.
    g.modem_port_open = 0;
    g.ul_flow_ctl = 0;
    queue_release(g.modem_wm);
}

bool zvti_get_line_state() {
    bool on = false;
    sio_ioctl_param p{};
    p.on_flag = &on;
    ioctl(g.usb_stream, SIO_IOCTL_DTE_READY_ASSERTED, &p);
    return on;
}

// Binds in order: the port mapper, the modem channel, the ready line, and last the flag that marks
// it complete. If the channel fails to open, the mapper's port is closed again, so no half binding
// remains.
void zvti_handle_dtr_high_signal() {
    if (g.modem_port_open) return;
    MSG_LOG(MSG_LVL_HIGH, "Peripheral DTR High signal");
    if (!g.dpm_ready || g.usb_stream == SIO_NO_STREAM) return;
    // The channel of the last binding may still be closing.
    if (g.modem_stream != SIO_NO_STREAM) return;
    if (!zvti_dpm_port_open()) return;
    if (zvti_sio_open(ZVTI_MODEM_PORT) == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_ERROR, "Unable to Open SMD SIO Channel");
        zvti_dpm_port_close();
        return;
    }
    ioctl(g.modem_stream, SIO_IOCTL_DSR_ASSERT);
    g.modem_port_open = 1;
}

void zvti_handle_dtr_low_signal() {
    if (!g.modem_port_open || g.modem_stream == SIO_NO_STREAM) return;
    MSG_LOG(MSG_LVL_HIGH, "Peripheral DTR Low signal");
    zvti_dpm_port_close();
    // The id is kept in a local because the ready line and the close still need it after the
    // global is cleared. modem_port_open stays set until zvti_smd_port_close, which blocks a new
    // binding meanwhile.
    const sio_stream_id modem = g.modem_stream;
    ioctl(modem, SIO_IOCTL_DSR_DEASSERT);
    set_stream(g.modem_stream, SIO_NO_STREAM);
    sio_control_close(modem, zvti_smd_sio_close_cb);
}

void zvti_host_queue_low() {
    while (g.usb_stream != SIO_NO_STREAM && !dsm_is_wm_empty(&g.spill_wm)) {
        // The head is only looked at, not removed, so a packet that doesn't fit keeps its place in
        // the order.
        const auto *next = static_cast<dsm_item *>(q_check(&g.spill_q));
        // Its turn comes at the next low level.
        if (next == nullptr || dsm_wm_byte_count(&g.host_wm) + dsm_length_packet(next) > ZVTI_DNE_WM) break;
        sio_control_transmit(g.usb_stream, DSM_DEQUEUE(&g.spill_wm));
        ++g.stats.to_host;
    }
    // The modem may send again even if some packets still wait; from_modem queues new ones behind
    // them.
    zvti_smd_flow_enable();
}

void zvti_smd_flow_enable() { ioctl(g.modem_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE); }
void zvti_smd_flow_disable() { ioctl(g.modem_stream, SIO_IOCTL_INBOUND_FLOW_DISABLE); }

// Takes ownership of the packet. The SIO_NO_STREAM tests keep a packet posted without a valid id
// from matching a stream that is closed now.
void zvti_relay(int16_t stream, dsm_item *packet) {
    if (packet == nullptr) return;
    if (stream != SIO_NO_STREAM && stream == g.usb_stream) {
        from_host(packet);
    } else if (stream != SIO_NO_STREAM && stream == g.modem_stream) {
        from_modem(packet);
    } else {
        // A stream closed since the packet was posted.
        DSM_FREE_PACKET(&packet);
    }
}

}  // namespace zvti_internal
