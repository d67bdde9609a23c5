// The network instance's frame path: a ring of 8 uncached receive buffers
// read as one chain, delivered on the adaptation task to the IP stack or
// the multiplexer; downlink frames sent from their supplier's buffers on 5
// transmit records, each buffer given back exactly once.
#include <cstring>
#include <utility>

#include "err.h"
#include "hsu_al_ecm_i.h"
#include "hsu_al_mem.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "hsu_os_abstract.h"
#include "hw_io.h"

namespace hsu_al_ecm {

namespace {

// Records of a receive chain handed to the task and not yet forwarded (a
// reset takes them back; the task then skips them).
uint8_t g_queued[kRxCount];

uint32_t index_of(const Instance &s, const Rb *r) { return uint32_t(r - s.rx); }

void release(Rb &r) {
    r.free = 1;
    r.ready = 0;
    r.length = 0;
}

bool all_free(const Instance &s) {
    for (const Rb &r : s.rx)
        if (!r.free) return false;
    return true;
}

uint32_t buffer_size(const Instance &s) { return s.rx_read_size + (s.std_ecm ? 0 : kHeadroom); }

// The read size: the item-size setting (at least 2048) rounded down to
// whole packets; the buffers are made that large, so a read never passes
// its buffer.
void choose_read_size(Instance &s) {
    uint32_t item = hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_SIZE);
    if (item < kMinItemSize) item = kMinItemSize;
    if (item > 0xFFFFu) item = 0xFFFFu;
    s.rx_read_size = item / kPacketSize * kPacketSize;
}

bool make_rx_buffers(Instance &s) {
    for (Rb &r : s.rx) {
        if (r.virt != nullptr) continue;
        void *v = nullptr;
        uint32_t pa = 0;
        if (usb_alloc_memory(buffer_size(s), &v, &pa) == 0) {
            ECM_LOG("failed_to_allocate_mem_for_buffer");
            return false;
        }
        r.virt = static_cast<uint8_t *>(v);
        r.phys = pa;
    }
    return true;
}

void give_back(Instance &s, void *handle) {
    if (s.std_ecm) {
        if (s.ip_tx_free != nullptr) s.ip_tx_free(handle);
    } else if (s.dmux_rx_done != nullptr) {
        s.dmux_rx_done(s.dmux_handle, static_cast<bam_dmux_bufdesc *>(handle));
    }
}

// A downlink record done with: its buffer back to the supplier, once.
void finish_tx(Instance &s, Rb &r) {
    void *handle = r.owner;
    r.owner = nullptr;
    r.virt = nullptr;
    r.phys = 0;
    release(r);
    give_back(s, handle);
}

Rb *free_tx(Instance &s) {
    for (Rb &r : s.tx)
        if (r.free) return &r;
    return nullptr;
}

void start_tx_timer(Instance &s) {
    if (s.tx_timer == 0 || s.tx_timer_running) return;
    s.tx_timer_running = true;
    hsu_timer_start(s.tx_timer, kTxTimerMs, HSU_TIMER_UNIT_MS);
}

void handle_tx_complete(void *arg) {
    Instance &s = *static_cast<Instance *>(arg);
    s.tx_timer_running = false;
    if (!s.enabled) return;
    if (cdc_handle_tx_completion(s.cdc) != 0) ECM_LOG("failed");
    if ((free_tx(s) == nullptr && s.inbound_on) || s.tx_pending != 0) start_tx_timer(s);
}

void write(Instance &s, Rb &r) {
    ++s.stats.tx_packets;
    void *const buffers[1] = {reinterpret_cast<void *>(uintptr_t{r.phys})};
    const uint32_t sizes[1] = {r.length};
    const int rc = cdc_write_multiple(s.cdc, buffers, sizes, 1, 0);
    if (rc == 0) {
        s.submitted.push(&r);
        if (++s.tx_pending > s.tx_pending_max) s.tx_pending_max = s.tx_pending;
        if (s.tx_pending > s.stats.tx_pending_max) s.stats.tx_pending_max = s.tx_pending;
        // The controller reports sent frames only when asked: the timer
        // asks, so that the last frame's buffer goes back without waiting
        // for the next one.
        start_tx_timer(s);
    } else if (rc == kSuspended) {
        // Sent again on resume; the supplier's handle stays with the record
        // so that a reset can give the buffer back.
        s.suspended.push(&r);
    } else {
        ERR_FATAL(rc, r.length, 0);
    }
    cdc_handle_tx_completion(s.cdc);
}

void send_tx_buffer(Instance &s, Rb &r) {
    if (r.length == 0 || r.length > kMaxFrame) {
        ECM_LOG("dropping the packet, Len = %u", r.length);
        ++s.stats.dropped;
        finish_tx(s, r);
        return;
    }
    s.stats.tx_bytes += r.length;
    if (r.phys == 0) {
        ECM_LOG("Error: Addr passed by ZVTI layer is not mapped");
        finish_tx(s, r);
        return;
    }
    write(s, r);
}

void tx_data(Instance &s, void *handle, void *buffer, uint32_t length) {
    if (buffer == nullptr) {
        ECM_LOG("tx buffer is NULL");
        return;
    }
    hsu_os_assert_not_in_isr();
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    if (s.state != kOpen) {
        ++s.stats.dropped;
        ERR_FATAL(s.state, 0, 0);
    }
    if (!has_bulk_in(s)) {
        // A control-only function has no endpoint to send frames on.
        ECM_LOG("no_bulk_in, dropping packet");
        give_back(s, handle);
        ++s.stats.dropped;
        return;
    }
    Rb *r = free_tx(s);
    if (r == nullptr && s.cdc != nullptr) {
        // The controller reports sent frames only when asked: the records
        // of frames the host has taken come back before a frame is dropped
        // for want of one (else a burst right after one the host read is
        // lost until the completion timer runs).
        cdc_handle_tx_completion(s.cdc);
        r = free_tx(s);
    }
    if (r == nullptr) {
        if (s.tx_drops_logged++ % 5 == 0) ECM_LOG("DL No free rb, dropping packet ");
        give_back(s, handle);
        ++s.stats.dropped;
        start_tx_timer(s);
        return;
    }
    r->virt = static_cast<uint8_t *>(buffer);
    r->phys = sim_virt_to_phys(buffer);
    r->length = length;
    r->owner = handle;
    r->free = 0;
    if (!s.enabled || (s.keep_mode && !s.keep_released)) {
        s.parked.push(r);
        return;
    }
    send_tx_buffer(s, *r);
}

// Hands the ready records from the given one on to the adaptation task.
void deliver(Instance &s, uint32_t from) {
    for (uint32_t i = from; i < kRxCount; ++i) {
        Rb &r = s.rx[i];
        if (!r.ready || r.length > s.rx_read_size) continue;
        if (r.length == 0) {
            ECM_LOG("zero length rb 0x%X", &r);
            release(r);
            continue;
        }
        if (s.dmux_write == nullptr && s.ip_rx == nullptr) {
            ECM_LOG("No Rx callback AND no Rx Q. Packet dropped rb 0x%X ", &r);
            release(r);
            ++s.stats.dropped;
            break;
        }
        r.ready = 0;
        r.owner = &s;
        g_queued[i] = 1;
        hsu_al_task_put(HSU_AL_TASK_QUEUE_NET_DATA, &r.task_link);
    }
}

}  // namespace

// Runs on the adaptation task without the lock: the IP stack and the
// multiplexer are never called with it held.
void hsu_al_ecm_forward_rx_to_app(void *arg) {
    Rb &r = *static_cast<Rb *>(arg);
    Instance &s = g.inst;
    hsu_al_ecm_ip_rx_fn ip_rx = nullptr;
    int (*dmux_write)(bam_dmux_handle, void *, void *, uint32_t) = nullptr;
    bam_dmux_handle handle = nullptr;
    uint8_t *virt = nullptr;
    uint32_t length = 0;
    {
        HsuGiantGuard lock(__FILE_NAME__, __LINE__);
        const uint32_t i = index_of(s, &r);
        if (i >= kRxCount) ERR_FATAL(i, 0, 0);
        if (!g_queued[i]) return;   // taken back by a reset
        g_queued[i] = 0;
        if (r.owner == nullptr) ERR_FATAL(i, 0, 0);
        virt = r.virt;
        length = r.length;
        if (s.std_ecm) {
            if (s.ip_rx == nullptr) ERR_FATAL(0, 0, 0);
            if (!s.enabled) {
                ECM_LOG(" rx_func_ptr_std is NULL or instance is disabled ");
                release(r);
                if (all_free(s)) setup_read(s);
                return;
            }
            ip_rx = s.ip_rx;
        } else {
            if (s.dmux_write == nullptr) ERR_FATAL(0, 0, 0);
            if (s.dmux_handle == nullptr || !s.enabled) {
                ECM_LOG(" rx_func_ptr or dmux handle is NULL or instance is disabled ");
                release(r);
                if (all_free(s)) setup_read(s);
                return;
            }
            dmux_write = s.dmux_write;
            handle = s.dmux_handle;
        }
    }
    if (ip_rx != nullptr) {
        ip_rx(virt, length);
        return;
    }
    const int rc = dmux_write(handle, nullptr, virt, length);
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    if (rc == BAM_DMUX_OK) {
        ++s.stats.rx_frames;
    } else if (rc == BAM_DMUX_EFLOW) {
        ECM_LOG("Flow disabled ");
        s.inbound_on = false;
        release(r);
        ++s.stats.dropped;
    } else {
        ERR_FATAL(rc, length, 0);
    }
}

namespace {

// The receive buffer of a delivered frame is back.
void free_rx_buffer(void *buffer) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Instance &s = g.inst;
    for (Rb &r : s.rx) {
        if (r.virt == nullptr || r.virt != buffer) continue;
        release(r);
        // A new chain once every buffer of the last one is back, in
        // whatever order they return.
        if (all_free(s)) setup_read(s);
        return;
    }
    ECM_LOG("unknown_rx_buffer 0x%X", buffer);
}

Rb *rx_of(Instance &s, void *buffer) {
    const uint32_t pa = uint32_t(reinterpret_cast<uintptr_t>(buffer));
    for (Rb &r : s.rx) {
        const uint32_t at = r.phys + (s.std_ecm ? 0 : kHeadroom);
        if (r.virt != nullptr && at == pa) return &r;
    }
    return nullptr;
}

}  // namespace

void hsu_al_ecm_open_data(Instance &s) {
    bam_dmux_handle h = nullptr;
    if (!s.std_ecm) {
        if (bam_dmux_open(kDmuxChannel, &s, dmux_event_cb, free_rx_buffer_cb, tx_data_cb, &h) != 0 || h == nullptr) {
            ECM_LOG("Dmux can not be opened");
            return;
        }
    }
    if (s.state == kBound) s.state = kHalfOpen;
    else if (s.state == kHalfOpen) s.state = kOpen;
    else ERR_FATAL(s.state, 0, 0);
    if (!s.std_ecm) {
        s.dmux_handle = h;
        s.dmux_write = bam_dmux_write;
        s.dmux_rx_done = bam_dmux_rx_done;
    }
    if (!s.lists_made) {
        for (Rb &r : s.tx) {
            r = Rb{};
            r.free = 1;
        }
        for (uint32_t i = 0; i < kTxCount; ++i) s.tx[i].next = i + 1 < kTxCount ? &s.tx[i + 1] : nullptr;
        for (Rb &r : s.rx) {
            r = Rb{};
            r.free = 1;
        }
        for (uint32_t i = 0; i < kRxCount; ++i) s.rx[i].next = i + 1 < kRxCount ? &s.rx[i + 1] : nullptr;
        s.rx_count = kRxCount;
        s.lists_made = true;
    }
    if (s.tx_timer == 0) {
        s.tx_timer = hsu_timer_create(HSU_TIMER_KEY_ECM_TX, HSU_TIMER_FLAG_AL_TASK, handle_tx_complete, &s);
        if (s.tx_timer == 0) ERR_FATAL(0, 0, 0);
    }
    choose_read_size(s);
    // A close gave the buffers' memory back: this open makes new ones (a
    // function without bulk OUT never reads, and needs none).
    if (has_bulk_out(s) && !make_rx_buffers(s)) ERR_FATAL(buffer_size(s), 0, 0);
    s.rx_current = &s.rx[0];
    if (s.std_ecm && s.inbound_on) setup_read(s);
}

void setup_read(Instance &s) {
    if (!s.enabled || !s.lists_made || s.rx_closing || !has_bulk_out(s)) return;
    if (s.rx_count > kRxCount) ERR_FATAL(s.rx_count, 0, 0);
    if (!all_free(s)) {
        ECM_LOG("No free rb's");
        return;
    }
    for (const Rb &r : s.rx)
        if (r.virt == nullptr) return;   // closed: no buffers until the next open
    for (uint32_t i = 0; i < kRxCount; ++i) {
        Rb &r = s.rx[i];
        uint32_t at = r.phys;
        if (!s.std_ecm) {
            const uint32_t sig = BAM_DMUX_RESV_SIG;
            std::memcpy(r.virt, &sig, sizeof sig);
            at += kHeadroom;
        }
        s.rx_buffers[i] = reinterpret_cast<void *>(uintptr_t{at});
        s.rx_sizes[i] = s.rx_read_size;
        r.free = 0;
        r.ready = 0;
        r.length = 0;
    }
    s.rx_current = &s.rx[0];
    s.rx_done = 0;
    const int rc = cdc_read_multiple(s.cdc, s.rx_buffers, s.rx_sizes, kRxCount, kRxTimeoutMs);
    if (rc == 0) {
        ECM_LOG("Rx buffer submitted");
        return;
    }
    for (Rb &r : s.rx) release(r);
    if (rc != kSuspended) ERR_FATAL(rc, 0, 0);
}

void enable_inbound_flow(Instance &s) {
    if (s.inbound_on) return;
    s.inbound_on = true;
    if (s.enabled) {
        ECM_LOG(" setup UL ");
        setup_read(s);
    }
}

void reset_rx(Instance &s, bool release_memory) {
    // Memory given back must not stay with the controller: reads still
    // queued are cancelled first.
    if (release_memory && s.enabled && s.cdc != nullptr && !all_free(s)) {
        s.rx_closing = true;
        cdc_abort_read(s.cdc);
        s.rx_closing = false;
    }
    for (uint32_t i = 0; i < kRxCount; ++i) {
        Rb &r = s.rx[i];
        if (g_queued[i]) hsu_al_task_take_back(HSU_AL_TASK_QUEUE_NET_DATA, &r.task_link);
        g_queued[i] = 0;
        release(r);
        r.owner = nullptr;
        if (release_memory && r.virt != nullptr) {
            if (usb_free_memory(r.virt) == 0) ERR_FATAL(i, 0, 0);
            r.virt = nullptr;
            r.phys = 0;
        }
    }
    s.rx_current = &s.rx[0];
    s.rx_done = 0;
}

void reset_tx(Instance &s) {
    // What the controller still holds is cancelled first: the completions
    // give those buffers back.
    if (!s.submitted.empty() && s.cdc != nullptr && s.enabled) cdc_abort_write(s.cdc);
    for (RbQueue *q : {&s.submitted, &s.parked, &s.suspended})
        while (Rb *r = q->pop()) finish_tx(s, *r);
    s.tx_pending = 0;
}

void stop_tx_timer(Instance &s) {
    if (s.tx_timer != 0 && s.tx_timer_running) hsu_timer_cancel(s.tx_timer);
    s.tx_timer_running = false;
}

void send_parked(Instance &s) {
    while (Rb *r = s.parked.pop()) send_tx_buffer(s, *r);
}

void send_suspended(Instance &s) {
    RbQueue again;
    std::swap(again, s.suspended);
    while (Rb *r = again.pop()) write(s, *r);
}

void read_multi_complete(const int *statuses, void *const *buffers, const uint32_t *bytes, uint32_t n, void *app) {
    Instance &s = of(app);
    if (n == 0) ERR_FATAL(0, 0, 0);
    ++s.stats.rx_chains;
    Rb *first = rx_of(s, buffers[0]);
    if (first == nullptr) ERR_FATAL(0, 0, 0);
    const uint32_t from = index_of(s, first);
    if (!s.enabled || !s.inbound_on) {
        // Nothing is delivered; the buffers are free for the next chain.
        for (uint32_t k = 0; k < n; ++k)
            if (Rb *r = rx_of(s, buffers[k])) release(*r);
        if (s.enabled) s.stats.dropped += n;
        return;
    }
    bool last_done = false;
    for (uint32_t k = 0; k < n; ++k) {
        Rb *r = rx_of(s, buffers[k]);
        if (r == nullptr) ERR_FATAL(k, 0, 0);
        const uint32_t i = index_of(s, r);
        if (statuses[k] == CDC_TRANSFER_ERROR) {
            ++s.stats.rx_errors;
            for (uint32_t j = i; j < kRxCount; ++j) release(s.rx[j]);
            deliver(s, from);
            s.rx_done = 0;
            if (all_free(s)) setup_read(s);
            return;
        }
        if (statuses[k] == CDC_TRANSFER_CANCELLED) {
            // An abort (a bus suspend, a close) cancels the whole chain: its
            // later buffers are free as well, or no read could be set up
            // again on the resume.
            for (uint32_t j = i; j < kRxCount; ++j)
                if (!s.rx[j].ready) release(s.rx[j]);
            deliver(s, from);
            s.rx_done = 0;
            return;
        }
        if (statuses[k] != CDC_TRANSFER_OK) ERR_FATAL(statuses[k], 0, 0);
        r->length = bytes[k] & 0xFFFFu;
        r->ready = 1;
        if (r->length == 0) ++s.stats.rx_zlp;
        else s.stats.rx_bytes += r->length;
        if (r->next == nullptr) last_done = true;
    }
    deliver(s, from);
    if (last_done) {
        s.rx_done = 0;
        if (all_free(s)) setup_read(s);
    } else {
        s.rx_current = &s.rx[from + n < kRxCount ? from + n : kRxCount - 1];
        s.rx_done += n;
    }
}

void write_multi_complete(const int *statuses, void *const *, const uint32_t *, uint32_t n, void *app) {
    Instance &s = of(app);
    bool failed = false;
    for (uint32_t k = 0; k < n; ++k) {
        Rb *r = s.submitted.pop();
        if (r == nullptr) {
            if (s.keep_mode) ERR_FATAL(k, n, 0);
            break;
        }
        if (s.tx_pending != 0) --s.tx_pending;
        switch (statuses[k]) {
        case CDC_TRANSFER_OK:
            if (s.tx_timer_running) stop_tx_timer(s);
            break;
        case CDC_TRANSFER_ERROR:
            ++s.stats.tx_errors;
            failed = true;
            break;
        case CDC_TRANSFER_CANCELLED: failed = true; break;
        default: ERR_FATAL(statuses[k], 0, 0);
        }
        finish_tx(s, *r);
    }
    if (failed) {
        ECM_LOG("Tx ERR/CNCL");
        stop_tx_timer(s);
    }
}

void dmux_event_cb(bam_dmux_handle, void *priv, uint32_t event, void *) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Instance &s = of(priv);
    if (event == BAM_DMUX_EVENT_OPENED) {
        s.dmux_ready = true;
        s.inbound_on = true;
        if (s.enabled) setup_read(s);
    } else if (event == BAM_DMUX_EVENT_TX_RESUME) {
        enable_inbound_flow(s);
    }
}

void free_rx_buffer_cb(bam_dmux_handle, void *priv, void *, void *buffer, uint32_t, int32_t) {
    (void)of(priv);
    free_rx_buffer(buffer);
}

void tx_data_cb(bam_dmux_handle, void *priv, bam_dmux_bufdesc *desc, void *buffer, uint32_t length) {
    tx_data(of(priv), desc, buffer, length);
}

void ip_return_buffer(void *buffer) { free_rx_buffer(buffer); }

// Only an open standard-ECM instance carries the IP stack's frames: the
// vendor-specific form's given-back buffers are the multiplexer's, and an
// instance that is not open has no pipes (fatal in tx_data). Any other
// frame is given back at once and counted.
void ip_transmit(void *buffer, void *handle, uint32_t length) {
    Instance &s = g.inst;
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    if (!s.std_ecm || s.state != kOpen) {
        ++s.stats.dropped;
        if (s.ip_tx_free != nullptr) s.ip_tx_free(handle);
        return;
    }
    tx_data(s, handle, buffer, length);
}

}  // namespace hsu_al_ecm
