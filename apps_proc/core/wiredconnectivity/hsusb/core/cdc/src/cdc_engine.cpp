// The CDC engine: instance life, the bulk data path, the control-endpoint
// utilities, the encapsulated command and response protocol with its
// RESPONSE_AVAILABLE notification, and the locked interface.
#include <cstring>
#include <initializer_list>

#include "byteorder.h"
#include "cdc_internal.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_os_abstract.h"
#include "hw_io.h"
#include "jos.h"

// Moves data between an application and the USB pipes as chains of core requests, and runs the
// encapsulated command and response exchange on the control endpoint. Reads and writes go through
// submit, which builds one request per buffer around a shared Xfer; the core later calls
// transfer_done, which reports to the application and frees what has finished. A response waits in
// the context while a notification tells the host to fetch it in pieces. Data flows only after
// create, init and the enable operation, in that order, because enabling picks the pipes. The
// plain cdc_ functions take no lock of their own.
#define CDC_LOG(fmt, ...) HSU_ULOG(HSU_LOG_UDC, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace cdc {
namespace {

constexpr uint8_t kResponseAvailable = 0x01;
// bmRequestType of a notification: device to host, class request, addressed to an interface.
constexpr uint8_t kNotificationType = 0xA1;

// One submission: the caller's buffers and the context, shared by the
// requests of a chain (each knows its position); freed with the last.
struct Xfer {
    cdc_ctx *ctx;
    uint32_t count;
    // Requests not yet reported to the application; the block is freed when this reaches zero.
    uint32_t outstanding;
    // Set by the entry point, not derived from count: a "multiple" call with a single buffer still
    // counts as a chain and reports through the multi callback.
    bool chain;
    bool out;
    // Runs on past the struct for count entries, in the extra room new_xfer allocates;
    // transfer_done indexes it by a request's func_index.
    void *buffers[1];
};

// The struct already holds one buffer slot, so 8 buffers need room for 7 more pointers. count must
// be at least 1 or the subtraction wraps; submit turns 0 away first. Only slot 0 is cleared here,
// the others get their value as submit builds the chain.
Xfer *new_xfer(cdc_ctx *ctx, uint32_t count, bool chain, bool out) {
    auto *x = static_cast<Xfer *>(JOS_MALLOC(sizeof(Xfer) + (count - 1) * sizeof(void *)));
    if (x != nullptr) *x = Xfer{ctx, count, count, chain, out, {nullptr}};
    return x;
}

bool zero_copy(const cdc_ctx *ctx) { return (ctx->init.flags & CDC_INIT_ZERO_COPY) != 0; }

// A request over the caller's buffer (zero copy: the buffer is given by its
// physical address), or over a DMA buffer of its own.
core_request *new_request(cdc_ctx *ctx, void *buffer, uint32_t size) {
    // Copy mode: the request brings its own buffer, which submit fills for a write and
    // transfer_done empties for a read.
    if (!zero_copy(ctx)) return core_request_alloc(size, nullptr);
    jdma_handle h = nullptr;
    void *v = nullptr;
    uint32_t pa = 0;
    if (jdma_alloc(0, 0, &v, &pa, 0, &h) != 0) return nullptr;
    const uint32_t phys = uint32_t(reinterpret_cast<uintptr_t>(buffer));
    // The handle is made to describe the caller's memory instead of a copy, so that memory must
    // stay valid until the completion is reported.
    jdma_dummy_set(h, sim_phys_to_virt(phys), phys, size);
    core_request *r = core_request_alloc(size, h);
    // The request would have carried the handle to free_requests; without a request it has to be
    // released here.
    if (r == nullptr) jdma_free(h);
    return r;
}

// Takes the chain apart link by link. An empty chain is allowed, which submit relies on when its
// very first allocation fails.
void free_requests(cdc_ctx *ctx, core_request *chain) {
    while (chain != nullptr) {
        core_request *next = chain->next_chain;
        chain->next_chain = nullptr;
        // Picked up before the request is freed, because the request's memory cannot be read
        // afterwards. A request that owns its buffer gives null here, so the code below releases
        // only a handle that new_request attached.
        jdma_handle h = (chain->flags & CORE_REQ_OWN_BUFFER) ? nullptr : chain->dma;
        core_request_free(chain);
        if (zero_copy(ctx) && h != nullptr) {
            // Detaches the caller's memory from the handle before the handle itself goes.
            jdma_dummy_set(h, nullptr, 0, 0);
            jdma_free(h);
        }
        chain = next;
    }
}

void transfer_done(core_request *head);

// The common path of the read and write calls: checks the sizes and the pipe, builds one request
// per buffer, and hands the chain to the core. Returns 0 once queued; the outcome of the transfer
// itself arrives later through transfer_done. timeout is in milliseconds and is copied into each
// request.
int submit(cdc_ctx *ctx, bool out, void *const *buffers, const uint32_t *sizes, uint32_t count, uint32_t timeout,
           bool chain, bool notify = false) {
    if (ctx == nullptr || count == 0) return HSU_OS_EINVAL;
    // Sizes are checked for the whole chain before anything is allocated, so one oversized entry
    // refuses the submission with nothing queued. With max_segment 16384, a size of 16384 passes
    // and 16385 returns HSU_OS_EINVAL; a max_segment of 0 sets no limit.
    for (uint32_t i = 0; i < count; ++i) {
        if (ctx->init.max_segment != 0 && sizes[i] > ctx->init.max_segment) {
            if (chain) CDC_LOG("CDC, illegal_size, buf_size %u, max_seg %u", sizes[i], ctx->init.max_segment);
            else CDC_LOG("CDC, illegal_size, size %u, max_seg %u", sizes[i], ctx->init.max_segment);
            return HSU_OS_EINVAL;
        }
    }
    // The pipes are null until cdc_assign_pipes has found them, and again after base_disable, so a
    // submission outside that span ends here with -1.
    core_pipe *pipe = out ? ctx->out_pipe : ctx->in_pipe;
    if (pipe == nullptr || pipe->state != CORE_PIPE_ENABLED) {
        if (out) CDC_LOG("CDC, out_pipe_not_enabled_for_iface_and_setting");
        else CDC_LOG("CDC, in_pipe_not_enabled_for_iface_and_setting");
        return -1;
    }
    Xfer *x = new_xfer(ctx, count, chain, out);
    if (x == nullptr) return HSU_OS_ENOMEM;
    // tail points at the link to fill next, first head and then the previous request's next_chain,
    // so requests are appended in buffer order without a special case for the first.
    core_request *head = nullptr, **tail = &head;
    for (uint32_t i = 0; i < count; ++i) {
        core_request *r = new_request(ctx, buffers[i], sizes[i]);
        if (r == nullptr) {
            CDC_LOG("CDC, failed_to_allocate_req");
            // Only the requests linked so far are in the chain, and none has reached the core yet,
            // so they and the context can be freed directly.
            free_requests(ctx, head);
            JOS_FREE(x);
            return HSU_OS_ENOMEM;
        }
        x->buffers[i] = buffers[i];
        // Only the last request of a write asks for the completion notice, so a chain raises it
        // once and not per buffer.
        if (!out && notify && i + 1 == count) r->flags |= CORE_REQ_NOTIFY_DONE;
        if (out) r->flags |= CORE_REQ_OUT;
        else if (!zero_copy(ctx) && sizes[i] != 0)
            std::memcpy(r->buffer, buffers[i], sizes[i]);
        // A single write gets the flag whatever its size. In a chain, a buffer gets it when it is
        // below max_segment: with a limit of 16384, a 16384-byte entry goes without and a
        // 1000-byte entry has it. force_zlp sets it on each write request.
        if (!out && (ctx->init.force_zlp || !chain || (ctx->init.max_segment != 0 && sizes[i] < ctx->init.max_segment)))
            r->flags |= CORE_REQ_SHORT_REPLY;
        r->transfer_size = sizes[i];
        r->complete = transfer_done;
        r->context = x;
        // The position in the caller's arrays, which transfer_done needs when a chain completes in
        // parts and the head it receives is not the first buffer.
        r->func_index = uint8_t(i);
        r->timeout_ms = timeout;
        // A chain of reads is one transfer: it ends at its last request (or
        // a short packet, or its time-out).
        if (out && chain && i + 1 < count) r->ends_transfer = 0;
        *tail = r;
        tail = &r->next_chain;
    }
    // From a zero result on, the chain belongs to the core until transfer_done gets it back. On
    // any other result it is still owned here, so it is freed together with its Xfer, and the
    // return code is the caller's report.
    const int rc = out ? core_read_data(ctx->core, pipe, head) : core_send_data(ctx->core, pipe, head);
    if (rc != 0) {
        if (out) CDC_LOG("CDC, failed_on_read_data");
        else CDC_LOG("CDC, failed_on_send_data");
        free_requests(ctx, head);
        JOS_FREE(x);
    }
    return rc;
}

// The completed requests of a chain, reported once to the application.
void transfer_done(core_request *head) {
    auto *x = static_cast<Xfer *>(head->context);
    cdc_ctx *ctx = x->ctx;
    // The core hands over the completed part of a chain, split from what
    // is still pending.
    uint32_t n = 0;
    for (core_request *r = head; r != nullptr && n < 64; r = r->next_chain) ++n;
    int statuses[64];
    uint32_t bytes[64];
    void *buffers[64];
    int short_packet = 0;
    core_request *r = head;
    for (uint32_t i = 0; i < n; ++i, r = r->next_chain) {
        // Writes must have moved their full size to count as good; a read may end early, so its
        // size is not checked.
        statuses[i] = cdc_get_iostatus(r, !x->out);
        bytes[i] = r->bytes_transferred;
        // func_index leads back to the caller's own pointer. If 8 reads finish as 3 and then 5,
        // the second call starts at index 3, not 0.
        buffers[i] = x->buffers[r->func_index];
        if (x->out) {
            // A read is short when fewer bytes came than were asked for, or when the size asked
            // for is not a whole number of packets. With 512-byte packets, 512 of 512 gives 0,
            // while 100 of 100 gives 1 because 100 % 512 is not 0. Only the single-read callback
            // receives this value.
            short_packet = (r->bytes_transferred < r->transfer_size ||
                            (ctx->max_packet != 0 && r->transfer_size % ctx->max_packet != 0))
                               ? 1
                               : 0;
            // In copy mode the data sits in the request's buffer and has to reach the caller's
            // buffer before the callback, since the request is freed after it.
            if (!zero_copy(ctx) && r->bytes_transferred != 0)
                std::memcpy(buffers[i], r->buffer, r->bytes_transferred);
        }
    }
    const cdc_app_callbacks &cb = ctx->callbacks;
    if (x->out) {
        if (!x->chain && cb.read_complete != nullptr) cb.read_complete(statuses[0], buffers[0], bytes[0], short_packet, ctx->app);
        else if (x->chain && cb.read_multi_complete != nullptr) cb.read_multi_complete(statuses, buffers, bytes, n, ctx->app);
        else CDC_LOG("CDC, read_complete, no_callback_provided");
    } else {
        // A chain prefers the multi callback and otherwise falls back to one write_complete per
        // buffer. A single write uses write_complete, or the multi callback with arrays of one
        // entry if that is the only one set.
        if (cb.write_complete != nullptr && !x->chain) cb.write_complete(statuses[0], buffers[0], ctx->app);
        else if (cb.write_multi_complete != nullptr) cb.write_multi_complete(statuses, buffers, bytes, n, ctx->app);
        else if (cb.write_complete != nullptr)
            for (uint32_t i = 0; i < n; ++i) cb.write_complete(statuses[i], buffers[i], ctx->app);
    }
    free_requests(ctx, head);
    // Counts down by what was just reported: 8 outstanding with 3 done leaves 5, and the Xfer
    // lives on for the rest. The comparison keeps the unsigned count from wrapping below zero.
    x->outstanding = x->outstanding > n ? x->outstanding - n : 0;
    if (x->outstanding == 0) JOS_FREE(x);
}

// ---- control endpoint -------------------------------------------------------------

void ep0_write_done(core_request *req) { core_request_free(req); }

// Drops the waiting response, if there is one, and returns the state to idle. The application is
// told only if a response was really pending, so a second call stays silent.
void reset_encap_state(cdc_ctx *ctx, bool notify_app, int status) {
    const bool pending = ctx->encap_state == 1;
    // Saved because the counters are cleared before the callback. The callback comes last so that
    // it finds state 0 and no buffer, and can send the next response from inside it.
    const uint32_t sent = ctx->resp_sent;
    ctx->encap_state = 0;
    ctx->resp_len = ctx->resp_sent = 0;
    if (ctx->resp_buf != nullptr) JOS_FREE(ctx->resp_buf);
    ctx->resp_buf = nullptr;
    if (pending && notify_app && ctx->callbacks.encap_response_complete != nullptr)
        ctx->callbacks.encap_response_complete(status, sent, ctx->app);
}

void response_available_complete(core_request *req) {
    cdc_ctx *ctx = static_cast<cdc_ctx *>(req->context);
    const int status = cdc_get_iostatus(req, true);
    // The status was taken first, since the request is gone after this.
    core_request_free(req);
    // Cleared before any reset, so a response sent from the application's callback can raise a
    // notification of its own.
    ctx->notif_pending = 0;
    // Without a delivered notification the host does not learn of the response, so it is dropped
    // and the application told why. On success nothing happens here: the response stays until the
    // host has read it.
    if (status == CDC_TRANSFER_ERROR) reset_encap_state(ctx, true, CDC_TRANSFER_ERROR);
    else if (status == CDC_TRANSFER_CANCELLED) reset_encap_state(ctx, true, CDC_TRANSFER_CANCELLED);
}

// Tells the host that a response can be fetched. Returns 0 both when the notification is queued
// and when an earlier one is still on its way, and -6 without an interrupt pipe.
int notify_response_available(cdc_ctx *ctx) {
    core_pipe *pipe = shared_interrupt_pipe();
    // Only an ECM instance uses the shared pipe, and only while an owner with an enabled interrupt
    // pipe exists; in the other cases the instance's own pipe is used.
    if (pipe == nullptr || ctx->cls != CdcClass::Ecm) pipe = ctx->intr_pipe;
    if (pipe == nullptr) return -6;
    // One notification at a time: the one still queued will already make the host ask.
    if (ctx->notif_pending) return 0;
    // wIndex names the interface of the bulk IN pipe, or the control interface for an instance
    // that has no data path.
    const uint16_t iface = (ctx->init.flags & CDC_INIT_CONTROL_ONLY) ? ctx->ctrl_if : ctx->in_if;
    uint8_t seq[4];
    std::memcpy(seq, &ctx->resp_seq, 4);
    const int rc =
        cdc_create_notification(ctx, pipe, kResponseAvailable, 0, iface, seq, 4, response_available_complete);
    if (rc == 0) ctx->notif_pending = 1;
    return rc;
}

// Runs when the command's data stage has arrived. The application's answer decides the status
// stage: a negative value, a failed transfer or a missing callback stalls the control endpoint,
// and otherwise an empty status packet accepts the command.
void encapsulated_command_complete(core_request *req) {
    cdc_ctx *ctx = static_cast<cdc_ctx *>(req->context);
    const int status = cdc_get_iostatus(req, false);
    const uint32_t n = req->bytes_transferred;
    int rc = -1;
    if (status == CDC_TRANSFER_OK && ctx->callbacks.encap_command != nullptr)
        rc = ctx->callbacks.encap_command(static_cast<const uint8_t *>(req->buffer), n, ctx->app);
    // Freed only after the callback, which reads the command straight out of the request's buffer.
    // The application must copy what it wants to keep.
    core_request_free(req);
    if (rc < 0) {
        CDC_LOG("CDC, app_failed_to_handle_req");
        stall_ep0(ctx);
        return;
    }
    if ((rc = cdc_send_status(ctx)) != 0) {
        CDC_LOG("CDC, failed_to_send_status_packet, rc %d", rc);
        stall_ep0(ctx);
    }
}

// Shared interrupt endpoint of the composition of eight network instances.
cdc_ctx *g_shared_owner;

}  // namespace

uint16_t le16(const uint8_t *p) { return le16_get(p); }

// Maps a core request to a CDC_TRANSFER_ code. With size_check, a completed request that moved
// fewer bytes than planned becomes an error, except for a hardware-accelerated one, whose byte
// count is not compared.
int cdc_get_iostatus(const core_request *req, bool size_check) {
    if (req->status == CORE_REQ_COMPLETED) {
        if (size_check && !req->hw_accel && req->bytes_transferred != req->transfer_size) {
            CDC_LOG("CDC, transfer_size_error, transferred/trans_size %u/%u", req->bytes_transferred,
                    req->transfer_size);
            return CDC_TRANSFER_ERROR;
        }
        return CDC_TRANSFER_OK;
    }
    if (req->status == CORE_REQ_CANCELLED) return CDC_TRANSFER_CANCELLED;
    CDC_LOG("CDC, transfer_error, transferred/trans_size %u/%u", req->bytes_transferred, req->transfer_size);
    return CDC_TRANSFER_ERROR;
}

// The hook gets a zero-filled context with if_num preset to 0xFF, and fills in the settings, the
// callbacks and its own pointer. A nonzero result from it frees the context and is passed on
// through rc together with a null return.
cdc_ctx *create(core_ctx *core, CdcClass cls, cdc_app_init_fn app_init, int *rc) {
    auto *ctx = static_cast<cdc_ctx *>(JOS_MALLOC(sizeof(cdc_ctx)));
    if (ctx == nullptr) {
        *rc = HSU_OS_ENOMEM;
        return nullptr;
    }
    std::memset(ctx, 0, sizeof *ctx);
    ctx->core = core;
    ctx->cls = cls;
    ctx->init.if_num = 0xFF;
    *rc = app_init != nullptr ? app_init(ctx, &ctx->init, &ctx->callbacks, &ctx->app) : 0;
    if (*rc != 0) {
        JOS_FREE(ctx);
        return nullptr;
    }
    // The two write callbacks exclude each other; an adaptation layer that sets both is stopped at
    // start-up.
    if (ctx->callbacks.write_complete != nullptr && ctx->callbacks.write_multi_complete != nullptr)
        ERR_FATAL(int(cls), 0, 0);
    return ctx;
}

void destroy(cdc_ctx *ctx) {
    cdc_free_descriptors(ctx);
    if (ctx->resp_buf != nullptr) JOS_FREE(ctx->resp_buf);
    // Clears the shared owner, so shared_interrupt_pipe does not follow a pointer into freed
    // memory.
    if (g_shared_owner == ctx) g_shared_owner = nullptr;
    JOS_FREE(ctx);
}

// Queues the data stage of a host-to-device control request; a null pipe stands for the control
// endpoint. When this returns 0, done receives the request and must free it.
int cdc_create_ep0_read(cdc_ctx *ctx, uint32_t length, core_request_cb done) {
    // At least one byte is allocated even for an empty data stage, while transfer_size keeps the
    // true length of 0.
    core_request *req = core_request_alloc(length != 0 ? length : 1, nullptr);
    if (req == nullptr) {
        CDC_LOG("CDC, error_allocating_req");
        return -1;
    }
    req->flags |= CORE_REQ_OUT;
    req->transfer_size = length;
    req->complete = done;
    req->context = ctx;
    const int rc = core_read_data(ctx->core, nullptr, req);
    if (rc != 0) {
        CDC_LOG("CDC, failed_to_setup_reply");
        core_request_free(req);
        return -1;
    }
    return 0;
}

int cdc_create_ep0_write(cdc_ctx *ctx, const void *data, uint32_t length, uint16_t wLength) {
    // A reply must not exceed what the host asked for: 1000 bytes against a wLength of 256 sends
    // 256.
    const uint32_t n = length < wLength ? length : wLength;
    core_request *req = core_request_alloc(n != 0 ? n : 1, nullptr);
    if (req == nullptr) {
        CDC_LOG("CDC, error_allocating_req");
        return -1;
    }
    // The data is copied, so the caller may free or reuse its buffer as soon as this returns.
    if (n != 0) std::memcpy(req->buffer, data, n);
    req->transfer_size = n;
    // The reply is shorter than the host expects, so it has to end visibly, with an empty packet
    // where the length alone does not show it.
    if (n < wLength) req->flags |= CORE_REQ_SHORT_REPLY | CORE_REQ_EMPTY_REPLY_OK;
    req->complete = ep0_write_done;
    req->context = ctx;
    const int rc = core_send_data(ctx->core, nullptr, req);
    if (rc != 0) {
        CDC_LOG("CDC, failed_to_send_reply");
        core_request_free(req);
        return -1;
    }
    return 0;
}

// A write of 0 bytes with wLength 0 is the empty packet of the status stage.
int cdc_send_status(cdc_ctx *ctx) { return cdc_create_ep0_write(ctx, nullptr, 0, 0); }

void stall_ep0(cdc_ctx *ctx) { core_stall_pipe(ctx->core, nullptr, 1); }

// Builds the 8-byte header, with its 16-bit fields low byte first, followed by the data. The data
// is copied, so seq in notify_response_available may live on the stack. If queuing fails the
// request is freed here and done is left to the success case.
int cdc_create_notification(cdc_ctx *ctx, core_pipe *pipe, uint8_t code, uint16_t value, uint16_t index,
                            const void *data, uint16_t length, core_request_cb done) {
    if (pipe == nullptr) return -6;
    core_request *req = core_request_alloc(8u + length, nullptr);
    if (req == nullptr) return HSU_OS_ENOMEM;
    auto *b = static_cast<uint8_t *>(req->buffer);
    const uint8_t header[8] = {kNotificationType, code, uint8_t(value), uint8_t(value >> 8),
                               uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    std::memcpy(b, header, 8);
    if (length != 0) std::memcpy(b + 8, data, length);
    req->transfer_size = 8u + length;
    req->complete = done;
    req->context = ctx;
    const int rc = core_send_data(ctx->core, pipe, req);
    if (rc != 0) core_request_free(req);
    return rc;
}

int cdc_handle_encapsulated_command(cdc_ctx *ctx, const uint8_t *setup) {
    if (ctx->callbacks.encap_command == nullptr) {
        CDC_LOG("CDC, no_handle_defined_for_req");
        return -1;
    }
    // An earlier response is still unread, so the host is reminded of it before the new command is
    // taken in.
    if (ctx->encap_state == 1) notify_response_available(ctx);
    // Bytes 6 and 7 of the setup packet are wLength, the size of the command to come.
    return cdc_create_ep0_read(ctx, le16(setup + 6), encapsulated_command_complete);
}

// Answers one fetch by the host with the next piece of the waiting response. With 1000 bytes and a
// wLength of 256, four fetches return 256, 256, 256 and 232.
int cdc_handle_encapsulated_response(cdc_ctx *ctx, const uint8_t *setup) {
    const uint16_t wLength = le16(setup + 6);
    if (ctx->encap_state != 1 || ctx->resp_len == 0) {
        CDC_LOG(", no_pending_response, sending_ZLP");
        ctx->zlp_reply = 1;
        return cdc_create_ep0_write(ctx, nullptr, 0, wLength);
    }
    const uint32_t left = ctx->resp_len - ctx->resp_sent;
    const uint32_t piece = left < wLength ? left : wLength;
    const int rc = cdc_create_ep0_write(ctx, ctx->resp_buf + ctx->resp_sent, piece, wLength);
    if (rc != 0) {
        // One piece failed to queue, so the rest would be useless: the whole response is dropped,
        // and the application hears how much had been sent.
        reset_encap_state(ctx, true, CDC_TRANSFER_ERROR);
        return rc;
    }
    // The host asks again for the rest; the whole response read, the
    // application hears of it once (encapsulated_response_complete is
    // folded in here: the piece's own completion only frees the request).
    ctx->resp_sent += piece;
    if (ctx->resp_sent >= ctx->resp_len) {
        const uint32_t sent = ctx->resp_sent;
        ctx->encap_state = 0;
        ctx->resp_len = ctx->resp_sent = 0;
        // The last piece was already copied into its request, so the buffer can go although that
        // request may still be queued.
        JOS_FREE(ctx->resp_buf);
        ctx->resp_buf = nullptr;
        if (ctx->callbacks.encap_response_complete != nullptr)
            ctx->callbacks.encap_response_complete(CDC_TRANSFER_OK, sent, ctx->app);
    }
    return 0;
}

// A class driver sets the operations it handles itself before this call; only the slots still null
// receive the defaults. The core is given a pointer to the table inside the context, so the
// context must outlive the registration.
int init(cdc_ctx *ctx) {
    const core_fd_ops &d = kCdcDefaultOps;
    core_fd_ops &o = ctx->ops;
    if (o.get_desc == nullptr) o.get_desc = d.get_desc;
    if (o.enable == nullptr) o.enable = d.enable;
    if (o.disable == nullptr) o.disable = d.disable;
    if (o.suspend == nullptr) o.suspend = d.suspend;
    if (o.resume == nullptr) o.resume = d.resume;
    if (o.uninit == nullptr) o.uninit = d.uninit;
    return core_register_fd(ctx->core, &ctx->ops, ctx);
}

// Picks the pipes out of the current alternate settings, so it has to run again after a setting
// changes. An empty data setting leaves both bulk pipes null, and submissions are refused until a
// setting with endpoints is chosen.
void cdc_assign_pipes(cdc_ctx *ctx) {
    CdcDescriptors *d = ctx->descriptors;
    ctx->intr_pipe = ctx->in_pipe = ctx->out_pipe = nullptr;
    if (d == nullptr) return;
    const bool single = d->desc.iface_count == 1;
    core_interface &ctrl = d->ifaces[0];
    core_alt_setting &calt = ctrl.alts[ctrl.cur_alt];
    if (calt.pipe_count != 0 && calt.pipes[0].type == CORE_XFER_INTERRUPT) ctx->intr_pipe = &calt.pipes[0];
    // With a single interface, the interrupt and bulk endpoints share interface 0; otherwise the
    // bulk pair sits on the second one.
    core_interface &data = single ? ctrl : d->ifaces[1];
    core_alt_setting &dalt = data.alts[data.cur_alt];
    for (uint8_t p = 0; p < dalt.pipe_count; ++p) {
        core_pipe &pipe = dalt.pipes[p];
        if (pipe.type != CORE_XFER_BULK) continue;
        if (pipe.flags & CORE_PIPE_DIR_OUT) {
            if (ctx->out_pipe == nullptr) ctx->out_pipe = &pipe;
        } else if (ctx->in_pipe == nullptr && !(ctx->init.flags & CDC_INIT_CONTROL_ONLY)) {
            ctx->in_pipe = &pipe;
        }
    }
    ctx->max_packet = cdc_get_max_packet_size(d->desc.cur_speed);
}

// Bulk packet sizes: 1024 bytes at super speed, 512 at high speed, and 64 for any other speed.
uint16_t cdc_get_max_packet_size(uint8_t speed) {
    return speed == CORE_SPEED_SUPER ? 1024 : speed == CORE_SPEED_HIGH ? 512 : 64;
}

void cdc_abort_all_pipes(cdc_ctx *ctx) {
    for (core_pipe *p : {ctx->intr_pipe, ctx->in_pipe, ctx->out_pipe})
        if (p != nullptr) core_abort_pipe(ctx->core, p);
}

// The response is cancelled before the pipes are aborted. When the aborted notification then
// completes as cancelled, nothing is pending and the application is not told twice. The pipe
// pointers are cleared last because the abort still needs them.
void base_disable(cdc_ctx *ctx) {
    if (ctx->callbacks.disabled != nullptr) ctx->callbacks.disabled(ctx->app);
    reset_encap_state(ctx, true, CDC_TRANSFER_CANCELLED);
    cdc_abort_all_pipes(ctx);
    ctx->intr_pipe = ctx->in_pipe = ctx->out_pipe = nullptr;
}

// The application is told while the context still exists; ctx must not be used after this call.
void cdc_uninit(cdc_ctx *ctx) {
    if (ctx->callbacks.uninit != nullptr) ctx->callbacks.uninit(ctx->app);
    destroy(ctx);
}

core_pipe *shared_interrupt_pipe() { return g_shared_owner != nullptr ? g_shared_owner->intr_pipe : nullptr; }

void set_shared_interrupt_owner(cdc_ctx *ctx) { g_shared_owner = ctx; }

// ---- the default operations ---------------------------------------------------------

namespace {

// Gives the core null while no descriptors have been built.
core_fd_desc *cdc_get_descriptors(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    return ctx->descriptors != nullptr ? &ctx->descriptors->desc : nullptr;
}

int cdc_enable(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    // The pipes come first, so the application can submit transfers from its enabled callback.
    cdc_assign_pipes(ctx);
    ctx->app_enabled = 1;
    if (ctx->callbacks.enabled != nullptr) ctx->callbacks.enabled(ctx->app);
    return 0;
}

void disable(void *c) { base_disable(static_cast<cdc_ctx *>(c)); }

// Cancels the response and the transfers but keeps the pipe pointers, unlike base_disable, so they
// are still in place on resume.
void default_cdc_suspend(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    reset_encap_state(ctx, true, CDC_TRANSFER_CANCELLED);
    cdc_abort_all_pipes(ctx);
}

void cdc_resume(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    if (ctx->callbacks.resumed != nullptr) ctx->callbacks.resumed(ctx->app, ctx);
}

void uninit(void *c) { cdc_uninit(static_cast<cdc_ctx *>(c)); }

}  // namespace

const core_fd_ops kCdcDefaultOps = {cdc_get_descriptors, cdc_enable, disable, default_cdc_suspend, cdc_resume, uninit};

}  // namespace cdc

extern "C" {

int cdc_write(cdc_ctx *ctx, void *buffer, uint32_t size) {
    return cdc::submit(ctx, false, &buffer, &size, 1, 0, false);
}

int cdc_write_multiple(cdc_ctx *ctx, void *const *buffers, const uint32_t *sizes, uint32_t count,
                       uint32_t timeout_ms) {
    return cdc::submit(ctx, false, buffers, sizes, count, timeout_ms, true);
}

// Like cdc_write_multiple, with the completion notice asked for on the last request.
int cdc_write_multiple_notify(cdc_ctx *ctx, void *const *buffers, const uint32_t *sizes, uint32_t count,
                              uint32_t timeout_ms) {
    return cdc::submit(ctx, false, buffers, sizes, count, timeout_ms, true, true);
}

int cdc_read(cdc_ctx *ctx, void *buffer, uint32_t size) { return cdc::submit(ctx, true, &buffer, &size, 1, 0, false); }

int cdc_read_multiple(cdc_ctx *ctx, void *const *buffers, const uint32_t *sizes, uint32_t count,
                      uint32_t timeout_ms) {
    return cdc::submit(ctx, true, buffers, sizes, count, timeout_ms, true);
}

int cdc_handle_tx_completion(cdc_ctx *ctx) {
    if (ctx == nullptr || ctx->in_pipe == nullptr) return HSU_OS_EINVAL;
    core_process_finished_in(ctx->core, ctx->in_pipe);
    return 0;
}

// Returns -6 if the pipe is not assigned. Aborted requests report CDC_TRANSFER_CANCELLED where the
// core marks them cancelled.
int cdc_abort_write(cdc_ctx *ctx) {
    if (ctx == nullptr || ctx->in_pipe == nullptr) return -6;
    return core_abort_pipe(ctx->core, ctx->in_pipe);
}

int cdc_abort_read(cdc_ctx *ctx) {
    if (ctx == nullptr || ctx->out_pipe == nullptr) return -6;
    return core_abort_pipe(ctx->core, ctx->out_pipe);
}

// The data-buffer manager forwards (cdc_set_bam_pipe_params_for_dbm,
// cdc_dbm_init, cdc_dbm_ep_init, cdc_dbm_ep_config) are folded in here, their
// only caller; nothing here resets a manager endpoint (cdc_dbm_ep_reset).
int cdc_sps_read_write_infinite(cdc_ctx *ctx, uint8_t dbm_ep) {
    if (ctx == nullptr || ctx->in_pipe == nullptr) return -6;
    const core_bam_pipe_params consumer = {dbm_ep, ctx->in_pipe, 0, 0, 0, 0};
    // The three manager steps build on each other, so each runs only if the one before returned 0.
    int rc = core_set_bam_pipe_params_for_dbm(ctx->core, nullptr, &consumer);
    if (rc == 0) rc = core_dbm_init(ctx->core);
    if (rc == 0) rc = core_dbm_ep_init(ctx->core, dbm_ep);
    if (rc != 0) return rc;
    core_request *req = core_request_alloc(0, nullptr);
    if (req == nullptr) return HSU_OS_ENOMEM;
    // The request has no length of its own. hw_accel marks it as driven by hardware, and
    // cdc_get_iostatus skips the byte count for such requests.
    req->hw_accel = 1;
    req->complete = [](core_request *r) { core_request_free(r); };
    rc = core_send_data(ctx->core, ctx->in_pipe, req);
    if (rc != 0) core_request_free(req);
    return rc;
}

// length leaves out the 4-byte sequence number in front, so buffer must hold length + 4 bytes. The
// number travels in the notification and the rest is kept for the host to fetch. One response is
// held at a time; a second call returns CORE_EBUSY and reminds the host of the first.
int cdc_send_encap_response(cdc_ctx *ctx, const void *buffer, uint32_t length) {
    if (length == 0) {
        CDC_LOG("CDC, error_size_equal_zero");
        return HSU_OS_EINVAL;
    }
    if (ctx->encap_state == 1) {
        CDC_LOG("CDC, busy, response_already_in_progress, state %u", ctx->encap_state);
        cdc::notify_response_available(ctx);
        return CORE_EBUSY;
    }
    // A buffer exists only while the state is 1. Finding one in the idle state means that rule was
    // broken, and the code stops instead of leaking it.
    if (ctx->resp_buf != nullptr) ERR_FATAL(0, 0, 0);
    ctx->resp_buf = static_cast<uint8_t *>(JOS_MALLOC(length));
    if (ctx->resp_buf == nullptr) {
        CDC_LOG("CDC, failed_to_allocate_response_buffer");
        return HSU_OS_ENOMEM;
    }
    std::memcpy(&ctx->resp_seq, buffer, 4);
    std::memcpy(ctx->resp_buf, static_cast<const uint8_t *>(buffer) + 4, length);
    ctx->resp_len = length;
    ctx->resp_sent = 0;
    // Set before notifying, so the response is already readable when the host reacts.
    ctx->encap_state = 1;
    const int rc = cdc::notify_response_available(ctx);
    if (rc != 0) {
        CDC_LOG("CDC, failed_to_send_RESPONSE_AVAILABLE, notification_rc %d", rc);
        // The application is not called back here, because it learns of the failure from the
        // return code.
        cdc::reset_encap_state(ctx, false, CDC_TRANSFER_ERROR);
    }
    return rc;
}

int cdc_resend_response_available(cdc_ctx *ctx) {
    if (ctx->encap_state != 1) {
        CDC_LOG("encap_state_is_already_READY");
        return HSU_OS_EINVAL;
    }
    return cdc::notify_response_available(ctx);
}

int cdc_get_encap_state(cdc_ctx *ctx) { return ctx->encap_state; }

int cdc_is_enabled(cdc_ctx *ctx) { return ctx != nullptr && ctx->app_enabled ? 1 : 0; }

core_ctx *cdc_get_core(cdc_ctx *ctx) { return ctx->core; }

const cdc_init_info *cdc_get_init_info(cdc_ctx *ctx) { return &ctx->init; }

// The hsu_cdc_fd_api_ calls that read, write, send a response or abort hold the giant lock for the
// length of the call. It covers queuing only, not the transfer, which completes later.
int hsu_cdc_fd_api_read(cdc_ctx *ctx, void *buffer, uint32_t size) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    return cdc_read(ctx, buffer, size);
}

int hsu_cdc_fd_api_write(cdc_ctx *ctx, void *buffer, uint32_t size) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    return cdc_write(ctx, buffer, size);
}

int hsu_cdc_fd_api_send_encap_response(cdc_ctx *ctx, const void *buffer, uint32_t length) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    return cdc_send_encap_response(ctx, buffer, length);
}

int hsu_cdc_fd_api_abort_read(cdc_ctx *ctx) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    return cdc_abort_read(ctx);
}

int hsu_cdc_fd_api_abort_write(cdc_ctx *ctx) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    return cdc_abort_write(ctx);
}

uint32_t hsu_cdc_fd_api_get_core_count(void) { return 1; }

}  // extern "C"
