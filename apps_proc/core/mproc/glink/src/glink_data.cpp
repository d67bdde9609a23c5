// G-Link data path: intents announced by each side, transmission through one
// scheduler thread per full transport, reception into intents, and the
// simpler path of intentless transports.
#include <cstring>
#include <initializer_list>

#include "err.h"
#include "glink_internal.h"

using namespace glink;

namespace glink {

namespace {

constexpr uint16_t kSchedulerPriority = 46;
constexpr uint32_t kSchedulerStack = 4096;

template <typename T>
T *first(smp2p_list *l) {
    return static_cast<T *>(smp2p_list_first(l));
}
template <typename T>
T *next(T *e) {
    return static_cast<T *>(smp2p_list_next(e));
}

glink_core_xport_ctx *ctx_of(channel *ch) { return ch->xport->glink_core_priv; }

void no_sigs(glink_handle, const void *, uint32_t, uint32_t) {}
// The default for clients that set no notify_rx_intent_req: its zero makes rx_remote_intent_req
// answer the remote side with a refusal.
int refuse_intent(glink_handle, const void *, size_t) { return 0; }

// The core's provider over one linear buffer: the packet record is the
// iovec.
void *linear_provider(void *iovec, size_t offset, size_t *size) {
    auto *pkt = static_cast<glink_tx_pkt *>(iovec);
    if (offset >= pkt->size) {
        *size = 0;
        return nullptr;
    }
    *size = pkt->size - offset;
    return static_cast<uint8_t *>(const_cast<void *>(pkt->data)) + offset;
}

// The first piece of an intent's transport buffer.
void *first_piece(const glink_rx_intent *in, size_t *len) {
    *len = 0;
    return in->vprovider != nullptr ? in->vprovider(in->iovec, 0, len) : nullptr;
}

// For intents this side announced: the transport gives up its buffer first, while the record still
// exists, then the linear buffer and the record go. Intents of the remote side must not come here,
// since their data field points at the client's packet.
void free_local_intent(channel *ch, glink_rx_intent *in) {
    if (ch->xport->deallocate_rx_intent != nullptr) ch->xport->deallocate_rx_intent(ch->xport, in);
    glink_os::free(in->data);
    glink_os::free(in);
}

// Finds an intent by id and unlinks it, so the caller becomes its owner; null when no entry
// matches. The callers hold the mutex of the lists.
glink_rx_intent *take_iid(smp2p_list *l, uint32_t iid) {
    for (auto *in = first<glink_rx_intent>(l); in != nullptr; in = next(in)) {
        if (in->iid != iid) continue;
        smp2p_list_remove(l, in);
        return in;
    }
    return nullptr;
}

// A remote intent became available: wakes a sender waiting for one of its
// size. True when it did.
bool offer_to_waiter(intents *lists, const glink_rx_intent *in) {
    // A wanted of 0 means nobody waits. With wanted at 100, an intent of 64 changes nothing, while
    // one of 128 clears wanted and sets the event. Clearing it lets only one intent count as the
    // answer to a request. The lists' mutex is held here.
    if (lists->wanted == 0 || in->intent_size < lists->wanted) return false;
    lists->wanted = 0;
    glink_os::event_set(&lists->intent_event);
    return true;
}

// ---- operation sets ---------------------------------------------------------

glink_err full_check(channel *ch) {
    // Either receive callback will do here, because deliver can turn a pieced packet into a linear
    // one for notify_rx. notify_tx_done is required since rx_tx_done calls it without a null test.
    if ((ch->notify_rx == nullptr && ch->notify_rxv == nullptr) || ch->notify_tx_done == nullptr)
        return GLINK_E_INVALID;
    // These two callbacks come as a pair: both set or both null.
    if ((ch->extra_cb_1 == nullptr) != (ch->extra_cb_2 == nullptr)) return GLINK_E_INVALID;
    if (ch->notify_rx_sigs == nullptr) ch->notify_rx_sigs = no_sigs;
    if (ch->notify_rx_intent_req == nullptr) ch->notify_rx_intent_req = refuse_intent;
    return GLINK_OK;
}

glink_err intentless_check(channel *ch) {
    // notify_rx alone is not enough on this path: intentless_rx_complete delivers through
    // notify_rxv and has no linear buffer to gather into.
    if (ch->notify_rxv == nullptr || ch->notify_tx_done == nullptr) return GLINK_E_INVALID;
    if (ch->notify_rx_sigs == nullptr) ch->notify_rx_sigs = no_sigs;
    return GLINK_OK;
}

glink_err full_setup(channel *ch) {
    // A repeated call keeps the existing lists and whatever they hold.
    if (ch->lists != nullptr) return GLINK_OK;
    auto *l = static_cast<intents *>(glink_os::calloc(sizeof(intents)));
    if (l == nullptr) return GLINK_E_NO_MEMORY;
    l->ch = ch;
    glink_os::mutex_init(&l->mu);
    glink_os::event_init(&l->intent_event);
    for (smp2p_list *list : {&l->remote_avail, &l->remote_used, &l->local_queued, &l->local_received,
                             &l->tx_queue})
        smp2p_list_init(list);
    // Published last, since other methods take a non-null lists as a sign that the mutex, the
    // event and all five lists are ready.
    ch->lists = l;
    return GLINK_OK;
}

glink_err no_setup(channel *) { return GLINK_OK; }

// Frees whatever the channel still holds. It takes no lock and ends by destroying the mutex, so
// nobody else may be using the lists by then. Intents of this side go through free_local_intent
// because they carry a transport buffer; remote intents and queued packets are plain records whose
// data belongs to the client.
void full_teardown(channel *ch) {
    intents *l = ch->lists;
    if (l == nullptr) return;
    ch->lists = nullptr;
    for (smp2p_list *list : {&l->local_queued, &l->local_received}) {
        while (auto *in = first<glink_rx_intent>(list)) {
            smp2p_list_remove(list, in);
            free_local_intent(ch, in);
        }
    }
    // An intent being filled has left local_queued and has not yet reached local_received, so
    // neither loop above finds it.
    if (l->filling != nullptr) free_local_intent(ch, l->filling);
    for (smp2p_list *list : {&l->remote_avail, &l->remote_used, &l->tx_queue}) {
        while (void *e = smp2p_list_first(list)) {
            smp2p_list_remove(list, e);
            glink_os::free(e);
        }
    }
    glink_os::event_destroy(&l->intent_event);
    glink_os::mutex_destroy(&l->mu);
    glink_os::free(l);
}

void no_teardown(channel *) {}

// Hands a received packet to the client. notify_rxv gets the pieces as they are; notify_rx needs
// one linear block, which is the first piece if that holds the whole packet and the gathered copy
// otherwise. glink_rx_done therefore has to recognise either pointer.
void deliver(channel *ch, glink_rx_intent *in) {
    if (ch->notify_rxv != nullptr) {
        ch->notify_rxv(ch, ch->priv, in->pkt_priv, in->iovec, in->pkt_sz, in->vprovider, in->pprovider);
        return;
    }
    if (ch->notify_rx == nullptr) return;
    size_t len = 0;
    void *data = first_piece(in, &len);
    // The size of the packet decides, not that of the intent. With an intent of 1000 bytes in
    // pieces of 500, a packet of 400 is passed on in place, while one of 800 is copied as 500 and
    // then 300 bytes.
    if (len < in->pkt_sz && in->data != nullptr) {
        // Gather the pieces into the linear buffer.
        size_t done = 0;
        while (done < in->pkt_sz) {
            size_t piece = 0;
            void *p = in->vprovider(in->iovec, done, &piece);
            if (p == nullptr || piece == 0) break;
            // The last piece may reach past the end of the packet; in the example above the second
            // piece of 500 is cut to 300.
            if (piece > in->pkt_sz - done) piece = in->pkt_sz - done;
            std::memcpy(static_cast<uint8_t *>(in->data) + done, p, piece);
            done += piece;
        }
        data = in->data;
    }
    ch->notify_rx(ch, ch->priv, in->pkt_priv, data, in->pkt_sz, in->intent_size);
}

void full_rx_complete(channel *ch, glink_rx_intent *in) {
    {
        glink_os::lock held(&ch->lists->mu);
        if (ch->lists->filling == in) ch->lists->filling = nullptr;
        // The intent must be on local_received before the client hears of it, because the client
        // may call glink_rx_done from inside the callback. For the same reason deliver runs after
        // the mutex is dropped: glink_rx_done takes it too.
        smp2p_list_append(&ch->lists->local_received, in);
        ++ch->rx_packets;
        ch->rx_bytes += in->pkt_sz;
    }
    deliver(ch, in);
}

void intentless_rx_complete(channel *ch, glink_rx_intent *in) {
    ++ch->rx_packets;
    ch->rx_bytes += in->pkt_sz;
    // No intent was queued by the client on this path, so there is no pkt_priv to give back and
    // null is passed in its place.
    if (ch->notify_rxv != nullptr)
        ch->notify_rxv(ch, ch->priv, nullptr, in->iovec, in->pkt_sz, in->vprovider, in->pprovider);
}

// Puts the channel on the scheduler's ready list (with a reference) and
// wakes it.
void schedule(channel *ch) {
    scheduler *s = ctx_of(ch)->sched;
    if (acquire(ch) != GLINK_OK) return;
    ch->ready.ch = ch;
    {
        glink_os::lock held(&s->mu);
        smp2p_list_append(&s->ready, &ch->ready);
    }
    glink_os::event_set(&s->wake);
}

// The first remote intent of at least size bytes, moved to the intents in
// use with the packet; null when none fits. The lists' mutex is held.
glink_rx_intent *claim_intent(intents *l, glink_tx_pkt *pkt) {
    for (auto *in = first<glink_rx_intent>(&l->remote_avail); in != nullptr; in = next(in)) {
        // The first fit wins, not the best one: with 512 and then 128 available, a packet of 100
        // takes the 512.
        if (in->intent_size < pkt->size) continue;
        smp2p_list_remove(&l->remote_avail, in);
        pkt->iid = in->iid;
        pkt->cookie = in->cookie;
        // The packet record is freed once it is sent, but the client is told only when the remote
        // side is done with the data. The intent therefore keeps the data pointer, pkt_priv and
        // size that rx_tx_done or an abort will report.
        in->data = const_cast<void *>(pkt->data);
        in->pkt_priv = pkt->pkt_priv;
        in->pkt_sz = pkt->size;
        smp2p_list_append(&l->remote_used, in);
        return in;
    }
    return nullptr;
}

// Pairs the packet with a remote intent and queues it for the scheduler thread; nothing is
// transmitted here. With GLINK_TX_REQ_INTENT and no fitting intent, it asks the remote side for
// one and blocks until an intent comes, the request is refused or the time runs out. On an error
// the packet is not queued and stays the caller's.
glink_err full_tx(channel *ch, glink_tx_pkt *pkt, uint32_t options) {
    intents *l = ch->lists;
    bool claimed = false;
    {
        glink_os::lock held(&l->mu);
        claimed = claim_intent(l, pkt) != nullptr;
        if (!claimed && (options & GLINK_TX_REQ_INTENT)) {
            // Clearing the event and setting wanted under the same lock as the failed search
            // closes a gap: an intent that arrives from here on sees wanted and sets the event,
            // even before the wait begins.
            glink_os::event_clear(&l->intent_event);
            l->wanted = pkt->size;
        }
    }
    if (!claimed) {
        if (!(options & GLINK_TX_REQ_INTENT)) return GLINK_E_NO_INTENT;
        if (!fully_open(ch)) return GLINK_E_NOT_OPEN;
        if (ch->xport->tx_cmd_rx_intent_req(ch->xport, ch->lcid, pkt->size) != GLINK_OK) {
            glink_os::lock held(&l->mu);
            l->wanted = 0;
            return GLINK_E_INTENT_REQ;
        }
        if (glink_os::event_wait(&l->intent_event, ch->rx_intent_req_timeout_ms) != 0) {
            glink_os::lock held(&l->mu);
            l->wanted = 0;
            return GLINK_E_TIMEOUT;
        }
        glink_os::lock held(&l->mu);
        // Being woken does not prove that an intent is there, since wake_intent_waiter sets the
        // same event after a refusal. The search is repeated, and finding nothing gives
        // GLINK_E_NO_INTENT.
        if (claim_intent(l, pkt) == nullptr) return GLINK_E_NO_INTENT;
    }
    // Logged before queueing, because the scheduler thread may send and free the packet as soon as
    // it is on tx_queue.
    log_event("GLINK_EVENT_CH_TX_INTENT_ID", ch, ch->xport, pkt->iid);
    bool only = false;
    {
        glink_os::lock held(&l->mu);
        smp2p_list_append(&l->tx_queue, pkt);
        // A count above 1 means the channel was scheduled for an earlier packet and walk has yet
        // to drain it. The count is taken under the mutex that walk holds when it finds the queue
        // empty, so the two cannot miss each other.
        only = smp2p_list_count(&l->tx_queue) == 1;
    }
    if (only) schedule(ch);
    return GLINK_OK;
}

void tx_pass_end(glink_core_xport_ctx *x) {
    if (x->tx_pass_end != nullptr) x->tx_pass_end(x->if_ptr);
}

// Sends in the caller's thread and queues nothing, which is why glink_txv can use a packet record
// on its stack.
glink_err intentless_tx(channel *ch, glink_tx_pkt *pkt, uint32_t) {
    const glink_err rc = ch->xport->tx(ch->xport, ch->lcid, pkt);
    tx_pass_end(ch->xport->glink_core_priv);
    return rc;
}

// ---- the scheduler -------------------------------------------------------------

// Gives back the first queued packet of a channel that is no longer open.
void drop_packet(channel *ch, glink_tx_pkt *pkt) {
    glink_rx_intent *in = nullptr;
    const bool abort = ch->local_state != kLocalClosed && ch->notify_tx_abort != nullptr;
    {
        glink_os::lock held(&ch->lists->mu);
        smp2p_list_remove(&ch->lists->tx_queue, pkt);
        // Taking the intent off remote_used keeps collect_aborts from reporting the same packet
        // again. Without an abort to report, the intent stays listed for full_teardown.
        if (abort) in = take_iid(&ch->lists->remote_used, pkt->iid);
    }
    glink_os::free(in);
    if (abort) ch->notify_tx_abort(ch, ch->priv, pkt->pkt_priv);
    glink_os::free(pkt);
}

// Sends what it can of each ready channel's first packet. False when the
// transport had no room (wait for tx_resume).
bool walk(scheduler *s, smp2p_list *side) {
    for (;;) {
        ready_node *node = nullptr;
        {
            glink_os::lock held(&s->mu);
            node = static_cast<ready_node *>(smp2p_list_first(&s->ready));
        }
        if (node == nullptr) return true;
        channel *ch = node->ch;
        glink_tx_pkt *pkt = nullptr;
        {
            glink_os::lock held(&ch->lists->mu);
            pkt = first<glink_tx_pkt>(&ch->lists->tx_queue);
        }
        if (pkt != nullptr && fully_open(ch)) {
            const uint32_t before = pkt->size_remaining;
            const glink_err rc = ch->xport->tx(ch->xport, ch->lcid, pkt);
            // Only this channel has to wait, so it is set aside, still referenced, and the others
            // go on. Left on the ready list, it would be picked again at once.
            if (rc == GLINK_E_TX_WAIT) {
                glink_os::lock held(&s->mu);
                smp2p_list_remove(&s->ready, node);
                smp2p_list_append(side, node);
                continue;
            }
            // A success that moved no bytes also ends the pass, otherwise this loop would spin on
            // the same packet. The channel stays at the head of the ready list and is tried first
            // at the next wake-up.
            if (rc != GLINK_OK || pkt->size_remaining == before) return false;
            if (pkt->size_remaining == 0) {
                log_event("GLINK_EVENT_CH_TX", ch, ch->xport, pkt->size);
                glink_os::lock held(&ch->lists->mu);
                smp2p_list_remove(&ch->lists->tx_queue, pkt);
                glink_os::free(pkt);
            }
        } else if (pkt != nullptr) {
            drop_packet(ch, pkt);
        }
        bool empty = false;
        {
            glink_os::lock held(&ch->lists->mu);
            empty = smp2p_list_count(&ch->lists->tx_queue) == 0;
            if (empty) {
                // Both locks are held so that finding the queue empty and leaving the ready list
                // are one step. A sender that appends afterwards sees a count of 1 and schedules
                // the channel again. The order is the lists' mutex first, then the scheduler's;
                // taking them the other way round elsewhere could deadlock.
                glink_os::lock ready_held(&s->mu);
                smp2p_list_remove(&s->ready, node);
            }
        }
        // Gives back the reference that schedule took, after both locks are dropped.
        if (empty) release(ch);
    }
}

void scheduler_main(void *arg) {
    auto *s = static_cast<scheduler *>(arg);
    for (;;) {
        glink_os::event_wait(&s->wake, 0);
        smp2p_list side;
        smp2p_list_init(&side);
        walk(s, &side);
        tx_pass_end(s->xport);
        glink_os::lock held(&s->mu);
        // Channels set aside during the pass become ready again only now, so each is tried again
        // at the next wake-up and not within the same pass.
        smp2p_list_move(&side, &s->ready);
    }
}

// ---- core interface: intents and packets ------------------------------------------

void rx_intent_put_cookie(glink_transport_if *xp, uint32_t rcid, uint32_t iid, size_t size,
                          uint32_t cookie) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr || ch->lists == nullptr) {
        log_error("Dropping intent(size=%d,riid=%d) for unknown channel(rcid=%d)",
                  static_cast<uint32_t>(size), iid, rcid);
        if (ch != nullptr) release(ch);
        return;
    }
    auto *in = static_cast<glink_rx_intent *>(glink_os::calloc(sizeof(glink_rx_intent)));
    if (in == nullptr) ERR_FATAL(rcid, iid, size);
    in->iid = iid;
    in->intent_size = static_cast<uint32_t>(size);
    in->cookie = cookie;
    in->ch = ch;
    bool taken = false;
    {
        glink_os::lock held(&ch->lists->mu);
        smp2p_list_append(&ch->lists->remote_avail, in);
        taken = offer_to_waiter(ch->lists, in);
    }
    log_event("GLINK_EVENT_CH_INTENT_PUT", ch, xp, iid);
    // The client hears of the intent only if no blocked sender was waiting for it, and outside the
    // mutex, so that it may transmit from the callback.
    if (!taken && ch->notify_rx_intent != nullptr) ch->notify_rx_intent(ch, ch->priv, size);
    release(ch);
}

void rx_intent_put(glink_transport_if *xp, uint32_t rcid, uint32_t iid, size_t size) {
    rx_intent_put_cookie(xp, rcid, iid, size, 0);
}

// Finds the intent that an arriving packet goes into. The first call for an id moves the intent
// from local_queued to filling, and later calls with that id return the same record, so a packet
// may arrive in several parts. A channel fills one intent at a time: a different id before the
// current one completes is fatal.
glink_rx_intent *rx_get_pkt_ctx(glink_transport_if *xp, uint32_t rcid, uint32_t iid) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr || ch->lists == nullptr) {
        log_error("Dropping packet req(liid=%d) for unknown channel(rcid=%d)", iid, rcid);
        if (ch != nullptr) release(ch);
        return nullptr;
    }
    glink_rx_intent *in = nullptr;
    {
        glink_os::lock held(&ch->lists->mu);
        if (ch->lists->filling == nullptr) {
            // An id never queued is the transport's to drop and log.
            ch->lists->filling = take_iid(&ch->lists->local_queued, iid);
        } else if (ch->lists->filling->iid != iid) {
            ERR_FATAL(iid, ch->lists->filling->iid, rcid);
        }
        in = ch->lists->filling;
    }
    log_event("GLINK_EVENT_CH_GET_PKT_CTX", ch, xp, iid);
    release(ch);
    return in;
}

void rx_put_pkt_ctx(glink_transport_if *xp, uint32_t rcid, glink_rx_intent *in, bool complete) {
    // A packet with more parts to come needs nothing here; its intent simply stays in filling.
    if (!complete || in == nullptr) return;
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr) {
        log_error("Dropping packet req(liid=%d) for unknown channel(rcid=%d)", in->iid, rcid);
        return;
    }
    log_event("GLINK_EVENT_CH_PUT_PKT_CTX", ch, xp, in->iid);
    // The intent must not be touched after this call, as the client may already have returned it
    // with glink_rx_done, which can free it.
    ctx_of(ch)->ops->rx_complete(ch, in);
    release(ch);
}

// The remote side has finished with a packet. The intent leaves remote_used first, so this
// function alone owns it while the client is notified, and then it is either offered to senders
// again or freed.
void rx_tx_done(glink_transport_if *xp, uint32_t rcid, uint32_t iid, bool reuse) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr || ch->lists == nullptr) {
        log_error("Dropping TX Done(riid=%d) for unknown channel(rcid=%d)", iid, rcid);
        if (ch != nullptr) release(ch);
        return;
    }
    glink_rx_intent *in = nullptr;
    {
        glink_os::lock held(&ch->lists->mu);
        in = take_iid(&ch->lists->remote_used, iid);
    }
    if (in == nullptr) {
        log_error("Dropping TX Done(riid=%d) for unknown channel(rcid=%d)", iid, rcid);
        release(ch);
        return;
    }
    ++ch->tx_done_packets;
    ch->tx_done_bytes += in->pkt_sz;
    log_event("GLINK_EVENT_CH_TX_DONE", ch, xp, iid);
    ch->notify_tx_done(ch, ch->priv, in->pkt_priv, in->data, in->pkt_sz);
    if (reuse) {
        // The old packet's details are wiped before the intent goes back on remote_avail, where a
        // sender may claim it at once.
        in->data = nullptr;
        in->pkt_priv = nullptr;
        in->pkt_sz = 0;
        glink_os::lock held(&ch->lists->mu);
        smp2p_list_append(&ch->lists->remote_avail, in);
        offer_to_waiter(ch->lists, in);
    } else {
        glink_os::free(in);
    }
    release(ch);
}

void rx_remote_intent_req(glink_transport_if *xp, uint32_t rcid, size_t size) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr) {
        log_error("Dropping intent req (size=%d) for unknown channel(rcid=%d)",
                  static_cast<uint32_t>(size), rcid);
        return;
    }
    // A missing callback counts as a refusal. The answer goes out either way, because a sender on
    // the other side may be blocked on it.
    const bool granted = ch->notify_rx_intent_req != nullptr && ch->notify_rx_intent_req(ch, ch->priv, size);
    (void)xp->tx_cmd_remote_rx_intent_req_ack(xp, ch->lcid, granted);
    release(ch);
}

void rx_intent_req_ack(glink_transport_if *xp, uint32_t rcid, bool granted) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr) {
        log_error("Dropping intent req for unknown channel(rcid=%d)", rcid);
        return;
    }
    // Refused: the waiting sender finds no intent. Granted: it keeps waiting
    // for the intent itself.
    if (!granted) wake_intent_waiter(ch);
    release(ch);
}

void tx_resume(glink_transport_if *xp) {
    glink_core_xport_ctx *x = xp->glink_core_priv;
    // Only wakes the thread; the channels held back are already on the ready list or return to it
    // at the end of the pass.
    if (x->sched != nullptr) glink_os::event_set(&x->sched->wake);
}

}  // namespace

const core_ops kFullOps = {full_check, full_setup, full_teardown, full_rx_complete, full_tx};
const core_ops kIntentlessOps = {intentless_check, no_setup, no_teardown, intentless_rx_complete,
                                 intentless_tx};

// The entries are positional and must keep the order of the members of glink_core_if.
const glink_core_if kCoreIf = {
    core_link_up,        core_link_down,     core_rx_version,       core_rx_version_ack,
    core_rx_remote_open, core_rx_open_ack,   core_rx_close_ack,     core_rx_remote_close,
    rx_intent_put,       rx_intent_put_cookie, rx_get_pkt_ctx,      rx_put_pkt_ctx,
    rx_tx_done,          rx_remote_intent_req, rx_intent_req_ack,   core_rx_remote_sigs,
    tx_resume,
};

// The null entries are the intent calls and tx_resume, which have no lists or scheduler to act on
// here. rx_put_pkt_ctx is shared and reaches intentless_rx_complete through the transport's ops.
const glink_core_if kCoreIfIntentless = {
    core_link_up,        core_link_down,   core_rx_version,   core_rx_version_ack,
    core_rx_remote_open, core_rx_open_ack, core_rx_close_ack, core_rx_remote_close,
    nullptr,             nullptr,          nullptr,           rx_put_pkt_ctx,
    nullptr,             nullptr,          nullptr,           core_rx_remote_sigs,
    nullptr,
};

void scheduler_start(glink_core_xport_ctx *x) {
    if (x->sched != nullptr) return;
    auto *s = static_cast<scheduler *>(glink_os::calloc(sizeof(scheduler)));
    if (s == nullptr) ERR_FATAL(0, 0, 0);
    glink_os::event_init(&s->wake);
    glink_os::mutex_init(&s->mu);
    smp2p_list_init(&s->ready);
    s->xport = x;
    // The scheduler is filled in completely before the thread is created, since scheduler_main
    // uses its event, mutex and list straight away.
    x->sched = s;
    char name[ZVRT_THREAD_NAME_LEN] = "GLink";
    for (const char *part : {x->xport, x->remote_ss}) {
        const size_t used = std::strlen(name);
        // Each part is appended at the current end of the name and limited to the room left, so a
        // long name is cut short rather than overrunning the array.
        glink_os::strlcpy(name + used, part, sizeof name - used);
    }
    s->worker = glink_os::thread_create(name, kSchedulerPriority, kSchedulerStack, scheduler_main, s);
}

// Ends a sender's wait without giving it an intent. Resetting wanted also keeps a later intent
// from being taken for the answer to that request, which would hide it from notify_rx_intent.
void wake_intent_waiter(channel *ch) {
    if (ch->lists == nullptr) return;
    glink_os::lock held(&ch->lists->mu);
    ch->lists->wanted = 0;
    glink_os::event_set(&ch->lists->intent_event);
}

// First half of an abort: unfinished intents are moved to the caller's lists under the mutex, so
// that deliver_aborts can run the callbacks without it. Where the client set no abort callback,
// the intents stay put and full_teardown frees them.
void collect_aborts(channel *ch, smp2p_list *rx_aborts, smp2p_list *tx_aborts) {
    if (ch->lists == nullptr) return;
    glink_os::lock held(&ch->lists->mu);
    if (ch->notify_rx_abort != nullptr) smp2p_list_move(&ch->lists->local_queued, rx_aborts);
    if (ch->notify_tx_abort != nullptr) smp2p_list_move(&ch->lists->remote_used, tx_aborts);
}

void deliver_aborts(channel *ch, smp2p_list *rx_aborts, smp2p_list *tx_aborts) {
    while (auto *in = first<glink_rx_intent>(rx_aborts)) {
        smp2p_list_remove(rx_aborts, in);
        // No null test is needed: collect_aborts fills each list only when its callback is set.
        ch->notify_rx_abort(ch, ch->priv, in->pkt_priv);
        free_local_intent(ch, in);
    }
    while (auto *in = first<glink_rx_intent>(tx_aborts)) {
        smp2p_list_remove(tx_aborts, in);
        ch->notify_tx_abort(ch, ch->priv, in->pkt_priv);
        glink_os::free(in);
    }
}

}  // namespace glink

// ---- the client interface -------------------------------------------------------

extern "C" {

glink_err glink_txv(glink_handle ch, const void *pkt_priv, void *iovec, size_t size,
                    glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider,
                    uint32_t options) {
    if (iovec == nullptr || size == 0 || (vprovider == nullptr && pprovider == nullptr))
        return GLINK_E_INVALID;
    if (acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    if (!fully_open(ch)) {
        release(ch);
        return GLINK_E_NOT_OPEN;
    }
    glink_core_xport_ctx *x = ctx_of(ch);
    const bool linear = vprovider == linear_provider;
    glink_tx_pkt stack_pkt{};
    glink_tx_pkt *pkt = &stack_pkt;
    const bool intentless = (x->capabilities & GLINK_CAPAB_INTENTLESS) != 0;
    if (!intentless) {
        pkt = static_cast<glink_tx_pkt *>(glink_os::calloc(sizeof(glink_tx_pkt)));
        if (pkt == nullptr) {
            release(ch);
            return GLINK_E_NO_MEMORY;
        }
    }
    pkt->data = iovec;
    pkt->pkt_priv = pkt_priv;
    pkt->size = static_cast<uint32_t>(size);
    pkt->size_remaining = pkt->size;
    // linear_provider expects the packet record as its iovec and reads data and size from it.
    // Other providers get the client's own iovec.
    pkt->iovec = linear ? pkt : iovec;
    pkt->vprovider = vprovider;
    pkt->pprovider = pprovider;
    glink_err rc;
    {
        // Held for the whole send, including the wait for an intent in full_tx, so one sender per
        // channel uses wanted and the event at a time. The counters include attempts that fail.
        glink_os::lock held(&ch->tx_mu);
        ++ch->tx_packets;
        ch->tx_bytes += size;
        rc = x->ops->tx(ch, pkt, options);
    }
    // After a successful queueing the packet belongs to the scheduler thread and may already be
    // gone, so it is freed here only on an error.
    if (rc != GLINK_OK && !intentless) glink_os::free(pkt);
    release(ch);
    return rc;
}

glink_err glink_tx(glink_handle ch, const void *pkt_priv, const void *data, size_t size, uint32_t options) {
    return glink_txv(ch, pkt_priv, const_cast<void *>(data), size, linear_provider, nullptr, options);
}

// Offers the remote side a buffer for one packet of up to size bytes. rc carries the first failure
// through the later steps, each of which runs only while it is still GLINK_OK, so there is a
// single exit that logs and releases the channel.
glink_err glink_queue_rx_intent(glink_handle ch, const void *pkt_priv, size_t size) {
    if (size == 0 || acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    glink_transport_if *xp = ch->xport;
    glink_core_xport_ctx *x = xp->glink_core_priv;
    glink_err rc = GLINK_OK;
    if (!fully_open(ch)) {
        rc = GLINK_E_NOT_OPEN;
    } else if ((x->capabilities & GLINK_CAPAB_INTENTLESS) || xp->allocate_rx_intent == nullptr ||
               ch->lists == nullptr) {
        rc = GLINK_E_UNSUPPORTED;
    }
    glink_rx_intent *in = nullptr;
    if (rc == GLINK_OK) {
        in = static_cast<glink_rx_intent *>(glink_os::calloc(sizeof(glink_rx_intent)));
        if (in == nullptr) rc = GLINK_E_NO_MEMORY;
    }
    if (rc == GLINK_OK) {
        {
            // Ids are drawn from one counter per transport, shared by its channels, hence a lock
            // of its own.
            glink_os::lock held(&x->iid_mu);
            in->iid = x->next_iid++;
        }
        in->intent_size = static_cast<uint32_t>(size);
        in->pkt_priv = pkt_priv;
        in->ch = ch;
        rc = xp->allocate_rx_intent(xp, size, in);
        if (rc != GLINK_OK) {
            glink_os::free(in);
            in = nullptr;
        }
    }
    if (rc == GLINK_OK && ch->notify_rxv == nullptr) {
        size_t len = 0;
        first_piece(in, &len);
        // Only a notify_rx client needs a linear block, and only if the transport's first piece is
        // too short for a full-size packet. Allocating it now means that deliver never has to
        // allocate.
        if (len < size && (in->data = glink_os::calloc(size)) == nullptr) {
            free_local_intent(ch, in);
            in = nullptr;
            rc = GLINK_E_NO_MEMORY;
        }
    }
    if (rc == GLINK_OK) {
        {
            glink_os::lock held(&ch->lists->mu);
            // Listed before it is announced: the remote side may send into the intent as soon as
            // it learns the id, and rx_get_pkt_ctx must then find it. If the announcement fails,
            // it is taken off again and freed.
            smp2p_list_append(&ch->lists->local_queued, in);
        }
        rc = xp->tx_cmd_local_rx_intent(xp, ch->lcid, size, in->iid);
        if (rc != GLINK_OK) {
            {
                glink_os::lock held(&ch->lists->mu);
                smp2p_list_remove(&ch->lists->local_queued, in);
            }
            free_local_intent(ch, in);
        }
    }
    log_event("GLINK_EVENT_CH_Q_RX_INTENT", ch, xp, static_cast<uint32_t>(rc));
    release(ch);
    return rc;
}

glink_err glink_rx_done(glink_handle ch, const void *data, int reuse) {
    if (data == nullptr || acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    glink_transport_if *xp = ch->xport;
    glink_err rc = GLINK_OK;
    if (!fully_open(ch)) {
        rc = GLINK_E_NOT_OPEN;
    } else if ((ctx_of(ch)->capabilities & GLINK_CAPAB_INTENTLESS) || ch->lists == nullptr) {
        rc = GLINK_E_UNSUPPORTED;
    }
    glink_rx_intent *in = nullptr;
    if (rc == GLINK_OK) {
        glink_os::lock held(&ch->lists->mu);
        for (in = first<glink_rx_intent>(&ch->lists->local_received); in != nullptr; in = next(in)) {
            // A notify_rxv client identifies the packet by its iovec. A notify_rx client passes
            // the pointer it was given, which is either the gathered buffer or the first piece.
            if (in->iovec == data) break;
            if (ch->notify_rxv != nullptr) continue;
            size_t len = 0;
            if (in->data == data || first_piece(in, &len) == data) break;
        }
        if (in == nullptr) {
            rc = GLINK_E_INVALID;
        } else {
            smp2p_list_remove(&ch->lists->local_received, in);
            ++ch->rx_done_packets;
            ch->rx_done_bytes += in->pkt_sz;
            if (reuse) {
                in->used = 0;
                // Reset only after the size was added to rx_done_bytes. The intent keeps its id
                // and its buffers, so the remote side can use it again without a new announcement.
                in->pkt_sz = 0;
                smp2p_list_append(&ch->lists->local_queued, in);
            }
        }
    }
    if (rc == GLINK_OK) {
        // Copied because the intent may be freed before the command that needs the id. With reuse,
        // the intent is already back on local_queued when the remote side is told.
        const uint32_t iid = in->iid;
        if (!reuse) free_local_intent(ch, in);
        (void)xp->tx_cmd_local_rx_done(xp, ch->lcid, iid, reuse != 0);
    }
    log_event("GLINK_EVENT_CH_RX_DONE", ch, xp, static_cast<uint32_t>(rc));
    release(ch);
    return rc;
}

}  // extern "C"
