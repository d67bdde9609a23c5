// Watermark ports: a channel bound to a transmit queue, a receive queue or
// handler and a packet-buffer pool, on a memcpy port whose callbacks are
// the packet-buffer client.
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "smd_sio_internal.h"

namespace smd_sio {

namespace {

constexpr const char *kFile = "smd_dsm.c";
constexpr uint32_t kNoEdge = 20;

// The open watermark ports, by the high part and the low byte of the channel id: 0x102 is at
// [1][2]. Null means no port. An entry is set at the end of a successful open and cleared in
// closed().
smd_wm_port *g_ports[kWmHosts][kWmChannels];

// Returns a reference so that open and close can set the entry through it. An id outside the table
// is fatal here, while wm_find answers null for the same ids; the two range checks have to stay
// alike.
smd_wm_port *&slot(smd_port_id_type cid) {
    if (cid > 0x2FF || (cid & 0xFF) >= kWmChannels) ERR_FATAL_IN(kFile, cid, 0, 0);
    return g_ports[cid >> 8][cid & 0xFF];
}

smd_wm_port *port_of(smd_port_id_type cid) {
    smd_wm_port *p = slot(cid);
    if (p == nullptr) ERR_FATAL_IN(kFile, cid, 1, 0);
    return p;
}

// Takes the lock because SMD_WM_IOCTL_CHANGE_TX_QUEUE swaps the queue pointer under it. Only the
// packets are freed; the queue itself belongs to whoever opened the port.
void empty_tx(smd_wm_port *p) {
    smd_port_lock();
    if (p->tx_queue != nullptr) DSM_EMPTY_QUEUE(p->tx_queue);
    smd_port_unlock();
}

// The last step of smd_wm_close, called by the memcpy port; it gives up the waiting packets and
// any half-done one, then frees the port.
void closed(void *data) {
    auto *p = static_cast<smd_wm_port *>(data);
    empty_tx(p);
    client_drop_partial(p);
    // Copied out because p is freed before the call. The table entry is cleared before it too, so
    // the callback may open the same channel again without meeting the fatal check for a port
    // already there.
    const smd_close_cb_type cb = p->close_cb;
    void *cb_data = p->close_data;
    slot(p->cid) = nullptr;
    sys_free(p);
    if (cb != nullptr) cb(cb_data);
}

void flushed(void *data, uint32_t, smd_port_id_type) {
    auto *p = static_cast<smd_wm_port *>(data);
    const smd_event_data_cb_type cb = p->flush_cb;
    // Cleared before the call, so that a callback which starts another flush does not have its new
    // request wiped out afterwards.
    p->flush_cb = nullptr;
    if (cb != nullptr) cb(p->flush_data);
}

// A flush asked with a callback first gives up what still waits.
void flushed_emptying(void *data, uint32_t outcome, smd_port_id_type cid) {
    empty_tx(static_cast<smd_wm_port *>(data));
    flushed(data, outcome, cid);
}

// Copies both callbacks under the lock and calls them after releasing it, so a callback may itself
// use the ioctls that take the lock. The plain one and the one with data are independent, and both
// are called when both are set.
void dtr_changed(void *data) {
    auto *p = static_cast<smd_wm_port *>(data);
    smd_event_cb_type ev = nullptr;
    smd_event_data_cb_type cb = nullptr;
    void *cb_data = nullptr;
    smd_port_lock();
    ev = p->dtr_event_cb;
    cb = p->dtr_cb;
    cb_data = p->dtr_data;
    smd_port_unlock();
    if (ev != nullptr) ev();
    if (cb != nullptr) cb(cb_data);
}

void out(smd_ioctl_param_type *param, uint32_t v, smd_port_id_type cid, uint32_t code) {
    if (param == nullptr || param->value_out == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
    *param->value_out = v;
}

}  // namespace

smd_wm_port *wm_find(smd_port_id_type cid) {
    if (cid > 0x2FF || (cid & 0xFF) >= kWmChannels) return nullptr;
    return g_ports[cid >> 8][cid & 0xFF];
}

// Takes over the packet. A handler goes before the receive queue; with neither of them the packet
// is freed so that it does not leak.
void deliver(smd_wm_port *p, dsm_item *packet) {
    smd_wm_rx_cb_type cb;
    void *data;
    smd_port_lock();
    cb = p->rx_cb;
    data = p->rx_data;
    if (cb == nullptr && p->rx_queue != nullptr) {
        // Queued with the lock still held, whereas the handler below is called without it and may
        // call back into the port.
        DSM_ENQUEUE(p->rx_queue, &packet);
        smd_port_unlock();
        return;
    }
    smd_port_unlock();
    if (cb != nullptr) cb(p->cid, packet, data);
    else DSM_FREE_PACKET(&packet);
}

}  // namespace smd_sio

using namespace smd_sio;

extern "C" {

smd_port_id_type smd_wm_open_3(const char *name, smd_channel_type edge, dsm_watermark *tx_queue,
                               dsm_watermark *rx_queue, smd_wm_rx_cb_type rx_cb, void *cb_data,
                               uint8_t option, dsm_pool *pool, const smd_open_param_type *options) {
    uint32_t mode = 3;   // no default: the caller says
    if (options != nullptr && (options->flags & SMD_OPEN_FLAG_XFRFLOW)) mode = options->transfer_mode;
    // The starting value 3 fails the mode > 2 test, so an open with no options, or without the
    // transfer-mode flag, ends here.
    if (edge == kNoEdge || name == nullptr || name[0] == '\0' || mode > 2 || option != 0)
        ERR_FATAL_IN(kFile, edge, mode, option);
    auto *p = static_cast<smd_wm_port *>(sys_malloc(sizeof(smd_wm_port)));
    if (p == nullptr) ERR_FATAL_IN(kFile, edge, 0, 1);
    memset(p, 0, sizeof *p);
    p->tx_queue = tx_queue;
    p->rx_queue = rx_queue;
    p->rx_cb = rx_cb;
    p->rx_data = cb_data;
    p->option = option;
    // SMD_NO_XFRFLOW is kept as streaming, so SMD_WM_IOCTL_GET_XFRFLOW reports streaming for such
    // a port. The memcpy port still gets the caller's options unchanged.
    p->mode = uint8_t(mode == SMD_NO_XFRFLOW ? uint32_t(SMD_STREAMING_TYPE) : mode);
    p->max_packet = SMD_WM_MAX_PACKET_DEFAULT;
    p->pool = pool != nullptr ? pool : &dsm_small_item_pool;
    p->expect_header = 1;
    // The port's fields are filled in before this call, since p goes to the memcpy port as its
    // client data. The channel id is known only from the result, so wm_find does not see the port
    // until the entry is set below.
    p->cid = smd_dsm_memcpy_open(name, edge, p, options);
    smd_wm_port *&s = slot(p->cid);
    // A second open of the same channel is fatal: it would overwrite the entry and lose the first
    // port.
    if (s != nullptr) ERR_FATAL_IN(kFile, p->cid, 2, 0);
    s = p;
    // The packet state starts again whenever this side starts opening.
    smd_ioctl_param_type param{};
    param.notify.cb = client_reset;
    param.notify.data = p;
    smd_memcpy_ioctl(p->cid, SMD_IOCTL_SET_NOTIFY, &param);
    param = {};
    // Registered once for the life of the port. The DTR ioctls change only the callbacks stored in
    // p, and dtr_changed passes the event on to them.
    param.event_data.cb = dtr_changed;
    param.event_data.data = p;
    smd_memcpy_ioctl(p->cid, SMD_IOCTL_ENABLE_DTR_EVENT_EXT, &param);
    return p->cid;
}

smd_port_id_type smd_wm_open_mode(const char *name, smd_channel_type edge, dsm_watermark *tx_queue,
                                  dsm_watermark *rx_queue, smd_wm_rx_cb_type rx_cb, void *cb_data,
                                  uint8_t option, dsm_pool *pool, smd_xfrflow_type mode) {
    smd_open_param_type o = {SMD_OPEN_FLAG_XFRFLOW, 0, 0, uint32_t(mode)};
    return smd_wm_open_3(name, edge, tx_queue, rx_queue, rx_cb, cb_data, option, pool, &o);
}

smd_port_id_type smd_wm_open_sized(const char *name, smd_channel_type edge, dsm_watermark *tx_queue,
                                   dsm_watermark *rx_queue, smd_wm_rx_cb_type rx_cb, void *cb_data,
                                   uint8_t option, dsm_pool *pool, smd_xfrflow_type mode, uint32_t fifo_size) {
    smd_open_param_type o = {SMD_OPEN_FLAG_XFRFLOW | SMD_OPEN_FLAG_FIFO_SIZE, fifo_size, 0, uint32_t(mode)};
    return smd_wm_open_3(name, edge, tx_queue, rx_queue, rx_cb, cb_data, option, pool, &o);
}

void smd_wm_close(smd_port_id_type port, smd_close_cb_type cb, void *data, bool flush) {
    smd_wm_port *p = port_of(port);
    // Stored before the close is asked for, because closed() reads them. It also frees p, so p
    // must not be touched after the call.
    p->close_cb = cb;
    p->close_data = data;
    smd_memcpy_close(port, closed, p, flush);
}

void smd_wm_notify_write(smd_port_id_type port) {
    smd_wm_port *p = port_of(port);
    // While transmission is held the request is dropped and not remembered;
    // SMD_WM_IOCTL_SET_TX_DISABLED makes up for it with a notify of its own when the hold ends.
    if (!p->tx_disabled) smd_memcpy_notify_write(port);
}

// Handles what belongs to the watermark port here and passes other codes to the memcpy port. The
// port must be open: port_of is fatal otherwise.
void smd_wm_ioctl(smd_port_id_type port, uint32_t code, smd_ioctl_param_type *param) {
    smd_wm_port *p = port_of(port);
    switch (code) {
    case SMD_WM_IOCTL_ENABLE_DTR_EVENT:
        if (param == nullptr || param->event_cb == nullptr) ERR_FATAL_IN(kFile, port, code, 0);
        smd_port_lock();
        p->dtr_event_cb = param->event_cb;
        smd_port_unlock();
        // Called once straight away, so the client can read the present state without waiting for
        // a change. The lock is released first.
        param->event_cb();
        return;
    case SMD_WM_IOCTL_DISABLE_DTR_EVENT:
        smd_port_lock();
        p->dtr_event_cb = nullptr;
        smd_port_unlock();
        return;
    case SMD_WM_IOCTL_FLUSH:
        p->flush_cb = param != nullptr ? param->event_data.cb : nullptr;
        p->flush_data = param != nullptr ? param->event_data.data : nullptr;
        // With no callback the transmit queue keeps its packets and flushed() has nothing to call.
        smd_memcpy_flush(port, p->flush_cb != nullptr ? flushed_emptying : flushed, p);
        return;
    case SMD_WM_IOCTL_CHANGE_TX_QUEUE: {
        auto *queue = param != nullptr ? static_cast<dsm_watermark *>(param->event_data.data) : nullptr;
        smd_port_lock();
        // Setting the queue that is already in use leaves its packets alone. Only a different
        // queue, or null, empties the old one, whose packets this port would no longer send.
        if (p->tx_queue != nullptr && p->tx_queue != queue && !dsm_is_wm_empty(p->tx_queue)) {
            MSG_LOG(MSG_LVL_ERROR, "SMD: channel 0x%x transmit queue replaced with packets on it", port);
            DSM_EMPTY_QUEUE(p->tx_queue);
        }
        p->tx_queue = queue;
        smd_port_unlock();
        return;
    }
    case SMD_WM_IOCTL_GET_MAX_PACKET: out(param, p->max_packet, port, code); return;
    case SMD_WM_IOCTL_SET_MAX_PACKET:
        if (param == nullptr) ERR_FATAL_IN(kFile, port, code, 0);
        p->max_packet = param->value;
        return;
    case SMD_WM_IOCTL_GET_OPTION: out(param, p->option, port, code); return;
    // This case has no return, so it relies on ERR_FATAL_IN not coming back, as do the two buffer
    // codes further down.
    case SMD_IOCTL_NOP: ERR_FATAL_IN(kFile, port, code, 0);
    case SMD_WM_IOCTL_GET_XFRFLOW: out(param, p->mode, port, code); return;
    case SMD_WM_IOCTL_SET_XFRFLOW:
        // Stricter than the open: SMD_NO_XFRFLOW is accepted there and refused here.
        if (param == nullptr || (param->value != SMD_STREAMING_TYPE && param->value != SMD_PKTXFR_TYPE))
            ERR_FATAL_IN(kFile, port, code, 0);
        p->mode = uint8_t(param->value);
        // The memcpy port is told as well, so that both layers work in the same mode.
        smd_memcpy_ioctl(port, code, param);
        return;
    case SMD_IOCTL_ENABLE_DTR_EVENT_EXT:
        if (param == nullptr || param->event_data.cb == nullptr) ERR_FATAL_IN(kFile, port, code, 0);
        smd_port_lock();
        p->dtr_cb = param->event_data.cb;
        p->dtr_data = param->event_data.data;
        smd_port_unlock();
        param->event_data.cb(param->event_data.data);
        return;
    case SMD_IOCTL_DISABLE_DTR_EVENT_EXT:
        smd_port_lock();
        p->dtr_cb = nullptr;
        smd_port_unlock();
        return;
    case SMD_IOCTL_TAKE_TX_BUFFER:
    case SMD_IOCTL_TAKE_RX_BUFFER: ERR_FATAL_IN(kFile, port, code, 0);
    case SMD_WM_IOCTL_SET_TX_DISABLED: {
        if (param == nullptr) ERR_FATAL_IN(kFile, port, code, 0);
        const uint8_t was = p->tx_disabled;
        p->tx_disabled = param->value != 0 ? 1 : 0;
        // Notifies only on the change from held to not held: values 1, 1, 0, 0 in turn give a
        // single notify, at the first 0. Packets queued during the hold start moving then.
        if (was && !p->tx_disabled) smd_memcpy_notify_write(port);
        return;
    }
    case SMD_WM_IOCTL_GET_TX_DISABLED: out(param, p->tx_disabled, port, code); return;
    default: smd_memcpy_ioctl(port, code, param); return;
    }
}

}  // extern "C"

