// Named event states on the shared node store.
#include "rcesn.h"

#include "err.h"

namespace {

constexpr uint32_t kWaitAnyClear = ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK;

using NodeLock = rcnode_lock_guard;

// Callers check this before a condition is stored or tested, because the loops below call
// e->condition and s->condition with no null test of their own.
bool valid_sigex(uint32_t kind, const rcesn_sigex *s) {
    return kind == RCESN_SIGEX_TYPE_SIGZVRT && s && s->signal && s->condition;
}

// Caller holds the node lock.
void put_signal(rc_node *n, const rcesn_sigex *s) {
    // One entry per signal object: the search compares the signal's address, so registering it
    // again replaces its mask and condition. The entry keeps the pointer, so the signal must stay
    // alive while it is registered.
    rc_entry *e = n->entries;
    while (e && !(e->kind == RCESN_SIGEX_TYPE_SIGZVRT && e->signal == s->signal)) e = e->next;
    if (!e) {
        e = rcnode_entry_alloc(RCESN_SIGEX_TYPE_SIGZVRT);
        e->signal = s->signal;
        e->next = n->entries;
        n->entries = e;
    }
    e->mask = s->mask;
    e->condition = s->condition;
}

// Conditions that run past their budget hold up every waiter of the state.
constexpr uint16_t kLineBudgetExpired = 210;
void budget_expired(uint32_t name_hash) { ERR_FATAL_AT("rcesn", kLineBudgetExpired, name_hash, 0, 0); }

// A null pointer and a budget of 0 both mean that the conditions run untimed.
bool timed(const uint32_t *budget_ms) { return budget_ms && *budget_ms != 0; }

}  // namespace

extern "C" {

void rcesn_init(void) { rcnode_store_init(); }

rcesn_handle rcesn_create_by_name(const char *name) { return rcnode_create(name); }
int rcesn_exists(const char *name) { return rcnode_find(name) ? 1 : 0; }

uint32_t rcesn_get_value(rcesn_handle h) {
    if (!h) return 0;
    NodeLock lock(h);
    return h->value;
}
uint32_t rcesn_get_value_by_name(const char *name) { return rcesn_get_value(rcnode_create(name)); }

uint32_t rcesn_get_previous(rcesn_handle h) {
    if (!h) return 0;
    NodeLock lock(h);
    return h->previous;
}
uint32_t rcesn_get_previous_by_name(const char *name) {
    return rcesn_get_previous(rcnode_create(name));
}

// Writes the value alone: previous stays as it was and no condition is tested, so no waiter wakes.
// The 0 for a null handle looks the same as an old value of 0.
uint32_t rcesn_set_value(rcesn_handle h, uint32_t value) {
    if (!h) return 0;
    NodeLock lock(h);
    const uint32_t old = h->value;
    h->value = value;
    return old;
}

uint32_t rcesn_set_previous(rcesn_handle h, uint32_t previous) {
    if (!h) return 0;
    NodeLock lock(h);
    const uint32_t old = h->previous;
    h->previous = previous;
    return old;
}

uint32_t rcesn_count_registrants(rcesn_handle h) {
    if (!h) return 0;
    NodeLock lock(h);
    uint32_t n = 0;
    for (rc_entry *e = h->entries; e; e = e->next)
        if (e->kind == RCESN_SIGEX_TYPE_OLD || e->kind == RCESN_SIGEX_TYPE_SIGZVRT) ++n;
    return n;
}
uint32_t rcesn_count_registrants_by_name(const char *name) {
    return rcesn_count_registrants(rcnode_create(name));
}

rcesn_handle rcesn_register_signal(rcesn_handle h, uint32_t kind, const rcesn_sigex *s) {
    if (!h || !valid_sigex(kind, s)) return nullptr;
    NodeLock lock(h);
    put_signal(h, s);
    return h;
}
rcesn_handle rcesn_register_signal_by_name(const char *name, uint32_t kind, const rcesn_sigex *s) {
    if (!valid_sigex(kind, s)) return nullptr;
    return rcesn_register_signal(rcnode_create(name), kind, s);
}

rcesn_handle rcesn_unregister_signal(rcesn_handle h, uint32_t kind, const rcesn_sigex *s) {
    if (!h || kind != RCESN_SIGEX_TYPE_SIGZVRT || !s || !s->signal) return nullptr;
    NodeLock lock(h);
    // pp points at the link that leads to the entry, either the list head or a next field, so one
    // assignment unlinks a first or a later entry alike. Mask and condition in s are ignored.
    for (rc_entry **pp = &h->entries; *pp; pp = &(*pp)->next) {
        rc_entry *e = *pp;
        if (e->kind != RCESN_SIGEX_TYPE_SIGZVRT || e->signal != s->signal) continue;
        *pp = e->next;
        rcnode_entry_free(e);
        return h;
    }
    return nullptr;
}
rcesn_handle rcesn_unregister_signal_by_name(const char *name, uint32_t kind,
                                             const rcesn_sigex *s) {
    return rcesn_unregister_signal(rcnode_create(name), kind, s);
}

rcesn_handle rcesn_signal_budget(rcesn_handle h, uint32_t value, uint32_t *budget_ms) {
    if (!h) return nullptr;
    NodeLock lock(h);
    // Started once the lock is held, so the budget does not cover the time spent waiting for the
    // node.
    if (timed(budget_ms)) rcnode_budget_start(h, *budget_ms, budget_expired);
    // Both fields must be updated before the loop, since conditions compare them. From value 4,
    // signalling 9 gives previous 4 and value 9; signalling 9 again gives 9 and 9, so
    // rcesn_cond_ne_prev no longer holds.
    h->previous = h->value;
    h->value = value;
    // Conditions run under the node lock and get the node itself. Only a result of exactly 1 sets
    // the signal, and the entry stays in the list afterwards.
    for (rc_entry *e = h->entries; e; e = e->next)
        if (e->kind == RCESN_SIGEX_TYPE_SIGZVRT && e->condition(h) == 1)
            zvrt_signal_set(e->signal, e->mask);
    if (timed(budget_ms)) *budget_ms = rcnode_budget_stop(h);
    return h;
}
rcesn_handle rcesn_signal_by_name_budget(const char *name, uint32_t value, uint32_t *budget_ms) {
    return rcesn_signal_budget(rcnode_create(name), value, budget_ms);
}
rcesn_handle rcesn_signal(rcesn_handle h, uint32_t value) {
    uint32_t budget = RCESN_BUDGET_DEFAULT_MS;
    return rcesn_signal_budget(h, value, &budget);
}
rcesn_handle rcesn_signal_by_name(const char *name, uint32_t value) {
    return rcesn_signal(rcnode_create(name), value);
}

rcesn_handle rcesn_wait_signal_budget(rcesn_handle h, uint32_t kind, const rcesn_sigex *s,
                                      uint32_t *budget_ms) {
    if (!h || !valid_sigex(kind, s)) return nullptr;
    bool registered = false;
    {
        NodeLock lock(h);
        if (timed(budget_ms)) rcnode_budget_start(h, *budget_ms, budget_expired);
        // The test and the registration share one hold of the lock that rcesn_signal_budget also
        // takes, so no new value can slip in between them unnoticed.
        if (s->condition(h) != 1) {
            put_signal(h, s);
            registered = true;
        }
        if (timed(budget_ms)) *budget_ms = rcnode_budget_stop(h);
    }
    // Waits only after the lock is released, since the signalling side needs it to reach the
    // entry. Bits set before this thread gets here stay set, so the wait still sees them. The
    // entry remains registered after the wake-up.
    if (registered) zvrt_signal_wait(s->signal, s->mask, kWaitAnyClear);
    return h;
}
rcesn_handle rcesn_wait_signal(rcesn_handle h, uint32_t kind, const rcesn_sigex *s) {
    uint32_t budget = RCESN_BUDGET_DEFAULT_MS;
    return rcesn_wait_signal_budget(h, kind, s, &budget);
}
rcesn_handle rcesn_wait_signal_by_name(const char *name, uint32_t kind, const rcesn_sigex *s) {
    if (!valid_sigex(kind, s)) return nullptr;
    return rcesn_wait_signal(rcnode_create(name), kind, s);
}

// Less and greater than zero read the value as signed: 0xFFFFFFFF counts as -1.
int rcesn_cond_lt_zero(rc_node *n) { return n && int32_t(n->value) < 0; }
int rcesn_cond_gt_zero(rc_node *n) { return n && int32_t(n->value) > 0; }
int rcesn_cond_eq_zero(rc_node *n) { return n && n->value == 0; }
int rcesn_cond_ne_zero(rc_node *n) { return n && n->value != 0; }
// Order against previous is unsigned, unlike the zero tests: value 1 is less than previous
// 0xFFFFFFFF.
int rcesn_cond_lt_prev(rc_node *n) { return n && n->value < n->previous; }
int rcesn_cond_eq_prev(rc_node *n) { return n && n->value == n->previous; }
int rcesn_cond_ne_prev(rc_node *n) { return n && n->value != n->previous; }
int rcesn_cond_gt_prev(rc_node *n) { return n && n->value > n->previous; }
int rcesn_cond_odd(rc_node *n) { return n && (n->value & 1u) != 0; }
int rcesn_cond_even(rc_node *n) { return n && (n->value & 1u) == 0; }

}  // extern "C"
