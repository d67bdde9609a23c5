// BAM pipes: set-up, descriptor submission, completions, empty checks.
#include <string.h>

#include "bam_internal.h"
#include "busywait.h"
#include "hw_io.h"
#include "hwio.h"
#include "memheap.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

namespace bam_drv {

namespace {

// The copy through memcpy lets p have any alignment and avoids reading a byte buffer through a
// uint32_t pointer.
uint32_t ld32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void st32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Host address of len bytes of the chip's memory at pa; null unless all of
// them are memory in one piece.
uint8_t *phys_span(uint32_t pa, uint32_t len) {
    // The first and the last byte are translated separately and must lie the same distance apart
    // in both address spaces. For pa 0x1000 and len 0x100, 0x10FF must map to va + 0xFF.
    uint8_t *va = static_cast<uint8_t *>(sim_phys_to_virt(pa));
    // A zero length skips the span check, so callers that need a real range test the size
    // themselves.
    if (va == nullptr || len == 0) return va;
    // The sum is done in 64 bits so that it cannot wrap: pa 0xFFFFFFF0 with len 0x20 ends at
    // 0x10000000F and is refused, while len 0x10 ends exactly at 0xFFFFFFFF and passes.
    if (uint64_t(pa) + len - 1 > 0xFFFFFFFFull) return nullptr;
    return static_cast<uint8_t *>(sim_phys_to_virt(pa + len - 1)) == va + len - 1 ? va : nullptr;
}

// The physical address of len bytes of host memory; 0 unless all of them
// are the chip's memory in one piece.
uint32_t phys_of(const void *va, uint32_t len) {
    const uint32_t pa = sim_virt_to_phys(va);
    if (pa == 0 || len == 0) return pa;
    // Translating the result back must give the same pointer, which also applies the end-of-range
    // check of phys_span.
    return phys_span(pa, len) == va ? pa : 0;
}

// Offsets into the ring are in bytes, not slots. With desc_size 64 the slot after 48 is 56, and
// the one after 56 is 0.
uint32_t next_off(const Pipe *p, uint32_t off) {
    off += kDescSize;
    return off >= p->cfg.desc_size ? 0 : off;
}

uint32_t prev_off(const Pipe *p, uint32_t off) {
    return off == 0 ? p->cfg.desc_size - kDescSize : off - kDescSize;
}

// This looks at the pointer, its device and the driver state only. A handle already freed by
// bam_pipe_deinit is not detected, so callers must drop it.
bool valid(const Pipe *p) { return p != nullptr && p->dev != nullptr && g.up; }

// Clears the pipe's enable bit and, in interrupt mode, its interrupts.
void pipe_stop(Pipe *p) {
    Device *d = p->dev;
    // Read, modify and write back, so that the other control bits keep their values.
    wr(d->regs, pipe_reg(p->num, kPipeCtrl), rd(d->regs, pipe_reg(p->num, kPipeCtrl)) & ~kPipeCtrlEnable);
    if (p->irq_mode) pipe_irq_program(p, false);
}

// The position the engine has reached in the ring, as a byte offset. The 16-bit mask loses nothing
// because bam_pipe_init limits rings to less than 0x8000 bytes.
uint32_t hw_offset(const Pipe *p) {
    return rd(p->dev->regs, pipe_reg(p->num, kPipeSwOffset)) & 0xFFFFu;
}

// One slot is kept unused so that a full ring differs from an empty one. With desc_size 64 and
// both offsets 0, next is 8, ack counts as 64 and the result is 7. With write_off 56 and ack_off
// 0, next is 0 and the result is 0. The caller holds submit_mu.
uint32_t free_count(const Pipe *p) {
    const uint32_t size = p->cfg.desc_size;
    const uint32_t next = next_off(p, p->write_off);
    const uint32_t ack = p->ack_off < next ? p->ack_off + size : p->ack_off;
    return (ack - next) / kDescSize;
}

// Makes the descriptors visible to the engine and rings the doorbell.
void ring(Pipe *p) {
    // The clean and the barrier must come before the register write, or the engine could fetch
    // descriptors that are still only in the cache.
    zvrt_mem_cache_clean(p->cfg.desc_base_pa, p->cfg.desc_size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
    barrier();
    wr(p->dev->regs, pipe_reg(p->num, kPipeEvent), p->write_off);
    barrier();
}

// Descriptor rules: a command descriptor follows a command or no-wait one
// and carries neither end of transfer nor immediate data; a no-wait one is
// also end of transfer or command.
bool flags_allowed(const Pipe *p, uint32_t word1) {
    if (word1 & kDescCmd) {
        // With last_off at -1 there is no predecessor, so a command may be the first descriptor
        // after set-up or bam_pipe_enable.
        if (p->last_off >= 0) {
            const uint32_t prev = ld32(p->desc_va + p->last_off + 4);
            if ((prev & (kDescCmd | kDescNwd)) == 0) return false;
        }
        if (word1 & (kDescEot | kDescImm)) return false;
    }
    if ((word1 & kDescNwd) && (word1 & (kDescEot | kDescCmd)) == 0) return false;
    return true;
}

// Writes one descriptor at write_off and, unless told otherwise, rings. Both refusals come before
// anything is stored, so a failed call leaves the ring as it was.
uint32_t submit(Pipe *p, uint32_t buf_pa, uint32_t size, uint32_t flags, void *user_data) {
    // The low 16 bits hold the size, and flag bits 4 to 11 move up to bits 24 to 31. Flag 0x400
    // thus becomes bit 30, kDescEot, and 0x800 becomes bit 31, kDescInt.
    const uint32_t word1 = (size & 0xFFFFu) | ((flags & 0xFF0u) << 20);
    {
        PipeLock lock(p, &p->submit_mu);
        if (!flags_allowed(p, word1)) {
            log(kLogError, "bam_pipe_transfer: descriptor flags 0x%x refused after the last descriptor",
                flags);
            return BAM_FAILED;
        }
        const uint32_t next = next_off(p, p->write_off);
        // The ring is full when the step would reach ack_off. ack_off moves only in
        // process_completions, so without completions or polling the slots run out even if the
        // engine has finished with them.
        if (next == p->ack_off) {
            log(kLogError, "bam_pipe_transfer: BAM out of descriptors");
            return BAM_FAILED;
        }
        uint8_t *desc = p->desc_va + p->write_off;
        st32(desc + 4, word1);
        st32(desc, buf_pa);
        // One entry per slot, indexed by offset divided by 8; process_completions hands it back
        // with the event.
        p->user[p->write_off / kDescSize] = user_data;
        p->last_off = int32_t(p->write_off);
        p->write_off = next;
    }
    // A descriptor left unannounced is not lost: the doorbell carries write_off, so the next ring
    // covers it along with all those before it.
    if ((flags & BAM_IOVEC_FLAG_NO_SUBMIT) == 0) ring(p);
    return BAM_SUCCESS;
}

// The descriptor words are read back from the ring, so this must run before the slot at off is
// written again.
bam_result xfer_result(const Pipe *p, uint32_t event, uint32_t off, uint32_t accum, void *user) {
    bam_result r{};
    r.event = event;
    r.cb_data = p->cb.data;
    r.data.xfer.desc_pa = ld32(p->desc_va + off);
    r.data.xfer.flags_size = ld32(p->desc_va + off + 4);
    r.data.xfer.accum_size = accum;
    r.data.xfer.xfer_user_data = user;
    return r;
}

// Rings and data FIFOs given by one address only get the other; both must
// be the chip's memory, which the engine reads.
bool map_fifo(void **va, uint32_t *pa, uint32_t size) {
    // Only a missing address is derived; when both are given they are taken as they stand, without
    // a check that they belong together. If both are zero the result is false.
    if (*va == nullptr) *va = phys_span(*pa, size);
    else if (*pa == 0) *pa = phys_of(*va, size);
    return *va != nullptr && *pa != 0;
}

bool map_fifos(Pipe *p) {
    bam_pipe_config &c = p->cfg;
    if (!map_fifo(&c.desc_base_va, &c.desc_base_pa, c.desc_size)) return false;
    p->desc_va = static_cast<uint8_t *>(c.desc_base_va);
    // A data FIFO is mapped only between two BAMs. In system mode data_va stays null and the
    // descriptors point at the caller's buffers.
    if (c.mode == BAM_MODE_BAM2BAM && c.data_size != 0) {
        if (!map_fifo(&c.data_base_va, &c.data_base_pa, c.data_size)) return false;
        p->data_va = static_cast<uint8_t *>(c.data_base_va);
    }
    return true;
}

// The peer BAM's registers: another pipe's mapping of the same peer, else a
// new one.
bool map_peer(Pipe *p) {
    // Pipes with the same peer_base_pa share one mapping, so peer_regs is not owned by a single
    // pipe. The new pipe is not in the table yet, and the caller holds the device lock while the
    // table is searched.
    Device *d = p->dev;
    for (uint32_t n = 0; d->pipes != nullptr && n < d->num_pipes; ++n) {
        const Pipe *o = d->pipes[n];
        if (o != nullptr && o != p && o->peer_regs != 0 && o->cfg.peer_base_pa == p->cfg.peer_base_pa) {
            p->peer_regs = o->peer_regs;
            return true;
        }
    }
    return hwio_map_region(p->cfg.peer_base_pa, kPeerMapSize, 0, &p->peer_regs) == 0;
}

// Events of the status bits beyond the descriptor bits, in reporting order.
struct StatusEvent {
    uint32_t bit;
    uint32_t event;
};
constexpr StatusEvent k_status_events[] = {
    {0x4, BAM_EVENT_EMPTY},     {0x2, BAM_EVENT_PIPE_BIT1}, {0x8, BAM_EVENT_PIPE_BIT3},
    {0x80, BAM_EVENT_PIPE_BIT7}, {0x40, BAM_EVENT_PIPE_BIT6}, {0x10, BAM_EVENT_ERROR},
};

}  // namespace

// Used for events that concern no descriptor: apart from event and cb_data the result is all zero.
void pipe_callback(Pipe *p, uint32_t event) {
    if (p->cb.func == nullptr) return;
    bam_result r{};
    r.event = event;
    r.cb_data = p->cb.data;
    p->cb.func(r);
}

// Moves ack_off up to the engine's offset, adding up sizes on the way. Each turn of the outer loop
// collects up to kBatch results under complete_mu, then reports them with the lock released.
// Polling with out set takes at most one result and leaves the rest for the next call.
uint32_t process_completions(Pipe *p, bam_result *out) {
    // Only system-mode pipes have a user array, and only their ring is filled by this driver, so
    // other pipes have nothing to walk.
    if (p->cfg.mode != BAM_MODE_SYSTEM || p->user == nullptr) {
        if (out) out->event = BAM_EVENT_EMPTY;
        return 0;
    }
    // Results are gathered under the lock and reported after it: a callback
    // may queue the next transfer.
    constexpr uint32_t kBatch = 16;
    bam_result batch[kBatch];
    uint32_t reported = 0;
    bool more = true;
    while (more) {
        uint32_t count = 0;
        more = false;
        {
            PipeLock lock(p, &p->complete_mu);
            const uint32_t hw = hw_offset(p);
            // ack_off advances in steps of 8 within the ring, so an offset outside it or not a
            // multiple of 8 would never be met and the inner loop would not end.
            if (hw >= p->cfg.desc_size || hw % kDescSize != 0) break;
            while (p->ack_off != hw) {
                const uint32_t off = p->ack_off;
                const uint32_t word1 = ld32(p->desc_va + off + 4);
                p->accum += word1 & 0xFFFFu;
                // Slot off is still read below after this step. submit never fills the slot just
                // behind ack_off, so its words and user pointer stay in place until ack_off moves
                // again.
                p->ack_off = next_off(p, off);
                // One event stands for the whole walk. Three finished descriptors of 100 bytes
                // give a single BAM_EVENT_PROCESSED with accum_size 300 and the last descriptor's
                // words and user data.
                if (p->cfg.options & BAM_O_ONE_EVENT) {
                    if (p->ack_off == hw) {
                        batch[count++] = xfer_result(p, BAM_EVENT_PROCESSED, off, p->accum, p->user[off / kDescSize]);
                        p->accum = 0;
                    }
                    p->user[off / kDescSize] = nullptr;
                    continue;
                }
                // End of transfer wins when both bits are set. A descriptor with neither bit
                // reports nothing, but its size stays in accum: 0x1000 bytes without flags
                // followed by 0x200 with end of transfer give one event with accum_size 0x1200.
                const uint32_t event = (word1 & kDescEot) ? BAM_EVENT_EOT
                                       : (word1 & kDescInt) ? BAM_EVENT_DESC_DONE
                                                            : BAM_EVENT_INVALID;
                if (event == BAM_EVENT_INVALID) continue;
                batch[count++] = xfer_result(p, event, off, p->accum, p->user[off / kDescSize]);
                p->user[off / kDescSize] = nullptr;
                p->accum = 0;
                // A poll stops at its first result. A full batch of 16 goes round again after the
                // callbacks, rereading the engine's offset.
                if (out != nullptr || count == kBatch) {
                    more = out == nullptr;
                    break;
                }
            }
        }
        // A poll returns here on its first turn, with event BAM_EVENT_EMPTY if nothing reportable
        // was found; the callback is not called.
        if (out != nullptr) {
            if (count != 0) *out = batch[0];
            else {
                *out = bam_result{};
                out->event = BAM_EVENT_EMPTY;
                out->cb_data = p->cb.data;
            }
            return count;
        }
        // The lock is already released, so the callback may submit or poll on this same pipe.
        for (uint32_t i = 0; i < count; ++i) {
            if (p->cb.func) p->cb.func(batch[i]);
        }
        reported += count;
    }
    // A poll gets here only when the engine's offset was rejected above.
    if (out != nullptr) {
        *out = bam_result{};
        out->event = BAM_EVENT_EMPTY;
    }
    return reported;
}

// Descriptor completions are reported before the other events. A status of 0x24 first walks the
// ring, because 0x20 is a descriptor bit, and then reports BAM_EVENT_EMPTY for 0x4. Several bits
// in one status give several callbacks.
void handle_pipe_status(Pipe *p, uint32_t status) {
    if (status & kPipeStatusDescs) process_completions(p, nullptr);
    for (const StatusEvent &e : k_status_events) {
        if (status & e.bit) pipe_callback(p, e.event);
    }
}

}  // namespace bam_drv

using namespace bam_drv;

extern "C" {

// Builds the pipe record step by step and enters it in the device's table last. Null is returned
// on failure, and the pipe number then stays free for another try.
bam_pipe_handle bam_pipe_init(bam_handle handle, uint32_t pipe_num, const bam_pipe_config *config,
                              const bam_callback *callback) {
    if (handle == nullptr || config == nullptr || !g.up) {
        log(kLogError, "bam_pipe_init: invalid argument");
        return nullptr;
    }
    Device *d = handle->dev;
    // Held to the end of the function, so two callers cannot both find the same pipe number free.
    DeviceLock dl(d);
    if (d->pipes == nullptr || pipe_num >= d->num_pipes || d->pipes[pipe_num] != nullptr) {
        log(kLogError, "bam_pipe_init: pipe %u in use or not present", pipe_num);
        return nullptr;
    }
    // Slots are 8 bytes, so base and size must be multiples of 8. The size limit makes 0x7FF8 the
    // largest ring and keeps every offset within the 16-bit register fields. An address given as
    // zero passes here and is filled in by map_fifos.
    if (config->desc_base_pa % kDescSize != 0 || config->desc_size % kDescSize != 0 ||
        config->desc_size == 0 || config->desc_size >= 0x8000 ||
        reinterpret_cast<uintptr_t>(config->desc_base_va) % kDescSize != 0) {
        log(kLogError, "bam_pipe_init: bad descriptor FIFO 0x%x size 0x%x", config->desc_base_pa,
            config->desc_size);
        return nullptr;
    }
    // Zeroed memory is relied on: the offsets, accum and the counters start at 0, and user and
    // peer_regs start out unset.
    Pipe *p = static_cast<Pipe *>(sys_calloc(1, sizeof(Pipe)));
    if (p == nullptr) {
        log(kLogError, "bam_pipe_init: no memory");
        return nullptr;
    }
    p->dev = d;
    p->num = pipe_num;
    p->cfg = *config;
    if (callback) p->cb = *callback;
    p->last_off = -1;
    // The low 8 bits of the options double as the pipe's interrupt sources. With none of them set,
    // or on a device without an interrupt, the pipe is polled.
    p->irq_flags = config->options & 0xFFu;
    p->irq_mode = d->irq_used && p->irq_flags != 0 ? 1 : 0;
    bool ok = map_fifos(p);
    if (!ok) log(kLogError, "bam_pipe_init: FIFO of pipe %u not in memory", pipe_num);
    if (ok && config->mode == BAM_MODE_SYSTEM) {
        p->user = static_cast<void **>(sys_calloc(config->desc_size / kDescSize, sizeof(void *)));
        ok = p->user != nullptr;
    }
    if (ok && config->mode == BAM_MODE_BAM2BAM && !map_peer(p)) {
        log(kLogError, "bam_pipe_init: peer BAM 0x%x not mapped", config->peer_base_pa);
        ok = false;
    }
    // With no_lock set the mutexes are never initialised, so they must not be taken directly but
    // through PipeLock.
    if (ok && !d->no_lock) {
        ok = zvrt_mutex_init(&p->submit_mu) == 0;
        if (ok && zvrt_mutex_init(&p->complete_mu) != 0) {
            zvrt_mutex_destroy(&p->submit_mu);
            ok = false;
        }
    }
    // The mutex step comes last and undoes itself, so no pipe mutex exists on this path and the
    // record can be released directly.
    if (!ok) {
        if (p->user) sys_free(p->user);
        sys_free(p);
        return nullptr;
    }
    // Cleared before the pipe is programmed, so that old memory contents are not taken for
    // descriptors.
    if (config->mode == BAM_MODE_SYSTEM) memset(p->desc_va, 0, config->desc_size);
    // A pipe run by another execution environment is only recorded here. Its registers are left
    // alone, and bam_pipe_deinit likewise does not stop it.
    if ((config->options & BAM_O_OTHER_EE) == 0 && !pipe_program(p)) {
        log(kLogError, "bam_pipe_init: pipe %u not enabled", pipe_num);
        free_pipe(p);
        return nullptr;
    }
    // Entered only after programming has succeeded; the error paths above therefore have no table
    // entry to take back.
    d->pipes[pipe_num] = p;
    d->active_mask |= 1u << pipe_num;
    return p;
}

// Frees the record, so the handle is dead after success. Descriptors still queued are dropped
// without a callback.
bam_status_type bam_pipe_deinit(bam_pipe_handle pipe) {
    if (!valid(pipe)) {
        log(kLogError, "bam_pipe_deinit: invalid pipe");
        return BAM_FAILED;
    }
    Device *d = pipe->dev;
    DeviceLock dl(d);
    // The engine must be stopped before the record goes, since the caller may reuse the ring
    // memory once this returns.
    if ((pipe->cfg.options & BAM_O_OTHER_EE) == 0) pipe_stop(pipe);
    {
        // The mask bit and the table entry change together with interrupts off, so the interrupt
        // handler cannot see the bit without the pipe.
        zvrt::IntLock off;
        d->active_mask &= ~(1u << pipe->num);
        d->pipes[pipe->num] = nullptr;
    }
    free_pipe(pipe);
    return BAM_SUCCESS;
}

// Restarts a pipe with an empty ring, for example after bam_pipe_disable. Transfers not yet
// reported are forgotten, their user pointers included.
bam_status_type bam_pipe_enable(bam_pipe_handle pipe) {
    if (!valid(pipe)) {
        log(kLogError, "bam_pipe_enable: invalid pipe");
        return BAM_FAILED;
    }
    DeviceLock dl(pipe->dev);
    {
        // Programming resets the pipe: its ring starts over.
        PipeLock lock(pipe, &pipe->submit_mu);
        pipe->write_off = pipe->ack_off = pipe->accum = 0;
        // No predecessor any more: flags_allowed must not judge the first new descriptor by one
        // from the old ring.
        pipe->last_off = -1;
        if (pipe->cfg.mode == BAM_MODE_SYSTEM) {
            memset(pipe->desc_va, 0, pipe->cfg.desc_size);
            memset(pipe->user, 0, pipe->cfg.desc_size / kDescSize * sizeof(void *));
        }
    }
    if (!pipe_program(pipe)) {
        log(kLogError, "bam_pipe_enable: pipe %u not enabled", pipe->num);
        return BAM_FAILED;
    }
    zvrt::IntLock off;
    pipe->dev->active_mask |= 1u << pipe->num;
    return BAM_SUCCESS;
}

// Stops the pipe but keeps its record and table entry, so the pipe number stays in use until
// bam_pipe_deinit and bam_pipe_enable can start it again.
bam_status_type bam_pipe_disable(bam_pipe_handle pipe) {
    if (!valid(pipe)) {
        log(kLogError, "bam_pipe_disable: invalid pipe");
        return BAM_FAILED;
    }
    Device *d = pipe->dev;
    DeviceLock dl(d);
    pipe_stop(pipe);
    if (pipe->irq_mode) {
        zvrt::IntLock off;
        d->active_mask &= ~(1u << pipe->num);
    }
    return BAM_SUCCESS;
}

// Switches a pipe between interrupts and polling while it exists. The flags replace the interrupt
// sources taken from the options at set-up; only their low 8 bits count.
bam_status_type bam_pipe_setirqmode(bam_pipe_handle pipe, uint32_t irq_en, uint32_t flags) {
    if (!valid(pipe)) {
        log(kLogError, "bam_pipe_setirqmode: invalid pipe");
        return BAM_FAILED;
    }
    Device *d = pipe->dev;
    DeviceLock dl(d);
    if (irq_en) {
        if (!d->irq_used) {
            log(kLogError, "bam_pipe_setirqmode: BAM 0x%x has no interrupt", d->config.bam_pa);
            return BAM_FAILED;
        }
        // Start from a clean slate: nothing pending from the polled time.
        const uint32_t pending = rd(d->regs, pipe_reg(pipe->num, kPipeIrqStatus));
        // Writing back exactly the bits just read clears those and leaves one that arrives in
        // between pending. It has to happen before the interrupts are turned on, or the old status
        // would fire at once.
        wr(d->regs, pipe_reg(pipe->num, kPipeIrqClear), pending);
        pipe->irq_flags = flags & 0xFFu;
        // irq_mode also decides whether pipe_stop turns the interrupts off and whether
        // bam_pipe_disable clears the mask bit.
        pipe->irq_mode = 1;
        pipe_irq_program(pipe, true);
        zvrt::IntLock off;
        d->active_mask |= 1u << pipe->num;
    } else {
        pipe->irq_mode = 0;
        pipe_irq_program(pipe, false);
    }
    return BAM_SUCCESS;
}

bam_status_type bam_pipe_transfer(bam_pipe_handle pipe, uint32_t buf_pa, uint32_t buf_size, uint32_t flags,
                                  void *user_data) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_SYSTEM || pipe->user == nullptr) {
        log(kLogError, "bam_pipe_transfer: not a system-mode pipe");
        return BAM_FAILED;
    }
    // The enable bit is read from the hardware, so a pipe that was disabled is refused although
    // its handle is still valid.
    if ((rd(pipe->dev->regs, pipe_reg(pipe->num, kPipeCtrl)) & kPipeCtrlEnable) == 0) {
        log(kLogError, "bam_pipe_transfer: pipe %u not enabled", pipe->num);
        return BAM_FAILED;
    }
    // The size field has 16 bits; without this check submit would cut 0x10000 down to 0.
    if (buf_size > 0xFFFFu) {
        log(kLogError, "bam_pipe_transfer: size 0x%x too large", buf_size);
        return BAM_FAILED;
    }
    return submit(pipe, buf_pa, buf_size, flags, user_data);
}

// Splits a buffer into descriptors of at most BAM_MAX_DESC_SIZE bytes. The inner ones carry
// neither end of transfer nor interrupt, so process_completions only adds up their sizes and the
// event of the last one reports the total.
bam_status_type bam_pipe_bulktransfer(bam_pipe_handle pipe, uint32_t buf_pa, uint32_t buf_size,
                                      uint32_t flags, void *user_data) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_SYSTEM || pipe->user == nullptr) {
        log(kLogError, "bam_pipe_bulktransfer: not a system-mode pipe");
        return BAM_FAILED;
    }
    if (flags & BAM_IOVEC_FLAG_CMD) {
        log(kLogError, "bam_pipe_bulktransfer: command descriptors are not split");
        return BAM_FAILED;
    }
    // Rounds up: one byte more than BAM_MAX_DESC_SIZE needs 2 descriptors, the second of 1 byte.
    // An empty buffer still takes one descriptor, so that its flags reach the engine.
    const uint32_t needed = buf_size == 0 ? 1 : (buf_size + BAM_MAX_DESC_SIZE - 1) / BAM_MAX_DESC_SIZE;
    {
        PipeLock lock(pipe, &pipe->submit_mu);
        // Checked for the whole buffer up front, so that one too large for the free slots is
        // refused before its first part is queued.
        if (free_count(pipe) < needed) {
            log(kLogError, "bam_pipe_bulktransfer: %u descriptors needed", needed);
            return BAM_NO_DESCRIPTORS;
        }
    }
    // Only the last descriptor ends the transfer, interrupts and rings.
    const uint32_t inner = (flags & ~(BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT)) | BAM_IOVEC_FLAG_NO_SUBMIT;
    uint32_t done = 0;
    for (uint32_t i = 0; i < needed; ++i) {
        // The last descriptor takes whatever is left, the others the full size.
        const uint32_t chunk = i + 1 == needed ? buf_size - done : BAM_MAX_DESC_SIZE;
        const uint32_t rc = bam_pipe_transfer(pipe, buf_pa + done, chunk, i + 1 == needed ? flags : inner, user_data);
        if (rc != BAM_SUCCESS) return rc;
        done += chunk;
    }
    return BAM_SUCCESS;
}

uint32_t bam_pipe_getfreecount(bam_pipe_handle pipe) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_SYSTEM) return 0;
    PipeLock lock(pipe, &pipe->submit_mu);
    return free_count(pipe);
}

// For a BAM-to-BAM pipe the answer comes from the registers of both ends, which are read one after
// the other. An invalid pipe or one without a mapped peer counts as not empty.
uint32_t bam_pipe_isempty(bam_pipe_handle pipe) {
    if (!valid(pipe)) return 0;
    Device *d = pipe->dev;
    ++pipe->empty_checks;
    if (pipe->cfg.mode == BAM_MODE_SYSTEM) {
        // Empty only when everything written has been processed and
        // acknowledged.
        PipeLock lock(pipe, &pipe->complete_mu);
        return hw_offset(pipe) == pipe->ack_off && pipe->ack_off == pipe->write_off ? 1 : 0;
    }
    if (pipe->peer_regs == 0) return 0;
    // Sorts the two ends into producer (pr, pn) and consumer (cr, cn), so the comparisons below
    // read the same from whichever end the call is made.
    const bool producer = pipe->cfg.dir == BAM_DIR_PRODUCER;
    const uint32_t pr = producer ? d->regs : pipe->peer_regs;
    const uint32_t pn = producer ? pipe->num : pipe->cfg.peer_pipe_num;
    const uint32_t cr = producer ? pipe->peer_regs : d->regs;
    const uint32_t cn = producer ? pipe->cfg.peer_pipe_num : pipe->num;
    const uint32_t cons_event = rd(cr, pipe_reg(cn, kPipeEvent)) & 0xFFFFu;
    const uint32_t prod_sw = rd(pr, pipe_reg(pn, kPipeSwOffset)) & 0xFFFFu;
    const uint32_t prod_event = rd(pr, pipe_reg(pn, kPipeEvent)) & 0xFFFFu;
    // The consumer has not yet been told of everything the producer has written, so data is still
    // on its way.
    if (cons_event != prod_sw) {
        log(kLogTrace, "bam_pipe_isempty: missing events");
        return 0;
    }
    // Equal offsets occur with an empty and with a full ring; the state bit tells them apart.
    if (prod_sw == prod_event) {
        if (rd(pr, pipe_reg(pn, kPipeState2)) & (1u << 16)) {
            log(kLogTrace, "bam_pipe_isempty: descriptor fifo full");
            return 0;
        }
        return 1;
    }
    // The producer's event offset is exactly one slot behind, for example 56 against 0 in a
    // 64-byte ring. This counts as empty only if both state bits of the producer are set and the
    // consumer is not busy. The wrap uses this pipe's desc_size, so both ends must use the same
    // ring size.
    if (prod_sw == next_off(pipe, prod_event)) {
        ++pipe->zlt_count;
        const bool idle = (rd(pr, pipe_reg(pn, kPipeState)) & 0xCu) == 0xCu;
        const bool cons_busy = (rd(cr, pipe_reg(cn, kPipeState3)) & (1u << 23)) != 0;
        if (idle && !cons_busy) {
            log(kLogTrace, "bam_pipe_isempty: zlt condition met");
            return 1;
        }
    }
    return 0;
}

// Success means only that the poll ran; result->event tells whether anything had finished. With a
// null result the whole backlog is reported through the callback instead.
bam_status_type bam_pipe_poll(bam_pipe_handle pipe, bam_result *result) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_SYSTEM) {
        log(kLogError, "bam_pipe_poll: invalid pipe");
        return BAM_FAILED;
    }
    process_completions(pipe, result);
    return BAM_SUCCESS;
}

// Looks at the descriptor the engine is on without acknowledging it, so a later poll still reports
// it.
bam_status_type bam_pipe_get_current_descriptor_info(bam_pipe_handle pipe, bam_result *result) {
    if (!valid(pipe) || result == nullptr || pipe->cfg.mode != BAM_MODE_SYSTEM) {
        log(kLogError, "bam_pipe_get_current_descriptor_info: invalid argument");
        return BAM_FAILED;
    }
    PipeLock lock(pipe, &pipe->complete_mu);
    const uint32_t hw = hw_offset(pipe);
    *result = bam_result{};
    result->cb_data = pipe->cb.data;
    // At write_off there is no descriptor pending, which is reported as BAM_EVENT_INVALID with a
    // successful return.
    if (hw == pipe->write_off || hw >= pipe->cfg.desc_size) {
        result->event = BAM_EVENT_INVALID;
        return BAM_SUCCESS;
    }
    *result = xfer_result(pipe, BAM_EVENT_CURRENT_DESC, hw, 0, pipe->user[hw / kDescSize]);
    return BAM_SUCCESS;
}

bam_status_type bam_pipe_timerctrl(bam_pipe_handle pipe, const bam_timer_ctrl *ctrl, uint32_t *value) {
    if (!valid(pipe) || ctrl == nullptr) {
        log(kLogError, "bam_pipe_timerctrl: invalid argument");
        return BAM_FAILED;
    }
    const uint32_t r = pipe->dev->regs, n = pipe->num;
    switch (ctrl->op) {
    case BAM_TIMER_OP_CONFIG:
        // The timeout field counts tenths of a millisecond in 16 bits: 5 ms is written as 50. The
        // largest value that fits is 6553 ms; 6554 gives 65540, which the mask cuts to 4.
        wr(r, pipe_reg(n, kPipeTimerCtrl), ((ctrl->mode & 1u) << 29) | ((ctrl->timeout_ms * 10u) & 0xFFFFu));
        break;
    // Sets the top bit on top of the current value, so the configured mode and timeout are kept.
    case BAM_TIMER_OP_RESET: wr(r, pipe_reg(n, kPipeTimerCtrl), rd(r, pipe_reg(n, kPipeTimerCtrl)) | 0x80000000u); break;
    case BAM_TIMER_OP_READ: break;
    default:
        log(kLogError, "bam_pipe_timerctrl: operation %u unknown", ctrl->op);
        return BAM_FAILED;
    }
    // Read after the operation, so a configure or reset can return the timer value in the same
    // call.
    if (value) *value = rd(r, pipe_reg(n, kPipeTimer));
    return BAM_SUCCESS;
}

bam_status_type bam_pipe_trigger_event(bam_pipe_handle pipe) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_BAM2BAM || pipe->cfg.dir != BAM_DIR_PRODUCER) {
        log(kLogError, "bam_pipe_trigger_event: not a BAM-to-BAM producer");
        return BAM_FAILED;
    }
    const uint32_t r = pipe->dev->regs, n = pipe->num;
    uint32_t sw = rd(r, pipe_reg(n, kPipeSwOffset)) & 0xFFFFu;
    const uint32_t event = rd(r, pipe_reg(n, kPipeEvent)) & 0xFFFFu;
    // With equal offsets the register would receive the value it already holds. If the pipe is not
    // empty, the offset one slot back is written instead; from 0 that is the last slot of the
    // ring.
    if (sw == event && !bam_pipe_isempty(pipe)) sw = prev_off(pipe, sw);
    wr(r, pipe_reg(n, kPipeEvent), sw);
    return BAM_SUCCESS;
}

// Adds an empty end-of-transfer descriptor on the consumer side when the last one did not end its
// transfer. A disabled peer, a pipe that is not empty, or a transfer already ended count as
// success with nothing written.
bam_status_type bam_pipe_trigger_zlt_event(bam_pipe_handle pipe) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_BAM2BAM || pipe->cfg.dir != BAM_DIR_CONSUMER ||
        pipe->peer_regs == 0) {
        log(kLogError, "bam_pipe_trigger_zlt_event: not a BAM-to-BAM consumer");
        return BAM_FAILED;
    }
    const uint32_t peer_ctrl = rd(pipe->peer_regs, pipe_reg(pipe->cfg.peer_pipe_num, kPipeCtrl));
    if ((peer_ctrl & kPipeCtrlEnable) == 0 || !bam_pipe_isempty(pipe)) return BAM_SUCCESS;
    const uint32_t r = pipe->dev->regs, n = pipe->num;
    const uint32_t off = rd(r, pipe_reg(n, kPipeEvent)) & 0xFFFFu;
    // The offset comes from a register and is used to index the ring, so it is checked first.
    if (off >= pipe->cfg.desc_size) return BAM_FAILED;
    const uint32_t last = ld32(pipe->desc_va + prev_off(pipe, off) + 4);
    if (last & kDescEot) return BAM_SUCCESS;
    // A descriptor with address 0, size 0 and only the end-of-transfer bit. Both words must be
    // written and cleaned from the cache before the event register moves past them.
    st32(pipe->desc_va + off, 0);
    st32(pipe->desc_va + off + 4, kDescEot);
    ++pipe->zlt_count;
    zvrt_mem_cache_clean(pipe->cfg.desc_base_pa, pipe->cfg.desc_size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
    barrier();
    wr(r, pipe_reg(n, kPipeEvent), next_off(pipe, off));
    return BAM_SUCCESS;
}

bam_status_type bam_pipe_trigger_event_sys(bam_pipe_handle pipe) {
    if (!valid(pipe) || pipe->cfg.mode != BAM_MODE_SYSTEM || (pipe->cfg.options & BAM_O_OTHER_EE) == 0) {
        log(kLogError, "bam_pipe_trigger_event_sys: not another EE's system-mode pipe");
        return BAM_FAILED;
    }
    const uint32_t r = pipe->dev->regs, n = pipe->num;
    // The checks up to the ring's description only read registers; pipe state is changed once they
    // have all passed.
    if ((rd(r, pipe_reg(n, kPipeCtrl)) & kPipeCtrlEnable) == 0) return BAM_NOT_ENABLED;
    const uint32_t sw = rd(r, pipe_reg(n, kPipeSwOffset)) & 0xFFFFu;
    const uint32_t event = rd(r, pipe_reg(n, kPipeEvent)) & 0xFFFFu;
    if (sw != event) return BAM_NOT_EMPTY;
    // The other EE's ring, as the registers describe it.
    const uint32_t fifo = rd(r, pipe_reg(n, kPipeDescFifo));
    const uint32_t size = rd(r, pipe_reg(n, kPipeFifoSizes)) & 0xFFFFu;
    uint8_t *va = phys_span(fifo, size);
    // phys_span accepts a zero size, hence the separate test. The ring may not be larger than the
    // one configured, and as desc_size is then replaced, later calls are held to the size found
    // here.
    if (va == nullptr || size == 0 || size % kDescSize != 0 || size > pipe->cfg.desc_size) {
        log(kLogError, "bam_pipe_trigger_event_sys: ring 0x%x size 0x%x unusable", fifo, size);
        return BAM_FAILED;
    }
    pipe->cfg.desc_base_pa = fifo;
    pipe->cfg.desc_size = size;
    pipe->desc_va = va;
    // The slot before the engine's offset holds the descriptor processed last; with sw at 0 and a
    // size of 64 that is 56.
    const uint32_t back = prev_off(pipe, sw);
    // Done once for each pipe record; later calls only clean the cache and move the event offset.
    if (pipe->replications == 0) {
        // Every slot repeats the last descriptor, so whatever the engine
        // walks is the same transfer.
        const uint32_t w0 = ld32(va + back), w1 = ld32(va + back + 4);
        for (uint32_t off = 0; off < size; off += kDescSize) {
            st32(va + off, w0);
            st32(va + off + 4, w1);
        }
        ++pipe->replications;
    }
    zvrt_mem_cache_clean(fifo, size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
    barrier();
    wr(r, pipe_reg(n, kPipeEvent), back);
    return BAM_SUCCESS;
}

bam_status_type bam_pipe_is_irq_enabled(bam_pipe_handle pipe, uint32_t *enabled) {
    if (!valid(pipe) || enabled == nullptr) {
        log(kLogError, "bam_pipe_is_irq_enabled: invalid argument");
        return BAM_FAILED;
    }
    // The answer comes from this execution environment's source mask in the hardware, one bit per
    // pipe, not from irq_mode.
    Device *d = pipe->dev;
    *enabled = (rd(d->regs, ee_reg(d->ee, kEeSourceMask)) >> pipe->num) & 1u;
    return BAM_SUCCESS;
}

// Waits until the engine has reached write_off, for 200 rounds of 10 us, about 2 ms, before giving
// up. Completions need not have been collected yet, so bam_pipe_isempty may still say no
// afterwards.
bam_status_type bam_pipe_wait_idle(bam_pipe_handle pipe) {
    if (!valid(pipe)) {
        log(kLogError, "bam_pipe_wait_idle: invalid pipe");
        return BAM_FAILED;
    }
    for (uint32_t i = 0; i < 200; ++i) {
        if (hw_offset(pipe) == pipe->write_off) return BAM_SUCCESS;
        busywait_us(10);
    }
    log(kLogError, "bam_pipe_wait_idle: pipe %u not idle", pipe->num);
    return BAM_FAILED;
}

bam_status_type bam_pipe_resubmit(bam_pipe_handle pipe) {
    if (!valid(pipe)) {
        log(kLogError, "bam_pipe_resubmit: invalid pipe");
        return BAM_FAILED;
    }
    const uint32_t r = pipe->dev->regs, n = pipe->num;
    // The register is written only when it differs from write_off, as it does after transfers
    // queued with BAM_IOVEC_FLAG_NO_SUBMIT. No descriptor is added or changed.
    if ((rd(r, pipe_reg(n, kPipeEvent)) & 0xFFFFu) != pipe->write_off) wr(r, pipe_reg(n, kPipeEvent), pipe->write_off);
    return BAM_SUCCESS;
}

}  // extern "C"
