// Named events: counts and signal registrations on named nodes.
#include "rcevt.h"

#include "memheap.h"
#include "rcevt_internal.h"

using namespace rcevt_internal;

namespace {

constexpr uint32_t kWaitAnyClear = ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK;

// Caller holds the node lock.
rc_entry *find_signal(rc_node *n, const zvrt_signal *signal) {
    for (rc_entry *e = n->entries; e; e = e->next)
        if (e->kind == RCEVT_SIGEX_TYPE_SIGZVRT && e->signal == signal) return e;
    return nullptr;
}

// Registers or updates {signal, mask} with the threshold; caller holds the
// node lock.
void put_signal(rc_node *n, const rcevt_sigex *sigex, uint32_t threshold) {
    // One signal has at most one signal entry per node, so registering it again overwrites both
    // mask and threshold and the last caller wins. Registered with threshold 1 and then used to
    // wait for count 5, it is set again only from count 5 on.
    rc_entry *e = find_signal(n, sigex->signal);
    if (!e) {
        // There is no null check because growing the free list ends in a fatal error when the heap
        // is exhausted. The allocation takes the store mutex while the node lock is held, so a
        // node lock must not be taken under the store mutex.
        e = rcnode_entry_alloc(RCEVT_SIGEX_TYPE_SIGZVRT);
        e->signal = sigex->signal;
        e->next = n->entries;
        n->entries = e;
    }
    e->mask = sigex->mask;
    e->threshold = threshold;
}

// Caller holds the node lock. Walking the links rather than the entries lets the head and later
// entries be unlinked the same way. The entry is unlinked before it is freed, because freeing
// overwrites its next pointer.
bool remove_signal(rc_node *n, const zvrt_signal *signal) {
    for (rc_entry **pp = &n->entries; *pp; pp = &(*pp)->next) {
        rc_entry *e = *pp;
        if (e->kind != RCEVT_SIGEX_TYPE_SIGZVRT || e->signal != signal) continue;
        *pp = e->next;
        rcnode_entry_free(e);
        return true;
    }
    return false;
}

bool valid_sigex(uint32_t kind, const rcevt_sigex *sigex) {
    return kind == RCEVT_SIGEX_TYPE_SIGZVRT && sigex && sigex->signal;
}

}  // namespace

extern "C" {

void rcevt_init(void) { rcnode_store_init(); }

rcevt_handle rcevt_create_by_name(const char *name) { return rcnode_create(name); }

int rcevt_exists(const char *name) { return rcnode_find(name) ? 1 : 0; }

uint32_t rcevt_get_count(rcevt_handle h) {
    if (!h) return 0;
    NodeLock lock(h);
    return h->count;
}

// Creates the name if it is unknown, which then answers 0; rcevt_exists is the look-up that leaves
// the store unchanged.
uint32_t rcevt_get_count_by_name(const char *name) {
    return rcevt_get_count(rcnode_create(name));
}

uint32_t rcevt_count_registrants(rcevt_handle h) {
    if (!h) return 0;
    NodeLock lock(h);
    uint32_t n = 0;
    // A node's list can also hold entries of other kinds, which are not counted here.
    for (rc_entry *e = h->entries; e; e = e->next)
        if (e->kind == RCEVT_SIGEX_TYPE_OLD || e->kind == RCEVT_SIGEX_TYPE_SIGZVRT) ++n;
    return n;
}

uint32_t rcevt_count_registrants_by_name(const char *name) {
    return rcevt_count_registrants(rcnode_create(name));
}

rcevt_handle rcevt_register_signal(rcevt_handle h, uint32_t kind, const rcevt_sigex *sigex) {
    if (!h || !valid_sigex(kind, sigex)) return nullptr;
    NodeLock lock(h);
    // With threshold 1 the bits are set on every later signal until the entry is removed. Signals
    // that came before the registration set nothing.
    put_signal(h, sigex, 1);
    return h;
}

rcevt_handle rcevt_register_signal_by_name(const char *name, uint32_t kind,
                                           const rcevt_sigex *sigex) {
    // Checked before rcnode_create so that a refused call does not leave a new name behind.
    if (!valid_sigex(kind, sigex)) return nullptr;
    return rcevt_register_signal(rcnode_create(name), kind, sigex);
}

rcevt_handle rcevt_unregister_signal(rcevt_handle h, uint32_t kind, const rcevt_sigex *sigex) {
    if (!h || !valid_sigex(kind, sigex)) return nullptr;
    NodeLock lock(h);
    // Only the signal pointer is matched, so the mask may differ from the registered one. Null
    // means that the signal was not registered.
    return remove_signal(h, sigex->signal) ? h : nullptr;
}

rcevt_handle rcevt_unregister_signal_by_name(const char *name, uint32_t kind,
                                             const rcevt_sigex *sigex) {
    if (!valid_sigex(kind, sigex)) return nullptr;
    return rcevt_unregister_signal(rcnode_create(name), kind, sigex);
}

rcevt_handle rcevt_signal(rcevt_handle h) {
    if (!h) return nullptr;
    NodeLock lock(h);
    // The count goes up before the thresholds are compared: an entry with threshold 3 is skipped
    // for signals 1 and 2 and set on the third and later ones. Bits are set under the node lock,
    // so once rcevt_unregister_signal has returned, no pass over the list still uses that signal.
    ++h->count;
    for (rc_entry *e = h->entries; e; e = e->next)
        if (e->kind == RCEVT_SIGEX_TYPE_SIGZVRT && e->threshold <= h->count)
            zvrt_signal_set(e->signal, e->mask);
    return h;
}

rcevt_handle rcevt_signal_by_name(const char *name) { return rcevt_signal(rcnode_create(name)); }

rcevt_handle rcevt_wait_count_signal(rcevt_handle h, uint32_t count, uint32_t kind,
                                     const rcevt_sigex *sigex) {
    if (!h || !valid_sigex(kind, sigex)) return nullptr;
    bool registered = false;
    {
        // The count check and the registration share one hold of the lock, so no signal can fall
        // between them. The lock is released before the wait, since rcevt_signal needs it to reach
        // the threshold. The entry remains registered on return.
        NodeLock lock(h);
        if (h->count < count) {
            put_signal(h, sigex, count);
            registered = true;
        }
    }
    // The bits stay set, so a signal between the registration and the wait
    // is not lost.
    if (registered) zvrt_signal_wait(sigex->signal, sigex->mask, kWaitAnyClear);
    return h;
}

rcevt_handle rcevt_wait_count_signal_by_name(const char *name, uint32_t count, uint32_t kind,
                                             const rcevt_sigex *sigex) {
    if (!valid_sigex(kind, sigex)) return nullptr;
    return rcevt_wait_count_signal(rcnode_create(name), count, kind, sigex);
}

rcevt_handle rcevt_wait_count(rcevt_handle h, uint32_t count) {
    if (!h) return nullptr;
    auto *signal = static_cast<zvrt_signal *>(sys_malloc(sizeof(zvrt_signal)));
    if (!signal) return h;
    zvrt_signal_init_default(signal);
    const rcevt_sigex sigex = {signal, 1u};
    rcevt_wait_count_signal(h, count, RCEVT_SIGEX_TYPE_SIGZVRT, &sigex);
    // Must come before the signal is destroyed, or a later rcevt_signal would set a freed object.
    // If the count was already reached, nothing was registered and the null answer is ignored.
    rcevt_unregister_signal(h, RCEVT_SIGEX_TYPE_SIGZVRT, &sigex);
    zvrt_signal_destroy(signal);
    sys_free(signal);
    return h;
}

rcevt_handle rcevt_wait_count_by_name(const char *name, uint32_t count) {
    return rcevt_wait_count(rcnode_create(name), count);
}

// Returns at once if the event has already been signalled, as the count is not reset by waiting.
rcevt_handle rcevt_wait(rcevt_handle h) { return rcevt_wait_count(h, 1); }

rcevt_handle rcevt_wait_by_name(const char *name) { return rcevt_wait_count_by_name(name, 1); }

}  // extern "C"
