// The router's transport over G-Link: one worker thread owns the channel;
// the G-Link callbacks only queue packets and raise the worker's events.
#include "ipc_router_glink.h"

#include <string.h>

#include <initializer_list>
#include <new>

#include "glink.h"
#include "ipc_router_internal.h"
#include "memheap.h"

namespace ipcr {

namespace {

// Worker events, by bit.
enum : uint32_t {
    kEvRx = 1u << 0,
    kEvSend = 1u << 1,
    kEvSent = 1u << 2,
    kEvLinkUp = 1u << 3,
    kEvLinkDown = 1u << 4,
    kEvConnected = 1u << 5,
    kEvRemoteClosed = 1u << 6,
    kEvLocalClosed = 1u << 7,
    kEvExit = 1u << 8,
    kEvAll = (1u << 9) - 1,
};

// Channel states.
enum : uint8_t { kChOpen = 0, kChClosed = 1, kChBusy = 2 };

constexpr uint32_t kRxPerSentFree = 5;   // free sent packets after this many received

struct ipc_router_glink_xport;

// One queued receive intent.
struct intent_rec {
    ipc_router_glink_xport *ctx;
    uint32_t size;
    bool reuse;   // an initial intent, queued again after each use
};

struct ipc_router_glink_xport {
    ipc_router_xport *xport;
    glink_handle handle;
    glink_link_handle link;
    uint8_t closing;
    uint8_t state;
    uint8_t reopen;   // open the channel on the next link-up
    ipc_router_glink_config cfg;
    ipc_router_packet_queue rx;
    ipc_router_packet_queue tx;
    ipc_router_packet_queue sent;
    ipc_router_packet *held;         // could not be sent yet
    glink_err last_tx_error;
    zvrt_mutex mutex;
    struct {
        bool running;
        uint32_t pending;            // raised before it ran
        zvrt_thread thread;
        char name[12];
        zvrt_signal events;
    } worker;
};

void handle_events(ipc_router_glink_xport *c, uint32_t events);

void raise(ipc_router_glink_xport *c, uint32_t events) {
    if (c->cfg.stack_size == 0) {
        handle_events(c, events);
        return;
    }
    zvrt::MutexGuard held(&c->mutex);
    if (!c->worker.running)
        c->worker.pending |= events;
    else
        zvrt_signal_set(&c->worker.events, events);
}

ipc_router_glink_xport *ctx_of(const void *priv) {
    return static_cast<ipc_router_glink_xport *>(const_cast<void *>(priv));
}

// ---- G-Link callbacks -----------------------------------------------------------------

// The data is copied out of the intent, which goes back to G-Link at once:
// a packet may outlive the channel (a socket that has not read it when the
// modem restarts), and G-Link frees its intents when the channel closes.
void on_rx(glink_handle h, const void *priv, const void *pkt_priv, const void *data, size_t size, size_t) {
    ipc_router_glink_xport *c = ctx_of(priv);
    auto *rec = static_cast<intent_rec *>(const_cast<void *>(pkt_priv));
    ipc_router_packet *pkt = ipc_router_packet_from(data, uint32_t(size));
    const bool again = rec == nullptr || (rec->reuse && !c->closing) || pkt == nullptr;
    glink_rx_done(h, data, again ? 1 : 0);
    if (!again) sys_free(rec);
    if (pkt == nullptr) {
        IPCR_MSG(MSG_LVL_ERROR, "no memory for a received packet of %d bytes", uint32_t(size));
        return;
    }
    ipc_router_packet_queue_put(&c->rx, pkt);
    raise(c, kEvRx);
}

void on_tx_done(glink_handle, const void *priv, const void *pkt_priv, const void *, size_t) {
    ipc_router_glink_xport *c = ctx_of(priv);
    ipc_router_packet_queue_put(&c->sent, static_cast<ipc_router_packet *>(const_cast<void *>(pkt_priv)));
    raise(c, kEvSent);
}

void on_tx_abort(glink_handle h, const void *priv, const void *pkt_priv) { on_tx_done(h, priv, pkt_priv, nullptr, 0); }

void on_rx_intent(glink_handle, const void *priv, size_t) { raise(ctx_of(priv), kEvSend); }

bool queue_intent(ipc_router_glink_xport *c, glink_handle h, uint32_t size, bool reuse) {
    auto *rec = static_cast<intent_rec *>(sys_malloc(sizeof(intent_rec)));
    if (rec == nullptr) return false;
    *rec = intent_rec{c, size, reuse};
    if (glink_queue_rx_intent(h, rec, size) != GLINK_OK) {
        sys_free(rec);
        return false;
    }
    return true;
}

int on_rx_intent_req(glink_handle h, const void *priv, size_t size) {
    return queue_intent(ctx_of(priv), h, uint32_t(size), false) ? 1 : 0;
}

void on_rx_abort(glink_handle, const void *, const void *pkt_priv) {
    sys_free(static_cast<intent_rec *>(const_cast<void *>(pkt_priv)));
}

void on_state(glink_handle h, const void *priv, uint32_t event) {
    ipc_router_glink_xport *c = ctx_of(priv);
    {
        zvrt::MutexGuard held(&c->mutex);
        if (c->handle == nullptr) c->handle = h;
    }
    if (event == GLINK_CH_CONNECTED) raise(c, kEvConnected);
    else if (event == GLINK_CH_LOCAL_CLOSED) raise(c, kEvLocalClosed);
    else if (event == GLINK_CH_REMOTE_CLOSED) raise(c, kEvRemoteClosed);
}

void on_link(const glink_link_info *info, void *priv) {
    raise(static_cast<ipc_router_glink_xport *>(priv), info->link_state == GLINK_LINK_UP ? kEvLinkUp : kEvLinkDown);
}

// The bytes of a packet chain from offset on, for glink_txv.
void *chain_provider(void *iovec, size_t offset, size_t *size) {
    for (auto *b = static_cast<ipc_router_packet *>(iovec); b != nullptr; b = b->next) {
        if (offset < b->used) {
            *size = b->used - offset;
            return b->data + offset;
        }
        offset -= b->used;
    }
    *size = 0;
    return nullptr;
}

// ---- the worker's events -------------------------------------------------------------

void open_channel(ipc_router_glink_xport *c) {
    glink_open_config cfg = {};
    cfg.transport = c->cfg.xport;
    cfg.remote_ss = c->cfg.remote_ss;
    cfg.name = c->cfg.ch_name;
    cfg.options = c->cfg.options;
    cfg.priv = c;
    cfg.notify_rx = on_rx;
    cfg.notify_tx_done = on_tx_done;
    cfg.notify_state = on_state;
    cfg.notify_rx_intent_req = on_rx_intent_req;
    cfg.notify_rx_intent = on_rx_intent;
    cfg.notify_rx_abort = on_rx_abort;
    cfg.notify_tx_abort = on_tx_abort;
    c->state = kChBusy;
    glink_handle h = nullptr;
    const glink_err rc = glink_open(&cfg, &h);
    zvrt::MutexGuard held(&c->mutex);
    if (rc != GLINK_OK) {
        IPCR_MSG(MSG_LVL_ERROR, "cannot open channel: %d", rc);
        c->state = kChClosed;
        return;
    }
    c->handle = h;
}

void free_queue(ipc_router_packet_queue *q) {
    while (ipc_router_packet *p = ipc_router_packet_queue_get(q)) ipc_router_packet_free(&p);
}

void send_queued(ipc_router_glink_xport *c) {
    for (;;) {
        ipc_router_packet *pkt = c->held != nullptr ? c->held : ipc_router_packet_queue_get(&c->tx);
        c->held = nullptr;
        if (pkt == nullptr) return;
        glink_err rc = GLINK_E_NOT_OPEN;
        if (c->handle != nullptr && c->state == kChOpen)
            rc = glink_txv(c->handle, pkt, pkt, ipc_router_packet_length(pkt), chain_provider, nullptr,
                           GLINK_TX_REQ_INTENT);
        if (rc != GLINK_OK) {
            c->last_tx_error = rc;
            c->held = pkt;   // until the next intent or send event
            return;
        }
    }
}

void handle_events(ipc_router_glink_xport *c, uint32_t ev) {
    if (ev & kEvLinkDown) c->reopen = 1;
    if ((ev & kEvLinkUp) && c->reopen) {
        c->reopen = 0;
        open_channel(c);
    }
    if (ev & kEvRemoteClosed) {
        ipc_router_xport_down(c->xport);
        glink_handle old;
        {
            zvrt::MutexGuard held(&c->mutex);
            old = c->handle;
            c->handle = nullptr;
        }
        c->state = kChBusy;
        free_queue(&c->rx);
        // What waited to go out was for the peer that went away.
        free_queue(&c->tx);
        ipc_router_packet_free(&c->held);
        c->state = kChClosed;
        if (old != nullptr) glink_close(old);
    }
    if (ev & kEvLocalClosed) {
        c->state = kChClosed;
        if (c->closing)
            raise(c, kEvExit);
        else if (!c->reopen)
            open_channel(c);
    }
    if (ev & kEvConnected) {
        c->state = kChOpen;
        for (const ipc_router_glink_intents &pair : c->cfg.intents) {
            if (pair.size == 0) break;
            for (uint32_t i = 0; i < pair.count; ++i)
                if (!queue_intent(c, c->handle, pair.size, true)) break;
        }
        ipc_router_xport_up(c->xport);
    }
    if (ev & kEvSend) send_queued(c);
    if (ev & kEvSent) free_queue(&c->sent);
    if (ev & kEvRx) {
        uint32_t n = 0;
        while (ipc_router_packet *pkt = ipc_router_packet_queue_get(&c->rx)) {
            ipc_router_xport_rx(pkt, c->xport);
            if (++n % kRxPerSentFree == 0) free_queue(&c->sent);
        }
    }
}

void worker_main(void *arg) {
    auto *c = static_cast<ipc_router_glink_xport *>(arg);
    uint32_t ev;
    {
        zvrt::MutexGuard held(&c->mutex);
        c->worker.running = true;
        ev = c->worker.pending;
        c->worker.pending = 0;
    }
    for (;;) {
        handle_events(c, ev);
        if (ev & kEvExit) return;
        ev = zvrt_signal_wait(&c->worker.events, kEvAll, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    }
}

void destroy(ipc_router_glink_xport *c) {
    for (ipc_router_packet_queue *q : {&c->rx, &c->tx, &c->sent}) ipc_router_packet_queue_deinit(q);
    zvrt_signal_destroy(&c->worker.events);
    zvrt_mutex_destroy(&c->mutex);
    sys_free(c);
}

int32_t xport_open(void *arg, ipc_router_xport *xport, void **handle) {
    const auto *cfg = static_cast<const ipc_router_glink_config *>(arg);
    if (cfg == nullptr || handle == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    void *mem = sys_calloc(1, sizeof(ipc_router_glink_xport));
    if (mem == nullptr) return IPC_ROUTER_STATUS_NO_MEMORY;
    auto *c = new (mem) ipc_router_glink_xport{};
    c->xport = xport;
    c->cfg = *cfg;
    c->reopen = 1;
    c->state = kChClosed;
    for (ipc_router_packet_queue *q : {&c->rx, &c->tx, &c->sent}) ipc_router_packet_queue_init(q);
    zvrt_mutex_init(&c->mutex);
    zvrt_signal_init_default(&c->worker.events);
    *handle = c;
    if (cfg->stack_size != 0) {
        strcpy(c->worker.name, "ipcr_");
        strncat(c->worker.name, cfg->remote_ss, sizeof c->worker.name - 1 - strlen(c->worker.name));
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, c->worker.name);
        zvrt_thread_attr_set_priority(&attr, uint16_t(cfg->priority));
        zvrt_thread_attr_set_stack_size(&attr, cfg->stack_size);
        if (zvrt_thread_create(&c->worker.thread, &attr, worker_main, c) != 0) {
            IPCR_MSG(MSG_LVL_ERROR, "cannot start the transport worker");
            destroy(c);
            return IPC_ROUTER_STATUS_FAILURE;
        }
    }
    glink_link_id id = {GLINK_LINK_ID_VERSION, cfg->xport, cfg->remote_ss, on_link, nullptr};
    if (glink_register_link_state_cb(&id, c) != GLINK_OK) {
        IPCR_MSG(MSG_LVL_ERROR, "cannot register for the link state");
        c->closing = 1;
        raise(c, kEvExit);
        if (c->worker.thread != nullptr) zvrt_thread_join(c->worker.thread, nullptr);
        destroy(c);
        return IPC_ROUTER_STATUS_FAILURE;
    }
    c->link = id.handle;
    return IPC_ROUTER_STATUS_SUCCESS;
}

int32_t xport_write(void *handle, ipc_router_packet *pkt) {
    auto *c = static_cast<ipc_router_glink_xport *>(handle);
    if (c == nullptr || pkt == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    ipc_router_packet_queue_put(&c->tx, pkt);
    raise(c, kEvSend);
    return IPC_ROUTER_STATUS_SUCCESS;
}

}  // namespace

}  // namespace ipcr

extern "C" {

const ipc_router_xport_ops ipc_router_glink_xport_ops = {ipcr::xport_open, nullptr, ipcr::xport_write};

const ipc_router_glink_config ipc_router_glink_modem_config = {
    "SMEM", "mpss", "IPCRTR", 0, 47, 4096, {{128, 16}, {512, 8}, {1152, 5}, {0, 0}}};

}  // extern "C"
