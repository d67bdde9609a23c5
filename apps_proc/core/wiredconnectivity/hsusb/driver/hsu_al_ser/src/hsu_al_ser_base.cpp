// The transfer engine shared by every serial instance: transmit with its
// in-flight chains, pending remainder, bounce copies and retry timer, the
// flush with its abort, the reads with their pool waits, DUN throttling and
// deferral, and the open and close of an instance.
#include <cstring>

#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ser_i.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "hsu_os_abstract.h"

namespace hsu_al_ser {
namespace {

constexpr uint8_t kKeyRetry = 40, kKeyFlush = 41, kKeyDun = 42;
constexpr uint32_t kBounceLimit = HSU_AL_DSM_BOUNCE_SIZE;

bool is_modem(const Inst &s) { return s.func_code == HSU_FUNC_MODEM || s.func_code == HSU_FUNC_MODEM2; }

// The function is not there for the host: suspended, unconfigured or
// disconnected.
bool bus_down(const Inst &s) { return s.ctx == nullptr || !cdc_is_enabled(s.ctx); }

bool queue_empty(Inst &s) { return s.tx_wm == nullptr || dsm_is_wm_empty(s.tx_wm); }

dsm_item *last_item(dsm_item *c) {
    while (c->pkt_ptr != nullptr) c = c->pkt_ptr;
    return c;
}

void complete_close(Inst &s);

void complete_flush(Inst &s) {
    if (s.flush_timer != 0) hsu_timer_cancel(s.flush_timer);
    s.flush_running = 0;
    s.flush_elapsed = 0;
    const sio_done_cb cb = s.flush_cb;
    s.flush_cb = nullptr;
    if (cb != nullptr) {
        SER_LOG("hsu_al_ser_base_i_tx_done, cb_invote, flush_tx_complete_cb 0x%8X", err_ptr_word(reinterpret_cast<void *>(cb)));
        cb();
    }
    if (s.close_after_flush) {
        s.close_after_flush = false;
        if (s.acm) acm_close(s, false);
        else obex_close(s, true);
    }
}

// One cancellation reported; the last one of a close completes it.
bool drop_abort(Inst &s) {
    if (s.aborts == 0) return false;
    if (--s.aborts != 0 || !s.closing) return false;
    complete_close(s);
    return true;
}

void free_inflight(Inst &s, uint32_t i) {
    InFlight &f = s.inflight[i];
    if (f.bounce != nullptr) hsu_al_dsm_utils_give_bounce(f.bounce);
    DSM_FREE_PACKET(&f.chain);
    f = InFlight{};
}

void pop_inflight(Inst &s, uint32_t n) {
    for (uint32_t i = n; i < s.inflight_count; ++i) s.inflight[i - n] = s.inflight[i];
    for (uint32_t i = s.inflight_count - n; i < s.inflight_count; ++i) s.inflight[i] = InFlight{};
    s.inflight_count -= n;
}

// Nothing in flight, pending or queued: a waiting flush is done.
void tx_idle_check(Inst &s) {
    if (s.inflight_count != 0 || s.pending != nullptr || !queue_empty(s)) return;
    s.transfer_in_flight = 0;
    if (s.flush_running || s.flush_cb != nullptr || s.close_after_flush) complete_flush(s);
    s.abort_issued = 0;
}

// Everything the instance holds for the host, given up.
void drop_all_tx(Inst &s) {
    DSM_FREE_PACKET(&s.pending);
    DSM_FREE_PACKET(&s.recovered);
    if (s.tx_wm != nullptr) DSM_EMPTY_QUEUE(s.tx_wm);
}

bool send_buffer(Inst &s, dsm_item *chain);

// On a modem port, small chains queued behind this one join it while its
// item has room: the function's few request slots then carry many short
// answers each instead of one. A chain that does not fit waits in front.
void join_queued(Inst &s, dsm_item *c) {
    if (!s.acm || s.multi_buffer || c->pkt_ptr != nullptr || c->dup_ptr != nullptr || c->references != 1) return;
    while (s.pending == nullptr && !queue_empty(s) && c->used < c->size) {
        dsm_item *next = DSM_DEQUEUE(s.tx_wm);
        if (next == nullptr) break;
        ++s.stats.dequeued;
        if (next->pkt_ptr != nullptr || uint32_t(c->used) + next->used > c->size) {
            s.pending = next;
            break;
        }
        std::memcpy(c->data_ptr + c->used, next->data_ptr, next->used);
        c->used = uint16_t(c->used + next->used);
        DSM_FREE_PACKET(&next);
    }
}

void send_all(Inst &s) {
    if (s.sending) return;
    s.sending = 1;
    // At most a window's worth per call: a function driver that gives a
    // request back at once (cancelled while the function comes back) must
    // not keep this loop going; the retry timer sends the rest.
    for (uint32_t sent = 0; sent < s.max_inflight; ++sent) {
        if (s.pending == nullptr && queue_empty(s)) break;
        if (!s.enabled || s.ctx == nullptr) break;
        if (s.inflight_count >= s.max_inflight) {
            base_arm_retry(s);
            break;
        }
        dsm_item *c = s.pending;
        if (c != nullptr) {
            s.pending = nullptr;
        } else {
            c = DSM_DEQUEUE(s.tx_wm);
            if (c == nullptr) break;
            ++s.stats.dequeued;
        }
        join_queued(s, c);
        if (!send_buffer(s, c)) break;
    }
    s.sending = 0;
    base_arm_retry(s);
}

// A write the function driver refuses for want of transfer memory goes in
// pieces of this size: the stack's memory is carved into blocks that are
// never joined again, so after a while of mixed sizes no block may hold a
// large write, while blocks of a packet-multiple size always come back.
constexpr uint32_t kPieceBytes = 2048;

// A write that fills the window asks to hear of its completion at once:
// the host has then taken the whole window (it takes a pipe's writes in
// order), and what waits behind it goes on without the retry timer.
int submit_write(Inst &s, void *const *bufs, const uint32_t *sizes, uint32_t count) {
    if (s.inflight_count + count >= s.max_inflight)
        return cdc_write_multiple_notify(s.ctx, bufs, sizes, count, s.tx_timeout);
    return cdc_write_multiple(s.ctx, bufs, sizes, count, s.tx_timeout);
}

// Writes one buffer: false when sending should stop.
bool write(Inst &s, dsm_item *chain, void *bounce, void *buffer, uint32_t length) {
    void *bufs[kMaxInflight] = {buffer};
    uint32_t sizes[kMaxInflight] = {length};
    uint32_t pieces = 1;
    int rc = submit_write(s, bufs, sizes, 1);
    const uint32_t cut = (length + kPieceBytes - 1) / kPieceBytes;
    if (rc == HSU_OS_ENOMEM && cut > 1 && cut <= s.max_inflight - s.inflight_count) {
        // One request per piece, each an entry of its own in flight (the
        // chain goes with the last); whole-packet pieces send no
        // zero-length packet between them.
        for (uint32_t i = 0; i < cut; ++i) {
            bufs[i] = static_cast<uint8_t *>(buffer) + i * kPieceBytes;
            sizes[i] = i + 1 < cut ? kPieceBytes : length - i * kPieceBytes;
        }
        pieces = cut;
        ++s.stats.piece_writes;
        rc = submit_write(s, bufs, sizes, pieces);
    }
    if (rc == CORE_ESUSPENDED) {
        if (bounce != nullptr) hsu_al_dsm_utils_give_bounce(bounce);
        SER_LOG("ESUSPENDED, dropping_all_pacet_tx_wmq");
        DSM_FREE_PACKET(&chain);
        drop_all_tx(s);
        if (s.inflight_count == 0) {
            s.transfer_in_flight = 0;
            if (s.flush_running || s.flush_cb != nullptr || s.close_after_flush) complete_flush(s);
            drop_abort(s);
        }
        return false;
    }
    if (rc != 0) {
        // Refused for now (its pipe going away, no request memory): the
        // chain waits in front of what is pending and the retry timer
        // tries again.
        if (bounce != nullptr) hsu_al_dsm_utils_give_bounce(bounce);
        ++s.stats.tx_errors;
        SER_LOG("write refused, rc %d, retrying", rc);
        last_item(chain)->pkt_ptr = s.pending;
        s.pending = chain;
        base_arm_retry(s);
        return false;
    }
    if (bounce != nullptr && chain->pkt_ptr != nullptr) {
        dsm_item *rest = chain->pkt_ptr;
        chain->pkt_ptr = nullptr;
        DSM_FREE_PACKET(&rest);
    }
    for (uint32_t i = 1; i < pieces; ++i) s.inflight[s.inflight_count++] = InFlight{nullptr, nullptr};
    s.inflight[s.inflight_count++] = InFlight{chain, bounce};
    if (s.inflight_count > s.stats.max_inflight) s.stats.max_inflight = s.inflight_count;
    s.transfer_in_flight = 1;
    // Inside a completion the function driver is already collecting.
    if (!s.reaping) cdc_handle_tx_completion(s.ctx);
    return true;
}

bool send_buffer(Inst &s, dsm_item *chain) {
    if (s.drop_tx_suspended && bus_down(s)) {
        ++s.stats.tx_dropped;
        DSM_FREE_PACKET(&chain);
        return true;
    }
    void *bounce = nullptr;
    void *buffer = chain->data_ptr;
    uint32_t length = chain->used;
    if (s.multi_buffer) {
        buffer = chain->app_ptr;
        length = chain->app_field;
    } else if (chain->pkt_ptr != nullptr) {
        const uint32_t first_two = uint32_t(chain->used) + chain->pkt_ptr->used;
        dsm_item *tail = nullptr;
        if (first_two <= kBounceLimit - 1 && !s.keep_tx && (bounce = hsu_al_dsm_utils_take_bounce()) != nullptr) {
            hsu_al_dsm_utils_split_chain(s.pool, &chain, hsu_al_dsm_utils_chain_length(chain), &tail, kBounceLimit);
            length = hsu_al_dsm_utils_gather_chain(chain, hsu_al_dsm_utils_chain_length(chain), bounce, kBounceLimit);
            buffer = bounce;
            ++s.stats.bounce_copies;
        } else {
            tail = chain->pkt_ptr;
            chain->pkt_ptr = nullptr;
            length = chain->used;
        }
        s.pending = tail;
    }
    if (length == 0) {
        if (bounce != nullptr) hsu_al_dsm_utils_give_bounce(bounce);
        DSM_FREE_PACKET(&chain);
        return true;
    }
    s.stats.tx_bytes += length;
    return write(s, chain, bounce, buffer, length);
}

void retry_expired(void *data) {
    Inst &s = *static_cast<Inst *>(data);
    s.retry_armed = 0;
    ++s.stats.retry_runs;
    if (s.read_refused) {
        s.read_refused = 0;
        base_setup_read(s);
    }
    if (!is_open(s) || s.aborts != 0 || (!s.enabled && !s.keep_tx)) return;
    if (s.enabled && s.ctx != nullptr) cdc_handle_tx_completion(s.ctx);
    send_all(s);
    base_arm_retry(s);
}

void retry_now(void *data) {
    Inst &s = *static_cast<Inst *>(data);
    SER_LOG("recover_dropped, al_ser_base_tx_check_complete, ser_if_data_ptr 0x%08X", err_ptr_word(&s));
    if (is_open(s) && s.aborts == 0) send_all(s);
    base_arm_retry(s);
}

void flush_expired(void *data) {
    Inst &s = *static_cast<Inst *>(data);
    if (!s.flush_running) return;
    s.flush_elapsed += kFlushStepMs;
    if (s.flush_elapsed < kFlushAbortMs) {
        if (s.enabled && s.ctx != nullptr) cdc_handle_tx_completion(s.ctx);
        if (s.inflight_count != 0) hsu_timer_start(s.flush_timer, kFlushStepMs, HSU_TIMER_UNIT_MS);
        else complete_flush(s);
        return;
    }
    SER_LOG("al_ser_base_flush_tx_timer_cb, aborting");
    s.abort_issued = 1;
    if (s.ctx == nullptr || cdc_abort_write(s.ctx) != 0) {
        // Nothing reports the cancellation: give up what is in flight here.
        while (s.inflight_count != 0) {
            free_inflight(s, 0);
            pop_inflight(s, 1);
        }
        complete_flush(s);
    }
}

void run_dtr_cb(void *data) {
    Inst &s = *static_cast<Inst *>(data);
    sio_event_cb cb = nullptr;
    {
        HsuGiantGuard lock(__FILE_NAME__, __LINE__);
        if (is_open(s)) cb = s.acm ? s.a.dtr_cb : s.o.dtr_cb;
    }
    if (cb != nullptr) cb();
}

void dun_expired(void *data) {
    Inst &s = *static_cast<Inst *>(data);
    s.dun_armed = 0;
    SER_LOG("DUN throttle");
    base_setup_read(s);
}

// Received packets reach the client in the adaptation task, without the
// instance's state being held.
void hsu_al_ser_base_forward_rx_to_app(void *arg) {
    dsm_item *c = static_cast<dsm_item *>(arg);
    Inst *s = static_cast<Inst *>(c->app_ptr);
    c->app_ptr = nullptr;
    sio_rx_cb cb = nullptr;
    dsm_watermark *wm = nullptr;
    bool open = false;
    {
        HsuGiantGuard lock(__FILE_NAME__, __LINE__);
        open = is_open(*s);
        cb = s->rx_cb;
        wm = s->rx_wm;
    }
    if (!open || (cb == nullptr && wm == nullptr)) DSM_FREE_PACKET(&c);
    else if (cb != nullptr) cb(&c);
    else DSM_ENQUEUE(wm, &c);
}

void forward(Inst &s, dsm_item *c) {
    hsu_al_dsm_utils_compact_chain(&c, HSU_AL_DSM_COMPACT_THRESHOLD);
    if (is_modem(s)) {
        const uint32_t size = hsu_al_dsm_utils_chain_length(c);
        if (size >= 1 && size <= kDunSmallMax) {
            ++s.dun_small;
            SER_LOG("DUN throttle+, cnt:%u sz:%u", s.dun_small, size);
        } else if (s.dun_small > 0) {
            --s.dun_small;
            SER_LOG("DUN throttle-, cnt:%u sz:%u", s.dun_small, size);
        }
    }
    if (c == nullptr) return;
    if (s.rx_cb != nullptr || s.rx_wm != nullptr) {
        c->app_ptr = &s;
        hsu_al_task_queue_command_unlocked(hsu_al_ser_base_forward_rx_to_app, c);
        return;
    }
    ++s.stats.rx_dropped;
    SER_LOG("no_rx_cb_and_no_rx_wmq, package_drop, data_ptr 0x%08X", err_ptr_word(c));
    DSM_FREE_PACKET(&c);
}

void rx_done(Inst &s, int status, uint32_t bytes, bool replay) {
    if (!replay && !s.inbound_flow && !s.closing) {
        if (s.deferred_count < kMaxDeferred) {
            s.deferred_status[s.deferred_count] = status;
            s.deferred_size[s.deferred_count] = bytes;
            ++s.deferred_count;
        }
        return;
    }
    dsm_item *c = s.read_chain;
    s.read_chain = nullptr;
    s.read_pending = 0;
    ++s.stats.read_completions;
    if (status == kCancelled) {
        DSM_FREE_PACKET(&c);
        if (!drop_abort(s) && replay) base_setup_read(s);
        return;
    }
    if (c == nullptr) return;
    if (status != kDone) {
        c->used = 0;
        ++s.stats.rx_dropped;
    } else {
        c->used = uint16_t(bytes < c->size ? bytes : c->size);
        if (c->used != 0) {
            s.stats.rx_bytes += c->used;
            if (s.acm && s.a.escape_active) {
                acm_escape_sees(s, c->data_ptr, c->used);
                c->kind = kRawDataKind;
            }
        } else {
            ++s.stats.zlp_reads;
        }
    }
    forward(s, c);
    base_setup_read(s);
}

void complete_close(Inst &s) {
    SER_LOG("hsu_al_ser_base_i_internal_close, close_complete_cb 0x%8X", err_ptr_word(reinterpret_cast<void *>(s.close_cb)));
    s.closing = false;
    if (s.flush_timer != 0) hsu_timer_cancel(s.flush_timer);
    base_cancel_retry(s);
    base_cancel_dun(s);
    s.flush_running = 0;
    s.flush_cb = nullptr;
    s.close_after_flush = false;
    DSM_FREE_PACKET(&s.pending);
    DSM_FREE_PACKET(&s.recovered);
    if (s.tx_wm != nullptr) DSM_EMPTY_QUEUE(s.tx_wm);
    // The port's own transmit queue (and its lock) belongs to this open: a
    // later open may come in another start of the stack, on a new heap.
    if (s.own_tx.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&s.own_tx);
    DSM_FREE_PACKET(&s.read_chain);
    s.read_pending = 0;
    s.read_refused = 0;
    s.deferred_count = 0;
    hsu_al_dsm_utils_unregister_pool(s.pool);
    s.stream = SIO_NO_STREAM;
    s.tx_wm = s.rx_wm = nullptr;
    s.rx_cb = nullptr;
    on_closed(s);
}

}  // namespace

bool is_open(const Inst &s) { return s.stream != SIO_NO_STREAM; }

bool base_open(Inst &s, const OpenParams &p) {
    if (s.ctx == nullptr || p.pool == nullptr || p.pool->item_size == 0) return false;
    const sio_open_record &r = *p.record;
    s.port = r.port_id;
    s.func_code = hsu_conf_sel_port_to_func_code(r.port_id);
    s.stream = r.stream_id;
    s.mode = r.stream_mode;
    s.flow[0] = r.tx_flow;
    s.flow[1] = r.rx_flow;
    s.pool = p.pool;
    s.max_inflight = p.max_inflight > kMaxInflight ? kMaxInflight : p.max_inflight;
    s.tx_timeout = 0;
    s.rx_timeout = 0;
    s.rx_cb = r.rx_cb;
    s.aborts = 0;
    s.closing = false;
    s.close_cb = nullptr;
    s.flush_cb = nullptr;
    s.close_after_flush = false;
    s.transfer_in_flight = 0;
    s.abort_issued = 0;
    // One pool item per read, a whole number of 512-byte packets.
    s.read_size = p.pool->item_size & ~0x1FFu;
    if (s.read_size == 0) s.read_size = p.pool->item_size;
    DSM_FREE_PACKET(&s.pending);
    if (s.own_tx.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&s.own_tx);
    if (r.tx_queue != nullptr) {
        s.tx_wm = r.tx_queue;
    } else {
        dsm_queue_init(&s.own_tx, 0xFFFFFFFFu, &s.own_tx_q);
        s.tx_wm = &s.own_tx;
    }
    s.rx_wm = r.rx_cb != nullptr ? nullptr : r.rx_queue;
    if (s.retry_timer == 0) s.retry_timer = hsu_timer_create(kKeyRetry, HSU_TIMER_FLAG_AL_TASK, retry_expired, &s);
    if (s.flush_timer == 0) s.flush_timer = hsu_timer_create(kKeyFlush, HSU_TIMER_FLAG_AL_TASK, flush_expired, &s);
    if (is_modem(s) && s.dun_timer == 0) s.dun_timer = hsu_timer_create(kKeyDun, HSU_TIMER_FLAG_AL_TASK, dun_expired, &s);
    s.dun_small = 0;
    s.inbound_flow = 1;
    s.deferred_count = 0;
    s.waiting_pool = 0;
    s.read_refused = 0;
    s.stats = Stats{};
    hsu_al_dsm_utils_register_pool(s.pool);
    if (s.enabled) base_setup_read(s);
    return true;
}

void base_close(Inst &s, bool abort_writes) {
    s.deferred_count = 0;
    if (s.aborts != 0) ERR_FATAL(s.port, s.aborts, 0);
    s.closing = true;
    const bool read = s.read_pending && s.ctx != nullptr;
    const bool writes = abort_writes && s.inflight_count != 0 && s.ctx != nullptr;
    base_cancel_retry(s);
    if (!read && !writes) {
        SER_LOG("hsu_al_ser_base_close, no_rw_inprog, cb 0x%8X", err_ptr_word(reinterpret_cast<void *>(s.close_cb)));
        DSM_FREE_PACKET(&s.read_chain);
        s.read_pending = 0;
        complete_close(s);
        return;
    }
    s.aborts = uint8_t((read ? 1 : 0) + (writes ? 1 : 0));
    if (writes) {
        s.abort_issued = 1;
        if (cdc_abort_write(s.ctx) != 0) {
            while (s.inflight_count != 0) {
                free_inflight(s, 0);
                pop_inflight(s, 1);
            }
            if (drop_abort(s)) return;
        }
    }
    if (read && s.read_pending) {
        if (cdc_abort_read(s.ctx) != 0) {
            DSM_FREE_PACKET(&s.read_chain);
            s.read_pending = 0;
            drop_abort(s);
        }
    } else if (read) {
        // The read ended meanwhile.
        drop_abort(s);
    }
}

void base_transmit(Inst &s, dsm_item *chain) {
    if (!s.enabled) {
        ++s.stats.tx_dropped;
        if (!s.keep_tx || s.tx_wm == nullptr) DSM_FREE_PACKET(&chain);
        else DSM_ENQUEUE(s.tx_wm, &chain);
        return;
    }
    ++s.stats.tx_requests;
    if (s.inflight_count < s.max_inflight && !s.sending) {
        // Whatever already waits (a remainder, queued chains) goes first.
        if (s.pending != nullptr || !queue_empty(s)) {
            DSM_ENQUEUE(s.tx_wm, &chain);
            send_all(s);
        } else {
            s.sending = 1;
            const bool go_on = send_buffer(s, chain);
            s.sending = 0;
            if (go_on && s.inflight_count < s.max_inflight && (s.pending != nullptr || !queue_empty(s))) send_all(s);
        }
    } else {
        DSM_ENQUEUE(s.tx_wm, &chain);
    }
    base_arm_retry(s);
}

void base_arm_retry(Inst &s) {
    if (!s.enabled || s.tx_timeout != 0 || s.retry_armed || s.retry_timer == 0) return;
    if (s.inflight_count == 0 && s.pending == nullptr && queue_empty(s) && !s.read_refused) return;
    s.retry_armed = 1;
    hsu_timer_start(s.retry_timer, kRetryMs, HSU_TIMER_UNIT_MS);
}

void base_cancel_retry(Inst &s) {
    if (s.retry_timer != 0) hsu_timer_cancel(s.retry_timer);
    s.retry_armed = 0;
}

void base_cancel_dun(Inst &s) {
    if (s.dun_timer != 0) hsu_timer_cancel(s.dun_timer);
    s.dun_armed = 0;
}

void base_flush(Inst &s, sio_done_cb cb) {
    s.flush_cb = cb;
    if (s.enabled && s.ctx != nullptr) cdc_handle_tx_completion(s.ctx);
    if (s.flush_running) {
        SER_LOG("hsu_al_ser_base_flush_tx, already_called, cb 0x%8X", err_ptr_word(reinterpret_cast<void *>(cb)));
        return;
    }
    if (s.inflight_count == 0) {
        SER_LOG("hsu_al_ser_base_flush_tx, cb_called, cb 0x%8X", err_ptr_word(reinterpret_cast<void *>(cb)));
        complete_flush(s);
        return;
    }
    s.flush_running = 1;
    s.flush_elapsed = 0;
    SER_LOG("hsu_al_ser_base_flush_tx, start_timer, timeout %u", kFlushStepMs);
    hsu_timer_start(s.flush_timer, kFlushStepMs, HSU_TIMER_UNIT_MS);
}

void base_setup_read(Inst &s) {
    if (s.read_pending || s.read_chain != nullptr) return;
    if (is_modem(s) && s.dun_small >= kDunThrottleCount) {
        SER_LOG("DUN throttle, cnt %u", s.dun_small);
        if (s.rx_timeout == 0 && !s.dun_armed && s.dun_timer != 0) {
            s.dun_armed = 1;
            hsu_timer_start(s.dun_timer, kDunThrottleMs, HSU_TIMER_UNIT_MS);
        }
        s.dun_small = 0;
        return;
    }
    if (s.dun_armed) return;   // the throttle's expiry sets the read up
    if (!s.enabled || s.ctx == nullptr || !is_open(s) || s.closing || !s.inbound_flow) return;
    if (hsu_al_dsm_utils_pool_low(s.pool)) {
        s.waiting_pool = 1;
        SER_LOG("dsm_pool_not_available, dsm_pool_id %u", s.pool->pool_id);
        return;
    }
    dsm_item *c = hsu_al_dsm_utils_new_chain(s.pool, s.read_size);
    if (c == nullptr) {
        s.waiting_pool = 1;
        return;
    }
    s.waiting_pool = 0;
    void *bufs[1] = {c->data_ptr};
    const uint32_t sizes[1] = {s.read_size};
    s.read_chain = c;
    s.read_pending = 1;
    const int rc = cdc_read_multiple(s.ctx, bufs, sizes, 1, 0);
    if (rc != 0) {
        DSM_FREE_PACKET(&s.read_chain);
        s.read_pending = 0;
        // Refused for now (no transfer memory, its pipe going away): set up
        // again by the retry timer, as a refused write is sent again. A
        // suspended bus sets it up at resume.
        if (rc != CORE_ESUSPENDED) {
            SER_LOG("read refused, rc %d, retrying", rc);
            s.read_refused = 1;
            base_arm_retry(s);
        }
    }
}

void base_notify_dtr(Inst &s) { hsu_al_task_queue_command_unlocked(run_dtr_cb, &s); }

void base_enabled(Inst &s) {
    s.enabled = 1;
    if (!is_open(s) || s.aborts != 0) return;
    base_setup_read(s);
    if (s.keep_tx) base_arm_retry(s);
}

void base_disabled(Inst &s) {
    s.enabled = 0;
    if (!s.keep_tx) {
        base_cancel_retry(s);
        s.transfer_in_flight = 0;
    }
}

void base_resumed(Inst &s) {
    if (!s.inbound_flow || s.deferred_count != 0 || !s.enabled || !is_open(s)) return;
    if (s.keep_tx) base_arm_retry(s);
    if (!s.read_pending) {
        SER_LOG("hsu_al_ser_base_i_resumed, queuing_rx_buffer");
        base_setup_read(s);
    }
}

void base_replay_deferred(Inst &s) {
    const uint32_t n = s.deferred_count;
    int status[kMaxDeferred];
    uint32_t size[kMaxDeferred];
    std::memcpy(status, s.deferred_status, sizeof status);
    std::memcpy(size, s.deferred_size, sizeof size);
    s.deferred_count = 0;
    for (uint32_t i = 0; i < n; ++i) rx_done(s, status[i], size[i], true);
}

void base_drop_queued(Inst &s) { drop_all_tx(s); }

void restart_reads(dsm_pool *pool) {
    for (uint32_t i = 0; i < kAcmInstances + kObexInstances; ++i) {
        Inst &s = i < kAcmInstances ? acm_instance(i) : obex_instance(i - kAcmInstances);
        if (!is_open(s) || !s.waiting_pool || s.pool != pool) continue;
        SER_LOG("dsm_pool_many_cb_setup_read, dsm_pool_id %u", pool->pool_id);
        base_setup_read(s);
    }
}

void read_multi_complete(const int *statuses, void *const *, const uint32_t *bytes, uint32_t count, void *app) {
    Inst &s = *static_cast<Inst *>(app);
    for (uint32_t i = 0; i < count; ++i) {
        const int st = statuses[i];
        if (st != kDone && st != kCancelled && st != CDC_TRANSFER_ERROR) ERR_FATAL(s.port, st, 0);
        rx_done(s, st, bytes[i], false);
    }
}

void write_multi_complete(const int *statuses, void *const *, const uint32_t *, uint32_t count, void *app) {
    Inst &s = *static_cast<Inst *>(app);
    const uint32_t n = count < s.inflight_count ? count : s.inflight_count;
    const uint32_t before = s.inflight_count;
    uint32_t cancelled = 0;
    int first_cancel = -1;
    for (uint32_t i = 0; i < n; ++i) {
        int st = statuses[i];
        if (st == CDC_TRANSFER_ERROR) {
            ++s.stats.tx_errors;
            if (!s.keep_tx) continue;
            st = kCancelled;
        }
        if (st == kCancelled) {
            SER_LOG("CDC_TRANSFER_CANCELLED, ser_if_data_ptr 0x%X, is_abort_write_issued %d", err_ptr_word(&s),
                    s.abort_issued);
            ++cancelled;
            if (first_cancel < 0) first_cancel = int(i);
        } else if (st != kDone) {
            ERR_FATAL(s.port, st, 0);
        }
    }
    const bool ours = s.abort_issued != 0;
    if (cancelled != 0 && !ours && s.keep_tx && is_open(s)) {
        // The host went away (the function driver reports each request it
        // gives up): the cancelled chains go out again, in order, ahead of
        // the pending remainder, once nothing is in flight any more.
        for (uint32_t i = 0; i < n; ++i) {
            dsm_item *c = s.inflight[i].chain;
            if (statuses[i] == kDone || s.inflight[i].bounce != nullptr || c == nullptr) {
                free_inflight(s, i);
                continue;
            }
            s.inflight[i] = InFlight{};
            if (s.recovered == nullptr) s.recovered = c;
            else last_item(s.recovered)->pkt_ptr = c;
        }
        pop_inflight(s, n);
        if (s.inflight_count == 0) {
            last_item(s.recovered)->pkt_ptr = s.pending;
            s.pending = s.recovered;
            s.recovered = nullptr;
            if (s.aborts == 0 && !s.sending) hsu_al_task_queue_command(retry_now, &s);
        }
        return;
    }
    if (cancelled != 0 && !ours && s.keep_tx) {
        SER_LOG("recover_dropped_packet, unable_to_recover, pending_chain_cnt %u, req_num %u", before, n);
        s.stats.tx_unrecovered += cancelled;
    }
    s.stats.tx_cancelled += cancelled;
    for (uint32_t i = 0; i < n; ++i) free_inflight(s, i);
    pop_inflight(s, n);
    if (ours && s.inflight_count == 0 && s.flush_running) {
        // The flush's abort: the flush is over, whatever still waits.
        s.transfer_in_flight = 0;
        complete_flush(s);
        s.abort_issued = 0;
    }
    if (cancelled != 0 && drop_abort(s)) return;
    tx_idle_check(s);
    // Room in the window again: what waits goes now, not at the retry timer.
    if (cancelled == 0 && !ours && !s.sending && !s.reaping && s.aborts == 0 && is_open(s) &&
        (s.pending != nullptr || !queue_empty(s))) {
        s.reaping = 1;
        send_all(s);
        s.reaping = 0;
    }
}

}  // namespace hsu_al_ser
