// Spinlocks over the chip's hardware mutexes. A holder runs at the highest
// thread priority so that no other thread of this processor can take the
// processor from it while another processor spins on the same mutex.
#include "smem_internal.h"

#include "hw_io.h"

namespace smem {

namespace {

constexpr const char *kFile = "spinlock.c";
constexpr uint32_t kMutexOffset = 0x5000, kMutexStride = 0x1000;
// This processor's owner value (host 0).
constexpr uint32_t kOwner = 1;
// Saved when the holder is no thread whose priority could be raised.
constexpr uint32_t kNoPriority = 0xFFFFu;

uint32_t reg(uint32_t n) { return g.csr_base + kMutexOffset + kMutexStride * n; }

uint32_t owner(uint32_t n) { return in_dword(reg(n)) & 0xFFu; }

}  // namespace

void spin_setup(volatile uint32_t *words, uint32_t count) {
    if (g.spin_ready) return;
    zvrt_mutex_init(&g.spin_mutex);
    g.spin_words = words;
    g.spin_count = count;
    g.priority_word = 0;
    for (uint32_t n = 0; n < SPINLOCK_COUNT; ++n) {
        g.nesting[n] = 0;
        g.owned[n] = false;
    }
    g.spin_ready = true;
}

void hw_mutex_acquire(uint32_t n) {
    if (owner(n) == kOwner) return;
    do {
        out_dword(reg(n), kOwner);
    } while (owner(n) != kOwner);
}

void hw_mutex_release(uint32_t n) { out_dword(reg(n), 0); }

}  // namespace smem

using namespace smem;

extern "C" {

void spin_lock(uint32_t n) {
    if (!g.spin_ready) ensure_up();
    if (n >= g.spin_count) ERR_FATAL_IN(kFile, n, g.spin_count, 0);
    zvrt_mutex_lock(&g.spin_mutex);
    if ((g.priority_word >> 16) == 0) {
        // The thread's own priority is saved, not one a mutex lends it now:
        // the kernel keeps lending it on top of whatever is restored.
        TX_THREAD *self = tx_thread_identify();
        uint32_t base = kNoPriority;
        if (self == nullptr || tx_thread_priority_change(self, 0, &base) != TX_SUCCESS)
            base = kNoPriority;
        g.priority_word = base & 0xFFFFu;
    }
    g.priority_word += 0x10000u;
    ++g.nesting[n];
    hw_mutex_acquire(n);
    g.owned[n] = true;
}

void spin_unlock(uint32_t n) {
    if (n >= g.spin_count) ERR_FATAL_IN(kFile, n, g.spin_count, 0);
    if (owner(n) != kOwner || g.nesting[n] == 0) ERR_FATAL_IN(kFile, n, owner(n), g.nesting[n]);
    if (--g.nesting[n] == 0 && g.owned[n]) {
        g.owned[n] = false;
        hw_mutex_release(n);
    }
    g.priority_word -= 0x10000u;
    if ((g.priority_word >> 16) == 0) {
        const uint32_t saved = g.priority_word & 0xFFFFu;
        TX_THREAD *self = tx_thread_identify();
        uint32_t raised;
        if (self != nullptr && saved != kNoPriority) tx_thread_priority_change(self, saved, &raised);
    }
    zvrt_mutex_unlock(&g.spin_mutex);
}

}  // extern "C"
