// Transfers: TRBs and rings, starting and updating transfers, completion,
// the software time-out walk and aborts.
#include <string.h>

#include "err.h"
#include "udc_internal.h"

namespace udc {

namespace {

uint8_t next_pos(const Endpoint &e, uint8_t pos) {
    ++pos;
    return pos >= e.ring_len - 1 ? 0 : pos;
}

bool is_control(const Endpoint &e) { return e.phys < 2; }
bool is_iso(const Endpoint &e) { return e.type == CORE_XFER_ISOC && !is_control(e); }

void queue_remove(core_pipe *pipe, core_request *req) {
    if (pipe == nullptr) return;
    for (core_request **p = &pipe->queue.head; *p != nullptr; p = &(*p)->next) {
        if (*p != req) continue;
        *p = req->next;
        if (pipe->queue.tail == &req->next) pipe->queue.tail = p;
        req->next = nullptr;
        return;
    }
}

void queue_push_front(core_pipe *pipe, core_request *req) {
    req->next = pipe->queue.head;
    pipe->queue.head = req;
    if (req->next == nullptr) pipe->queue.tail = &req->next;
}

// The TRB (and its zero-length TRB) of one request.
void build_trb(Controller &c, Endpoint &e, Stream &s, core_request *r, bool last, bool first) {
    Trb &t = s.ring[s.enq];
    if (trb_hw_owned(t)) {
        UDC_LOG("DCD, run_out_of_TRB_resources");
        if (!is_iso(e)) ERR_FATAL(e.phys, s.enq, 0);
    }
    const bool read = !e.is_in;
    uint32_t size = r->transfer_size;
    r->filler = 0;
    if (read && e.mps != 0 && size % e.mps != 0) {
        const uint32_t whole = (size + e.mps - 1) / e.mps * e.mps;
        r->filler = whole - size;
        size = whole;
    }
    const uint32_t ctrl = is_control(e) ? uint32_t(c.ctrl_trb) : is_iso(e) ? uint32_t(TRB_ISOC_FIRST) : uint32_t(TRB_NORMAL);
    uint32_t w3 = (ctrl << kTrbCtrlShift) | kTrbHwo;
    if (read && !r->ends_transfer) w3 |= kTrbCsp;
    if (read && r->timeout_ms == 0) w3 |= kTrbIoc;
    // A bulk IN write is seen done by the time-out walk, unless its sender
    // waits for it (CORE_REQ_NOTIFY_DONE): then its last TRB interrupts.
    const bool notify = e.is_in && (r->flags & CORE_REQ_NOTIFY_DONE) != 0;
    r->zlp_added = 0;
    // A write of whole max packets ends with a zero-length packet; on the
    // control endpoint only when the reply is shorter than the host asked.
    const bool zlp = e.is_in && last && size != 0 && e.mps != 0 && size % e.mps == 0 && !is_iso(e) &&
                     (!is_control(e) || (r->flags & CORE_REQ_SHORT_REPLY));
    if (zlp) {
        r->zlp_added = 1;
    } else if (!is_bulk_in(e) && (last || r->ends_transfer)) {
        w3 |= kTrbLst | kTrbIsp;
    }
    if (notify && !zlp) w3 |= kTrbIoc;
    if (is_iso(e)) {
        w3 |= kTrbCsp;
        w3 &= ~(kTrbLst | kTrbIsp | kTrbIoc);
        if (last || first) w3 |= kTrbIsp;
        if (last) w3 |= kTrbIoc;
    }
    t.w[0] = r->buffer_phys;
    t.w[1] = 0;
    t.w[2] = size & kTrbSizeMask;
    __atomic_store_n(&t.w[3], w3, __ATOMIC_RELEASE);
    s.enq = next_pos(e, s.enq);
    if (!zlp) return;
    Trb &z = s.ring[s.enq];
    if (trb_hw_owned(z)) {
        UDC_LOG("DCD, run_out_of_TRB_resources");
        ERR_FATAL(e.phys, s.enq, 1);
    }
    z.w[0] = 0;
    z.w[1] = 0;
    z.w[2] = 0;
    uint32_t zw3 = (ctrl << kTrbCtrlShift) | kTrbIsp | kTrbHwo;
    if (!is_bulk_in(e)) zw3 |= kTrbLst;
    if (notify) zw3 |= kTrbIoc;
    __atomic_store_n(&z.w[3], zw3, __ATOMIC_RELEASE);
    s.enq = next_pos(e, s.enq);
}

// Walks the chain's TRBs from the completion position: how many requests
// finished (up to and including the first that ends its transfer), where
// the walk ended, and whether a set-up packet overtook a control stage.
struct Walk {
    uint32_t finished = 0;
    uint8_t pos = 0;
    bool setup_pending = false;
    bool first_still_owned = false;
};

Walk walk(Endpoint &e, Stream &s, bool mark_pending) {
    Walk w;
    w.pos = s.comp;
    for (core_request *r = s.chain; r != nullptr; r = r->next_chain) {
        if (!mark_pending && r->status == CORE_REQ_PENDING_HW) break;
        const Trb &t = s.ring[w.pos];
        const bool owned = trb_hw_owned(t);
        const uint8_t zpos = next_pos(e, w.pos);
        const bool zlp_owned = r->zlp_added && trb_hw_owned(s.ring[zpos]);
        if (owned || zlp_owned) {
            if (r == s.chain) {
                w.first_still_owned = true;
                if (mark_pending && !owned) UDC_LOG("first req ZLP_HWO=1, cur_req 0x%8X, EP 0x%X", r, e.phys);
            } else if (mark_pending) {
                if (!owned) UDC_LOG("req=PENDING ZLP_HWO=1, cur_req 0x%8X, EP 0x%X", r, e.phys);
                r->status = CORE_REQ_PENDING_HW;
            }
            break;
        }
        if (t.w[2] & kTrbSetupPending) w.setup_pending = true;
        const uint32_t left = t.w[2] & kTrbSizeMask;
        const uint32_t asked = r->transfer_size + r->filler;
        r->bytes_transferred = r->hw_accel ? 0 : (left <= asked ? asked - left : 0);
        w.pos = r->zlp_added ? next_pos(e, zpos) : zpos;
        ++w.finished;
        if (r->ends_transfer) break;
    }
    return w;
}

}  // namespace

bool is_bulk_in(const Endpoint &e) { return e.is_in && e.type == CORE_XFER_BULK && e.phys >= 2; }

void init_ring(Endpoint &e, Stream &s) {
    memset(s.ring, 0, sizeof(Trb) * e.ring_len);
    Trb &link = s.ring[e.ring_len - 1];
    link.w[0] = s.ring_phys;
    link.w[3] = (TRB_LINK << kTrbCtrlShift) | kTrbHwo;
    s.enq = s.comp = 0;
    s.ring_init = 1;
}

int enqueue(Controller &c, Endpoint &e, Stream &s, core_request *chain) {
    if (s.chain != nullptr && !is_bulk_in(e)) {
        UDC_LOG("DCD, ep_is_busy, EP 0x%X", e.phys);
        if (!is_iso(e)) ERR_FATAL(e.phys, 0, 0);
    }
    const bool live = is_bulk_in(e) && s.rsc != 0;
    if (!live && !(is_iso(e) && s.ring_init)) init_ring(e, s);
    const bool idle = s.chain == nullptr;
    core_request *const chain_before = s.chain;
    core_request *joined_to = nullptr;   // the request the chain joins (bulk IN)
    if (is_bulk_in(e) && s.chain != nullptr) {
        core_request *last = s.chain;
        while (last->next_chain != nullptr) last = last->next_chain;
        last->next_chain = chain;
        joined_to = last;
    } else {
        s.chain = chain;
    }
    const uint8_t enq_before = s.enq;
    e.last_req = *chain;
    const uint32_t first_trb = s.ring_phys + uint32_t(s.enq) * sizeof(Trb);
    uint32_t count = 0;
    for (core_request *r = chain; r != nullptr; r = r->next_chain, ++count)
        build_trb(c, e, s, r, r->next_chain == nullptr, idle && r == chain);
    int rc;
    if (live) {
        UDC_LOG("UPDATE_XFER, EP 0x%X, xfer_rsc = %u", e.phys, s.rsc);
        rc = ep_cmd(c, e.phys, CMD_UPDATE_TRANSFER | (uint32_t(s.rsc) << 16));
    } else {
        UDC_LOG("START_XFER, EP 0x%X", e.phys);
        rc = ep_cmd(c, e.phys, CMD_START_TRANSFER | (chain->hw_accel ? kCmdInterrupt : 0u), 0, first_trb);
        if (rc > 0 && s.rsc == 0) {
            s.rsc = uint16_t(rc);
            UDC_LOG("SAVE_XFER_RSC %u, EP 0x%X", s.rsc, e.phys);
        }
    }
    if (rc < 0) {
        UDC_LOG("DCD, udc_dcd_write_ep_cmd_failed, EP 0x%X", e.phys);
        // The controller did not take the chain: it is the caller's again,
        // and its TRBs are given back, so that nothing here refers to it.
        for (uint8_t pos = enq_before; pos != s.enq; pos = next_pos(e, pos))
            __atomic_store_n(&s.ring[pos].w[3], 0u, __ATOMIC_RELEASE);
        s.enq = enq_before;
        if (joined_to != nullptr) joined_to->next_chain = nullptr;
        else s.chain = chain_before;
        return rc;
    }
    if (count == 1) UDC_LOG("single_request, EP 0x%X", e.phys);
    else UDC_LOG("multiple_requests, EP 0x%X", e.phys);
    return 0;
}

int send_io_request(Controller &c, core_pipe *pipe, core_request *chain) {
    if (chain == nullptr) {
        UDC_LOG("DCD, bad_request");
        return HSU_OS_EINVAL;
    }
    Endpoint *e;
    if (pipe == nullptr) {
        e = &c.eps[(chain->flags & CORE_REQ_OUT) ? 0 : 1];
    } else {
        e = ep_of_pipe(c, pipe);
        if (e == nullptr || e->streams == nullptr) {
            UDC_LOG("DCD, bad_pipe");
            return HSU_OS_EINVAL;
        }
    }
    if (chain->timeout_ms != 0 && e->timeout_task != nullptr) {
        JTASK_SCHEDULE(e->timeout_task, chain->timeout_ms, timeout_job, e);
        e->timeout_scheduled = 1;
    }
    if (is_control(*e)) {
        UDC_CTRL_LOG("ctrl_pending_request, EP 0x%X, event 3", e->phys);
        ctrl_sm_notify(c, *e, chain, SM_REQUEST_QUEUED);
        return 0;
    }
    return enqueue(c, *e, e->streams[0], chain);
}

int start_next_transfer(Controller &c, Endpoint &e) {
    if (is_control(e)) {
        UDC_LOG("DCD, cant_start_next_transfer_for_ep0");
        return HSU_OS_EINVAL;
    }
    core_pipe *pipe = e.pipe;
    if (pipe == nullptr || pipe->queue.head == nullptr) {
        UDC_LOG("pipe req q empty, EP 0x%X", e.phys);
        return 0;
    }
    UDC_LOG("w pipe req q, EP 0x%X", e.phys);
    core_request *req = pipe->queue.head;
    if (is_iso(e) || is_bulk_in(e)) queue_remove(pipe, req);
    return enqueue(c, e, e.streams[0], req);
}

// Completes what the hardware has finished of the stream's chain: one
// transfer (up to a request that ends it), one callback for it.
void handle_completion(Controller &c, Endpoint &e, Stream &s) {
    core_request *head = s.chain;
    if (head == nullptr) return;
    if (head->status == CORE_REQ_PENDING_HW) {
        UDC_LOG("first req is PENDING, cur_req 0x%8X, EP 0x%X", head, e.phys);
        for (core_request *r = head; r != nullptr; r = r->next_chain) r->status = CORE_REQ_QUEUED;
        return;
    }
    core_pipe *pipe = e.pipe;
    const bool aborting = pipe != nullptr && pipe->state == CORE_PIPE_ABORTING;
    bool cancelled = false;
    for (core_request *r = head; r != nullptr; r = r->next_chain) cancelled = cancelled || r->status == CORE_REQ_CANCELLED;
    Walk w;
    if (aborting || cancelled) {
        for (core_request *r = head; r != nullptr; r = r->next_chain) ++w.finished;
        w.pos = s.enq;
    } else {
        w = walk(e, s, false);
    }
    if (w.finished == 0) return;
    // Split the finished part from what is still pending.
    core_request *tail = head;
    for (uint32_t i = 1; i < w.finished; ++i) tail = tail->next_chain;
    core_request *rest = tail->next_chain;
    tail->next_chain = nullptr;
    s.chain = rest;
    s.comp = w.pos;
    for (core_request *r = rest; r != nullptr; r = r->next_chain) r->status = CORE_REQ_QUEUED;
    uint32_t count = 0;
    for (core_request *r = head; r != nullptr; r = r->next_chain) {
        UDC_LOG("bytes_xferred %u, EP 0x%X", r->bytes_transferred, e.phys);
        if (r->status == CORE_REQ_QUEUED) r->status = CORE_REQ_COMPLETED;
        else if (r->status != CORE_REQ_CANCELLED) UDC_LOG("DCD, request_status_incompatible_for_completion");
        ++count;
    }
    head->completed_count = count;
    // From inside the time-out job the task cannot be stopped (it runs): a
    // stop would leave it stopping, and a read queued by the completion
    // below could not schedule its own time-out.
    if (e.timeout_scheduled && rest == nullptr && e.timeout_task != nullptr && !e.in_timeout_job) {
        jtask_stop(e.timeout_task);
        e.timeout_scheduled = 0;
    }
    if (is_control(e)) {
        if (w.setup_pending) {
            // A set-up packet overtook this stage: the host has moved on.
            UDC_LOG("DCD, setup_pending_bit_is_on");
            head->status = CORE_REQ_CANCELLED;
            if (head->complete != nullptr) head->complete(head);
            ctrl_abandon(c);
            return;
        }
        ctrl_sm_notify(c, e, head, SM_XFER_COMPLETE);
        if (head->complete != nullptr) head->complete(head);
        return;
    }
    // Every finished request leaves the pipe's queue: one left there would
    // be started again once freed.
    for (core_request *r = head; r != nullptr; r = r->next_chain) queue_remove(pipe, r);
    if (rest != nullptr && !is_bulk_in(e)) {
        queue_push_front(pipe, rest);
    } else if (rest == nullptr && !aborting) {
        if (start_next_transfer(c, e) != 0) UDC_LOG("DCD, failed_starting_next_transfer");
        if (is_iso(e) && e.iso_not_ready) {
            if (ep_cmd(c, e.phys, CMD_END_TRANSFER | kCmdForceRm | (uint32_t(s.rsc) << 16)) < 0)
                UDC_LOG("DCD, abort_xfer_failed_for_ISOC");
        }
    }
    if (head->complete != nullptr) head->complete(head);
}

// The software time-out walk: collects transfers whose TRBs the hardware
// gave back without an interrupt (bulk IN, reads with a time-out).
void handle_timeout(Controller &c, Endpoint &e) {
    if (e.streams == nullptr) return;
    for (uint16_t i = 0; i < e.stream_count; ++i) {
        Stream &s = e.streams[i];
        for (;;) {
            if (s.chain == nullptr) break;
            const Walk w = walk(e, s, true);
            if (s.chain->timeout_ms != 0 && e.timeout_task != nullptr) {
                if (JTASK_SCHEDULE(e.timeout_task, s.chain->timeout_ms, timeout_job, &e) != 0)
                    UDC_LOG("DCD, error_scheduling_timeout_task");
                else
                    e.timeout_scheduled = 1;
            }
            if (w.finished == 0) break;
            core_request *before = s.chain;
            handle_completion(c, e, s);
            if (s.chain == before) {
                UDC_LOG("DCD, error_in_udc_dcd_handle_xfer_completion");
                break;
            }
        }
    }
}

// Completes a chain as cancelled: one callback per transfer in it.
void dequeue_chain(Endpoint &e, core_request *chain) {
    while (chain != nullptr) {
        core_request *head = chain;
        core_request *tail = head;
        uint32_t count = 1;
        tail->status = CORE_REQ_CANCELLED;
        while (!tail->ends_transfer && tail->next_chain != nullptr) {
            tail = tail->next_chain;
            tail->status = CORE_REQ_CANCELLED;
            ++count;
        }
        chain = tail->next_chain;
        tail->next_chain = nullptr;
        head->completed_count = count;
        UDC_LOG("req_is_dequeued_for_ep, EP 0x%X, count %d", e.phys, count);
        if (head->complete != nullptr) head->complete(head);
        else UDC_LOG("complete_cb_missing, EP 0x%X, req 0x%X", e.phys, head);
    }
}

int abort_ep(Controller &c, Endpoint &e) {
    core_pipe *pipe = e.pipe;
    if (pipe != nullptr) pipe->state = CORE_PIPE_ABORTING;
    if (is_iso(e)) {
        e.iso_in_progress = 0;
        e.iso_not_ready = 0;
    }
    int rc = 0;
    for (uint16_t i = 0; e.streams != nullptr && i < e.stream_count; ++i) {
        Stream &s = e.streams[i];
        if (s.chain == nullptr) {
            UDC_LOG("DCD, nothing_to_abort, EP 0x%X", e.phys);
            // A bulk IN transfer outlives its writes (their TRBs end
            // nothing): the controller holds it until it is ended, and
            // would refuse the next START_TRANSFER on this endpoint.
            if (is_bulk_in(e) && s.rsc != 0) {
                if (ep_cmd(c, e.phys, CMD_END_TRANSFER | kCmdInterrupt | kCmdForceRm | (uint32_t(s.rsc) << 16)) < 0) {
                    UDC_LOG("DCD, udc_dcd_write_ep_cmd_failed, EP 0x%X", e.phys);
                    rc = HSU_OS_EFAIL;
                }
                s.rsc = 0;
                s.ring_init = 0;
                s.enq = s.comp = 0;
            }
            continue;
        }
        if (const DbmEp *d = dbm_of_phys(c, e.phys)) {
            set_bits(c, WRAP(0x298), 1u << d->dbm_ep);
            UDC_LOG("trb_for_abort_xfer_infinite_mode, dbm_ep_num %u", d->dbm_ep);
        }
        if (ep_cmd(c, e.phys, CMD_END_TRANSFER | kCmdInterrupt | kCmdForceRm | (uint32_t(s.rsc) << 16)) < 0) {
            UDC_LOG("DCD, udc_dcd_write_ep_cmd_failed, EP 0x%X", e.phys);
            rc = HSU_OS_EFAIL;
        }
        if (!is_iso(e)) {
            s.rsc = 0;
            s.ring_init = 0;
        }
        s.enq = s.comp = 0;
        core_request *chain = s.chain;
        s.chain = nullptr;
        for (core_request *r = chain; r != nullptr; r = r->next_chain) queue_remove(pipe, r);
        dequeue_chain(e, chain);
    }
    if (e.timeout_scheduled && e.timeout_task != nullptr) {
        jtask_stop(e.timeout_task);
        e.timeout_scheduled = 0;
    }
    while (pipe != nullptr && pipe->queue.head != nullptr) {
        core_request *req = pipe->queue.head;
        pipe->queue.head = req->next;
        if (pipe->queue.head == nullptr) pipe->queue.tail = &pipe->queue.head;
        req->next = nullptr;
        dequeue_chain(e, req);
    }
    if (pipe != nullptr) pipe->state = CORE_PIPE_ENABLED;
    return rc;
}

}  // namespace udc
