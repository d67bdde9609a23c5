// The framing's transport over the serial port the device mapper gives the
// remote-serial service (port 0x21D, "USB SER6"); the host's DTR is the
// connection.
#include <cstring>
#include <initializer_list>
#include <new>

#include "dsm.h"
#include "dsm_queue.h"
#include "dsr.h"
#include "err.h"
#include "lldb.h"
#include "memheap.h"
#include "rdm.h"
#include "rspcom_internal.h"
#include "sio.h"
#include "zvrt_guard.h"

namespace rspcom {
namespace {

// Links the framing core to a serial stream that the device mapper opens and closes. Start-up
// registers with the core first and the mapper last, so the core's callbacks are in place before a
// port opens. Received items wait in a queue until a DSR feeds them to the core; outgoing pieces
// are joined into one chain and transmitted if the last DTR reading was high. One shared Xport
// holds all of this, and its lock guards stream and state but is released before the core is
// called.
constexpr uint16_t kPort = 0x21D;
constexpr uint32_t kLowMark = 50, kHighMark = 1024, kRxDontExceed = 0x7FFFFFFF;
// Toward the host: a debugger that stops reading (or a flood it answers)
// holds at most this much of the shared large pool; the rest is dropped and
// counted, never left to starve the other users of the pool.
constexpr uint32_t kTxDontExceed = 16384, kTxPackets = 32;

// Sending needs kConnected. kOpen lasts from a successful open to the first DTR reading, and a
// port in kClosed can be opened again.
enum : uint32_t { kInit = 1, kOpen = 2, kConnected = 3, kDisconnected = 4, kClosed = 5 };

struct Xport {
    uint32_t state = kInit;
    void *core = nullptr;
    rspcom_core_callbacks cb{};
    // SIO_NO_STREAM marks the port as free: on_open and on_close test this field, not state.
    sio_stream_id stream = SIO_NO_STREAM;
    zvrt_mutex lock;
    // The serial driver gets pointers to these watermarks at open, so they must outlive the
    // stream.
    dsm_watermark tx_wm{};
    dsm_watermark rx_wm{};
    q_head tx_q{};
    q_head rx_q{};
    dsr_obj *dsr = nullptr;
    uint32_t tx_no_items = 0;   // answers dropped: the large pool was empty
};
Xport *g_x = nullptr;

// Drains the queue until it is empty, so one run can serve several enqueues. A chain may split a
// packet at any byte, which is fine because the core's parser keeps its state between calls. Each
// chain is freed after the core has returned, having copied what it keeps.
void rx_routine(dsr_obj *, void *, void *) {
    Xport &x = *g_x;
    while (dsm_item *chain = dsm_dequeue(&x.rx_wm, DSM_FILE, __LINE__)) {
        for (dsm_item *i = chain; i != nullptr; i = i->pkt_ptr)
            if (i->used != 0 && x.cb.receive != nullptr) x.cb.receive(x.core, i->data_ptr, i->used);
        DSM_FREE_PACKET(&chain);
    }
}

// Schedules the DSR and nothing more, so parsing and the client's callback do not run inside the
// enqueue.
void rx_enqueued(dsm_watermark *, void *) { dsr_enqueue(g_x->dsr, nullptr); }

// Reads the line's level instead of assuming a change, so on_open can call it too; the core
// ignores a repeated state. The core is called with the lock released because the client may
// answer at once, and send_pieces takes the same lock.
void dtr_changed() {
    Xport &x = *g_x;
    bool high = false;
    {
        zvrt::MutexGuard held(&x.lock);
        if (x.stream == SIO_NO_STREAM || x.state == kClosed) {
            RSPCOM_INFO(1, "ERR:XPRT:%d:0x%X: DTR callback is caaled after SIO port close state=%d", x.state);
            return;
        }
        sio_ioctl_param p{};
        // If the ioctl leaves the flag untouched, the port counts as disconnected.
        p.on_flag = &high;
        sio_ioctl(x.stream, SIO_IOCTL_DTE_READY_ASSERTED, &p);
        x.state = high ? kConnected : kDisconnected;
    }
    RSPCOM_DBG(1, "XPRT:%d:0x%X: SIO DTR callback is called state=%d.", g_x->state);
    if (x.cb.conn_state != nullptr)
        x.cb.conn_state(x.core, high ? RSPCOM_CONN_CONNECTED : RSPCOM_CONN_DISCONNECTED);
}

// Every path answers the mapper exactly once, with ASSIGN_DONE or ASSIGN_FAILED.
void on_open(uint16_t port_id) {
    Xport &x = *g_x;
    if (port_id != kPort) {
        RSPCOM_INFO(3, "WRN:XPRT:%d:0x%X: RDM open callback port_id=0x%X is not needed, Expected port_id=0x%X, state=%d.",
                    uint32_t(port_id), uint32_t(kPort), x.state);
        rdm_notify(RDM_RSP_SRVC, RDM_ASSIGN_FAILED);
        return;
    }
    sio_stream_id stream;
    {
        zvrt::MutexGuard held(&x.lock);
        if (x.stream != SIO_NO_STREAM) {
            RSPCOM_INFO(2, "ERR:XPRT:%d:0x%X: SIO port is already opened sio_handle=0x%X, state=%d",
                        uint32_t(x.stream), x.state);
            rdm_notify(RDM_RSP_SRVC, RDM_ASSIGN_FAILED);
            return;
        }
        RSPCOM_INFO(2, "INFO:XPRT:%d:0x%X: Opening the SIO port, port_id=0x%X, state=%d.", uint32_t(port_id), x.state);
        dsm_queue_init(&x.tx_wm, kTxDontExceed, &x.tx_q);
        dsm_set_pkt_limit(&x.tx_wm, kTxPackets);
        dsm_queue_init(&x.rx_wm, kRxDontExceed, &x.rx_q);
        for (dsm_watermark *w : {&x.tx_wm, &x.rx_wm}) {
            dsm_set_low_wm(w, kLowMark);
            dsm_set_hi_wm(w, kHighMark);
        }
        // Set before sio_open, so that data arriving straight after the open already schedules the
        // DSR.
        x.rx_wm.on_each_enqueue = rx_enqueued;
        sio_open_record r{};
        r.stream_mode = 4;
        r.rx_queue = &x.rx_wm;
        r.tx_queue = &x.tx_wm;
        r.rx_bitrate = r.tx_bitrate = SIO_RATE_FROM_PORT;
        r.port_id = port_id;
        stream = sio_open(&r);
        if (stream == SIO_NO_STREAM) {
            RSPCOM_INFO(2, "ERR:XPRT:%d:0x%X: SIO port open failed. port_id=0x%X, state=%d", uint32_t(port_id),
                        x.state);
            rdm_notify(RDM_RSP_SRVC, RDM_ASSIGN_FAILED);
            return;
        }
        x.stream = stream;
        x.state = kOpen;
    }
    sio_ioctl_param p{};
    for (sio_ioctl_cmd cmd : {SIO_IOCTL_INBOUND_FLOW_ENABLE, SIO_IOCTL_CD_ASSERT, SIO_IOCTL_DSR_ASSERT,
                              SIO_IOCTL_RI_DEASSERT})
        sio_ioctl(stream, cmd, &p);
    // Enabled after stream and state are stored and the lock is released: dtr_changed takes that
    // lock and returns early when it finds no stream.
    p.event_cb = dtr_changed;
    sio_ioctl(stream, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
    RSPCOM_INFO(3, "INFO:XPRT:%d:0x%X: Opened the SIO port, port_id=0x%X, sio_handle=0x%X, state=%d.",
                uint32_t(port_id), uint32_t(stream), x.state);
    rdm_notify(RDM_RSP_SRVC, RDM_ASSIGN_DONE);
    // A host that opened the port before us raised DTR already.
    dtr_changed();
}

void on_close() {
    Xport &x = *g_x;
    sio_stream_id stream;
    {
        zvrt::MutexGuard held(&x.lock);
        if (x.stream == SIO_NO_STREAM) {
            RSPCOM_INFO(2, "ERR:XPRT:%d:0x%X: Trying to close the already closed port. sio_handle=0x%X, state=%d.",
                        uint32_t(x.stream), x.state);
            // The port is already in the state the mapper asked for, so this counts as done.
            rdm_notify(RDM_RSP_SRVC, RDM_ASSIGN_DONE);
            return;
        }
        stream = x.stream;
        RSPCOM_INFO(2, "INFO:XPRT:%d:0x%X: Closing the SIO port, sio_handle=0x%X, state=%d.", uint32_t(stream),
                    x.state);
        // Cleared before sio_close, so from here on new sends get RSPCOM_ERR_NOT_CONNECTED and a
        // late DTR callback returns early. That is also why on_close must report the disconnection
        // to the core itself.
        x.stream = SIO_NO_STREAM;
        x.state = kClosed;
    }
    sio_close(stream, nullptr);
    RSPCOM_INFO(2, "INFO:XPRT:%d:0x%X: Closed the SIO port, sio_handle=0x%X, state=%d.", uint32_t(stream), x.state);
    if (x.cb.conn_state != nullptr) x.cb.conn_state(x.core, RSPCOM_CONN_DISCONNECTED);
    rdm_notify(RDM_RSP_SRVC, RDM_ASSIGN_DONE);
}

// The core calls this with its transmit mutex held, which keeps packets and acknowledgements from
// mixing. The bytes are copied into pool items, as the core frees its encoded body right after the
// return.
int32_t send_pieces(void *, const rspcom_piece *pieces, uint32_t count) {
    Xport &x = *g_x;
    sio_stream_id stream;
    {
        zvrt::MutexGuard held(&x.lock);
        if (x.state != kConnected) {
            RSPCOM_INFO(2, "ERR:XPRT:%d:0x%X: Trying send data on not connected port. sio_handle=0x%X, state=%d.",
                        uint32_t(x.stream), x.state);
            return RSPCOM_ERR_NOT_CONNECTED;
        }
        stream = x.stream;
    }
    dsm_item *chain = nullptr;
    uint32_t total = 0;
    // With acknowledgements on, the body "OK" arrives as "+$", "OK" and "#9a" and leaves as one
    // chain of 7 bytes. An empty body has a zero-length middle piece, which is skipped.
    for (uint32_t i = 0; i < count && i < 3; ++i) {
        if (pieces[i].length == 0) continue;
        total += pieces[i].length;
        if (DSM_PUSHDOWN_TAIL_LONG(&chain, pieces[i].data, pieces[i].length, &dsm_large_item_pool) !=
            pieces[i].length) {
            // A short push means the pool ran out; the partial chain is freed so that no truncated
            // packet reaches the host.
            DSM_FREE_PACKET(&chain);
            ++x.tx_no_items;
            RSPCOM_INFO(2, "ERR:XPRT:%d:0x%X: Out of DSM memory resources allocation_len=%d, pool_id=0x%X. ", total,
                        0u);
            return RSPCOM_ERR_NO_MEMORY;
        }
    }
    if (chain != nullptr) sio_transmit(stream, chain);
    return RSPCOM_OK;
}

// Goes through send_pieces so that a lone '+' or '-' gets the same connection check and drop count
// as a packet.
int32_t send_buffer(void *h, const void *data, uint32_t length) {
    const rspcom_piece piece = {data, length};
    return send_pieces(h, &piece, 1);
}

}  // namespace
}  // namespace rspcom

// With the debug stub active, rspcom_init must have run before this: without a core the
// registration returns RSPCOM_ERR_NO_CORE, which is fatal here. A second call does nothing.
extern "C" void rspcom_xport_sio_init(void) {
    using rspcom::g_x;
    if (g_x != nullptr || !debug_agent_is_active()) return;
    void *mem = sys_calloc(1, sizeof(rspcom::Xport));
    if (mem == nullptr) {
        RSPCOM_INFO(1, "FATAL:XPRT:%d:0x%X: SIO XPORT info allocation failed. size=%d", uint32_t(sizeof(rspcom::Xport)));
        ERR_FATAL(0, 0, 0);
    }
    g_x = new (mem) rspcom::Xport();
    zvrt_mutex_init(&g_x->lock);
    if (dsr_create(&g_x->dsr, rspcom::rx_routine, nullptr, 2, DSR_KIND_WORKLOOP) != 1) {
        RSPCOM_INFO(0, "FATAL:OS:%d:0x%X: dsr_create failed.");
        ERR_FATAL(0, 0, 0);
    }
    static const rspcom_xport_ops kOps = {rspcom::send_pieces, rspcom::send_buffer};
    // May live on the stack because the core copies its fields, but the name is kept as a pointer
    // and must stay valid.
    const rspcom_xport_info info = {"USB_SER6_SIO", g_x};
    const int32_t r = rspcom_xport_register(&info, &kOps, &g_x->core, &g_x->cb);
    if (r != RSPCOM_OK) {
        RSPCOM_INFO(1, "FATAL:XPRT:%d:0x%X: XPORT SIO registration failed. err=%d.", uint32_t(r));
        ERR_FATAL(r, 0, 0);
    }
    // The mapper learns of the callbacks last, since on_open relies on the lock, the DSR and the
    // core's callbacks.
    rdm_register_open_func(RDM_RSP_SRVC, rspcom::on_open);
    rdm_register_close_func(RDM_RSP_SRVC, rspcom::on_close);
    rdm_set_srv_compat(RDM_RSP_SRVC, RDM_USB_SER6_DEV);
}
