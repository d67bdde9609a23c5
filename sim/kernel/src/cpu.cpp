// The processor's side of the kernel stand-in: the interrupt line and
// entry, the interrupt posture, waiting for an interrupt, preemption points
// and halting the CPU for an actor outside the kernel.
#include "kernel_internal.h"

namespace simk {

bool cpu_wanted() {
    return tl_ctx == Ctx::Thread && tl_kernel->attention.load(std::memory_order_relaxed);
}

}  // namespace simk

using namespace simk;

extern "C" {

// ---- interrupts and system state -----------------------------------------------

uint32_t tx_interrupt_control(uint32_t posture) {
    KLock l;
    Kernel *k = l.k;
    if (!k) return TX_INT_ENABLE;
    uint32_t old = k->masked ? TX_INT_DISABLE : TX_INT_ENABLE;
    if (tl_ctx == Ctx::Thread && k->runner == tl_self->host) {
        k->masked = posture == TX_INT_DISABLE;
        tl_self->int_posture = k->masked;
        if (!k->masked) preempt_check(l.lk, k);
    } else if (tl_ctx == Ctx::Cpu || tl_ctx == Ctx::Outside) {
        // Interrupt context (or the boot thread before scheduling) keeps its
        // own posture; no interrupt nests inside an interrupt here.
        k->masked = posture == TX_INT_DISABLE;
    }
    return old;
}

uint32_t zv_rtos_interrupt_posture(void) {
    KLock l;
    Kernel *k = l.k;
    if (!k) return TX_INT_ENABLE;
    return k->masked ? TX_INT_DISABLE : TX_INT_ENABLE;
}

uint32_t tx_thread_system_state(void) {
    return g_system_state.load(std::memory_order_acquire);
}

// ---- CPU interface ---------------------------------------------------------------

void sim_cpu_set_irq_line(int asserted) {
    KLock l;
    Kernel *k = l.k;
    if (!k) return;
    k->irq_line = asserted != 0;
    if (asserted) {
        k->attention = true;
        notify_cpu(k);
    }
}

void sim_cpu_set_irq_entry(void (*entry)(void)) {
    KLock l;
    if (l.k) l.k->irq_entry = entry;
}

void sim_kernel_preempt_point(void) {
    if (tl_ctx != Ctx::Thread) return;
    Kernel *k = tl_kernel;
    if (!k->attention.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> lk(g_lock);
    preempt_check(lk, k);
}

void sim_cpu_wfi(void) {
    KLock l;
    Kernel *k = l.k;
    if (tl_ctx != Ctx::Thread || !k->scheduling) return;
    if (k->irq_line || (k->tick_due && !k->tick_held)) return;
    TX_THREAD *self = tl_self;
    self->int_posture = k->masked;
    k->wfi_thread = self;
    give_cpu(l.lk, k, self);
    k->masked = self->int_posture != 0;
    // Unmasked: take what woke us right away.
    if (!k->masked) preempt_check(l.lk, k);
}

void sim_cpu_hold_tick(int held) {
    KLock l;
    Kernel *k = l.k;
    if (!k) return;
    k->tick_held = held != 0;
    if (!k->tick_held && k->tick_due) {
        k->attention = true;
        notify_cpu(k);
    }
}

namespace {
// The kernel whose CPU this thread asked to halt (null: none, or the caller
// held the CPU itself and asked nothing).
thread_local Kernel *tl_halted = nullptr;
}  // namespace

int sim_cpu_halt(int timeout_ms) {
    std::unique_lock<std::mutex> lk(g_lock);
    Kernel *k = g_k;
    tl_halted = nullptr;
    if (!k || k->preboot || k->stopping) return 0;
    if (tl_kernel == k && (tl_ctx == Ctx::Cpu || (tl_ctx == Ctx::Thread && k->runner == tl_self->host)))
        return 1;
    k->halt_requests++;
    tl_halted = k;
    k->attention = true;
    notify_cpu(k);
    return k->halt_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                               [&] { return k->halted || k->stopping; }) &&
                   k->halted
               ? 1
               : 0;
}

void sim_cpu_resume(void) {
    std::lock_guard<std::mutex> g(g_lock);
    Kernel *k = tl_halted;
    tl_halted = nullptr;
    if (!k || k->halt_requests == 0) return;
    if (--k->halt_requests == 0) k->halt_cv.notify_all();
}

}  // extern "C"
