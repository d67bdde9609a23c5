// Processor exceptions of kernel threads and the exception thread that
// serves them.
#include "kernel_internal.h"

using namespace simk;

namespace {
// Passes a thread's processor exception to the one thread registered to serve them. That thread
// parks in tx_exception_wait, leaving a pointer to its info record in the kernel; the faulting
// thread fills the record, ends itself and makes the waiter ready. Faults of module threads go to
// the installed handler, and the others are returned to the caller.
std::atomic<tx_module_fault_fn> g_module_fault{nullptr};
}  // namespace

extern "C" {

int32_t tx_exception_wait(tx_exception_info *info) {
    for (;;) {
        {
            KLock l;
            Kernel *k = l.k;
            if (!info || tl_ctx != Ctx::Thread) return -1;
            TX_THREAD *self = tl_self;
            // The first caller claims the role; another thread is turned away.
            if (k->exception_thread && k->exception_thread != self) return -1;
            k->exception_thread = self;
            k->exception_out = info;
            k->exception_waiting = true;
            self->state = TX_SUSPENDED;
            ready_remove(k, self);
            k->current = nullptr;
            give_cpu(l.lk, k, self);
        }
        // A module thread's fault stops its module; the exception thread
        // serves it here and waits again.
        const tx_module_fault_fn handler = g_module_fault.load();
        // Without a handler, a module thread's fault is returned to the caller too.
        if (info->thread == nullptr || tx_module_of_thread(info->thread) == nullptr ||
            handler == nullptr)
            return 0;
        // Runs on the exception thread after the block above has released the kernel lock.
        handler(info);
    }
}

void tx_module_fault_handler_set(tx_module_fault_fn handler) { g_module_fault.store(handler); }

void sim_kernel_raise_exception(uint32_t cause, uint32_t address, uint32_t status) {
    KLock l;
    Kernel *k = l.k;
    if (tl_ctx != Ctx::Thread) sim_kernel_panic("processor exception outside a thread");
    TX_THREAD *self = tl_self;
    if (!k->exception_thread || !k->exception_waiting)
        sim_kernel_panic("processor exception (cause %u, address 0x%08x) in \"%s\" with no "
                         "exception thread",
                         cause, address, self->name ? self->name : "?");
    *k->exception_out = tx_exception_info{self, cause, address, status};
    // Until the exception thread waits again, a further fault panics instead of overwriting the
    // record.
    k->exception_waiting = false;
    end_thread(k, self, TX_SUSPENDED);  // the faulting thread never continues
    TX_THREAD *x = k->exception_thread;
    make_ready(k, x);
    leave_cpu(l.lk, k, self->host);
}

}  // extern "C"
