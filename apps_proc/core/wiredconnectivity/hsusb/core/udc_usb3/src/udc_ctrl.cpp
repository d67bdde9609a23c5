// The control endpoint's stage machine: set-up, data and status stages on
// the two control endpoints, and their aborts.
#include "err.h"
#include "udc_internal.h"

namespace udc {

namespace {

const char *state_name(uint8_t s) {
    switch (s) {
    case CTRL_SETUP_START: return "setup_start";
    case CTRL_SETUP_RECEIVED: return "setup_received";
    case CTRL_DATA_OR_STATUS2: return "data_or_status2";
    case CTRL_DATA: return "data";
    case CTRL_STATUS3_IN: return "status3_in";
    case CTRL_STATUS3_OUT: return "status3_out";
    default: return "unknown";
    }
}

// A control endpoint has a single stream, as enable_ep0 sets it up. The streams must exist
// already; abort_ep0 checks that before it comes here.
Stream &stream(Controller &c, uint8_t ep) { return c.eps[ep].streams[0]; }

// The common way out for an event that does not fit the state: both control endpoints are stalled
// where a stage is in progress, and the machine goes back to waiting for a set-up packet.
void sm_error(Controller &c) {
    UDC_CTRL_LOG("DCD, unexpected_pack/event, state %u", c.ctrl_state);
    if (abort_ep0(c, true) != 0) UDC_CTRL_LOG("DCD, abort_ep0_failed");
}

// Queues the pending stage on a control endpoint.
void queue_stage(Controller &c, uint8_t ep, core_request *req) {
    c.ctrl_pending = nullptr;
    c.not_ready_seen = 0;
    if (ep == 0) {
        UDC_CTRL_LOG("queue, data_OUT_request");
        // An empty IN request is a status stage only if the set-up packet had wLength 0. With
        // wLength 64 and an answer of 0 bytes, ctrl_trb is TRB_CONTROL_DATA, and the request is an
        // empty data stage with a status stage still to come.
        c.ctrl_state = CTRL_DATA;
    } else if (req->transfer_size != 0 || c.ctrl_trb != TRB_CONTROL_STATUS2) {
        UDC_CTRL_LOG("queue, data_IN_request");
        c.ctrl_state = CTRL_DATA;
    } else {
        UDC_CTRL_LOG("queue, status_IN_request");
        // The status stage is the transfer's last, so the state already names what follows: its
        // completion arrives in CTRL_SETUP_START and arms the next set-up.
        c.ctrl_state = CTRL_SETUP_START;
    }
    // The state is set before the request goes out; if queuing fails, sm_error replaces it through
    // the abort.
    if (enqueue(c, c.eps[ep], stream(c, ep), req) != 0) sm_error(c);
}

// The status stage after OUT data. The TRB kind is set here because ctrl_trb still holds that of
// the data stage.
void queue_status_in(Controller &c, core_request *req) {
    c.ctrl_pending = nullptr;
    c.not_ready_seen = 0;
    c.ctrl_trb = TRB_CONTROL_STATUS3;
    UDC_CTRL_LOG("queue, status_IN_request");
    c.ctrl_state = CTRL_SETUP_START;
    if (enqueue(c, c.eps[1], stream(c, 1), req) != 0) sm_error(c);
}

// The status stage after IN data, always on endpoint 0. It reuses the driver's own request, so
// each field a former use may have changed is set again; no client waits for it, hence no
// completion callback.
int send_status_request(Controller &c) {
    c.ctrl_trb = TRB_CONTROL_STATUS3;
    core_request *req = c.status_req;
    req->status = CORE_REQ_QUEUED;
    req->flags |= CORE_REQ_OUT;
    req->transfer_size = 0;
    req->bytes_transferred = 0;
    req->next_chain = nullptr;
    req->complete = nullptr;
    req->ends_transfer = 1;
    return enqueue(c, c.eps[0], stream(c, 0), req);
}

// A stage a new set-up packet overtook, or a request nobody answered in
// time: ended without a stall, the request cancelled.
void end_stage(Controller &c, uint8_t ep) {
    Stream &s = stream(c, ep);
    if (s.chain == nullptr) return;
    core_request *chain = s.chain;
    // The set-up request stays in the ring, ready for the host's next packet; only disable_ep0
    // ends it.
    if (chain == c.setup_req) return;
    ep_cmd(c, ep, CMD_END_TRANSFER | kCmdInterrupt | kCmdForceRm | (ep == 1 ? 1u << 16 : uint32_t(s.rsc) << 16));
    // The stream is emptied before the chain is passed on, so code reached from dequeue_chain
    // finds no transfer in progress. With both indices at 0 the next stage starts at the first TRB
    // again.
    s.chain = nullptr;
    s.enq = s.comp = 0;
    s.rsc = 0;
    // The status request belongs to the driver and only becomes ready for reuse; a client's chain
    // has to go through dequeue_chain.
    if (chain == c.status_req) chain->status = CORE_REQ_READY;
    else dequeue_chain(c.eps[ep], chain);
}

}  // namespace

// Arms endpoint 0 for the next set-up packet. If the set-up request is already in the ring, only
// the state is put right. If another chain is in progress nothing is queued, so a result of 0
// alone does not mean that the set-up stage is armed.
int send_setup_request(Controller &c) {
    Stream &s = stream(c, 0);
    if (s.chain == c.setup_req) {
        c.ctrl_state = CTRL_SETUP_RECEIVED;
        return 0;
    }
    if (s.chain != nullptr) return 0;
    c.ctrl_trb = TRB_CONTROL_SETUP;
    core_request *req = c.setup_req;
    req->status = CORE_REQ_QUEUED;
    req->flags |= CORE_REQ_OUT;
    // A USB set-up packet is 8 bytes long, the size enable_ep0 gives this request's buffer.
    req->transfer_size = 8;
    req->bytes_transferred = 0;
    req->next_chain = nullptr;
    req->ends_transfer = 1;
    req->complete = nullptr;
    c.ctrl_state = CTRL_SETUP_RECEIVED;
    c.ctrl_pending = nullptr;
    c.not_ready_seen = 0;
    UDC_CTRL_LOG("queue, setup_request");
    if (enqueue(c, c.eps[0], s, req) != 0) {
        UDC_CTRL_LOG("DCD, error_enqueuing_ep0_out_setup_req");
        if (ep_cmd(c, 0, CMD_SETSTALL) < 0) UDC_CTRL_LOG("DCD, error_stalling_ep0_out");
        return HSU_OS_EFAIL;
    }
    return 0;
}

// Ends every stage of both control endpoints (the set-up TRB excepted),
// stalling them first when asked, and arms the set-up stage again.
int abort_ep0(Controller &c, bool stall) {
    // Before the control endpoints are enabled, and after they are disabled, there are no rings
    // and nothing to abort; that counts as success.
    if (c.eps == nullptr || c.eps[0].streams == nullptr) return 0;
    for (uint8_t ep = 0; ep < 2; ++ep) {
        Stream &s = stream(c, ep);
        if (s.chain == nullptr) continue;
        if (s.chain == c.setup_req) {
            UDC_CTRL_LOG("DCD, abort_ep_with_contrl_setup_trb");
            continue;
        }
        if (stall && ep_cmd(c, ep, CMD_SETSTALL) < 0) UDC_CTRL_LOG("DCD, error_stalling_ep0_out");
        end_stage(c, ep);
    }
    // A pending request was accepted but never put into a ring, so no command is needed for it.
    // Its direction flag tells the endpoint: 0 for OUT, 1 for IN.
    if (core_request *pending = c.ctrl_pending) {
        c.ctrl_pending = nullptr;
        dequeue_chain(c.eps[pending->flags & CORE_REQ_OUT ? 0 : 1], pending);
    }
    c.not_ready_seen = 0;
    c.ctrl_state = CTRL_SETUP_START;
    // The set-up stage is armed only while connected and not suspended. Otherwise a set-up request
    // still in the ring decides the state, so that its completion is not taken for an error.
    if (c.state >= STATE_CONNECTED && c.core != nullptr && !core_is_suspended(c.core)) {
        if (send_setup_request(c) != 0) UDC_CTRL_LOG("DCD, error_in_udc_dcd_send_setup_request");
    } else if (stream(c, 0).chain == c.setup_req) {
        c.ctrl_state = CTRL_SETUP_RECEIVED;
    }
    return 0;
}

void ctrl_abandon(Controller &c) {
    UDC_CTRL_LOG("abandon_stage, state %u", c.ctrl_state);
    abort_ep0(c, false);
}

// The control endpoint stalled: the OUT side when it has no transfer, then
// everything ended and the set-up stage armed again.
int stall_ep0(Controller &c) {
    // abort_ep0 stalls only endpoints with a chain in progress, so an idle OUT side has to be
    // stalled here first.
    if (stream(c, 0).chain == nullptr && ep_cmd(c, 0, CMD_SETSTALL) < 0)
        UDC_CTRL_LOG("DCD, error_stalling_ep0_out");
    if (abort_ep0(c, true) != 0) {
        UDC_CTRL_LOG("DCD, udc_dcd_abort_ep0_failed");
        return HSU_OS_EINVAL;
    }
    return 0;
}

void ctrl_sm_notify(Controller &c, Endpoint &e, core_request *req, uint8_t event) {
    const uint8_t ep = e.phys;
    if (ep > 1 || event < SM_XFER_COMPLETE || event > SM_REQUEST_QUEUED) ERR_FATAL(ep, event, 0);
    // A completed or queued event must bring its request and a not-ready event must not. Breaking
    // this is a caller's error and fatal, whereas an event that merely comes in the wrong state
    // goes to sm_error.
    if (((event == SM_XFER_COMPLETE || event == SM_REQUEST_QUEUED) && req == nullptr) ||
        (event == SM_NOT_READY && req != nullptr))
        ERR_FATAL(ep, event, 1);
    UDC_CTRL_LOG("state, %s, EP 0x%X", state_name(c.ctrl_state), ep);
    if (event == SM_ERROR) {
        sm_error(c);
        UDC_CTRL_LOG("exit, EP 0x%X", ep);
        return;
    }
    switch (c.ctrl_state) {
    case CTRL_SETUP_START:
        if (event == SM_XFER_COMPLETE) {
            // A new device address takes effect only after the status stage of the request that
            // set it, so it is written when the IN side completes. A negative value means that
            // none is waiting.
            if (c.pending_address >= 0 && ep == 1) write_address(c, uint16_t(c.pending_address));
            send_setup_request(c);
        }
        else sm_error(c);
        break;
    case CTRL_SETUP_RECEIVED: {
        if (event == SM_NOT_READY) {
            // With the set-up TRB filled, the host is already at the next
            // stage of its packet: remembered for that stage. With it still
            // waiting, the not-ready is of a transfer that is over.
            if (!trb_hw_owned(stream(c, 0).ring[0])) {
                c.not_ready_seen = 1;
                c.not_ready_ep = ep;
            }
            break;
        }
        if (event != SM_XFER_COMPLETE || ep != 0 || req != c.setup_req) {
            sm_error(c);
            break;
        }
        const uint8_t *setup = static_cast<const uint8_t *>(req->buffer);
        // USB sends the length low byte first: bytes 0x12 and 0x01 give 0x0112, which is 274.
        const uint16_t wLength = uint16_t(setup[6] | setup[7] << 8);
        // The state is moved on before the handler runs, so a request it queues from inside the
        // call meets the state that accepts it.
        c.ctrl_state = CTRL_DATA_OR_STATUS2;
        c.ctrl_trb = wLength != 0 ? TRB_CONTROL_DATA : TRB_CONTROL_STATUS2;
        c.ctrl_pending = nullptr;
        // The handler gets a copy, so arming the set-up request again during the call cannot
        // change the packet it is reading.
        uint8_t packet[8];
        for (int i = 0; i < 8; ++i) packet[i] = setup[i];
        // Without callbacks nobody can answer the packet; -1 leads to the stall, just as a
        // handler's error does.
        const int rc = c.cbs != nullptr ? c.cbs->handle_ep0(c.core, packet, c.speed) : -1;
        if (rc != 0) {
            UDC_CTRL_LOG("DCD, error_stalling_ep0_out, rc %u", rc);
            stall_ep0(c);
        }
        break;
    }
    // A stage needs two things, a request from the client and a not-ready from the host, and they
    // may come in either order. The first is remembered in ctrl_pending or not_ready_seen and the
    // second starts the transfer. They must agree on the endpoint: a pending IN request and a
    // not-ready on endpoint 0 end in sm_error.
    case CTRL_DATA_OR_STATUS2:
    case CTRL_STATUS3_IN: {
        const bool status3 = c.ctrl_state == CTRL_STATUS3_IN;
        if (event == SM_REQUEST_QUEUED) {
            if (!c.not_ready_seen) {
                c.ctrl_pending = req;
            } else if (c.not_ready_ep != ep) {
                sm_error(c);
            } else if (status3) {
                queue_status_in(c, req);
            } else {
                queue_stage(c, ep, req);
            }
        } else if (event == SM_NOT_READY) {
            core_request *p = c.ctrl_pending;
            if (p == nullptr) {
                c.not_ready_seen = 1;
                c.not_ready_ep = ep;
            } else if (((p->flags & CORE_REQ_OUT) ? 0 : 1) != ep) {
                sm_error(c);
            } else if (status3) {
                queue_status_in(c, p);
            } else {
                queue_stage(c, ep, p);
            }
        } else {
            sm_error(c);
        }
        break;
    }
    case CTRL_DATA:
        if (event == SM_XFER_COMPLETE && ep == 1) {
            // The IN data must have gone out in full: 18 bytes sent of a request for 64 stall the
            // endpoint instead of moving on to the status stage.
            if (req->bytes_transferred != req->transfer_size) {
                UDC_CTRL_LOG("DCD, transfer_size_mismatch_error, stall_EP0");
                stall_ep0(c);
                break;
            }
            c.ctrl_state = CTRL_STATUS3_OUT;
        } else if (event == SM_XFER_COMPLETE && ep == 0) {
            // The status stage runs against the data's direction, so OUT data is followed by an IN
            // status. What was remembered during the data stage is cleared, or an old not-ready
            // would start the status stage too early.
            c.ctrl_state = CTRL_STATUS3_IN;
            c.ctrl_pending = nullptr;
            c.not_ready_seen = 0;
        } else if (event == SM_NOT_READY) {
            UDC_CTRL_LOG("ignore_XFER_NOTEREADY, EP 0x%X", ep);
        } else {
            sm_error(c);
        }
        break;
    case CTRL_STATUS3_OUT:
        // The status request is queued only once the host asks for it. The state changes first, so
        // that the completion finds CTRL_SETUP_START and arms the next set-up.
        if (event == SM_NOT_READY && ep == 0) {
            c.ctrl_state = CTRL_SETUP_START;
            if (send_status_request(c) != 0) {
                UDC_CTRL_LOG("DCD, error_enqueing_ep0_out_status_request, rc1 %u", 1);
                if (ep_cmd(c, 0, CMD_SETSTALL) < 0) UDC_CTRL_LOG("DCD, error_stalling_ep0_out, rc2 %u", 1);
            }
        } else {
            sm_error(c);
        }
        break;
    default: sm_error(c); break;
    }
    UDC_CTRL_LOG("exit, EP 0x%X", ep);
}

}  // namespace udc
