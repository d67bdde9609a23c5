// The multiplexer's core: channels and their open/close handshake, the
// frame header in the client's headroom, the 16 transmit descriptors and 16
// receive buffers, and the power states that decide when the pipes run.
//
// One lock guards the core's state; client callbacks are collected while it
// is held and called after it is released.
#include <string.h>

#include "bam_dmux_i.h"
#include "err.h"
#include "hw_io.h"
#include "memheap.h"
#include "timer.h"
#include "ulog_core.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

namespace bam_dmux_impl {
namespace {

// A client callback to make once the lock is released.
struct Call {
    enum Kind : uint8_t { kEvent, kTxDone, kRx } kind;
    bam_dmux_ch *ch;
    void *priv;
    bam_dmux_event_cb event_cb;
    uint32_t event;
    // peer_max and power are storage for an event's payload: run passes a pointer into this
    // record, so a client may read it only during the callback.
    uint16_t peer_max;
    uint8_t power;
    bool has_payload;
    bam_dmux_tx_done_cb tx_done_cb;
    void *user_data;
    void *data;
    uint32_t length;
    int32_t status;
    bam_dmux_rx_cb rx_cb;
    bam_dmux_bufdesc *buffer;
    bool free_after;     // the record is freed once the callback returned
};

class Calls {
public:
    // Does nothing for a channel without a client. The peer's size limit is copied while the lock
    // is held, and only OPENED carries it; other events sent this way get a null payload.
    void event(bam_dmux_ch *ch, uint32_t event) {
        if (ch->event_cb == nullptr) return;
        Call &c = event_call(ch, ch->priv, ch->event_cb, event);
        c.peer_max = ch->peer_max;
        c.has_payload = event == BAM_DMUX_EVENT_OPENED;
    }
    void power(bam_dmux_ch *ch, uint8_t up) {
        if (ch->event_cb == nullptr) return;
        Call &c = event_call(ch, ch->priv, ch->event_cb, BAM_DMUX_EVENT_POWER);
        c.power = up;
        c.has_payload = true;
    }
    // The client is detached: CLOSED goes to the callback it had, then the
    // record is freed.
    void closed(bam_dmux_ch *ch, void *priv, bam_dmux_event_cb cb) {
        // The old priv and callback come as arguments because detach has already cleared them in
        // the record.
        event_call(ch, priv, cb, BAM_DMUX_EVENT_CLOSED).free_after = true;
    }
    void tx_done(bam_dmux_ch *ch, void *user_data, void *data, uint32_t length, int32_t status) {
        if (ch->tx_done_cb == nullptr) return;
        Call &c = add(Call::kTxDone, ch);
        c.tx_done_cb = ch->tx_done_cb;
        c.user_data = user_data;
        c.data = data;
        c.length = length;
        c.status = status;
    }
    void rx(bam_dmux_ch *ch, bam_dmux_bufdesc *buffer, void *payload, uint32_t length) {
        Call &c = add(Call::kRx, ch);
        c.rx_cb = ch->rx_cb;
        c.buffer = buffer;
        c.data = payload;
        c.length = length;
    }
    // The last call's record is not freed after all.
    void keep_last() {
        if (n_ != 0) calls_[n_ - 1].free_after = false;
    }
    // With no lock held.
    void run() {
        // Everything a callback needs was copied under the lock, so run does not read the
        // channel's fields. Callbacks may enter the multiplexer again, since each entry point
        // collects into its own Calls.
        for (uint32_t i = 0; i < n_; ++i) {
            Call &c = calls_[i];
            switch (c.kind) {
            case Call::kEvent: {
                void *payload = nullptr;
                if (c.event == BAM_DMUX_EVENT_OPENED) payload = &c.peer_max;
                if (c.event == BAM_DMUX_EVENT_POWER) payload = &c.power;
                if (c.event_cb != nullptr) c.event_cb(c.ch, c.priv, c.event, c.has_payload ? payload : nullptr);
                // The handle stays valid during CLOSED and is gone as soon as that callback
                // returns.
                if (c.free_after) sys_free(c.ch);
                break;
            }
            case Call::kTxDone: c.tx_done_cb(c.ch, c.priv, c.user_data, c.data, c.length, c.status); break;
            case Call::kRx: c.rx_cb(c.ch, c.priv, c.buffer, c.data, c.length); break;
            }
        }
        n_ = 0;
    }

private:
    Call &add(Call::Kind kind, bam_dmux_ch *ch) {
        if (n_ == kMax) ERR_FATAL(n_, 0, 0);
        Call &c = calls_[n_++];
        c = Call{};
        c.kind = kind;
        c.ch = ch;
        c.priv = ch->priv;
        return c;
    }
    Call &event_call(bam_dmux_ch *ch, void *priv, bam_dmux_event_cb cb, uint32_t event) {
        Call &c = add(Call::kEvent, ch);
        // Replaces the priv that add copied from the channel, which is already null when the
        // client has been detached.
        c.priv = priv;
        c.event_cb = cb;
        c.event = event;
        return c;
    }
    // The fullest pass is a data completion that also resumes every channel: one tx_done and nine
    // TX_RESUME events, ten calls in all.
    static constexpr uint32_t kMax = 48;
    Call calls_[kMax];
    uint32_t n_ = 0;
};

struct Core {
    bool up;
    zvrt_mutex mu;
    ulog_handle info, dbg;
    bam_dmux_ch *channels[BAM_DMUX_CHANNELS];   // bam_dmux_channels
    bam_dmux_bufdesc tx[kTxDescs];
    bam_dmux_bufdesc *tx_free;
    // A descriptor is out from tx_get to tx_put, also while its frame only waits on a channel's
    // list. A count of kTxDescs therefore means that nothing is queued or on the pipe.
    uint32_t tx_free_count;
    // Transmit descriptors given to the pipe, in order.
    bam_dmux_bufdesc *on_pipe_head, *on_pipe_tail;
    bam_dmux_bufdesc rx[kRxDescs];
    bam_dmux_bufdesc *rx_head, *rx_tail;   // submitted, in order
    uint8_t local_power, remote_power;
    // bam_initialised stays set across power cycles, while bam_enabled follows them. pc_allowed
    // permits the idle unvote; a keep-power offer from the peer clears it, and only a new bam_dmux
    // start sets it again.
    bool bam_enabled, bam_initialised, pc_allowed;
    // One bit per channel id: a command that found no descriptor, and a client write that was
    // refused for the same reason.
    uint32_t pending_cmd_mask, blocked_mask;
    timer_client inactivity;
};
Core g;

// The lock, released around nothing: callers collect Calls and run them
// after the guard's scope.
using Guard = zvrt::MutexGuard;

// Frames may go to the pipe only when our vote is acknowledged, the peer is up and the pipes run.
// Until then they collect on their channels' lists.
bool power_ready() {
    return g.local_power == POWER_VOTED && g.remote_power == POWER_REMOTE_ON && g.bam_enabled;
}

// Only one vote or unvote may be under way, so callers check for POWER_UNVOTED first.
void request_vote() {
    if (g.local_power == POWER_VOTING || g.local_power == POWER_UNVOTING) {
        log_info("Last power vote/unvote is not yet acked.");
        ERR_FATAL(g.local_power, 1, 0);
    }
    // Set before the request goes out, because core_power_event drops a VOTED event that finds any
    // other state.
    g.local_power = POWER_VOTING;
    bam_dmux_power_vote();
}

void request_unvote() {
    if (g.local_power == POWER_VOTING || g.local_power == POWER_UNVOTING) {
        log_info("Last power vote/unvote is not yet acked.");
        ERR_FATAL(g.local_power, 0, 0);
    }
    g.local_power = POWER_UNVOTING;
    bam_dmux_power_unvote();
}

bam_dmux_bufdesc *tx_get() {
    bam_dmux_bufdesc *d = g.tx_free;
    if (d == nullptr) return nullptr;
    g.tx_free = d->next;
    --g.tx_free_count;
    d->next = d->prev = nullptr;
    return d;
}

void start_inactivity_timer() {
    // Queueing a frame does not stop the timer; inactivity_expired checks again whether the link
    // is still idle.
    if (g.tx_free_count == kTxDescs && g.pc_allowed) timer_set(&g.inactivity, kInactivityMs, 0, T_MSEC);
}

// Wipes the descriptor, so a completion must take what it needs from it first.
void tx_put(bam_dmux_bufdesc *d) {
    *d = bam_dmux_bufdesc{};
    d->next = g.tx_free;
    g.tx_free = d;
    ++g.tx_free_count;
    // More free descriptors than exist means that one was returned twice.
    if (g.tx_free_count > kTxDescs) ERR_FATAL(g.tx_free_count, 0, 0);
    start_inactivity_timer();
}

void on_pipe_append(bam_dmux_bufdesc *d) {
    d->next = nullptr;
    d->prev = g.on_pipe_tail;
    if (g.on_pipe_tail) g.on_pipe_tail->next = d;
    else g.on_pipe_head = d;
    g.on_pipe_tail = d;
}

// Works at either end or in the middle, so it serves completions as well as requeue_on_pipe, which
// takes from the tail.
void on_pipe_unlink(bam_dmux_bufdesc *d) {
    if (d->prev) d->prev->next = d->next;
    else g.on_pipe_head = d->next;
    if (d->next) d->next->prev = d->prev;
    else g.on_pipe_tail = d->prev;
    d->next = d->prev = nullptr;
}

// The channel's pending list to the pipe, in order, up to the first refusal.
void flush(bam_dmux_ch *ch) {
    while (bam_dmux_bufdesc *d = ch->tx_head) {
        // The BAM reads memory, not the cache, so header and data must be written back before the
        // transfer is handed over.
        if (zvrt_mem_cache_clean(d->pa, d->len, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA) != 0) ERR_FATAL(d->pa, d->len, 0);
        // The frame is linked into the on-pipe list only after this call. Its completion cannot
        // overtake that, because it needs the lock held here. A refused frame stays at the head,
        // so the order is kept.
        if (iface_transfer(kTxPipe, d->pa, d->len, d) != 0) {
            log_dbg("TX FIFO full!");
            return;
        }
        // Must read d->next before on_pipe_append clears it.
        ch->tx_head = d->next;
        if (ch->tx_head == nullptr) ch->tx_tail = nullptr;
        else ch->tx_head->prev = nullptr;
        --ch->tx_count;
        on_pipe_append(d);
    }
}

void data_done(bam_dmux_bufdesc *d);
void cmd_done(bam_dmux_bufdesc *d);

// Queues a frame on the channel with a descriptor already taken.
void queue_desc(bam_dmux_ch *ch, bam_dmux_bufdesc *d, uint8_t *va, uint32_t len, void *user_data,
                void (*done)(bam_dmux_bufdesc *)) {
    // The frame joins the tail even when the pipe could take it at once, so it cannot pass older
    // frames of its channel. With the power down it waits for the flush in core_power_event.
    d->owner = ch;
    d->done = done;
    d->va = va;
    d->pa = sim_virt_to_phys(va);
    d->len = uint16_t(len);
    d->user_data = user_data;
    d->status = 0;
    d->next = nullptr;
    d->prev = ch->tx_tail;
    if (ch->tx_tail) ch->tx_tail->next = d;
    else ch->tx_head = d;
    ch->tx_tail = d;
    ++ch->tx_count;
    if (power_ready()) flush(ch);
}

// The channel owns the header until a descriptor is free or discard_pending frees it.
void set_pending(bam_dmux_ch *ch, bam_dmux_hdr *hdr) {
    ch->pending_cmd = hdr;
    g.pending_cmd_mask |= 1u << ch->id;
}

// A command header (already the command in flight) onto the pipe, or the
// channel's pending command when no descriptor is free. False for the
// latter.
bool queue_cmd(bam_dmux_ch *ch, bam_dmux_hdr *hdr) {
    // The command is queued without waiting for the vote; it leaves once the pipes run.
    if (g.local_power == POWER_UNVOTED) request_vote();
    bam_dmux_bufdesc *d = tx_get();
    if (d == nullptr) {
        set_pending(ch, hdr);
        return false;
    }
    // Commands handed to a descriptor are counted so that peer_close does not free the record
    // while a completion will still come back to it.
    ++ch->cmds_out;
    queue_desc(ch, d, reinterpret_cast<uint8_t *>(hdr), sizeof(bam_dmux_hdr), hdr, cmd_done);
    return true;
}

// The header is a heap block of its own, freed when its completion arrives. A newer command takes
// over cmd_in_flight, and the older one is then merely freed when it completes.
void bam_dmux_tx_cmd(bam_dmux_ch *ch, uint8_t cmd, uint8_t opts) {
    auto *hdr = static_cast<bam_dmux_hdr *>(sys_malloc(sizeof(bam_dmux_hdr)));
    if (hdr == nullptr) ERR_FATAL(ch->id, cmd, 0);
    *hdr = bam_dmux_hdr{uint16_t(BAM_DMUX_MAGIC), opts, cmd, 0, ch->id, 0};
    ch->cmd_in_flight = hdr;
    queue_cmd(ch, hdr);
}

// Whichever side speaks first creates the record: the client in bam_dmux_open or the peer's offer
// in peer_open.
bam_dmux_ch *new_channel(uint8_t id) {
    auto *ch = static_cast<bam_dmux_ch *>(sys_calloc(1, sizeof(bam_dmux_ch)));
    if (ch == nullptr) ERR_FATAL(id, 0, 0);
    ch->id = id;
    g.channels[id] = ch;
    return ch;
}

// The client goes; CLOSED follows and the record is freed.
void detach(bam_dmux_ch *ch, Calls &calls) {
    // Saved before the fields are cleared. With the callbacks null and the slot empty, no later
    // event can reach this client, and a new open of the channel gets a fresh record.
    void *priv = ch->priv;
    bam_dmux_event_cb cb = ch->event_cb;
    ch->event_cb = nullptr;
    ch->tx_done_cb = nullptr;
    ch->rx_cb = nullptr;
    ch->priv = nullptr;
    ch->local = kLocalClosed;
    g.channels[ch->id] = nullptr;
    g.pending_cmd_mask &= ~(1u << ch->id);
    g.blocked_mask &= ~(1u << ch->id);
    calls.closed(ch, priv, cb);
}

// The answer mirrors the offer: a size option is announced only to a peer that announced one, and
// OPEN or its keep-power form is returned in kind.
uint8_t open_opts(const bam_dmux_ch *ch) { return ch->peer_states_size ? BAM_DMUX_OPT_SIZE_4096 : 0; }
uint8_t open_cmd(const bam_dmux_ch *ch) { return ch->open_cmd ? BAM_DMUX_CMD_OPEN : BAM_DMUX_CMD_OPEN_KEEP_POWER; }

void data_done(bam_dmux_bufdesc *d) {
    // Runs under the lock from the completion; the callback is collected by
    // the caller through the descriptor's fields.
    (void)d;
}

// Like data_done it serves as a mark: core_tx_complete takes a descriptor whose done is not
// data_done for a command.
void cmd_done(bam_dmux_bufdesc *d) { (void)d; }

// ---- receive -------------------------------------------------------------

void submit_rx(bam_dmux_bufdesc *d, uint8_t fill) {
    // Overwrites the previous header, so old contents cannot pass for a new frame.
    memset(d->va, fill, 8);
    // Writes the fill back and drops the cached lines, so that no dirty line is later written over
    // what the BAM puts into the buffer.
    if (zvrt_mem_cache_clean(d->pa, kRxBufferSize, ZVRT_CACHE_OP_CLEAN_INVALIDATE, ZVRT_CACHE_DATA) != 0)
        ERR_FATAL(d->pa, 0, 0);
    d->submitted = 1;
    d->next = nullptr;
    d->prev = g.rx_tail;
    if (g.rx_tail) g.rx_tail->next = d;
    else g.rx_head = d;
    g.rx_tail = d;
    // A refusal is fatal because the buffer is already on the submitted list and no later step
    // would offer it again.
    if (iface_transfer(kRxPipe, d->pa, kRxBufferSize, d) != 0) ERR_FATAL(d->pa, 0, 0);
}

// With the pipes down the buffer is only marked free; bam_dmux_enable_bam submits it at the next
// power-up.
void resubmit(bam_dmux_bufdesc *d) {
    d->owner = nullptr;
    d->held = 0;
    if (!g.bam_enabled) {
        log_dbg("RX buffer descriptor submit failed due to BAM not ready!");
        return;
    }
    submit_rx(d, kFillAtResubmit);
}

void bam_dmux_enable_bam() {
    g.bam_enabled = true;
    if (!g.bam_initialised) {
        iface_enable(true);
        for (bam_dmux_bufdesc &d : g.rx) {
            d = bam_dmux_bufdesc{};
            d.alloc = sys_malloc(kRxAlloc);
            if (d.alloc == nullptr) ERR_FATAL(kRxAlloc, 0, 0);
            // Rounds up to a 64-byte boundary: an allocation at 0x1010 gives 0x1040. The original
            // pointer stays in alloc for sys_free.
            d.va = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(d.alloc) + 63) & ~uintptr_t(63));
            d.pa = sim_virt_to_phys(d.va);
            d.len = uint16_t(kRxBufferSize);
        }
        g.bam_initialised = true;
    } else {
        iface_enable(false);
    }
    g.rx_head = g.rx_tail = nullptr;
    for (bam_dmux_bufdesc &d : g.rx) {
        d.submitted = 0;
        // A client still reads this buffer, so the BAM must not fill it. It comes back through
        // bam_dmux_rx_done.
        if (d.held) {
            log_dbg("Client not yet did rx_done!");
            continue;
        }
        submit_rx(&d, kFillAtEnable);
    }
    // Starts the idle count at once, so a link that comes up and carries nothing is given up
    // again.
    start_inactivity_timer();
}

// Frames given to the pipe and not completed are lost by the pipes' reset:
// they go back to the front of their channels' lists, in order, and leave
// again at the next enable.
void requeue_on_pipe() {
    // Taking from the tail and putting at the front restores the order: with A and B on the pipe
    // and C waiting, the list becomes B C and then A B C.
    while (bam_dmux_bufdesc *d = g.on_pipe_tail) {
        on_pipe_unlink(d);
        bam_dmux_ch *ch = d->owner;
        d->prev = nullptr;
        d->next = ch->tx_head;
        if (ch->tx_head) ch->tx_head->prev = d;
        else ch->tx_tail = d;
        ch->tx_head = d;
        ++ch->tx_count;
    }
}

// The pipes stop before the lists are rebuilt. Buffers held by clients keep their held mark and
// are passed over at the next enable.
void disable_bam() {
    g.bam_enabled = false;
    if (g.bam_initialised) iface_disable();
    requeue_on_pipe();
    for (bam_dmux_bufdesc &d : g.rx) d.submitted = 0;
    g.rx_head = g.rx_tail = nullptr;
}

void deliver(bam_dmux_bufdesc *d, const bam_dmux_hdr &h, uint32_t size, Calls &calls) {
    uint32_t len = h.len;
    // 0xFFFF means that the frame fills the transfer: a size of 108 gives 100 bytes after the
    // 8-byte header. A stated length of 200 in the same transfer is dropped, as is an empty frame.
    if (len == 0xFFFF) len = size - 8;
    if (len == 0 || len > size - 8) {
        log_dbg("Data cmd len is not invalid!");
        resubmit(d);
        return;
    }
    bam_dmux_ch *ch = g.channels[h.ch_id];
    if (ch == nullptr || ch->local != kLocalOpen || ch->remote != kRemoteOpen || ch->rx_cb == nullptr) {
        log_dbg("Data for a channel %d that is not open!", int(h.ch_id));
        resubmit(d);
        return;
    }
    d->owner = ch;
    // From here the buffer belongs to the client until bam_dmux_rx_done; the payload it gets
    // starts after the header.
    d->held = 1;
    ++ch->rx_held;
    ++ch->rx_total;
    calls.rx(ch, d, d->va + 8, len);
}

// Records the peer's offer, with or without a client. If a client is already waiting, our own OPEN
// goes out now; otherwise bam_dmux_open sends it later.
void peer_open(const bam_dmux_hdr &h) {
    bam_dmux_ch *ch = g.channels[h.ch_id];
    if (ch == nullptr) ch = new_channel(h.ch_id);
    // The peer may offer the channel anew before the completion of our CLOSE is handled here. One
    // such offer is remembered and replayed by core_tx_complete; a second one falls through to the
    // fatal check.
    if (ch->remote == kRemoteOpen && ch->local == kLocalClosing && ch->cmd_in_flight != nullptr &&
        ch->cmd_in_flight->cmd == BAM_DMUX_CMD_CLOSE && !ch->reoffer) {
        log_info("Channel %d offered again before the CLOSE was done.", int(h.ch_id));
        ch->reoffer = 1;
        ch->reoffer_cmd = h.cmd;
        ch->reoffer_opts = h.cmd_opts;
        return;
    }
    if (ch->remote == kRemoteOpen) {
        log_info("Channel %d is already opened from remote!", int(h.ch_id));
        ERR_FATAL(h.ch_id, h.cmd, 0);
    }
    ch->remote = kRemoteOpen;
    if (h.cmd == BAM_DMUX_CMD_OPEN) {
        ch->open_cmd = 1;
    } else {
        ch->open_cmd = 0;
        // One keep-power channel is enough to stop idle unvotes for the whole link.
        g.pc_allowed = false;
        timer_clr(&g.inactivity, T_MSEC);
    }
    if (h.cmd_opts & BAM_DMUX_OPT_SIZE) {
        ch->peer_states_size = 1;
        // The two top option bits scale the limit: 1 gives 4096 bytes and 2 gives 8192. Without
        // the size option peer_max stays as it was.
        ch->peer_max = uint16_t(2048u << (h.cmd_opts >> 6));
    }
    if (ch->local == kLocalOpening) bam_dmux_tx_cmd(ch, open_cmd(ch), open_opts(ch));
}

// A pending command never got a descriptor, so its header can be freed here. cmd_in_flight must
// let go of it too, or it would point to freed memory.
void discard_pending(bam_dmux_ch *ch) {
    if (ch->pending_cmd == nullptr) return;
    if (ch->cmd_in_flight == ch->pending_cmd) ch->cmd_in_flight = nullptr;
    sys_free(ch->pending_cmd);
    ch->pending_cmd = nullptr;
    g.pending_cmd_mask &= ~(1u << ch->id);
}

void peer_close(const bam_dmux_hdr &h, Calls &calls) {
    bam_dmux_ch *ch = g.channels[h.ch_id];
    if (ch == nullptr || ch->remote != kRemoteOpen) {
        log_info("Channel is already closed from remote!");
        ERR_FATAL(h.ch_id, ch ? ch->remote : 0xFF, 0);
    }
    ch->remote = kRemoteClosed;
    // With a client present the record stays, even if the peer has gone, until the client closes
    // the channel itself.
    if (ch->local != kLocalClosed) {
        if (ch->local == kLocalOpening) discard_pending(ch);
        calls.event(ch, BAM_DMUX_EVENT_REMOTE_CLOSED);
        return;
    }
    if (ch->cmds_out != 0) return;   // freed when its last command completes
    g.channels[ch->id] = nullptr;
    sys_free(ch);
}

}  // namespace

ulog_handle info_log() { return g.info; }
ulog_handle dbg_log() { return g.dbg; }

// ---- completions ---------------------------------------------------------

void core_tx_complete(uint32_t event, uint32_t pa, uint32_t size, bam_dmux_bufdesc *d) {
    // Only event 1 is a finished transfer and 7 is fatal; others are logged and leave the
    // descriptor where it is.
    if (event != 1) {
        log_info("TX pipe event %d", int(event));
        if (event == 7) ERR_FATAL(event, pa, size);
        return;
    }
    Calls calls;
    {
        Guard lock(&g.mu);
        // The completion must match what queue_desc stored: a write of 100 bytes has to come back
        // with a size of 108.
        if (d == nullptr || d->done == nullptr || d->va == nullptr || d->owner == nullptr || d->pa != pa ||
            d->len != size)
            ERR_FATAL(err_ptr_word(d), pa, size);
        on_pipe_unlink(d);
        d->status = 0;
        bam_dmux_ch *ch = d->owner;
        if (d->done == data_done) {
            if (ch->tx_outstanding == 0) ERR_FATAL(ch->id, 0, 0);
            --ch->tx_outstanding;
            if (d->status != 0) {
                ch->tx_blocked = 1;
                g.blocked_mask |= 1u << ch->id;
            }
            // Collected before tx_put wipes the descriptor. The client gets back the pointer it
            // wrote, and a length that includes the 8 bytes of headroom.
            calls.tx_done(ch, d->user_data, d->va, d->len, d->status);
            tx_put(d);
        } else {
            auto *hdr = reinterpret_cast<bam_dmux_hdr *>(d->va);
            if (hdr->magic != BAM_DMUX_MAGIC || hdr->ch_id != ch->id ||
                (hdr->cmd != BAM_DMUX_CMD_OPEN && hdr->cmd != BAM_DMUX_CMD_CLOSE &&
                 hdr->cmd != BAM_DMUX_CMD_OPEN_KEEP_POWER))
                ERR_FATAL(hdr->magic, hdr->ch_id, hdr->cmd);
            --ch->cmds_out;
            // A newer command has replaced this one, for instance a CLOSE issued while the OPEN
            // was still out. The older one must not move the channel's state, so it is only logged
            // and freed.
            if (hdr != ch->cmd_in_flight) {
                uint32_t sent = 0, current = 0;
                // The four bytes after the magic hold options, command, a zero and the channel id.
                memcpy(&sent, reinterpret_cast<uint8_t *>(hdr) + 2, 4);
                if (ch->cmd_in_flight) memcpy(&current, reinterpret_cast<uint8_t *>(ch->cmd_in_flight) + 2, 4);
                log_info("Cmd(0x%08X) sent is not same as current done cmd(0x%08X)!", current, sent);
                sys_free(hdr);
                tx_put(d);
                // A record whose client left while this was out goes now.
                if (ch->local == kLocalClosed && ch->remote == kRemoteClosed && ch->cmds_out == 0 &&
                    g.channels[ch->id] == ch) {
                    g.channels[ch->id] = nullptr;
                    sys_free(ch);
                }
            } else {
                ch->cmd_in_flight = nullptr;
                ch->pending_cmd = nullptr;
                g.pending_cmd_mask &= ~(1u << ch->id);
                // Read before the header is freed.
                const uint8_t cmd = hdr->cmd;
                sys_free(hdr);
                tx_put(d);
                if (cmd == BAM_DMUX_CMD_CLOSE) {
                    if (ch->local != kLocalClosing) {
                        log_info("channel local state is invalid!");
                        ERR_FATAL(ch->id, ch->local, cmd);
                    }
                    // Our CLOSE has gone out, so the client is let go; its CLOSED callback runs
                    // after the lock is released.
                    detach(ch, calls);
                    if (ch->reoffer) {
                        // The record stays for the peer's new offer, as its
                        // OPEN would have made it.
                        calls.keep_last();
                        // detach emptied the slot, and peer_open looks the record up there.
                        g.channels[ch->id] = ch;
                        const bam_dmux_hdr again = {uint16_t(BAM_DMUX_MAGIC), ch->reoffer_opts, ch->reoffer_cmd, 0,
                                                    ch->id, 0};
                        ch->reoffer = 0;
                        // Must read as closed, or peer_open would treat the replayed offer as a
                        // duplicate and stop the system.
                        ch->remote = kRemoteClosed;
                        ch->peer_states_size = 0;
                        ch->peer_max = 0;
                        peer_open(again);
                    }
                } else if (ch->local == kLocalOpening) {
                    // Our side counts as open once its OPEN has been sent. OPENED is reported only
                    // if the peer's offer still stands, since a CLOSE may have arrived in between.
                    ch->local = kLocalOpen;
                    if (ch->remote == kRemoteOpen) calls.event(ch, BAM_DMUX_EVENT_OPENED);
                } else if (ch->local == kLocalClosing) {
                    bam_dmux_tx_cmd(ch, BAM_DMUX_CMD_CLOSE, 0);
                } else {
                    log_info("channel local state is invalid!");
                    ERR_FATAL(ch->id, ch->local, cmd);
                }
            }
        }
        // A descriptor has just come free. Waiting commands get it before writers are woken, so
        // data cannot hold up opening and closing.
        if (g.pending_cmd_mask != 0) {
            for (uint32_t id = 0; id < BAM_DMUX_CHANNELS; ++id) {
                bam_dmux_ch *c = g.channels[id];
                if (!(g.pending_cmd_mask & (1u << id)) || c == nullptr || c->pending_cmd == nullptr) {
                    g.pending_cmd_mask &= ~(1u << id);
                    continue;
                }
                bam_dmux_hdr *hdr = c->pending_cmd;
                // Cleared first, because queue_cmd sets both again when it finds no descriptor;
                // the loop then stops and the rest wait for the next completion.
                c->pending_cmd = nullptr;
                g.pending_cmd_mask &= ~(1u << id);
                if (!queue_cmd(c, hdr)) break;
            }
        } else if (g.blocked_mask != 0) {
            for (uint32_t id = 0; id < BAM_DMUX_CHANNELS; ++id) {
                bam_dmux_ch *c = g.channels[id];
                if (c == nullptr || !c->tx_blocked) continue;
                // Every blocked channel is told, though perhaps only one descriptor is free. A
                // client that comes too late gets BAM_DMUX_EFLOW again and is marked for the next
                // round.
                c->tx_blocked = 0;
                if (c->local == kLocalOpen && c->remote == kRemoteOpen) calls.event(c, BAM_DMUX_EVENT_TX_RESUME);
            }
            g.blocked_mask = 0;
        }
    }
    calls.run();
}

void core_rx_complete(uint32_t event, uint32_t pa, uint32_t size, bam_dmux_bufdesc *d) {
    if (event != 1) {
        log_info("RX pipe event %d", int(event));
        if (event == 7) ERR_FATAL(event, pa, size);
        return;
    }
    Calls calls;
    {
        Guard lock(&g.mu);
        if (d == nullptr || d->pa != pa || size < 8) ERR_FATAL(err_ptr_word(d), pa, size);
        // Buffers complete in the order they were submitted; any other order means that the list
        // and the pipe no longer agree.
        if (d != g.rx_head) ERR_FATAL(err_ptr_word(d), err_ptr_word(g.rx_head), 0);
        g.rx_head = d->next;
        if (g.rx_head) g.rx_head->prev = nullptr;
        else g.rx_tail = nullptr;
        d->next = d->prev = nullptr;
        d->submitted = 0;
        // Without this the header and payload could be read from stale cache lines.
        if (zvrt_mem_cache_clean(d->pa, size, ZVRT_CACHE_OP_INVALIDATE, ZVRT_CACHE_DATA) != 0)
            ERR_FATAL(d->pa, size, 0);
        bam_dmux_hdr h;
        // A copy, because resubmitting the buffer overwrites its first 8 bytes.
        memcpy(&h, d->va, sizeof h);
        bool kept = false;
        // The channel check also keeps the index into g.channels in range for the handlers below.
        if (h.magic == BAM_DMUX_MAGIC && h.ch_id < BAM_DMUX_CHANNELS) {
            switch (h.cmd) {
            case BAM_DMUX_CMD_DATA:
                deliver(d, h, size, calls);
                // deliver has either given the buffer to a client or resubmitted it already; a
                // second submission would put it on the list twice.
                kept = true;
                break;
            case BAM_DMUX_CMD_OPEN:
            case BAM_DMUX_CMD_OPEN_KEEP_POWER: peer_open(h); break;
            case BAM_DMUX_CMD_CLOSE: peer_close(h, calls); break;
            default: log_info("Invalid cmd! cmd=%d ch=%d", int(h.cmd), int(h.ch_id)); break;
            }
        } else {
            log_info("Invalid header! magic=0x%X ch=%d", uint32_t(h.magic), int(h.ch_id));
        }
        if (!kept) resubmit(d);
    }
    calls.run();
}

// ---- power events ----------------------------------------------------------

void core_power_event(uint32_t event) {
    if (event == kEventPowerFatal) {
        log_info("Power fatal event!");
        ERR_FATAL(event, g.local_power, g.remote_power);
    }
    int changed = 0;
    bool do_flush = false;
    Calls calls;
    {
        Guard lock(&g.mu);
        // An event must change the state it names: OFF while already off, or VOTED without a vote
        // under way, is logged and dropped.
        const bool unexpected = (event == kEventPowerOff && g.remote_power == POWER_REMOTE_OFF) ||
                                (event == kEventPowerOn && g.remote_power == POWER_REMOTE_ON) ||
                                (event == kEventPowerUnvoted && g.local_power != POWER_UNVOTING) ||
                                (event == kEventPowerVoted && g.local_power != POWER_VOTING);
        if (unexpected) {
            log_info("Unexpected power event=%d, local_vote=%d, remote_power=%d.", int(event), int(g.local_power),
                     int(g.remote_power));
            return;
        }
        switch (event) {
        case kEventPowerOff: g.remote_power = POWER_REMOTE_OFF; break;
        case kEventPowerOn: g.remote_power = POWER_REMOTE_ON; break;
        case kEventPowerVoted: g.local_power = POWER_VOTED; break;
        case kEventPowerUnvoted: g.local_power = POWER_UNVOTED; break;
        default: return;
        }
        if (g.remote_power == POWER_REMOTE_ON && g.local_power == POWER_VOTED) {
            // The pipes may still be running: if we unvoted and voted again while the peer stayed
            // up, nothing is enabled anew, clients hear nothing and only the flush follows.
            if (!g.bam_enabled) {
                bam_dmux_enable_bam();
                changed = 1;
            }
            do_flush = true;
        } else if (g.remote_power == POWER_REMOTE_ON && event == kEventPowerOn && g.local_power == POWER_UNVOTED) {
            // The peer came up first, so our side votes as well to bring the pipes up.
            request_vote();
        }
        if (event == kEventPowerOff) {
            if (g.bam_enabled) {
                disable_bam();
                changed = -1;
            }
            // Frames are still waiting and no vote stands, so the link is asked for again at once.
            if (g.tx_free_count < kTxDescs && g.local_power == POWER_UNVOTED) request_vote();
        }
        // Frames queued while the unvote was on its way would wait for the
        // next write: they ask for the vote again now.
        if (event == kEventPowerUnvoted && g.tx_free_count < kTxDescs && g.local_power == POWER_UNVOTED)
            request_vote();
        if (changed != 0) {
            for (bam_dmux_ch *ch : g.channels)
                if (ch != nullptr && (ch->local == kLocalOpening || ch->local == kLocalOpen))
                    calls.power(ch, changed > 0 ? 1 : 0);
        }
    }
    // Clients learn of the power change before the waiting frames are flushed, and without the
    // lock, so they may write from the callback.
    calls.run();
    if (!do_flush) return;
    {
        Guard lock(&g.mu);
        for (uint32_t id = 0; id < BAM_DMUX_CHANNELS; ++id) {
            bam_dmux_ch *ch = g.channels[id];
            // The lock was released in between, so the power state is checked again for each
            // channel.
            if (ch == nullptr || !power_ready()) continue;
            flush(ch);
            if ((g.pending_cmd_mask & (1u << id)) && ch->pending_cmd != nullptr) {
                bam_dmux_hdr *hdr = ch->pending_cmd;
                ch->pending_cmd = nullptr;
                g.pending_cmd_mask &= ~(1u << id);
                queue_cmd(ch, hdr);
            }
        }
    }
}

namespace {

void inactivity_expired(timer_cb_data_type) {
    Guard lock(&g.mu);
    // Traffic, a lost vote or a keep-power offer may have come between the timer's start and this
    // point, so all three conditions are tested again under the lock.
    if (g.tx_free_count == kTxDescs && g.local_power == POWER_VOTED && g.pc_allowed) request_unvote();
}

}  // namespace

Counters counters() {
    Guard lock(&g.mu);
    uint32_t submitted = 0;
    for (bam_dmux_bufdesc *d = g.rx_head; d; d = d->next) ++submitted;
    return Counters{g.local_power, g.remote_power, g.bam_enabled, g.tx_free_count, submitted, g.pc_allowed};
}

void reset_all() {
    if (g.up) {
        power_forget();
        timer_undef(&g.inactivity);
        for (bam_dmux_ch *&ch : g.channels) {
            if (ch == nullptr) continue;
            // A pending command can be the same block as cmd_in_flight; sys_free is given null in
            // that case.
            sys_free(ch->pending_cmd != ch->cmd_in_flight ? ch->pending_cmd : nullptr);
            sys_free(ch);
            ch = nullptr;
        }
        if (g.bam_initialised)
            for (bam_dmux_bufdesc &d : g.rx) sys_free(d.alloc);
        zvrt_mutex_destroy(&g.mu);
    }
    // Clears up as well, so open and close are refused until bam_dmux has run again.
    g = Core{};
    iface_forget();
    os_forget();
}

}  // namespace bam_dmux_impl

using namespace bam_dmux_impl;

extern "C" {

void bam_dmux(void) {
    // A second call leaves the running state alone.
    if (g.up) return;
    ulog_realtime_init(&g.info, "BAM_DMUX_INFO", 8192, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    ulog_realtime_init(&g.dbg, "BAM_DMUX_DBG", 8192, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    zvrt_mutex_init(&g.mu);
    g.local_power = POWER_UNVOTED;
    g.remote_power = POWER_REMOTE_OFF;
    g.bam_enabled = g.bam_initialised = false;
    timer_def(&g.inactivity, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(inactivity_expired), 0);
    g.tx_free = nullptr;
    g.tx_free_count = 0;
    // Counts down so that tx[0] ends at the head of the free list and is handed out first.
    for (uint32_t i = kTxDescs; i-- > 0;) {
        g.tx[i] = bam_dmux_bufdesc{};
        g.tx[i].next = g.tx_free;
        g.tx_free = &g.tx[i];
        ++g.tx_free_count;
    }
    for (bam_dmux_ch *&ch : g.channels) ch = nullptr;
    g.pc_allowed = true;
    g.up = true;
    log_info("BAM DMUX is initialized.");
    // Comes last because core_power_event relies on the lock, the power states and the free list
    // set up above.
    bam_dmux_power_init();
}

int bam_dmux_open(uint32_t ch_id, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *out) {
    if (ch_id >= BAM_DMUX_CHANNELS || event_cb == nullptr || tx_done_cb == nullptr || rx_cb == nullptr ||
        out == nullptr || !g.up)
        return BAM_DMUX_EINVAL;
    Calls calls;
    {
        Guard lock(&g.mu);
        bam_dmux_ch *ch = g.channels[ch_id];
        // A client that is still closing also counts as open, so the channel can be taken again
        // only after its CLOSED. A record without a client is a peer's offer and is reused.
        if (ch != nullptr && ch->local != kLocalClosed) return BAM_DMUX_EALREADY;
        if (ch == nullptr) ch = new_channel(uint8_t(ch_id));
        ch->priv = priv;
        ch->event_cb = event_cb;
        ch->tx_done_cb = tx_done_cb;
        ch->rx_cb = rx_cb;
        ch->local = kLocalOpening;
        ch->tx_blocked = 0;
        // If the peer has not offered the channel yet, nothing is sent; peer_open sends the
        // command when the offer comes.
        if (ch->remote == kRemoteOpen) bam_dmux_tx_cmd(ch, open_cmd(ch), open_opts(ch));
        // core_power_event reports only changes, so a client that opens while the link is up is
        // told here.
        if (g.local_power == POWER_VOTED && g.remote_power == POWER_REMOTE_ON) calls.power(ch, 1);
        *out = ch;
    }
    // The caller's handle is already stored when the POWER callback runs.
    calls.run();
    return BAM_DMUX_OK;
}

// The record is freed once CLOSED has been delivered, which can happen before this call returns;
// the handle must not be used after that.
int bam_dmux_close(bam_dmux_handle ch) {
    if (ch == nullptr || !g.up) return BAM_DMUX_EINVAL;
    Calls calls;
    {
        Guard lock(&g.mu);
        if (ch->local != kLocalOpening && ch->local != kLocalOpen) return BAM_DMUX_EALREADY;
        // Nothing has been sent to the peer, so there is nothing to take back and the client is
        // released at once.
        if (ch->local == kLocalOpening && ch->remote == kRemoteClosed && ch->cmds_out == 0 &&
            ch->pending_cmd == nullptr) {
            detach(ch, calls);
        } else {
            // An OPEN that is still unsent is dropped, then the CLOSE goes out; CLOSED follows
            // when its transfer completes.
            discard_pending(ch);
            ch->local = kLocalClosing;
            bam_dmux_tx_cmd(ch, BAM_DMUX_CMD_CLOSE, 0);
        }
    }
    calls.run();
    return BAM_DMUX_OK;
}

int bam_dmux_write(bam_dmux_handle ch, void *user_data, void *data, uint32_t data_len) {
    if (ch == nullptr || data == nullptr || data_len == 0) return BAM_DMUX_EINVAL;
    uint32_t sig = 0;
    // Copied bytewise, so the client's buffer needs no alignment.
    memcpy(&sig, data, sizeof sig);
    if (sig != BAM_DMUX_RESV_SIG) {
        log_dbg("No headroom is reserverd!");
        return BAM_DMUX_ENOHEADROOM;
    }
    Guard lock(&g.mu);
    if (ch->local != kLocalOpen || ch->remote != kRemoteOpen) return BAM_DMUX_EALREADY;
    // The limit covers the frame without its headroom. As peer_max has 16 bits, an accepted length
    // also fits the header's length field.
    if (data_len > ch->peer_max) return BAM_DMUX_EINVAL;
    if (g.local_power == POWER_UNVOTED) request_vote();
    // The header goes into the headroom only once a descriptor is had: a
    // refused write leaves the client's buffer as it was.
    bam_dmux_bufdesc *d = tx_get();
    if (d == nullptr) {
        ch->tx_blocked = 1;
        // The next completion that leaves no command waiting turns this mark into TX_RESUME.
        g.blocked_mask |= 1u << ch->id;
        return BAM_DMUX_EFLOW;
    }
    const bam_dmux_hdr hdr = {uint16_t(BAM_DMUX_MAGIC), 0, BAM_DMUX_CMD_DATA, 0, ch->id, uint16_t(data_len)};
    // The header replaces the signature, so a client must write the signature again before it
    // reuses the buffer. For 100 bytes of data the header says 100 and the transfer is 108 long.
    memcpy(data, &hdr, sizeof hdr);
    ++ch->tx_outstanding;
    ++ch->tx_total;
    ch->tx_blocked = 0;
    queue_desc(ch, d, static_cast<uint8_t *>(data), data_len + BAM_DMUX_HEADROOM, user_data, data_done);
    return BAM_DMUX_OK;
}

// Also known as bam_dmux_free_bufdesc.
int bam_dmux_rx_done(bam_dmux_handle ch, bam_dmux_bufdesc *d) {
    if (ch == nullptr || d == nullptr) return BAM_DMUX_EINVAL;
    Guard lock(&g.mu);
    // Accepts only a receive descriptor that this channel holds at the moment. resubmit clears the
    // held mark, so giving the same one back twice returns BAM_DMUX_EINVAL unless it has been
    // delivered again meanwhile.
    if (d < &g.rx[0] || d >= &g.rx[kRxDescs] || !d->held || d->owner != ch) return BAM_DMUX_EINVAL;
    --ch->rx_held;
    resubmit(d);
    return BAM_DMUX_OK;
}

}  // extern "C"
