// Endpoints: lookup, streams and their rings, configuration, stall, the
// control endpoints' enable and disable, and the time-out job.
#include <string.h>

#include <initializer_list>

#include "err.h"
#include "udc_internal.h"

namespace udc {

Endpoint *ep_of_address(Controller &c, uint8_t address) {
    // Each endpoint number has two physical ones, OUT then IN: address 0x02 gives 4 and 0x81 gives
    // 2 * 1 + 1 = 3.
    const uint8_t phys = uint8_t(2u * (address & 0x0Fu) + ((address & 0x80u) ? 1u : 0u));
    return c.eps != nullptr && phys < c.ep_count ? &c.eps[phys] : nullptr;
}

Endpoint *ep_of_pipe(Controller &c, const core_pipe *pipe) {
    if (pipe == nullptr) return nullptr;
    if (pipe->dcd_ep != nullptr) return static_cast<Endpoint *>(pipe->dcd_ep);
    // An unbound pipe with address 0 has no endpoint; without this check it would resolve to the
    // control endpoint.
    if (pipe->address == 0) return nullptr;
    return ep_of_address(c, pipe->address);
}

int init_streams(Controller &, Endpoint &e) {
    // Streams that exist are kept with their rings, so enabling again allocates nothing.
    if (e.streams != nullptr) return 0;
    e.streams = static_cast<Stream *>(JOS_MALLOC(uint32_t(sizeof(Stream) * e.stream_count)));
    if (e.streams == nullptr) return HSU_OS_ENOMEM;
    // The allocator hands back used memory: a stream starts with no chain
    // in progress and no transfer resource.
    for (uint16_t i = 0; i < e.stream_count; ++i) e.streams[i] = Stream{};
    // A separate loop, because a failed allocation calls free_streams over all streams: those not
    // reached yet must already have a null DMA handle.
    for (uint16_t i = 0; i < e.stream_count; ++i) {
        Stream &s = e.streams[i];
        void *virt;
        if (jdma_alloc(uint32_t(e.ring_len) * sizeof(Trb), 16, &virt, &s.ring_phys, JDMA_ZERO, &s.ring_dma) != 0) {
            free_streams(e);
            return HSU_OS_ENOMEM;
        }
        s.ring = static_cast<Trb *>(virt);
        init_ring(e, s);
    }
    return 0;
}

void free_streams(Endpoint &e) {
    if (e.streams == nullptr) return;
    for (uint16_t i = 0; i < e.stream_count; ++i)
        if (e.streams[i].ring_dma != nullptr) jdma_free(e.streams[i].ring_dma);
    JOS_FREE(e.streams);
    // The null lets a second call do nothing and makes init_streams allocate anew.
    e.streams = nullptr;
}

// SETEPCONFIG, then one transfer resource (not when modifying).
int config_ep(Controller &c, Endpoint &e, bool modify) {
    const uint32_t type = e.phys < 2 ? CORE_XFER_CONTROL : e.type;
    // A packet size of 512 goes in as 512 << 3 = 0x1000; the masks keep a value that is too large
    // out of its neighbours' bits.
    uint32_t p0 = (type << 1) | (uint32_t(e.mps & 0x7FFu) << 3) | (uint32_t(e.txfifo & 0x1Fu) << 17) |
                  (uint32_t(e.burst & 0xFu) << 22);
    if (modify) p0 |= 1u << 31;
    uint32_t p1 = (1u << 8) | (1u << 9);
    if (e.phys < 2 || type == CORE_XFER_ISOC) p1 |= 1u << 10;
    // The field holds the interval less one: 4 is written as 3 << 16. No pipe or an interval of 0
    // counts as 1 and gives 0.
    const uint8_t interval = e.pipe != nullptr && e.pipe->interval != 0 ? e.pipe->interval : 1;
    p1 |= uint32_t((interval - 1) & 0xFFu) << 16;
    if (e.stream_count >= 2) p1 |= 1u << 24;
    p1 |= (e.is_in ? 1u : 0u) << 25;
    p1 |= uint32_t(e.num & 0xFu) << 26;
    if (ep_cmd(c, e.phys, CMD_SETEPCONFIG, p0, p1) < 0) {
        UDC_LOG("DCD, udc_dcd_config_ep_cfg_failed");
        return HSU_OS_EFAIL;
    }
    // The endpoint keeps the transfer resource of its first configuration, so modifying it asks
    // for no other.
    if (!modify && ep_cmd(c, e.phys, CMD_SETTRANSFRESOURCE, 1) < 0) {
        UDC_LOG("DCD, udc_dcd_config_ep_xfer_failed");
        return HSU_OS_EFAIL;
    }
    return 0;
}

int stall_ep(Controller &c, Endpoint &e, bool set) {
    // Clearing without a pipe succeeds with no command sent, while a stall can be set without one,
    // as on the control endpoints.
    if (!set && e.pipe == nullptr) return 0;
    if (ep_cmd(c, e.phys, set ? CMD_SETSTALL : CMD_CLEARSTALL) < 0) {
        UDC_LOG("DCD, writing_EP_cmd_failed");
        return HSU_OS_EFAIL;
    }
    if (e.pipe != nullptr) e.pipe->state = set ? CORE_PIPE_STALLED : CORE_PIPE_ENABLED;
    if (set) UDC_LOG("DCD, set_stall, EP 0x%X", e.phys);
    else UDC_LOG("DCD, clear_stall, EP 0x%X", e.phys);
    return 0;
}

int enable_ep0(Controller &c) {
    for (uint8_t i = 0; i < 2; ++i) {
        Endpoint &e = c.eps[i];
        e.mps = control_mps(c);
        e.stream_count = 1;
        e.burst = 0;
        e.type = CORE_XFER_CONTROL;
        if (init_streams(c, e) != 0) {
            if (i == 0) UDC_LOG("DCD, init_EP_OUT_streams_failed");
            else UDC_LOG("DCD, init_EP_IN_streams_failed");
            return HSU_OS_ENOMEM;
        }
    }
    if (ep_cmd(c, 0, CMD_DEPSTARTCFG) < 0) {
        UDC_LOG("DCD, config_device_resource_failed");
        return HSU_OS_EFAIL;
    }
    if (config_ep(c, c.eps[0], false) != 0) {
        UDC_LOG("DCD, config_ep_out_failed");
        return HSU_OS_EFAIL;
    }
    if (config_ep(c, c.eps[1], false) != 0) {
        UDC_LOG("DCD, config_ep_in_failed");
        return HSU_OS_EFAIL;
    }
    // Requests left from an earlier enable are used again. The set-up request needs an 8-byte
    // buffer, the status request none.
    if (c.setup_req == nullptr) c.setup_req = core_request_alloc(8, nullptr);
    if (c.status_req == nullptr) c.status_req = core_request_alloc(0, nullptr);
    if (c.setup_req == nullptr || c.status_req == nullptr) {
        UDC_LOG("DCD, failed_allocate_buffer_for_req, size %1uByte", 8);
        return HSU_OS_ENOMEM;
    }
    c.ctrl_state = CTRL_SETUP_START;
    c.ctrl_pending = nullptr;
    c.not_ready_seen = 0;
    if (send_setup_request(c) != 0) {
        UDC_LOG("DCD, udc_dcd_send_setup_request_failed");
        return HSU_OS_EFAIL;
    }
    // Bits 0 and 1 stand for physical endpoints 0 and 1. They are set last, when both are
    // configured and the set-up request is waiting.
    set_bits(c, DALEPENA, 0x3u);
    return 0;
}

int disable_ep0(Controller &c) {
    // The set-up TRB is ended too: nothing is left in the rings.
    if (abort_ep0(c, false) != 0) UDC_LOG("DCD, abort_EP0_failed");
    // abort_ep0 spares the set-up request and may even arm it again, so whatever is still in a
    // ring is ended here.
    for (uint8_t i = 0; i < 2; ++i) {
        Stream *s = c.eps[i].streams;
        if (s != nullptr && s->chain != nullptr) {
            ep_cmd(c, i, CMD_END_TRANSFER | kCmdForceRm);
            core_request *chain = s->chain;
            s->chain = nullptr;
            s->rsc = 0;
            // The driver's two requests are only marked ready, as they are freed below; a client's
            // chain is handed back through dequeue_chain.
            if (chain != c.setup_req && chain != c.status_req) dequeue_chain(c.eps[i], chain);
            else chain->status = CORE_REQ_READY;
        }
    }
    clear_bits(c, DALEPENA, 0x3u);
    // Freed only after both transfers are ended and the endpoints disabled, so that the controller
    // no longer uses the requests' buffers or the rings.
    free_ep0_requests(c);
    free_streams(c.eps[0]);
    free_streams(c.eps[1]);
    return 0;
}

void free_ep0_requests(Controller &c) {
    for (core_request **r : {&c.setup_req, &c.status_req}) {
        if (*r != nullptr) core_request_free(*r);
        *r = nullptr;
    }
}

void timeout_job(void *arg) {
    auto *e = static_cast<Endpoint *>(arg);
    // Cleared before the handling, so that a new time-out scheduled from there is not wiped out
    // afterwards. The second flag is set only while handle_timeout runs, which lets code below
    // tell that it was called from this job.
    e->timeout_scheduled = 0;
    e->in_timeout_job = 1;
    handle_timeout(*e->ctrl, *e);
    e->in_timeout_job = 0;
}

}  // namespace udc
