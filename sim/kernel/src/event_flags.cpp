// Event flag groups of the kernel stand-in.
#include <cstring>

#include "kernel_internal.h"

namespace simk {
namespace {
// Keeps a word of flags per group and lets threads wait for some or all of a requested set. Get
// tests the flags at once and otherwise parks the request, its option and its result pointer in
// the thread before blocking. Set then evaluates each parked request itself, so a woken thread
// already has its result. With flags 0x5, a request for 0x6 matches under OR but not under AND.
bool flags_match(uint32_t current, uint32_t req, uint32_t opt) {
    return (opt & TX_AND) ? (current & req) == req : (current & req) != 0;
}
}  // namespace
}  // namespace simk

using namespace simk;

extern "C" {

uint32_t tx_event_flags_create(TX_EVENT_FLAGS_GROUP *g, const char *name) {
    if (!g || g->id == TX_EVENT_FLAGS_ID) return TX_GROUP_ERROR;
    KLock l;
    std::memset(g, 0, sizeof *g);
    g->id = TX_EVENT_FLAGS_ID;
    g->name = name;
    return TX_SUCCESS;
}

uint32_t tx_event_flags_delete(TX_EVENT_FLAGS_GROUP *g) { return delete_object(g, TX_EVENT_FLAGS_ID, TX_GROUP_ERROR); }

uint32_t tx_event_flags_set(TX_EVENT_FLAGS_GROUP *g, uint32_t flags, uint32_t opt) {
    if (!g || g->id != TX_EVENT_FLAGS_ID) return TX_GROUP_ERROR;
    if (opt != TX_OR && opt != TX_AND) return TX_OPTION_ERROR;
    KLock l;
    Kernel *k = l.k;
    // Masking can only clear flags, which satisfies no waiting request, so the waiters need no
    // scan.
    if (opt == TX_AND) {
        g->current &= flags;
        return TX_SUCCESS;
    }
    g->current |= flags;
    for (TX_THREAD *w = g->waiters.head; w;) {
        TX_THREAD *next = w->wait_next;
        uint32_t req = w->wait_info[0], wopt = w->wait_info[1];
        // Waiters are tested in queue order against what earlier ones left. If flags are 0x3 and
        // the first consumes 0x1, a second one waiting for 0x1 stays blocked.
        if (flags_match(g->current, req, wopt)) {
            *static_cast<uint32_t *>(w->wait_ptr) = g->current;
            // This bit is set in both clearing options, AND as well as OR. The waiter's result is
            // stored first, so it still shows the consumed flags.
            if (wopt & TX_OR_CLEAR) g->current &= ~req;
            wake(k, w, TX_SUCCESS);
        }
        w = next;
    }
    // Checked once after the scan, so all matching waiters are ready before the CPU can change
    // hands.
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

uint32_t tx_event_flags_get(TX_EVENT_FLAGS_GROUP *g, uint32_t req, uint32_t opt, uint32_t *actual,
                            uint32_t wait) {
    if (!g || g->id != TX_EVENT_FLAGS_ID) return TX_GROUP_ERROR;
    if (!actual) return TX_PTR_ERROR;
    if (opt > TX_AND_CLEAR) return TX_OPTION_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (flags_match(g->current, req, opt)) {
        *actual = g->current;
        if (opt & TX_OR_CLEAR) g->current &= ~req;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NO_EVENTS;
    if (!can_wait(k)) return wait_refused(k, wait);
    TX_THREAD *self = tl_self;
    self->wait_info[0] = req;
    self->wait_info[1] = opt;
    self->wait_ptr = actual;
    return block(l.lk, k, TX_EVENT_FLAG, g, &g->waiters, wait, TX_NO_EVENTS);
}

uint32_t tx_event_flags_info_get(TX_EVENT_FLAGS_GROUP *g, const char **name, uint32_t *flags,
                                 TX_THREAD **first, uint32_t *count) {
    if (!g || g->id != TX_EVENT_FLAGS_ID) return TX_GROUP_ERROR;
    KLock l;
    if (name) *name = g->name;
    if (flags) *flags = g->current;
    if (first) *first = g->waiters.head;
    if (count) *count = g->waiters.count;
    return TX_SUCCESS;
}

}  // extern "C"
