// Named callback lists.
#include "rcecb.h"

#include "err.h"
#include "rcevt_internal.h"

using namespace rcevt_internal;

namespace {

// What identifies a registration: kind, function and arguments.
struct Callback {
    // The kind decides which one of the three function pointers is set; the other two stay null.
    uint8_t kind;
    rcecb_fn fn0;
    rcecb_fn_arg1 fn1;
    rcecb_fn_arg2 fn2;
    void *arg1;
    void *arg2;

    // Exactly one pointer can be set, so this is false only when the caller passed a null
    // function.
    bool valid() const { return fn0 || fn1 || fn2; }
    // Arguments are part of the identity: the same function registered with two different arg1
    // values makes two entries, and each must be removed with its own value.
    bool matches(const rc_entry *e) const {
        if (e->kind != kind) return false;
        switch (kind) {
        case RCECB_KIND_FN0: return e->fn0 == fn0;
        case RCECB_KIND_FN1: return e->fn1 == fn1 && e->arg1 == arg1;
        default: return e->fn2 == fn2 && e->arg1 == arg1 && e->arg2 == arg2;
        }
    }
};

constexpr Callback cb0(rcecb_fn fn) { return {RCECB_KIND_FN0, fn, nullptr, nullptr, nullptr, nullptr}; }
constexpr Callback cb1(rcecb_fn_arg1 fn, void *a1) {
    return {RCECB_KIND_FN1, nullptr, fn, nullptr, a1, nullptr};
}
constexpr Callback cb2(rcecb_fn_arg2 fn, void *a1, void *a2) {
    return {RCECB_KIND_FN2, nullptr, nullptr, fn, a1, a2};
}

// Returns the node both for a new entry and for one that was already there, so a caller cannot
// tell the two apart. Null means no node or no function.
rcecb_handle add(rc_node *n, const Callback &cb) {
    if (!n || !cb.valid()) return nullptr;
    // Held over the search and the insertion, so two threads adding the same callback cannot both
    // find it missing.
    NodeLock lock(n);
    for (rc_entry *e = n->entries; e; e = e->next)
        if (cb.matches(e)) return n;
    // Running out of entries is fatal inside the allocator, so the result needs no null check.
    rc_entry *e = rcnode_entry_alloc(cb.kind);
    e->fn0 = cb.fn0;
    e->fn1 = cb.fn1;
    e->fn2 = cb.fn2;
    e->arg1 = cb.arg1;
    e->arg2 = cb.arg2;
    // Inserting at the head is what makes a pass run newest first.
    e->next = n->entries;
    n->entries = e;
    return n;
}

// Walks the links rather than the entries, so removing the first entry needs no special case.
rcecb_handle remove(rc_node *n, const Callback &cb) {
    if (!n || !cb.valid()) return nullptr;
    NodeLock lock(n);
    for (rc_entry **pp = &n->entries; *pp; pp = &(*pp)->next) {
        rc_entry *e = *pp;
        if (!cb.matches(e)) continue;
        *pp = e->next;
        // The entry goes back to the free list only after it is unlinked. One removal is enough,
        // because add keeps duplicates out.
        rcnode_entry_free(e);
        return n;
    }
    return nullptr;
}

// Calls every callback, newest first; the number called.
uint32_t call_all(rc_node *n) {
    uint32_t called = 0;
    // The next link is read after the callback returns, so an entry has to stay on the list while
    // its own callback runs.
    for (rc_entry *e = n->entries; e; e = e->next) {
        switch (e->kind) {
        case RCECB_KIND_FN0: e->fn0(); break;
        case RCECB_KIND_FN1: e->fn1(e->arg1); break;
        case RCECB_KIND_FN2: e->fn2(e->arg1, e->arg2); break;
        // Continues the loop, not the switch, so an entry of another kind is neither called nor
        // counted.
        default: continue;
        }
        ++called;
    }
    return called;
}

// The budget of a pass ran out while its callbacks were still running.
constexpr uint16_t kLineBudgetExpired = 185;
// Called by the node's timer while the pass still holds the lock. It ends in a fatal error instead
// of interrupting the callbacks.
void budget_expired(uint32_t name_hash) { ERR_FATAL_AT("rcecb", kLineBudgetExpired, name_hash, 0, 0); }

}  // namespace

extern "C" {

void rcecb_init(void) { rcnode_store_init(); }

rcecb_handle rcecb_create_by_name(const char *name) { return rcnode_create(name); }
int rcecb_exists(const char *name) { return rcnode_find(name) ? 1 : 0; }

rcecb_handle rcecb_register(rcecb_handle h, rcecb_fn fn) { return add(h, cb0(fn)); }
// The function is tested before the lookup, so a null one does not leave a new, empty node behind.
rcecb_handle rcecb_register_by_name(const char *name, rcecb_fn fn) {
    return fn ? add(rcnode_create(name), cb0(fn)) : nullptr;
}
rcecb_handle rcecb_register_arg1(rcecb_handle h, rcecb_fn_arg1 fn, void *a1) {
    return add(h, cb1(fn, a1));
}
rcecb_handle rcecb_register_arg1_by_name(const char *name, rcecb_fn_arg1 fn, void *a1) {
    return fn ? add(rcnode_create(name), cb1(fn, a1)) : nullptr;
}
rcecb_handle rcecb_register_arg2(rcecb_handle h, rcecb_fn_arg2 fn, void *a1, void *a2) {
    return add(h, cb2(fn, a1, a2));
}
rcecb_handle rcecb_register_arg2_by_name(const char *name, rcecb_fn_arg2 fn, void *a1, void *a2) {
    return fn ? add(rcnode_create(name), cb2(fn, a1, a2)) : nullptr;
}

rcecb_handle rcecb_unregister(rcecb_handle h, rcecb_fn fn) { return remove(h, cb0(fn)); }
// The lookup creates a missing name. The new node has no entries, so the answer is still null.
rcecb_handle rcecb_unregister_by_name(const char *name, rcecb_fn fn) {
    return fn ? remove(rcnode_create(name), cb0(fn)) : nullptr;
}
rcecb_handle rcecb_unregister_arg1(rcecb_handle h, rcecb_fn_arg1 fn, void *a1) {
    return remove(h, cb1(fn, a1));
}
rcecb_handle rcecb_unregister_arg1_by_name(const char *name, rcecb_fn_arg1 fn, void *a1) {
    return fn ? remove(rcnode_create(name), cb1(fn, a1)) : nullptr;
}
rcecb_handle rcecb_unregister_arg2(rcecb_handle h, rcecb_fn_arg2 fn, void *a1, void *a2) {
    return remove(h, cb2(fn, a1, a2));
}
rcecb_handle rcecb_unregister_arg2_by_name(const char *name, rcecb_fn_arg2 fn, void *a1,
                                           void *a2) {
    return fn ? remove(rcnode_create(name), cb2(fn, a1, a2)) : nullptr;
}

// Sees only callbacks without argument: a function registered with arguments answers 0 here.
int rcecb_is_registered(rcecb_handle h, rcecb_fn fn) {
    if (!h || !fn) return 0;
    NodeLock lock(h);
    const Callback cb = cb0(fn);
    for (rc_entry *e = h->entries; e; e = e->next)
        if (cb.matches(e)) return 1;
    return 0;
}

int rcecb_is_registered_by_name(const char *name, rcecb_fn fn) {
    return rcecb_is_registered(rcnode_create(name), fn);
}

// With two plain callbacks and one that takes an argument the answer is 2, so 0 does not mean that
// a signal would call nothing.
uint32_t rcecb_count(rcecb_handle h) {
    if (!h) return 0;
    NodeLock lock(h);
    uint32_t n = 0;
    for (rc_entry *e = h->entries; e; e = e->next)
        if (e->kind == RCECB_KIND_FN0) ++n;
    return n;
}

uint32_t rcecb_count_by_name(const char *name) { return rcecb_count(rcnode_create(name)); }

// The lock is held for the whole pass, so registering or removing on this name from another thread
// waits until the last callback has returned.
rcecb_handle rcecb_signal_budget(rcecb_handle h, uint32_t *budget_ms) {
    if (!h) return nullptr;
    uint32_t called;
    {
        NodeLock lock(h);
        // A budget of 0 (a group whose time already ran out, or that has no
        // time) means no budget: a 0 ms timer would end every pass fatally.
        const bool timed = budget_ms && *budget_ms != 0;
        if (timed) rcnode_budget_start(h, *budget_ms, budget_expired);
        called = call_all(h);
        // Writing the rest back lets one budget cover several lists: if the first uses 3000 of
        // 10000 ms, the next call starts with 7000.
        if (timed) *budget_ms = rcnode_budget_stop(h);
    }
    return called ? h : nullptr;
}

rcecb_handle rcecb_signal_by_name_budget(const char *name, uint32_t *budget_ms) {
    return rcecb_signal_budget(rcnode_create(name), budget_ms);
}

rcecb_handle rcecb_signal(rcecb_handle h) {
    // A local copy, so each signal starts with the full budget and the time left over is dropped.
    uint32_t budget = RCECB_BUDGET_DEFAULT_MS;
    return rcecb_signal_budget(h, &budget);
}

rcecb_handle rcecb_signal_by_name(const char *name) { return rcecb_signal(rcnode_create(name)); }

// Without the lock nothing keeps the list still, so the caller must make sure that no entry is
// added or removed during the pass.
rcecb_handle rcecb_signal_nolock(rcecb_handle h) {
    if (!h) return nullptr;
    return call_all(h) ? h : nullptr;
}

rcecb_handle rcecb_signal_by_name_nolock(const char *name) {
    // An unknown name gives a null node, which the handle form answers with null.
    return rcecb_signal_nolock(rcnode_find(name));
}

}  // extern "C"
