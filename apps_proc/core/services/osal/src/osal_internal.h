// Private records and helpers of the OS layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvrt.h"
#include "zvrt_guard.h"

// A thread made by zvrt_thread_create. The kernel's block comes first so
// that the handle, the block and the kernel thread are one address.
struct zvrt_thread_cb {
    TX_THREAD tcb;
    zvrt_thread_entry entry;
    void *arg;
    char name[ZVRT_THREAD_NAME_LEN];
    TX_THREAD *joiner;
    void (*join_cb)(zvrt_thread_cb *joined, int status);
};
static_assert(offsetof(zvrt_thread_cb, tcb) == 0, "handle must be the kernel thread");

namespace zvrt {

struct ThreadNode {
    zvrt_thread_cb *thread;
    ThreadNode *next;
};

struct ThreadList {
    ThreadNode *head;
    ThreadNode *tail;
};

// Every piece of global state of the layer.
struct OsalState {
    ThreadList live;
    ThreadList ended;
    uint32_t key_bitmap;
    zvrt_tls_destructor destructors[ZVRT_TLS_KEYS];
    zvrt_mutex key_mutex;
    TX_THREAD *last_switched;   // thread the switch hook saw last
};
extern OsalState g_osal;

// Counts -> kernel ticks: low word / 192,000, rounded up at half a tick.
constexpr uint32_t xo_to_ticks(xo_ticks counts) {
    uint32_t low = static_cast<uint32_t>(counts);
    uint32_t ticks = low / ZVRT_XO_PER_TICK;
    if (low % ZVRT_XO_PER_TICK >= ZVRT_XO_PER_TICK / 2) ++ticks;
    return ticks;
}

// Kernel wait option for a converted time-out. A zero-tick wait stays a
// plain no-wait attempt even when deferrable.
constexpr uint32_t wait_option(uint32_t ticks, bool forever, bool deferrable) {
    if (forever) return TX_WAIT_FOREVER;
    if (ticks == 0 || !deferrable) return ticks;
    return ticks | TX_WAIT_DEFERRABLE;
}

}  // namespace zvrt
