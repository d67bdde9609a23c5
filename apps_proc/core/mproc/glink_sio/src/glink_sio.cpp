// Serial ports over G-Link: the driver operations the serial I/O layer
// calls, the G-Link channel of each stream, the transmit pump, receive
// buffers and the escape detector.
#include <initializer_list>
#include <new>
#include <utility>
#include <string.h>

#include "err.h"
#include "glink_sio_internal.h"
#include "memheap.h"
#include "rcinit.h"
#include "zvrt_guard.h"

namespace glink_sio {

// The stream tables, the work list, the link registration and two locks. Client callbacks are
// copied out under g.lock and called after its release, so that a callback can enter the driver
// again.
state g;

namespace {

using Lock = zvrt::MutexGuard;

// The two data ports whose queued packets take_packet joins into larger ones.
constexpr uint32_t kPortDs = 0x401, kPortData11 = 0x415;
// A non-empty packet that arrives for a receiver on a stream with a higher mode stops the system
// in notify_rx.
constexpr uint32_t kMaxStreamMode = 4;

// ---- stream records ---------------------------------------------------------

bool port_ok(uint32_t port_id, int *major) {
    *major = major_index(SIO_PORT_MAJOR(port_id));
    // Minors count from 1 and the tables from 0. A minor of 0 has to be refused, since slot()
    // indexes with minor - 1, which would wrap round.
    const uint32_t minor = SIO_PORT_MINOR(port_id);
    return *major >= 0 && minor >= 1 && minor <= kMinorMax;
}

// Returns the table entry itself, so that open_stream can fill an empty one. A port out of range
// is fatal here; callers that want to return an error instead check port_ok first. The callers
// hold g.lock.
stream *&slot(uint32_t port_id, bool control) {
    const int major = major_index(SIO_PORT_MAJOR(port_id));
    const uint32_t minor = SIO_PORT_MINOR(port_id);
    if (major < 0 || minor < 1 || minor > kMinorMax) ERR_FATAL(port_id, control, 0);
    return control ? g.control[minor - 1][major] : g.data[minor - 1][major];
}

// The stream of a port, for a call on a stream the client opened.
stream *find(sio_port_id port_id, bool control) {
    Lock held(&g.lock);
    stream *s = slot(port_id, control);
    if (s == nullptr) ERR_FATAL(port_id, control, 0);
    // The pointer stays good after the lock is dropped: a close keeps the record for the next
    // open, and only reset_for_tests frees it.
    return s;
}

uint32_t chain_length(const dsm_item *c) { return dsm_length_packet(c); }

dsm_pool *rx_pool(const stream *s) {
    if (pool_port(s->port_id) && s->pool.pool != nullptr) return s->pool.pool;
    return &dsm_large_item_pool;
}

// ---- callbacks the clients gave ------------------------------------------------

void call_dtr(void *arg) {
    auto *s = static_cast<stream *>(arg);
    sio_event_cb cb;
    {
        // Read when the work runs, not when it was queued, so a disable in between means no call.
        // The ioctl that sets the callback queues this work, which gives the client a first call
        // without waiting for the line to change.
        Lock held(&g.lock);
        cb = s->dtr_cb;
    }
    if (cb != nullptr) cb();
}

// The same for the callbacks with data. A work function gets only the stream as its argument, so
// the slot number has to be part of the function.
template <int N>
void call_ext(void *arg) {
    auto *s = static_cast<stream *>(arg);
    event_data_cb cb;
    {
        Lock held(&g.lock);
        cb = s->ext[N];
    }
    if (cb.cb != nullptr) cb.cb(cb.data);
}

constexpr work_fn kExtCalls[4] = {call_ext<0>, call_ext<1>, call_ext<2>, call_ext<3>};

// Hands the flush callback out once, when no packet is pending and the transmit queue is empty. It
// is cleared here, under the lock, so two checks cannot both run it; the caller calls it after
// unlocking. pending counts packets accepted by transmit and not yet sent, aborted or dropped.
void flush_check_locked(stream *s, sio_done_cb *call) {
    *call = nullptr;
    if (s->flush_cb == nullptr || s->pending != 0) return;
    if (s->tx_queue != nullptr && dsm_is_wm_empty(s->tx_queue) == 0) return;
    *call = s->flush_cb;
    s->flush_cb = nullptr;
}

// The check as queued work, for the cases where no G-Link completion will come to make it: a flush
// request, dropped packets, an empty packet, or a stream without a transmit queue.
void flush_check(void *arg) {
    auto *s = static_cast<stream *>(arg);
    sio_done_cb call;
    {
        Lock held(&g.lock);
        flush_check_locked(s, &call);
    }
    if (call != nullptr) call();
}

// ---- the transmit pump ------------------------------------------------------------

void *chain_provider(void *iovec, size_t offset, size_t *size) {
    // Finds the contiguous piece at an offset into the packet. With items of 100 and 50 bytes,
    // offset 120 skips the first item, becomes 20 in the second and yields 30 bytes; offset 150
    // runs off the end and yields null with size 0.
    for (auto *item = static_cast<dsm_item *>(iovec); item != nullptr; item = item->pkt_ptr) {
        if (offset < item->used) {
            *size = item->used - offset;
            return item->data_ptr + offset;
        }
        offset -= item->used;
    }
    *size = 0;
    return nullptr;
}

dsm_item *next_queued(stream *s) {
    // The carried packet was dequeued before those still in the queue, so it has to go first to
    // keep the order.
    if (s->carry != nullptr) return std::exchange(s->carry, nullptr);
    return s->tx_queue != nullptr ? DSM_DEQUEUE(s->tx_queue) : nullptr;
}

// The next packet: the held one, or the next queued; aggregated streams
// append following packets while the whole stays within 4096 bytes. The
// lock is held.
dsm_item *take_packet(stream *s) {
    // A held packet was already taken once, and joined with others where the stream does that, so
    // it goes out as it is.
    if (s->held != nullptr) return std::exchange(s->held, nullptr);
    dsm_item *pkt = next_queued(s);
    if (pkt == nullptr || s->aggregate == 0) return pkt;
    uint32_t total = chain_length(pkt);
    while (dsm_item *more = next_queued(s)) {
        const uint32_t len = chain_length(more);
        // Three packets of 1500 bytes: the second brings the total to 3000 and is joined, the
        // third would make 4500, so it is carried over to start the next packet. A first packet
        // that is already over the limit is still sent, alone.
        if (total + len > kAggregateMax) {
            s->carry = more;
            break;
        }
        DSM_APPEND(&pkt, &more);
        total += len;
        // One G-Link packet now stands for both.
        if (s->pending > 0) --s->pending;
    }
    return pkt;
}

// Frees the packet and everything queued; the lock is held.
void drop_all(stream *s, dsm_item *pkt) {
    // A null packet frees nothing and leaves only the flush check. Each packet freed lowers
    // pending, otherwise a waiting flush would never complete.
    for (dsm_item *p = pkt; p != nullptr; p = next_queued(s)) {
        DSM_FREE_PACKET(&p);
        if (s->pending > 0) --s->pending;
    }
    // Queued rather than done here, because the check takes g.lock and the client's callback must
    // run without it.
    work_queue(flush_check, s, false);
}

// Sends until the queue is empty, the channel is closed, transmission is held off or G-Link
// refuses a packet. Each of these returns leaves the rest to a later run, queued by transmit,
// state_connected, notify_rx_sigs, the flow ioctl, notify_rx_intent or tx_finished; a new reason
// to stop needs its own way to resume.
void pump(void *arg) {
    auto *s = static_cast<stream *>(arg);
    for (;;) {
        dsm_item *pkt;
        glink_handle h;
        {
            Lock held(&g.lock);
            if (s->open == 0) {
                if (s->drop_closed != 0) {
                    drop_all(s, take_packet(s));
                } else if (s->held == nullptr) {
                    // While the channel is closed one packet (or one joined packet) is taken and
                    // held; the rest stay in the queue. The held one goes first once the channel
                    // is open.
                    s->held = take_packet(s);
                }
                return;
            }
            if (s->tx_allowed == 0 || s->flow_stopped != 0) return;
            pkt = take_packet(s);
            if (pkt == nullptr) return;
            // An empty packet is not given to G-Link, so no completion will free it or count it
            // off; both happen here, together with the flush check.
            if (chain_length(pkt) == 0) {
                DSM_FREE_PACKET(&pkt);
                if (s->pending > 0) --s->pending;
                work_queue(flush_check, s, false);
                continue;
            }
            h = s->handle;
        }
        // The chain is passed twice: as the data that chain_provider walks and as the packet's
        // private pointer, with which tx_finished gets it back to free it. After GLINK_OK it must
        // not be touched here. The lock is released for the call, since the notify functions take
        // it.
        const glink_err rc = glink_txv(h, pkt, pkt, chain_length(pkt), chain_provider, nullptr,
                                       GLINK_TX_REQ_INTENT);
        if (rc == GLINK_OK) continue;
        Lock held(&g.lock);
        // The channel may have closed while the lock was released, so the state is looked at
        // again. Otherwise the refused packet is kept as the held one, ahead of everything queued,
        // until an intent arrives or another packet finishes.
        if (s->drop_closed != 0 && s->open == 0) {
            drop_all(s, pkt);
        } else {
            s->held = pkt;
        }
        return;
    }
}

// ---- receive buffers -----------------------------------------------------------------

// A chain and its intent for size bytes; false when either failed, with
// alloc_failed set when memory (items, or G-Link's own) was short: a
// shortage passes, so the intent is owed rather than refused.
bool queue_intent(stream *s, glink_handle h, uint32_t size, bool *alloc_failed) {
    const uint32_t want = size != 0 ? size : 1;   // an empty packet still needs a buffer
    dsm_item *chain = DSM_NEW_CHAIN(rx_pool(s), want);
    *alloc_failed = chain == nullptr;
    if (chain == nullptr) return false;
    // The chain travels as the intent's private pointer and comes back through notify_rx, which
    // fills it, or notify_rx_abort, which frees it. If G-Link refuses the intent neither will
    // follow, so it is freed below.
    const glink_err rc = glink_queue_rx_intent(h, chain, want);
    if (rc != GLINK_OK) {
        *alloc_failed = rc == GLINK_E_NO_MEMORY;
        DSM_FREE_PACKET(&chain);
        return false;
    }
    return true;
}

void deferred_intent(void *arg) {
    auto *s = static_cast<stream *>(arg);
    uint32_t size;
    glink_handle h;
    {
        Lock held(&g.lock);
        // Taking the size and clearing it in one step under the lock keeps two runs from queuing
        // the same owed intent twice. It is put back when the channel is not open or the client
        // still holds inbound flow.
        size = std::exchange(s->deferred_intent, 0);
        h = s->handle;
        if (size == 0 || h == nullptr || s->open == 0 || s->inbound_held != 0) {
            s->deferred_intent = size;
            return;
        }
    }
    bool alloc_failed = false;
    if (queue_intent(s, h, size, &alloc_failed)) {
        MSG_LOG(MSG_LVL_HIGH, "gone_empty: deferred intent (size=%d) queued for stream: %d", size, s->id);
        return;
    }
    // Still short of items: owed until the next chance.
    if (!alloc_failed)
        MSG_LOG(MSG_LVL_ERROR, "gone_empty: Queue intent (size=%d) failed for stream: %d", size, s->id);
    Lock held(&g.lock);
    // A new request may have been noted while the lock was released. Only one size is kept, the
    // largest: with 1024 tried here and 2048 noted meanwhile, 2048 stays; the other way round,
    // 2048 replaces 1024.
    if (size > s->deferred_intent) s->deferred_intent = size;
}

// Called when the client has drained the receive queue, with the stream as data. It only queues
// the work, so the intent is queued from the task and not from the client's thread.
void rx_gone_empty(dsm_watermark *, void *data) { work_queue(deferred_intent, data, false); }

// Streams that hand each packet to a callback have no queue whose emptying
// says that buffers are back: they owe their intents until the pool climbs
// back to kIntentRetryFree free items.
constexpr int32_t kIntentRetryLevel = 20;
constexpr uint16_t kIntentRetryFree = 8;

void retry_owed_intents(void *) {
    for (auto *table : {&g.data, &g.control})
        for (auto &row : *table)
            for (stream *s : row) {
                if (s == nullptr) continue;
                Lock held(&g.lock);
                // Streams with a receive queue are left out, as rx_gone_empty serves them. The
                // others are tried whichever pool recovered; one whose pool is still short notes
                // its debt again in deferred_intent.
                if (s->deferred_intent != 0 && s->rx_queue == nullptr) work_queue(deferred_intent, s, false);
            }
}

// The pool's lock is held: only the task may look at the streams.
void pool_recovered(dsm_pool *, int32_t, int32_t) { work_queue(retry_owed_intents, nullptr, false); }

// Registered when a stream opens, so that every failure to come is seen
// to end.
void watch_pool(dsm_pool *pool) {
    dsm_reg_mem_event_level(pool, kIntentRetryLevel, kIntentRetryFree);
    dsm_reg_mem_event_cb(pool, kIntentRetryLevel, DSM_MEM_OP_FREE, pool_recovered);
}

// The pool may have climbed back between the failure and the owed size
// being noted: then the event is past, and the intent goes now.
void owe_intent_locked(stream *s, uint32_t size) {
    if (size > s->deferred_intent) s->deferred_intent = size;
    if (s->rx_queue == nullptr && rx_pool(s)->free_count >= kIntentRetryFree)
        work_queue(deferred_intent, s, false);
}

// ---- the escape detector -----------------------------------------------------------

void escape_item(stream *s, const dsm_item *item) {
    // The state counts the plus signs seen since a silence: armed, one, two, three. The count goes
    // on across items and packets, so "++" followed by "+" reaches three. Anything else, or a plus
    // too many, makes it idle, where data is ignored until the timer arms it again.
    const uint32_t n = item->used;
    const uint8_t *b = item->data_ptr;
    auto count_plus = [&](uint32_t max) {
        // The item may hold no more than the plus signs still missing: from the armed state "+++"
        // is accepted, while "++++" resets at once.
        if (n > max) {
            s->escape_state = kEscIdle;
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (b[i] != '+') {
                s->escape_state = kEscIdle;
                return;
            }
            // Relies on the armed, one, two and three states being consecutive values. In "+a" the
            // first byte moves the state to one, and the second then resets it to idle.
            ++s->escape_state;
        }
    };
    switch (s->escape_state) {
    case kEscArmed: count_plus(3); break;
    case kEscOne: count_plus(2); break;
    case kEscTwo: s->escape_state = n == 1 && b[0] == '+' ? kEscThree : kEscIdle; break;
    // Data after the third plus breaks the closing silence, so this was not an escape.
    case kEscThree:
    case kEscReserved: s->escape_state = kEscIdle; break;
    default: break;
    }
}

// Runs after a full guard time without a received packet, since notify_rx sets the timer anew for
// each one it delivers. What the silence means depends on the count so far.
void escape_timer_cb(timer_cb_data_type data) {
    auto *s = reinterpret_cast<stream *>(data);
    sio_event_cb call = nullptr;
    {
        Lock held(&g.lock);
        switch (s->escape_state) {
        case kEscIdle:
        case kEscOne:
        // A pause before the third plus does not complete the sequence; the silence instead counts
        // as the opening one of a new attempt.
        case kEscTwo: s->escape_state = kEscArmed; break;
        case kEscThree:
            call = s->escape_cb;
            s->escape_state = kEscIdle;
            // No packet may follow the escape, and without one nothing else would start the timer.
            // It is set again here so that the next silence arms the detector.
            timer_set(&s->escape_timer, kEscapeGuardMs, 0, T_MSEC);
            break;
        case kEscReserved: s->escape_state = kEscIdle; break;
        default: break;
        }
    }
    if (call != nullptr) call();
}

// ---- G-Link callbacks ----------------------------------------------------------------

stream *of(const void *priv) { return static_cast<stream *>(const_cast<void *>(priv)); }

// Copies the packet out of G-Link's buffer into the chain that queue_intent attached to the
// intent, then hands the chain to the client's callback or, without one, to its receive queue.
// With neither, or with an empty packet, the chain is freed.
void notify_rx(glink_handle h, const void *priv, const void *pkt_priv, const void *data, size_t size,
               size_t) {
    stream *s = of(priv);
    auto *chain = static_cast<dsm_item *>(const_cast<void *>(pkt_priv));
    sio_rx_cb rx_cb;
    dsm_watermark *rx_queue;
    {
        Lock held(&g.lock);
        rx_cb = s->record.rx_cb;
        rx_queue = s->rx_queue;
    }
    if ((rx_cb != nullptr || rx_queue != nullptr) && size != 0 && chain != nullptr) {
        const auto *src = static_cast<const uint8_t *>(data);
        size_t left = size;
        for (dsm_item *item = chain; item != nullptr; item = item->pkt_ptr) {
            // Items are filled in order: 300 bytes into items of 128 give 128, 128 and 44.
            const size_t n = left < item->size ? left : item->size;
            memcpy(item->data_ptr, src, n);
            item->used = uint16_t(n);
            src += n;
            left -= n;
            // A packet smaller than its intent leaves items unused: they go
            // back to the pool, so that no empty item travels on (a serial
            // driver would have to write nothing).
            if (left == 0 && item->pkt_ptr != nullptr) DSM_FREE_PACKET(&item->pkt_ptr);
        }
        {
            Lock held(&g.lock);
            // The detector reads the chain before it is handed over; afterwards it belongs to the
            // client and may already be freed.
            if (s->control == 0 && (s->stream_mode == 1 || s->stream_mode == 2)) {
                for (const dsm_item *item = chain; item != nullptr; item = item->pkt_ptr) escape_item(s, item);
            } else if (s->stream_mode > kMaxStreamMode) {
                ERR_FATAL(s->stream_mode, s->port_id, 0);
            }
            // Restarted by each packet, so that it expires only after a whole guard time of
            // silence.
            if (s->control == 0 && s->escape_timer_defined != 0)
                timer_set(&s->escape_timer, kEscapeGuardMs, 0, T_MSEC);
        }
        if (rx_cb != nullptr)
            rx_cb(&chain);
        else
            DSM_ENQUEUE(rx_queue, &chain);
    } else if (chain != nullptr) {
        DSM_FREE_PACKET(&chain);
    }
    // Done on each path, with or without a receiver, so that G-Link gets its buffer back. The data
    // was copied, so the client may keep its chain for as long as it likes.
    glink_rx_done(h, data, 0);
}

// The intent ended without a packet, so the chain waiting in it is freed.
void notify_rx_abort(glink_handle, const void *, const void *pkt_priv) {
    auto *chain = static_cast<dsm_item *>(const_cast<void *>(pkt_priv));
    if (chain != nullptr) DSM_FREE_PACKET(&chain);
}

// Common end of sent and aborted packets. An aborted one is not sent again; it counts as finished,
// so that a flush waiting for it can complete.
void tx_finished(const void *priv, const void *pkt_priv) {
    stream *s = of(priv);
    auto *chain = static_cast<dsm_item *>(const_cast<void *>(pkt_priv));
    if (chain != nullptr) DSM_FREE_PACKET(&chain);
    sio_done_cb call;
    bool pump_again;
    {
        Lock held(&g.lock);
        // One step for each G-Link packet; take_packet has already counted off those joined into
        // it.
        if (s->pending > 0) --s->pending;
        flush_check_locked(s, &call);
        // A held packet here is mostly one that G-Link refused, and a finished one is a reason to
        // try it again. Whether the modem allows transmission is left to the pump to check.
        pump_again = s->open != 0 && s->flow_stopped == 0 && s->held != nullptr;
    }
    // Queued with the lock released: the task, woken at once, takes it.
    if (pump_again) work_queue(pump, s, false);
    if (call != nullptr) call();
}

void notify_tx_done(glink_handle, const void *priv, const void *pkt_priv, const void *, size_t) {
    tx_finished(priv, pkt_priv);
}

void notify_tx_abort(glink_handle, const void *priv, const void *pkt_priv) { tx_finished(priv, pkt_priv); }

// Answers the modem's request for a buffer: 1 grants it, 0 refuses it. A grant may come before the
// intent itself, whose size is then noted in deferred_intent and paid later.
int notify_rx_intent_req(glink_handle h, const void *priv, size_t size) {
    stream *s = of(priv);
    {
        // A client that stopped inbound flow is holding the modem off: its
        // packet waits there until the flow is enabled again. Without an
        // intent the modem can send nothing, however small its packets.
        Lock held(&g.lock);
        if (s->inbound_held != 0) {
            if (size > s->deferred_intent) s->deferred_intent = uint32_t(size);
            return 1;
        }
    }
    bool alloc_failed = false;
    if (queue_intent(s, h, uint32_t(size), &alloc_failed)) return 1;
    if (!alloc_failed) return 0;
    // Granted: the modem keeps its packet until the intent follows, when the
    // receive queue is empty or, for a receive callback, when the pool has
    // items again.
    Lock held(&g.lock);
    // Logged only for the first shortage; further requests while an intent is already owed stay
    // silent.
    if (s->deferred_intent == 0)
        MSG_LOG(MSG_LVL_HIGH, "intent_req: no DSM (size=%d) for stream: %d, intent deferred", uint32_t(size),
                s->id);
    owe_intent_locked(s, uint32_t(size));
    return 1;
}

void notify_rx_intent(glink_handle, const void *priv, size_t) {
    stream *s = of(priv);
    bool pump_again;
    {
        Lock held(&g.lock);
        // A new intent may be what the held packet was refused for, so the pump tries again.
        pump_again = s->open != 0 && s->flow_stopped == 0;
    }
    if (pump_again) work_queue(pump, s, false);
}

void notify_rx_sigs(glink_handle, const void *priv, uint32_t old_sigs, uint32_t new_sigs) {
    stream *s = of(priv);
    uint32_t changed;
    sio_event_cb dtr;
    event_data_cb ext[4];
    {
        Lock held(&g.lock);
        // Besides the change G-Link reports, a bit counts as changed when it differs from the last
        // value kept here. After a close has set remote_sigs to 0, a report with old and new both
        // 0x40000000 still yields 0x40000000, and transmission is allowed.
        changed = (old_sigs ^ new_sigs) | (new_sigs ^ s->remote_sigs);
        s->remote_sigs = new_sigs;
        // When the remote drops its ready line the detector is armed at once, without waiting for
        // a silence.
        if ((changed & GLINK_SIO_SIG_DTR) && !(new_sigs & GLINK_SIO_SIG_DTR)) s->escape_state = kEscArmed;
        if (changed & GLINK_SIO_SIG_RTS) {
            // Clearing the flag stops the pump before its next packet; packets already given to
            // G-Link are not called back.
            s->tx_allowed = (new_sigs & GLINK_SIO_SIG_RTS) ? 1 : 0;
            if (s->tx_allowed != 0) work_queue(pump, s, false);
        }
        dtr = s->dtr_cb;
        memcpy(ext, s->ext, sizeof ext);
    }
    if (changed & GLINK_SIO_SIG_DTR) {
        if (dtr != nullptr) dtr();
        if (ext[kCbDtr].cb != nullptr) ext[kCbDtr].cb(ext[kCbDtr].data);
    }
    if ((changed & GLINK_SIO_SIG_RTS) && ext[kCbRts].cb != nullptr) ext[kCbRts].cb(ext[kCbRts].data);
    if ((changed & GLINK_SIO_SIG_CD) && ext[kCbCd].cb != nullptr) ext[kCbCd].cb(ext[kCbCd].data);
    if ((changed & GLINK_SIO_SIG_RI) && ext[kCbRi].cb != nullptr) ext[kCbRi].cb(ext[kCbRi].data);
}

// ---- channel states -------------------------------------------------------------------

void glink_open_work(void *arg);

void state_connected(void *arg) {
    auto *s = static_cast<stream *>(arg);
    glink_handle h;
    uint32_t sigs;
    {
        Lock held(&g.lock);
        s->open = 1;
        h = s->handle;
        // Lines the client changed while the channel was closed were only noted in local_sigs, so
        // the whole set is sent now.
        sigs = s->local_sigs;
        if (s->flow_stopped == 0) work_queue(pump, s, false);
    }
    glink_sigs_set(h, sigs);
}

// Ends the client's own close, or opens the channel again when the client did not ask for it. Both
// ways first clear the handle and the opening flag, without which glink_open_work would return
// early.
void state_local_closed(void *arg) {
    auto *s = static_cast<stream *>(arg);
    sio_done_cb close_cb = nullptr;
    event_data_cb close_ext = {};
    bool reopen = false;
    {
        Lock held(&g.lock);
        s->open = 0;
        s->opening = 0;
        s->handle = nullptr;
        s->deferred_intent = 0;
        dsm_item *p = std::exchange(s->held, nullptr);
        // Frees what G-Link never got: the held packet, then the carried one, then the queue. This
        // happens before a reopening too, so nothing queued for the old connection goes out on the
        // new one.
        for (p = p != nullptr ? p : next_queued(s); p != nullptr; p = next_queued(s)) {
            DSM_FREE_PACKET(&p);
            if (s->pending > 0) --s->pending;
        }
        // A silence measured on the closed channel must not complete an escape.
        if (s->control == 0 && s->escape_timer_defined != 0) timer_clr(&s->escape_timer, T_MSEC);
        if (s->close_requested != 0) {
            s->close_requested = 0;
            s->local_sigs = GLINK_SIO_SIGS_IDLE;
            // Transmission is allowed although remote_sigs becomes 0: on the next connection the
            // stream sends until the modem reports its ready-to-receive bit as low. A stream
            // opened for the first time starts the other way, with zeroed memory, and waits for
            // that bit.
            s->tx_allowed = 1;
            s->inbound_held = 0;
            s->remote_sigs = 0;
            close_cb = std::exchange(s->close_cb, nullptr);
            close_ext = std::exchange(s->close_ext, {});
        } else {
            reopen = true;
        }
    }
    if (reopen) {
        // Called directly, as this already runs as queued work. The local signals are kept and
        // state_connected sends them again.
        glink_open_work(s);
        return;
    }
    if (close_cb != nullptr) close_cb();
    if (close_ext.cb != nullptr) close_ext.cb(close_ext.data);
}

void state_remote_closed(void *arg) {
    auto *s = static_cast<stream *>(arg);
    glink_handle h;
    {
        Lock held(&g.lock);
        s->open = 0;
        // An intent owed on the old connection has no meaning on the next.
        s->deferred_intent = 0;
        h = s->handle;
    }
    // Closing this side brings the local-closed event, and state_local_closed then decides between
    // finishing and reopening. The handle stays in the stream until then.
    if (h != nullptr) glink_close(h);
}

void notify_state(glink_handle h, const void *priv, uint32_t event) {
    stream *s = of(priv);
    {
        Lock held(&g.lock);
        // An event can arrive before glink_open has returned to glink_open_work, so whichever
        // comes first stores the handle.
        if (s->handle == nullptr) s->handle = h;
    }
    switch (event) {
    case GLINK_CH_CONNECTED: work_queue(state_connected, s, true); break;
    case GLINK_CH_LOCAL_CLOSED: work_queue(state_local_closed, s, true); break;
    case GLINK_CH_REMOTE_CLOSED: work_queue(state_remote_closed, s, true); break;
    default: break;
    }
}

void glink_open_work(void *arg) {
    auto *s = static_cast<stream *>(arg);
    glink_open_config cfg = {};
    {
        Lock held(&g.lock);
        // The flag stays set from the open until the local close or a failed open. A second open
        // in that time does not open again, but withdraws a close request still waiting, so that
        // state_local_closed reopens the channel.
        if (s->opening != 0) {
            if (s->close_requested != 0) s->close_requested = 0;
            return;
        }
        s->opening = 1;
        // Defined once for each stream record and kept over closes and reopenings.
        if (s->control == 0 && s->escape_timer_defined == 0) {
            timer_def(&s->escape_timer, nullptr, TIMER_FUNC1_CB_TYPE,
                      reinterpret_cast<void *>(escape_timer_cb), reinterpret_cast<timer_cb_data_type>(s));
            s->escape_timer_defined = 1;
        }
        if (s->rx_queue != nullptr) {
            s->rx_queue->on_gone_empty = rx_gone_empty;
            s->rx_queue->on_gone_empty_data = s;
        }
        const port_row &row = port_lookup(SIO_PORT_MINOR(s->port_id));
        cfg.transport = "SMEM";
        cfg.remote_ss = major_remote(s->major_entry);
        cfg.name = s->control != 0 ? row.control : row.channel;
    }
    cfg.priv = s;
    cfg.notify_rx = notify_rx;
    cfg.notify_tx_done = notify_tx_done;
    cfg.notify_state = notify_state;
    cfg.notify_rx_intent_req = notify_rx_intent_req;
    cfg.notify_rx_intent = notify_rx_intent;
    cfg.notify_rx_sigs = notify_rx_sigs;
    cfg.notify_rx_abort = notify_rx_abort;
    cfg.notify_tx_abort = notify_tx_abort;
    glink_handle h = nullptr;
    const glink_err rc = glink_open(&cfg, &h);
    Lock held(&g.lock);
    if (rc != GLINK_OK) {
        MSG_LOG(MSG_LVL_ERROR, "glink_sio: open of port 0x%x failed (%d)", s->port_id, rc);
        // Cleared so that a later open can try again; nothing here repeats the attempt.
        s->opening = 0;
        return;
    }
    if (s->handle == nullptr) s->handle = h;
}

void glink_close_work(void *arg) {
    auto *s = static_cast<stream *>(arg);
    glink_handle h;
    sio_done_cb close_cb = nullptr;
    event_data_cb close_ext = {};
    {
        Lock held(&g.lock);
        h = s->handle;
        if (h == nullptr && s->opening == 0 && s->close_requested != 0) {
            // Never opened on G-Link: nothing to wait for.
            s->close_requested = 0;
            s->local_sigs = GLINK_SIO_SIGS_IDLE;
            close_cb = std::exchange(s->close_cb, nullptr);
            close_ext = std::exchange(s->close_ext, {});
        }
    }
    // With a handle the client is told later, from state_local_closed, and both callbacks below
    // are still null.
    if (h != nullptr) glink_close(h);
    if (close_cb != nullptr) close_cb();
    if (close_ext.cb != nullptr) close_ext.cb(close_ext.data);
}

// ---- the driver operations -----------------------------------------------------------

int32_t open_stream(sio_open_record *rec, bool control) {
    int major = -1;
    if (rec == nullptr || !port_ok(rec->port_id, &major)) return 1;
    stream *s;
    {
        Lock held(&g.lock);
        stream *&sl = slot(rec->port_id, control);
        if (sl == nullptr) {
            // Made at the port's first open and kept. Settings such as drop_closed and
            // flow_stopped are not reset below, so they last over a close and the next open.
            sl = static_cast<stream *>(sys_calloc(1, sizeof(stream)));
            if (sl == nullptr) return 2;
            sl->local_sigs = control ? GLINK_SIO_SIGS_IDLE : 0;
        }
        s = sl;
        s->id = rec->stream_id;
        s->record = *rec;
        s->rx_queue = rec->rx_queue;
        s->tx_queue = rec->tx_queue;
        s->stream_mode = rec->stream_mode;
        s->port_id = rec->port_id;
        s->major_entry = uint8_t(major);
        s->pool = {};
        if (rec->open_param != nullptr) s->pool = *static_cast<const glink_sio_pool_config *>(rec->open_param);
        s->control = control ? 1 : 0;
        if (!control) {
            s->escape_state = kEscArmed;
            s->aggregate = rec->port_id == kPortDs || rec->port_id == kPortData11 ? 1 : 0;
        }
    }
    watch_pool(rx_pool(s));
    // The client gets SIO_OPEN_OK before the channel is connected. Packets sent until then wait in
    // its transmit queue, and state_connected starts the pump.
    work_queue(glink_open_work, s, true);
    return SIO_OPEN_OK;
}

int32_t op_open(sio_open_record *rec) { return open_stream(rec, false); }
int32_t op_control_open(sio_open_record *rec) { return open_stream(rec, true); }

void close_stream(sio_port_id port, sio_done_cb done, event_data_cb ext, bool control) {
    stream *s = find(port, control);
    {
        Lock held(&g.lock);
        // Noted before the work is queued, since the task may finish the close before this call
        // returns.
        s->close_cb = done;
        s->close_ext = ext;
        s->close_requested = 1;
    }
    work_queue(glink_close_work, s, true);
}

void op_close(sio_stream_id, sio_port_id port, sio_done_cb done) { close_stream(port, done, {}, false); }
void op_control_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
    close_stream(port, done, {}, true);
}

// The serial layer's close with callback data: the data side closes as
// above and done(data) follows once it is closed.
void op_close_ext(sio_stream_id, sio_port_id port, sio_event_data_cb done, void *data) {
    int major = -1;
    // Checked first because find() is fatal for a port out of range; here such a port is only
    // logged, and done is not called.
    if (!port_ok(port, &major)) {
        MSG_LOG(MSG_LVL_ERROR, "glink_sio: close with data on port 0x%x not served", port);
        return;
    }
    close_stream(port, nullptr, {done, data}, false);
}

// The work is queued once the lock is released: "glink_sio_task" runs
// before the caller goes on, and its pump takes that lock.
void transmit(sio_port_id port, dsm_item *chain, bool control) {
    stream *s = find(port, control);
    work_fn next = nullptr;
    {
        Lock held(&g.lock);
        // Counted in the same locked section that queues the packet, so a flush check cannot see a
        // count of 0 with this packet on its way.
        ++s->pending;
        if (s->tx_queue == nullptr) {
            // Nowhere to queue it: it is done at once.
            DSM_FREE_PACKET(&chain);
            --s->pending;
            next = flush_check;
        } else {
            DSM_ENQUEUE(s->tx_queue, &chain);
            // On a closed or stopped stream the packet just waits; connecting or ending the stop
            // queues the pump.
            if (s->open != 0 && s->flow_stopped == 0) next = pump;
        }
    }
    if (next != nullptr) work_queue(next, s, false);
}

void op_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) { transmit(port, chain, false); }
void op_control_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) { transmit(port, chain, true); }

void flush_tx(stream *s, sio_done_cb done) {
    if (done == nullptr) ERR_FATAL(s->port_id, 0, 0);
    {
        Lock held(&g.lock);
        // There is one slot: a second flush before the first has completed replaces its callback.
        s->flush_cb = done;
    }
    work_queue(flush_check, s, false);
}

void op_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) { flush_tx(find(port, false), done); }

void op_disable(sio_port_id) {}

void change_mode(stream *s, const sio_open_record *rec) {
    if (rec == nullptr) return;
    dsm_watermark *old_rx = nullptr;
    bool call_now = false;
    {
        Lock held(&g.lock);
        // The same mode means no change at all, even when the record names other queues or another
        // callback.
        if (rec->stream_mode == s->stream_mode) return;
        s->stream_mode = rec->stream_mode;
        if (s->tx_queue != nullptr && s->tx_queue != rec->tx_queue && dsm_is_wm_empty(s->tx_queue) == 0)
            DSM_EMPTY_QUEUE(s->tx_queue);
        s->tx_queue = rec->tx_queue;
        s->record.rx_cb = rec->rx_cb;
        if (s->rx_queue != rec->rx_queue) old_rx = s->rx_queue;
        s->rx_queue = rec->rx_queue;
        if (s->rx_queue != nullptr) {
            s->rx_queue->on_gone_empty = rx_gone_empty;
            s->rx_queue->on_gone_empty_data = s;
            // A queue that is already empty will not become empty, so its hook is called by hand
            // below to pay an intent still owed.
            if (dsm_is_wm_empty(s->rx_queue) != 0)
                call_now = true;
            else
                MSG_LOG(MSG_LVL_HIGH, "change_mode: RX Queue contains some packets for stream: %d", s->id);
        } else {
            MSG_LOG(MSG_LVL_HIGH, "change_mode: RX Queue disabled for stream: %d", s->id);
        }
        // The client has to give its escape callback again after a change of mode, and the
        // detector waits for a new silence.
        s->escape_cb = nullptr;
        s->escape_state = kEscIdle;
    }
    if (old_rx != nullptr) {
        // The hook goes first, so that emptying the old queue does not run it for this stream.
        old_rx->on_gone_empty = nullptr;
        DSM_EMPTY_QUEUE(old_rx);
    }
    if (call_now) rx_gone_empty(s->rx_queue, s);
}

// A missing parameter or flag reads as false, so the set commands then clear their setting;
// put_flag leaves a missing one alone.
bool flag_of(const sio_ioctl_param *p) { return p != nullptr && p->on_flag != nullptr && *p->on_flag; }
void put_flag(sio_ioctl_param *p, bool v) {
    if (p != nullptr && p->on_flag != nullptr) *p->on_flag = v;
}

void ioctl(stream *s, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    bool send = false;
    uint32_t sigs = 0;
    glink_handle h = nullptr;
    auto set_local = [&](uint32_t bit, bool on) {
        s->local_sigs = on ? (s->local_sigs | bit) : (s->local_sigs & ~bit);
        // On a closed channel the bit is only noted, and state_connected sends it later.
        send = s->open != 0;
    };
    auto need = [&](bool ok) {
        if (!ok) ERR_FATAL(s->port_id, cmd, 0);
    };
    // These two commands are handled before the lock is taken, because both functions take g.lock
    // themselves.
    if (cmd == SIO_IOCTL_FLUSH_TX) {
        flush_tx(s, p != nullptr ? p->done_cb : nullptr);
        return;
    }
    if (cmd == SIO_IOCTL_CHANGE_MODE) {
        change_mode(s, p != nullptr ? p->open_record : nullptr);
        return;
    }
    {
        Lock held(&g.lock);
        switch (cmd) {
        case SIO_IOCTL_CD_ASSERT: set_local(GLINK_SIO_SIG_CD, true); break;
        case SIO_IOCTL_CD_DEASSERT: set_local(GLINK_SIO_SIG_CD, false); break;
        case SIO_IOCTL_GET_CURRENT_CD: put_flag(p, s->remote_sigs & GLINK_SIO_SIG_CD); break;
        case SIO_IOCTL_RI_ASSERT: set_local(GLINK_SIO_SIG_RI, true); break;
        case SIO_IOCTL_RI_DEASSERT: set_local(GLINK_SIO_SIG_RI, false); break;
        case SIO_IOCTL_GET_CURRENT_RI: put_flag(p, s->remote_sigs & GLINK_SIO_SIG_RI); break;
        case SIO_IOCTL_ENABLE_DTR_EVENT:
            s->dtr_cb = p != nullptr ? p->event_cb : nullptr;
            work_queue(call_dtr, s, false);
            break;
        case SIO_IOCTL_DISABLE_DTR_EVENT: s->dtr_cb = nullptr; break;
        case SIO_IOCTL_INBOUND_FLOW_ENABLE:
            set_local(GLINK_SIO_SIG_RTS, true);
            s->inbound_held = 0;
            // Pays the intent promised while the client held the modem off. deferred_intent puts
            // the size back while inbound_held is set, so the flag is cleared first.
            if (s->deferred_intent != 0) work_queue(deferred_intent, s, false);
            break;
        case SIO_IOCTL_INBOUND_FLOW_DISABLE:
            set_local(GLINK_SIO_SIG_RTS, false);
            // Besides lowering the bit, this makes notify_rx_intent_req grant requests without
            // queuing an intent, so the modem's packet waits on its side.
            s->inbound_held = 1;
            break;
        case SIO_IOCTL_DSR_ASSERT: set_local(GLINK_SIO_SIG_DTR, true); break;
        case SIO_IOCTL_DSR_DEASSERT: set_local(GLINK_SIO_SIG_DTR, false); break;
        case SIO_IOCTL_DTE_READY_ASSERTED: put_flag(p, s->remote_sigs & GLINK_SIO_SIG_DTR); break;
        case SIO_IOCTL_GET_CURRENT_RTS: put_flag(p, s->remote_sigs & GLINK_SIO_SIG_RTS); break;
        // Stops the escape detector, which runs only in modes 1 and 2, and unlike change_mode
        // leaves the queues and callbacks alone.
        case GLINK_SIO_IOCTL_STREAM_MODE_0: s->stream_mode = 0; break;
        case GLINK_SIO_IOCTL_ESCAPE_CB:
            need(p != nullptr && p->event_cb != nullptr);
            s->escape_cb = p->event_cb;
            // The callback is stored in any mode, but outside modes 1 and 2 no plus signs are
            // counted and it is not called.
            if (s->stream_mode != 1 && s->stream_mode != 2)
                MSG_LOG(MSG_LVL_HIGH,
                        "glink_sio_ioctl_cmd: %d stream mode is not supported for Escape detect (port_id=%d).",
                        s->stream_mode, s->port_id);
            break;
        case SIO_IOCTL_ENABLE_DTR_EVENT_EXT:
        case GLINK_SIO_IOCTL_ENABLE_RTS_EVENT_EXT:
        case SIO_IOCTL_ENABLE_CD_EVENT_EXT:
        case SIO_IOCTL_ENABLE_RI_EVENT_EXT: {
            const int i = cmd == SIO_IOCTL_ENABLE_DTR_EVENT_EXT       ? kCbDtr
                          : cmd == GLINK_SIO_IOCTL_ENABLE_RTS_EVENT_EXT ? kCbRts
                          : cmd == SIO_IOCTL_ENABLE_CD_EVENT_EXT        ? kCbCd
                                                                        : kCbRi;
            // The first two events need a callback; for the other two a missing parameter just
            // clears the slot.
            if (i == kCbDtr || i == kCbRts) need(p != nullptr && p->event_data.cb != nullptr);
            s->ext[i] = p != nullptr ? event_data_cb{p->event_data.cb, p->event_data.data} : event_data_cb{};
            // Gives the client a first call at once, so it can read the line's present state.
            work_queue(kExtCalls[i], s, false);
            break;
        }
        case SIO_IOCTL_DISABLE_DTR_EVENT_EXT: s->ext[kCbDtr] = {}; break;
        case GLINK_SIO_IOCTL_DISABLE_RTS_EVENT_EXT: s->ext[kCbRts] = {}; break;
        case SIO_IOCTL_DISABLE_CD_EVENT_EXT: s->ext[kCbCd] = {}; break;
        case SIO_IOCTL_DISABLE_RI_EVENT_EXT: s->ext[kCbRi] = {}; break;
        case GLINK_SIO_IOCTL_SET_DROP_CLOSED: s->drop_closed = flag_of(p) ? 1 : 0; break;
        case GLINK_SIO_IOCTL_GET_DROP_CLOSED: put_flag(p, s->drop_closed != 0); break;
        case GLINK_SIO_IOCTL_SET_FLOW_STOPPED:
            s->flow_stopped = flag_of(p) ? 1 : 0;
            if (s->flow_stopped == 0) work_queue(pump, s, false);
            break;
        case GLINK_SIO_IOCTL_GET_FLOW_STOPPED: put_flag(p, s->flow_stopped != 0); break;
        default: break;
        }
        sigs = s->local_sigs;
        h = s->handle;
    }
    // Sent from copies after unlocking, because the notify functions take g.lock.
    if (send && h != nullptr) glink_sigs_set(h, sigs);
}

void op_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    ioctl(find(port, false), cmd, p);
}
void op_control_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    ioctl(find(port, true), cmd, p);
}

// Registers each minor of the shared-memory major, then the one port outside it. sio_register_port
// returns 0 on failure, and a port that cannot be registered is fatal.
void register_ports() {
    sio_port_registration reg = {0, 0, 0, 1, 0, &kOps};
    for (uint32_t minor = 1; minor <= kMinorMax; ++minor) {
        reg.port_id = SIO_PORT_ID(SIO_MAJOR_SMD, minor);
        if (sio_register_port(&reg) == 0) ERR_FATAL(reg.port_id, 0, 0);
    }
    reg.port_id = 0x702;
    if (sio_register_port(&reg) == 0) ERR_FATAL(reg.port_id, 0, 0);
    // kOps has no entry for the close with callback data, so it is registered separately.
    sio_register_close_ext(op_close_ext);
}

}  // namespace

// The entries are positional, so their order has to follow the fields of sio_driver_ops.
const sio_driver_ops kOps = {op_open,  op_close,        op_ioctl,         op_transmit,
                             op_flush_tx, op_disable,  op_control_open,  op_control_close,
                             op_control_ioctl, op_control_transmit, 0};

void reset_for_tests() {
    // Only a completed glink_sio_init leaves a registered handle, which the started flag records.
    if (g.started != 0) glink_deregister_link_state_cb(g.link_id.handle);
    for (auto *table : {&g.data, &g.control})
        for (auto &row : *table)
            for (stream *&s : row) {
                if (s == nullptr) continue;
                // The timer lies inside the stream and calls back with its address, so it has to
                // go before the memory does.
                if (s->escape_timer_defined != 0) timer_undef(&s->escape_timer);
                sys_free(s);
                s = nullptr;
            }
    // Work still queued may point at the streams just freed, so the list is dropped without
    // running it. Only items marked dynamic were allocated one by one; the others are just
    // unlinked.
    while (work_item *w = g.head) {
        g.head = w->next;
        if (w->dynamic != 0) sys_free(w);
    }
    g.tail = nullptr;
    g.started = 0;
}

}  // namespace glink_sio

using namespace glink_sio;

extern "C" void glink_sio_init(void) {
    // Rebuilds the state in place, so a second start begins from empty tables. Streams of an
    // earlier run are forgotten, not freed; reset_for_tests does that.
    g.~state();
    new (&g) state{};
    if (zvrt_mutex_init(&g.work_lock) != 0 || zvrt_signal_init_default(&g.task_event) != 0)
        ERR_FATAL(0, 0, 0);
    work_init();
    rcinit_spawn_declared_task(rcinit_lookup("glink_sio_task"), task_main);
    if (zvrt_mutex_init(&g.lock) != 0) ERR_FATAL(0, 0, 0);
    {
        zvrt::MutexGuard held(&g.work_lock);
        // The link counts as down at first. This is set before the registration below, from which
        // on link_state_cb can run.
        g.link_down = 1;
    }
    g.link_id = {GLINK_LINK_ID_VERSION, "SMEM", "mpss", link_state_cb, nullptr};
    if (glink_register_link_state_cb(&g.link_id, nullptr) != GLINK_OK) ERR_FATAL(0, 0, 0);
    g.started = 1;
    // Comes last, because clients can open the ports from here on and need the locks and the task.
    register_ports();
}
