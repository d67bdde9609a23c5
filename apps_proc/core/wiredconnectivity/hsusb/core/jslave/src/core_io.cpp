// The device core's transfer side: requests, sending and reading on pipes,
// suspend, resume and remote wake-up.
#include <string.h>

#include "core_internal.h"
#include "err.h"
#include "hsu_lpm.h"
#include "hsu_os_bus.h"

namespace jslave {

namespace {

// Moves requests between the functions and the controller driver behind dcd_ops, and holds writes
// back while the bus or a function is suspended. core_send_data and core_read_data mark the
// direction on a chain and hand it to send_io_request, which checks it and then sends it, queues
// it on the pipe, or does both. A write on a suspended bus signals the host and waits in the
// pipe's queue. From there core_resume sends it, or core_remote_wakeup_task aborts the IN pipes
// when no resume comes in time. The flag remote_wakeup_in_progress links these three paths.
constexpr uint16_t kTimedEventWakeup = 382;
constexpr uint32_t kDeadDead = 0xDEADDEADu;

const char *dir_name(bool read) { return read ? "READ" : "SEND"; }

bool is_iso(const core_pipe *pipe) { return pipe != nullptr && pipe->type == CORE_XFER_ISOC; }

// The tail holds the address of the last link, which in an empty queue is the head itself, so the
// append needs no special case. The queue links through next while the parts of a chain link
// through next_chain, so a whole chain takes one place in the queue.
void queue_append(core_pipe *pipe, core_request *req) {
    req->next = nullptr;
    *pipe->queue.tail = req;
    pipe->queue.tail = &req->next;
}

// The interface of the current configuration that holds a pipe in its
// current alternate setting.
Iface *iface_of_pipe(core_ctx *core, const core_pipe *pipe) {
    Config *cfg = current_config(core);
    for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i) {
        const core_alt_setting *alt = cfg->ifaces[i].cur_alt;
        for (uint8_t p = 0; alt != nullptr && p < alt->pipe_count; ++p)
            if (&alt->pipes[p] == pipe) return &cfg->ifaces[i];
    }
    return nullptr;
}

// Sends the queued requests of an interface's pipes again after a resume.
int core_resend_interface_pipe(core_ctx *core, core_alt_setting *alt) {
    for (uint8_t p = 0; p < alt->pipe_count; ++p) {
        core_pipe *pipe = &alt->pipes[p];
        while (pipe->queue.head != nullptr) {
            core_request *req = pipe->queue.head;
            // The endpoint already works on a request, so starting another here would overlap it.
            // The queue stays as it is.
            if (core->dcd_ops->get_ep_cur_req(pipe) != nullptr) {
                if (!(pipe->flags & CORE_PIPE_DIR_OUT))
                    CORE_LOG("IN, ep_cur_req_exist__skip_send_io_req, pipe 0x%X", pipe);
                break;
            }
            CORE_LOG("not_empty, pipe 0x%X, req 0x%X", pipe, req);
            if (req->hw_accel) {
                CORE_LOG("send_to_skipped_dbm_req, aborting_pipe, req 0x%08X, pipe 0x%08X", req, pipe);
                core->dcd_ops->abort_ep(core->dcd, pipe);
                break;
            }
            if (req->flags & CORE_REQ_OUT) {
                CORE_LOG("out_ep_in_incorrect_state, pipe 0x%X, req 0x%X", pipe, req);
                break;
            }
            const int rc = core->dcd_ops->send_io_request(core->dcd, pipe, req);
            if (rc != 0) {
                CORE_LOG("CORE, failed_sending_request, rc %u", rc);
                // The failed request leaves the queue before its callback runs, so the queue no
                // longer points at it once its owner has it back. When it was the last one, the
                // tail must return to the head, or the next append would write into a request that
                // is gone.
                pipe->queue.head = req->next;
                if (pipe->queue.head == nullptr) pipe->queue.tail = &pipe->queue.head;
                req->status = CORE_REQ_CANCELLED;
                if (req->complete != nullptr) req->complete(req);
                return rc;
            }
            // A request that does not end its transfer stays at the head, and nothing behind it on
            // this pipe is started.
            if (!req->ends_transfer) break;
            // A write that ends its transfer is on its way: it leaves the queue.
            pipe->queue.head = req->next;
            if (pipe->queue.head == nullptr) pipe->queue.tail = &pipe->queue.head;
        }
    }
    return 0;
}

}  // namespace

// The tail points into the pipe itself, so a pipe copied or moved in memory needs this call again
// before its queue is used.
void pipe_queue_reset(core_pipe *pipe) {
    pipe->queue.head = nullptr;
    pipe->queue.tail = &pipe->queue.head;
}

// The order matters: all refusals come first, then the wake-up signal, then the marking of the
// chain, and only then the queue or the controller driver. A refused chain is therefore still
// ready and in no queue, and the caller may use it again or free it.
int send_io_request(core_ctx *core, core_pipe *pipe, core_request *chain, bool read) {
    if (chain == nullptr) ERR_FATAL(read, 0, 0);
    const bool suspended = core->state == CORE_SUSPENDED;
    if (core->state != CORE_ENABLED && !suspended && core->not_configured) {
        CORE_LOG("CORE, attempt_to_%s_data, Core/USB_not_in_proper_state 0x%02X", dir_name(read), core->state);
        return -1;
    }
    if (pipe != nullptr && pipe->state == CORE_PIPE_ABORTING) {
        CORE_LOG("CORE, attempt_to_%s_data, while_pipe_aborting", dir_name(read));
        return -1;
    }
    Iface *iface = nullptr;
    bool func_suspended = false;
    // Single functions are looked up as suspended only at super speed. At other speeds just the
    // suspend of the whole device counts.
    if (core->speed == CORE_SPEED_SUPER && pipe != nullptr) {
        iface = iface_of_pipe(core, pipe);
        func_suspended = iface != nullptr && iface->marks.suspended;
    }
    // While suspended, only a write without hardware acceleration gets past this block, and only
    // if the host has enabled remote wake-up for the device or for some function.
    if (suspended || func_suspended) {
        if (!core->remote_wakeup_enabled && !core_any_function_remote_wakeup(core)) {
            CORE_LOG("CORE, attempt_to_%s_data, DCD_suspend_mode, remote_wakeup_not_enabled_by_host",
                     dir_name(read));
            return CORE_ESUSPENDED;
        }
        if (read) {
            CORE_LOG("CORE, attempt_to_READ_data, DCD_suspend_mode");
            return CORE_ESUSPENDED;
        }
        if (chain->hw_accel) {
            CORE_LOG("attempt_to_send_data_in_suspend, sps_mode, req 0x%08X", chain);
            return CORE_ESUSPENDED;
        }
    }
    // The whole chain is checked before any part is changed. A request still in use gives
    // CORE_EBUSY, which catches one sent twice. A null buffer is accepted for a length of zero or
    // for a hardware accelerated request.
    for (core_request *r = chain; r != nullptr; r = r->next_chain) {
        if (r->status != CORE_REQ_READY) {
            CORE_LOG("CORE, attempt_to_use_not_ready_req 0x%08X, size %u", r, r->transfer_size);
            return CORE_EBUSY;
        }
        if (!r->hw_accel && r->transfer_size != 0 && r->buffer == nullptr) {
            CORE_LOG("CORE, bad_buffer_passed_to_%s_data", dir_name(read));
            return HSU_OS_EINVAL;
        }
    }
    // Only the first write during a suspend signals the host and starts the timeout. Later writes
    // find the flag set and just join their queues. If the signal fails, the caller gets
    // CORE_ESUSPENDED and nothing is queued.
    if (suspended && !core->remote_wakeup_in_progress) {
        CORE_LOG("DEVICE_SUSPEND, wakeup_host");
        if (jslave_wakeup_host(core->controller_index) != 0) return CORE_ESUSPENDED;
        hsu_log_timed_event(kTimedEventWakeup, kDeadDead);
        const int rc = JTASK_SCHEDULE(core->remote_wakeup_task, kRemoteWakeupTimeoutMs, core_remote_wakeup_task, core);
        if (rc != 0) {
            CORE_LOG("CORE, jtask_schedule, remote_wakeup_task_failed, rc %u", rc);
            return rc;
        }
        core->remote_wakeup_in_progress = 1;
    }
    // The interface is not null here, because func_suspended is set only after one was found.
    if (func_suspended) {
        if (chain->hw_accel) {
            CORE_LOG("function_suspend, sps_mode, dont_queue_request, iface_idx %u", iface->number);
        } else {
            core->dcd_ops->function_wakeup_request(core->dcd, iface->number);
            CORE_LOG("function_suspend, queue_request, iface_idx %u", iface->number);
        }
    }
    for (core_request *r = chain; r != nullptr; r = r->next_chain) {
        r->status = CORE_REQ_QUEUED;
        r->bytes_transferred = 0;
        r->completed_count = 0;
    }
    // The flag is read again because the block above may just have set it, so the write that woke
    // the host is held like those that follow it.
    const bool waking = core->remote_wakeup_in_progress != 0;
    const bool held_for_function = func_suspended && !chain->hw_accel;
    // Without a pipe there is no queue to wait in, so the chain goes straight to the controller
    // driver.
    if (pipe == nullptr) return core->dcd_ops->send_io_request(core->dcd, pipe, chain);
    // What stays out of the queue is a write on a pipe that is not isochronous and does not end
    // its transfer. With ends_transfer at 0, a bulk write on an idle pipe is sent and never
    // queued, while with 1 it is queued and sent.
    const bool wants_queue = read || chain->ends_transfer || is_iso(pipe) || waking || held_for_function;
    if (waking || held_for_function) {
        // Sent when the host resumes the bus (or wakes the function).
        queue_append(pipe, chain);
        return 0;
    }
    // With something already queued, reads and writes on pipes that are not bulk wait without
    // being sent. Isochronous requests skip this branch, so they are always both queued and sent,
    // however many are ahead of them.
    if (pipe->queue.head != nullptr && !is_iso(pipe)) {
        // The controller driver starts the next one when the earlier
        // transfer completes; a bulk write joins the one in flight at once
        // and so never waits in the queue (it would be started twice).
        if (read || pipe->type != CORE_XFER_BULK) {
            queue_append(pipe, chain);
            return 0;
        }
    } else if (wants_queue) {
        queue_append(pipe, chain);
    }
    return core->dcd_ops->send_io_request(core->dcd, pipe, chain);
}

// This runs when the host has not resumed the bus within kRemoteWakeupTimeoutMs. OUT pipes and IN
// pipes with an empty queue are passed over in the loop. Clearing the flag at the end lets the
// next write signal the host again.
void core_remote_wakeup_task(void *arg) {
    auto *core = static_cast<core_ctx *>(arg);
    CORE_LOG("cancel_IN_pipes");
    core->dcd_ops->abort_ep(core->dcd, nullptr);
    if (Config *cfg = current_config(core)) {
        for (uint8_t i = 0; i < cfg->iface_count; ++i) {
            core_alt_setting *alt = cfg->ifaces[i].cur_alt;
            for (uint8_t p = 0; alt != nullptr && p < alt->pipe_count; ++p) {
                core_pipe *pipe = &alt->pipes[p];
                if ((pipe->flags & CORE_PIPE_DIR_OUT) || pipe->queue.head == nullptr) continue;
                CORE_LOG("abort_pipe, IN pipe 0x%x", pipe->address);
                core->dcd_ops->abort_ep(core->dcd, pipe);
            }
        }
    }
    core->remote_wakeup_in_progress = 0;
}

void function_wake_task(void *arg) {
    auto *core = static_cast<core_ctx *>(arg);
    // The pending mark is cleared before the requests go out, so a wake asked for from then on is
    // not taken for this one.
    core->function_wake_pending = 0;
    core_function_request_remote_wakeup_all_iface(core->controller_index);
}

}  // namespace jslave

using jslave::g;

extern "C" {

// ---- requests --------------------------------------------------------------------------

core_request *core_request_alloc_ex(uint32_t size, jdma_handle buffer, uint16_t alignment) {
    auto *req = static_cast<core_request *>(JOS_MALLOC(sizeof(core_request)));
    if (req == nullptr) {
        CORE_LOG("CORE, failed_to_allocate_req");
        return nullptr;
    }
    // By default a request is a whole transfer. Whoever builds a transfer from several requests
    // clears this on the ones before the last.
    req->ends_transfer = 1;
    if (buffer != nullptr) {
        req->dma = buffer;
        req->buffer = jdma_virt(buffer);
        req->buffer_phys = jdma_phys(buffer);
        req->buffer_size = jdma_size(buffer);
    } else if (size != 0) {
        if (jdma_alloc(size, alignment, &req->buffer, &req->buffer_phys, 0, &req->dma) != 0) {
            CORE_LOG("CORE, failed_to_allocate_buff_for_req, size %u byte", size);
            JOS_FREE(req);
            return nullptr;
        }
        req->buffer_size = size;
        req->flags |= CORE_REQ_OWN_BUFFER;
    }
    req->transfer_size = req->buffer_size;
    return req;
}

core_request *core_request_alloc(uint32_t size, jdma_handle buffer) { return core_request_alloc_ex(size, buffer, 4); }

// Every request made here points at the core's one control buffer, so filling a second one
// overwrites the data of the first. A size equal to CORE_EP0_BUFFER_SIZE still fits, and one byte
// more gives null.
core_request *core_request_alloc_for_ep0(uint32_t size, core_ctx *core) {
    if (core == nullptr) return nullptr;
    if (size > CORE_EP0_BUFFER_SIZE) {
        CORE_LOG("CORE, buff_size_req_too_big, %d > %d", size, CORE_EP0_BUFFER_SIZE);
        return nullptr;
    }
    core_request *req = core_request_alloc_ex(0, nullptr, 4);
    if (req == nullptr) return nullptr;
    req->buffer = core->ep0_buf;
    req->buffer_phys = core->ep0_buf_phys;
    req->buffer_size = size;
    req->transfer_size = size;
    req->uses_core_buffer = 1;
    return req;
}

// This frees the whole chain, not just its first request. The link is read before the request is
// freed, and a buffer that came from the caller or from the core stays allocated. Null is accepted
// and does nothing.
void core_request_free(core_request *chain) {
    while (chain != nullptr) {
        core_request *next = chain->next_chain;
        if ((chain->flags & CORE_REQ_OWN_BUFFER) && !chain->uses_core_buffer && chain->dma != nullptr)
            jdma_free(chain->dma);
        JOS_FREE(chain);
        chain = next;
    }
}

int core_send_data(core_ctx *core, core_pipe *pipe, core_request *chain) {
    if (chain == nullptr) ERR_FATAL(0, 0, 0);
    // The direction is set on every part of the chain, because a resend after a resume looks at
    // the request's own flag to tell writes from reads.
    for (core_request *r = chain; r != nullptr; r = r->next_chain) r->flags &= ~CORE_REQ_OUT;
    return jslave::send_io_request(core, pipe, chain, false);
}

int core_read_data(core_ctx *core, core_pipe *pipe, core_request *chain) {
    if (chain == nullptr) ERR_FATAL(1, 0, 0);
    for (core_request *r = chain; r != nullptr; r = r->next_chain) r->flags |= CORE_REQ_OUT;
    return jslave::send_io_request(core, pipe, chain, true);
}

int core_stall_pipe(core_ctx *core, core_pipe *pipe, int set) {
    const int rc = core->dcd_ops->stall_ep(core->dcd, pipe, set);
    if (rc != 0) CORE_LOG("CORE, DCD_failed_stall_pipe, rc %u", rc);
    return rc;
}

int core_abort_pipe(core_ctx *core, core_pipe *pipe) {
    const int rc = core->dcd_ops->abort_ep(core->dcd, pipe);
    if (rc != 0) CORE_LOG("CORE, DCD_failed_to_abort_ep, rc %u", rc);
    return rc;
}

void core_process_finished_in(core_ctx *core, core_pipe *pipe) { core->dcd_ops->process_finished(core->dcd, pipe); }

// ---- suspend, resume, remote wake-up ----------------------------------------------------------

void core_resume(core_ctx *core) {
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME, core->bus_index);
    core->state = CORE_ENABLED;
    jslave::Config *cfg = jslave::current_config(core);
    if (core->remote_wakeup_in_progress) {
        // The timeout has to stop before the resend, or it could abort the very writes that are
        // now going out.
        jtask_stop(core->remote_wakeup_task);
        core->remote_wakeup_in_progress = 0;
        CORE_LOG("remote_wakeup");
        for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i) {
            jslave::Iface &ifc = cfg->ifaces[i];
            // A function that is still suspended keeps its queue, as its writes wait for the
            // function's own wake-up.
            if (ifc.marks.suspended) {
                CORE_LOG("function_suspend, pipe_not_restore, iface %u", ifc.number);
                continue;
            }
            jslave::core_resend_interface_pipe(core, ifc.cur_alt);
        }
    }
    for (jslave::FdRecord *fd = cfg != nullptr ? cfg->fds : nullptr; fd != nullptr; fd = fd->next) {
        if (fd->disabled) continue;
        // One suspended interface is enough to hold back the resume callback of the function that
        // owns it, even when its other interfaces are awake.
        bool func_suspended = false;
        for (uint8_t i = 0; i < cfg->iface_count; ++i)
            if (cfg->ifaces[i].fd == fd && cfg->ifaces[i].marks.suspended) func_suspended = true;
        if (func_suspended) {
            CORE_LOG("skip_FD_resume, due_to_function_suspend, FD 0x%08X, fd_context 0x%08X", fd, fd->ctx);
            continue;
        }
        if (fd->ops->resume != nullptr) fd->ops->resume(fd->ctx);
    }
    if (core->bus_index == 0) hsu_lpm_gpio_remote_wakeup_gpio_low();
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED, core->bus_index);
}

int jslave_wakeup_host(uint8_t controller_index) {
    core_ctx *core = jslave::core_of_controller(controller_index);
    if (core == nullptr || core->dcd_ops == nullptr) {
        CORE_LOG("CORE, trying_to_wakeup_dcd, core_is_null");
        return HSU_OS_EINVAL;
    }
    if (core->dcd_ops->wake_the_host == nullptr) return HSU_OS_ENOTSUP;
    // The permission may come from the whole device or from any one function, the same test that
    // send_io_request makes before it gets here.
    if (core->remote_wakeup_enabled || core_any_function_remote_wakeup(core))
        return core->dcd_ops->wake_the_host(core->dcd);
    CORE_LOG("DCD, remote_wakeup_not_enabled_by_host");
    return HSU_OS_EINVAL;
}

// This does nothing unless the device is suspended at super speed. Only interfaces for which the
// host has enabled remote wake-up send a request.
void core_function_request_remote_wakeup_all_iface(uint8_t core_index) {
    core_ctx *core = core_get_by_index(core_index);
    if (core == nullptr || core->speed != CORE_SPEED_SUPER || core->state != CORE_SUSPENDED) return;
    jslave::Config *cfg = jslave::current_config(core);
    for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i) {
        if (!cfg->ifaces[i].marks.remote_wakeup_enabled) continue;
        CORE_LOG("calling_function_rm_wk_req, iface %u", cfg->ifaces[i].number);
        core->dcd_ops->function_wakeup_request(core->dcd, cfg->ifaces[i].number);
    }
}

}  // extern "C"
