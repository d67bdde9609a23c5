// The BAM driver: start-up, devices shared by their clients, interrupts.
#include <string.h>

#include "bam_internal.h"
#include "clock_driver.h"
#include "devcfg.h"
#include "hwio.h"
#include "intc.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace bam_drv {

Driver g;

// A null m_ means nothing was locked: interrupt code must not block on a mutex, and no_lock
// targets have none. The choice is made once here, so the destructor unlocks exactly what was
// taken.
DeviceLock::DeviceLock(Device *d)
    : m_(d->no_lock || zvrt_in_interrupt_context() ? nullptr : &d->mu) {
    if (m_) zvrt_mutex_lock(m_);
}
DeviceLock::~DeviceLock() {
    if (m_) zvrt_mutex_unlock(m_);
}

// The mutex is the caller's choice and may be skipped, but the interrupt lock below is taken in
// either case.
PipeLock::PipeLock(Pipe *p, zvrt_mutex *m)
    : m_(p->dev->no_lock || zvrt_in_interrupt_context() ? nullptr : m) {
    // The mutex comes first because waiting for it may block, which must not happen with
    // interrupts locked out. The destructor undoes the two in reverse.
    if (m_) zvrt_mutex_lock(m_);
    // The interrupt handler walks the same ring indexes.
    saved_ = zvrt_intlock_save();
}
PipeLock::~PipeLock() {
    zvrt_intlock_restore(saved_);
    if (m_) zvrt_mutex_unlock(m_);
}

namespace {

// Without a target table target_count is 0, so the null g.targets is not touched.
const bam_target_config *find_target(uint32_t pa) {
    for (uint32_t i = 0; i < g.target_count; ++i) {
        if (g.targets[i].bam_pa == pa) return &g.targets[i];
    }
    return nullptr;
}

Device *find_device(uint32_t pa) {
    for (Device *d = g.devices; d != nullptr; d = d->next) {
        if (d->config.bam_pa == pa) return d;
    }
    return nullptr;
}

// Union of what the clients want: masks 0x2 and 0x14 give 0x16, and a client with mask 0 adds
// nothing.
uint32_t clients_mask(const Device *d) {
    uint32_t m = 0;
    for (const Client *c = d->clients; c != nullptr; c = c->next) m |= c->irq_mask;
    return m;
}

// The mask is rebuilt from the client list, not patched, so a bit dropped by one client survives
// while another still asks for it. Callers must link or unlink the client first.
void write_irq_mask(Device *d) {
    d->irq_mask = clients_mask(d);
    wr(d->regs, kIrqEnable, d->irq_mask);
    wr(d->regs, kIrqClear, d->irq_mask);
}

// BAM-level event of an interrupt status.
uint32_t bam_level_event(uint32_t status) {
    // The order of the tests is the priority when several bits are set: 0x1A reports the error,
    // 0x18 reports PIPE_BIT1 although bit 3 is set too.
    if (status & 0x6u) return BAM_EVENT_ERROR;
    if (status & 0x10u) return BAM_EVENT_PIPE_BIT1;
    if (status & 0x8u) return BAM_EVENT_BAM_BIT3;
    return BAM_EVENT_INVALID;
}

// Runs from isr. The error registers are captured before the status is cleared, kept in last_error
// for the device, then handed to the clients whose mask meets the status.
void handle_bam_level(Device *d) {
    bam_result r{};
    r.data.error.status = rd(d->regs, kErrStatus);
    r.data.error.address = rd(d->regs, kErrAddress);
    r.data.error.data = rd(d->regs, kErrData);
    if (d->addr36) rd(d->regs, kErrAddressHigh);
    const uint32_t status = rd(d->regs, kIrqStatus);
    // Writing back only the bits just read leaves an event that latches after the read pending.
    wr(d->regs, kIrqClear, status);
    r.event = bam_level_event(status);
    r.data.error.mask = status;
    d->last_error = r;
    log(kLogError, "bam_isr: BAM error status 0x%x address 0x%x", r.data.error.status,
        r.data.error.address);
    for (Client *c = d->clients; c != nullptr; c = c->next) {
        if ((c->irq_mask & status) == 0 || c->cb.func == nullptr) continue;
        // A fresh copy per client keeps one client's cb_data and mask out of the next callback.
        // The client sees its own mask in error.mask, while last_error holds the raw status.
        bam_result cr = r;
        cr.cb_data = c->cb.data;
        cr.data.error.mask = c->irq_mask;
        c->cb.func(cr);
    }
}

void isr(void *ctx) {
    Device *d = static_cast<Device *>(ctx);
    // active_mask limits the work to sources this driver has switched on. Bit n stands for pipe n,
    // so 0x5 serves pipes 0 and 2.
    const uint32_t sources = rd(d->regs, ee_reg(d->ee, kEeSources)) & d->active_mask;
    if (sources & kSourceBam) handle_bam_level(d);
    bool deferred = false;
    for (uint32_t n = 0; n < d->num_pipes && d->pipes != nullptr; ++n) {
        Pipe *p = d->pipes[n];
        if ((sources & (1u << n)) == 0 || p == nullptr) continue;
        if (d->dsr != nullptr) {
            // The deferred routine does the work; the pipe stays quiet
            // until it has.
            p->snap_enable = rd(d->regs, pipe_reg(n, kPipeIrqEnable));
            p->snap_status = rd(d->regs, pipe_reg(n, kPipeIrqStatus));
            wr(d->regs, pipe_reg(n, kPipeIrqEnable), 0);
            // Set after the snapshot is stored, because deferred_isr takes the enable value from
            // it once it sees the flag.
            p->deferred = true;
            deferred = true;
            continue;
        }
        uint32_t status = rd(d->regs, pipe_reg(n, kPipeIrqStatus));
        wr(d->regs, pipe_reg(n, kPipeIrqClear), status);
        // All latched bits were cleared above, but only enabled ones are reported: status 0x13
        // with enable 0xC5 passes on 0x01.
        status &= rd(d->regs, pipe_reg(n, kPipeIrqEnable));
        handle_pipe_status(p, status);
    }
    // One request after the loop is enough, since deferred_isr scans the table for all marked
    // pipes.
    if (deferred) dsr_enqueue(d->dsr, d);
}

// Second half of isr for targets with a deferred routine: it finds the pipes isr marked, handles
// their events and turns their interrupts back on.
void deferred_isr(dsr_obj *, void *ctx, void *) {
    Device *d = static_cast<Device *>(ctx);
    for (uint32_t n = 0; n < d->num_pipes && d->pipes != nullptr; ++n) {
        Pipe *p = d->pipes[n];
        bool marked;
        uint32_t enable;
        {
            // Testing and clearing the flag must be one step with respect to isr, which sets it.
            // The guard's scope also ends on the continue, so interrupts are not left locked for
            // an unmarked pipe.
            zvrt::IntLock off;
            marked = p != nullptr && p->deferred;
            if (!marked) continue;
            p->deferred = false;
            enable = p->snap_enable;
        }
        // The status is read afresh to include events that arrived since the interrupt. The enable
        // bits must come from the snapshot, as isr has set the register to 0.
        uint32_t status = rd(d->regs, pipe_reg(n, kPipeIrqStatus));
        wr(d->regs, pipe_reg(n, kPipeIrqClear), status);
        handle_pipe_status(p, status & enable);
        // Restored only after the handling; earlier, the same pipe could interrupt again while its
        // events are still being worked on.
        wr(d->regs, pipe_reg(n, kPipeIrqEnable), enable);
    }
}

// Interrupts of a device: BAM-level ones in the EE's mask, the handler on
// the controller (through a deferred routine when the target asks).
bool irq_attach(Device *d) {
    if (g.intc == nullptr) {
        log(kLogError, "bam_init: no interrupt controller");
        return false;
    }
    if ((d->target->options & BAM_TGT_CFG_DEFERRED_IRQ) && d->dsr == nullptr) {
        if (!dsr_create(&d->dsr, deferred_isr, d, DSR_PRIORITY_MAX, DSR_KIND_ISR)) {
            log(kLogError, "bam_init: deferred routine not created");
            d->dsr = nullptr;
            return false;
        }
    }
    // isr drops sources missing from active_mask, so the bit has to be there before the handler is
    // registered.
    d->active_mask |= kSourceBam;
    // Read, OR and write back, so the pipe bits already in the EE's mask survive when a polled
    // device gains an interrupt later.
    wr(d->regs, ee_reg(d->ee, kEeSourceMask), rd(d->regs, ee_reg(d->ee, kEeSourceMask)) | kSourceBam);
    write_irq_mask(d);
    if (intc_register_isr(g.intc, d->config.bam_irq, isr, d, INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS) {
        log(kLogError, "bam_init: interrupt %u not registered", d->config.bam_irq);
        if (d->dsr) dsr_destroy(d->dsr);
        d->dsr = nullptr;
        return false;
    }
    // Set only once registration has succeeded; irq_detach relies on it to know whether there is a
    // handler to remove.
    d->irq_used = true;
    return true;
}

// Works on a half-attached device too, as each part is tested. The handler goes before the
// deferred routine because isr enqueues that routine.
void irq_detach(Device *d) {
    if (d->irq_used && g.intc != nullptr) intc_unregister_isr(g.intc, d->config.bam_irq);
    if (d->dsr != nullptr) dsr_destroy(d->dsr);
    d->dsr = nullptr;
    d->irq_used = false;
}

// A reset keeps the existing table and the pipes in it. Zero pipes counts as success with a null
// table, which is why the loops over pipes test d->pipes.
bool make_pipe_table(Device *d) {
    if (d->pipes != nullptr || d->num_pipes == 0) return true;
    d->pipes = static_cast<Pipe **>(sys_calloc(d->num_pipes, sizeof(Pipe *)));
    return d->pipes != nullptr;
}

// Core set-up of a new or reset device: false when the call must fail.
bool core_setup(Device *d) {
    if (target_inits_core(d)) core_init(d);
    // With NO_CHECK the function ends here: core_check does not run and no pipe table is made.
    if (d->target->options & BAM_TGT_CFG_NO_CHECK) return true;
    // NO_INIT_UNCHECKED tolerates a failed check and goes on to the table, sized by whatever
    // num_pipes core_check had stored before it gave up.
    if (!core_check(d) && (d->target->options & BAM_TGT_CFG_NO_INIT_UNCHECKED) == 0) return false;
    if (!make_pipe_table(d)) {
        log(kLogError, "bam_init: no memory for the pipe table");
        return false;
    }
    return true;
}

// The caller must have detached the interrupt, freed the clients and taken the device off the
// list. Pipes go first, since free_pipe reads their device's no_lock.
void free_device(Device *d) {
    if (d->pipes != nullptr) {
        for (uint32_t n = 0; n < d->num_pipes; ++n) {
            if (d->pipes[n] != nullptr) free_pipe(d->pipes[n]);
        }
        sys_free(d->pipes);
    }
    if (!d->no_lock) zvrt_mutex_destroy(&d->mu);
    sys_free(d);
}

Device *new_device(const bam_config *config, const bam_target_config *target) {
    Device *d = static_cast<Device *>(sys_calloc(1, sizeof(Device)));
    if (d == nullptr) return nullptr;
    d->config = *config;
    d->target = target;
    // 255 in the target entry selects execution environment 0.
    d->ee = target->ee == 255 ? 0 : target->ee;
    d->no_lock = (target->options & BAM_TGT_CFG_NO_LOCKING) != 0;
    d->regs = config->bam_va;
    // A virtual address supplied by the client is used as it is; only a zero one makes the driver
    // map the physical range.
    if (d->regs == 0 && hwio_map_region(config->bam_pa, target->size, 0, &d->regs) != 0) {
        log(kLogError, "bam_init: BAM 0x%x not mapped", config->bam_pa);
        sys_free(d);
        return nullptr;
    }
    if (!d->no_lock && zvrt_mutex_init(&d->mu) != 0) {
        sys_free(d);
        return nullptr;
    }
    return d;
}

}  // namespace

// Needs p->dev alive, and leaves the pipe's slot in the device table as it was, so a caller that
// keeps the device must clear that slot.
void free_pipe(Pipe *p) {
    if (p->user) sys_free(p->user);
    if (!p->dev->no_lock) {
        zvrt_mutex_destroy(&p->submit_mu);
        zvrt_mutex_destroy(&p->complete_mu);
    }
    sys_free(p);
}

}  // namespace bam_drv

using namespace bam_drv;

extern "C" {

// A repeated call succeeds without doing anything. A missing interrupt controller, clock or target
// table is only logged; the mutex is the one thing whose failure stops the start.
bam_status_type bam_drv_init(void) {
    if (g.up) return BAM_SUCCESS;
    g = Driver{};
    log_open();
    // Without the interrupt controller devices can only be polled.
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS) {
        log(kLogError, "bam_drv_init: interrupt controller not attached");
        g.intc = nullptr;
    }
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &g.clock) != DAL_SUCCESS) {
        log(kLogError, "bam_drv_init: clock device not attached");
        g.clock = nullptr;
    }
    dal_prop_handle props{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle_str(BAM_TARGET_DEVICE, &props) == DAL_SUCCESS &&
        dal_sys_get_property_value(&props, BAM_TARGET_PROPERTY, 0, &v) == DAL_SUCCESS &&
        v.kind == DAL_PROP_TYPE_STRUCT_PTR) {
        // The table is used in place, so it must outlive the driver. It ends at the first entry
        // with bam_pa 0 or after BAM_MAX_TARGETS entries.
        g.targets = static_cast<const bam_target_config *>(v.val.structure);
        while (g.target_count < BAM_MAX_TARGETS && g.targets[g.target_count].bam_pa != 0) ++g.target_count;
    } else {
        log(kLogError, "bam_drv_init: no target configuration");
    }
    if (zvrt_mutex_init(&g.mu) != 0) {
        log(kLogError, "bam_drv_init: mutex not created");
        return BAM_FAILED;
    }
    g.up = true;
    return BAM_SUCCESS;
}

// Tears down every device whatever its reference count, so handles still held by clients are
// dangling afterwards.
bam_status_type bam_drv_deinit(void) {
    if (!g.up) return BAM_FAILED;
    {
        // The inner block releases the guard before the mutex itself is destroyed below.
        zvrt::MutexGuard lock(&g.mu);
        while (g.devices != nullptr) {
            Device *d = g.devices;
            g.devices = d->next;
            irq_detach(d);
            while (d->clients) {
                Client *c = d->clients;
                d->clients = c->next;
                sys_free(c);
            }
            free_device(d);
        }
    }
    zvrt_mutex_destroy(&g.mu);
    if (g.intc) dal_device_detach(g.intc);
    if (g.clock) dal_device_detach(g.clock);
    // The log itself lives on (logs are never freed); the next start finds
    // it by name.
    g = Driver{};
    return BAM_SUCCESS;
}

// Joins an existing device with the same physical address, or builds a new one. The returned
// handle is the client record, not the device, so each caller has its own callback and mask.
bam_handle bam_init(const bam_config *config, const bam_callback *callback) {
    if (!g.up) {
        log(kLogError, "bam_init: driver not initialized");
        return nullptr;
    }
    if (config == nullptr) {
        log(kLogError, "bam_init: null configuration");
        return nullptr;
    }
    const bam_target_config *target = find_target(config->bam_pa);
    if (target == nullptr) {
        log(kLogError, "bam_init: BAM 0x%x is not in the target configuration", config->bam_pa);
        return nullptr;
    }
    // Allocated before the lock is taken; from here on each failing path has to free it.
    Client *c = static_cast<Client *>(sys_calloc(1, sizeof(Client)));
    if (c == nullptr) {
        log(kLogError, "bam_init: no memory");
        return nullptr;
    }
    if (callback) c->cb = *callback;
    c->irq_mask = config->bam_irq_mask;

    zvrt::MutexGuard lock(&g.mu);
    Device *d = find_device(config->bam_pa);
    if (d != nullptr) {
        // An interrupt number of 0 on either side matches anything: 0 joins a device on 57, but 58
        // does not. Threshold and options must be equal because the hardware has one setting for
        // all clients.
        const bool match = (target->options & BAM_TGT_CFG_SHARABLE) &&
                           (config->bam_irq == 0 || d->config.bam_irq == 0 ||
                            config->bam_irq == d->config.bam_irq) &&
                           config->sum_thresh == d->config.sum_thresh &&
                           config->options == d->config.options;
        if (!match) {
            log(kLogError, "bam_init: Client config doesn't match for shared device");
            sys_free(c);
            return nullptr;
        }
        DeviceLock dl(d);
        c->dev = d;
        c->next = d->clients;
        d->clients = c;
        // A client with an interrupt makes a polled device interrupt-driven.
        if (config->bam_irq != 0 && !d->irq_used) {
            // irq_attach registers the number in d->config, so it is stored first and put back to
            // 0 on failure. The client was linked at the head, so unlinking it is a single
            // assignment.
            d->config.bam_irq = config->bam_irq;
            if (!irq_attach(d)) {
                d->clients = c->next;
                d->config.bam_irq = 0;
                sys_free(c);
                return nullptr;
            }
        } else if (d->irq_used) {
            write_irq_mask(d);
        }
        ++d->refs;
        return c;
    }

    d = new_device(config, target);
    if (d == nullptr) {
        sys_free(c);
        return nullptr;
    }
    // core_init writes this mask to the hardware before irq_attach computes it from the client
    // list.
    d->irq_mask = c->irq_mask;
    c->dev = d;
    d->clients = c;
    // The core must be up before its interrupt is attached. With bam_irq 0 the second half is
    // skipped and the device is polled.
    if (!core_setup(d) || (config->bam_irq != 0 && !irq_attach(d))) {
        irq_detach(d);
        free_device(d);
        sys_free(c);
        return nullptr;
    }
    d->refs = 1;
    // Listed only once fully set up, so the failure path above has no list to repair.
    d->next = g.devices;
    g.devices = d;
    return c;
}

bam_status_type bam_deinit(bam_handle handle, uint8_t disable) {
    if (handle == nullptr || !g.up) {
        log(kLogError, "bam_deinit: invalid handle");
        return BAM_FAILED;
    }
    zvrt::MutexGuard lock(&g.mu);
    Device *d = handle->dev;
    // Walking the links rather than the nodes lets the first client be removed like any other, and
    // finds out whether the handle is on this device's list.
    Client **pc = &d->clients;
    while (*pc != nullptr && *pc != handle) pc = &(*pc)->next;
    if (*pc == nullptr) {
        log(kLogError, "bam_deinit: client not attached");
        return BAM_FAILED;
    }
    *pc = handle->next;
    sys_free(handle);
    // Other clients remain: the device stays up, and the interrupt mask shrinks to what they want.
    if (--d->refs != 0) {
        DeviceLock dl(d);
        if (d->irq_used) write_irq_mask(d);
        return BAM_SUCCESS;
    }
    irq_detach(d);
    // The core is switched off only if this driver initialised it and the last client asks for it.
    if (d->core_initialised && disable) core_disable(d);
    bool pipes_left = false;
    // Leftover pipes are reported, not refused; free_device releases them with the device.
    for (uint32_t n = 0; d->pipes != nullptr && n < d->num_pipes; ++n) pipes_left |= d->pipes[n] != nullptr;
    if (pipes_left) log(kLogError, "bam_deinit: Not all pipes were de-initialized");
    for (Device **pd = &g.devices; *pd != nullptr; pd = &(*pd)->next) {
        if (*pd == d) {
            *pd = d->next;
            break;
        }
    }
    free_device(d);
    return BAM_SUCCESS;
}

// Repeats the core set-up under the device lock. On targets that leave initialisation to others,
// core_setup writes no reset and at most checks the core.
bam_status_type bam_reset(bam_handle handle) {
    if (handle == nullptr || !g.up) {
        log(kLogError, "bam_reset: invalid handle");
        return BAM_FAILED;
    }
    Device *d = handle->dev;
    DeviceLock dl(d);
    if (!core_setup(d)) {
        log(kLogError, "bam_reset: core check failed");
        return BAM_FAILED;
    }
    return BAM_SUCCESS;
}

bam_status_type bam_setirqmode(bam_handle handle, uint32_t enable, uint32_t mask) {
    if (handle == nullptr || !g.up) {
        log(kLogError, "bam_setirqmode: invalid handle");
        return BAM_FAILED;
    }
    Device *d = handle->dev;
    DeviceLock dl(d);
    // Only this client's share changes; the device mask written next still includes the other
    // clients' bits.
    handle->irq_mask = enable ? mask : 0;
    write_irq_mask(d);
    return BAM_SUCCESS;
}

// The sizes let a client compute the buffer for bam_core_dump: one header, one BAM record per BAM
// and one pipe record per pipe, peers included.
bam_status_type bam_get_info(bam_handle handle, bam_info *info) {
    if (handle == nullptr || info == nullptr) {
        log(kLogError, "bam_get_info: invalid argument");
        return BAM_FAILED;
    }
    info->num_pipes = handle->dev->num_pipes;
    info->bam_header_buffer_size = BAM_DUMP_HEADER_SIZE;
    info->bam_buffer_size = BAM_DUMP_BAM_SIZE;
    info->bam_pipe_buffer_size = BAM_DUMP_PIPE_SIZE;
    info->max_desc_size = BAM_MAX_DESC_SIZE;
    return BAM_SUCCESS;
}

void bam_fill_cmd_element(bam_cmd_element *array, uint32_t index, uint32_t reg_addr, uint32_t command,
                          uint32_t data, uint32_t read_field, uint32_t mask) {
    if (array == nullptr) return;
    bam_cmd_element &e = array[index];
    // The command takes the top byte and the address the low 24 bits: command 1 with address
    // 0x12345678 gives 0x01345678.
    e.word0 = (command << 24) | (reg_addr & 0xFFFFFFu);
    e.data = data;
    // The mask word has two uses. A write carries the caller's mask; any other command carries the
    // low four bits of read_field, so 0x13 becomes 3, and mask is ignored.
    e.mask = command == BAM_CE_CMD_WRITE ? mask : (read_field & 0xFu);
    e.reserved = 0;
}

}  // extern "C"
