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
    if (n >= g.spin_count) ERR_FATAL_AT(kFile, __LINE__, n, g.spin_count, 0);
    zvrt_mutex_lock(&g.spin_mutex);
    if ((g.priority_word >> 16) == 0) {
        zvrt_thread self = zvrt_thread_get_id();
        const int32_t prio = self ? zvrt_thread_get_priority(self) : -1;
        g.priority_word = prio >= 0 ? static_cast<uint32_t>(prio) & 0xFFFFu : 0xFFFFu;
        if (prio > 0) zvrt_thread_set_priority(self, 0);
    }
    g.priority_word += 0x10000u;
    ++g.nesting[n];
    hw_mutex_acquire(n);
    g.owned[n] = true;
}

void spin_unlock(uint32_t n) {
    if (n >= g.spin_count) ERR_FATAL_AT(kFile, __LINE__, n, g.spin_count, 0);
    if (owner(n) != kOwner || g.nesting[n] == 0) ERR_FATAL_AT(kFile, __LINE__, n, owner(n), g.nesting[n]);
    if (--g.nesting[n] == 0 && g.owned[n]) {
        g.owned[n] = false;
        hw_mutex_release(n);
    }
    g.priority_word -= 0x10000u;
    if ((g.priority_word >> 16) == 0) {
        const uint32_t saved = g.priority_word & 0xFFFFu;
        zvrt_thread self = zvrt_thread_get_id();
        if (self && saved != 0xFFFFu) zvrt_thread_set_priority(self, static_cast<uint16_t>(saved));
    }
    zvrt_mutex_unlock(&g.spin_mutex);
}

}  // extern "C"
