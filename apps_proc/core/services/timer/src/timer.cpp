// Timer services: defining, arming, reading, clearing, groups and the
// bookkeeping of the comparator.
//
// Timers sit on one active list sorted by expiry (equal expiries in arming
// order), or on their group's own list while the group is held back. There
// are at most 64 internal timers, so lists are walked, not indexed.
#include <cstring>

#include "timer.h"
#include "timer_internal.h"
#include "msg.h"
#include "timetick.h"

// Both groups are wiped and linked into the ring by reset_state, so settings made on them before
// that do not survive. timer_default_group is also the fallback wherever a client has no group.
timer_group timer_default_group;
timer_group timer_non_deferrable_group;

namespace timer_impl {

// Static storage is zeroed, so check_ready and the idle calls find initialised false until
// reset_state has run.
timer_state g;

namespace {

bool valid_unit(time_unit unit) { return unit <= T_HOUR; }

// The internal timer a client holds, or null: a handle is believed only
// when that timer is in use and points back at this client, so a record
// that was never cleared cannot reach another client's timer.
timer_internal *internal_of(const timer_client *c) {
    if (c->handle < 1 || c->handle > static_cast<int32_t>(kTimers)) return nullptr;
    timer_internal *t = &g.timers[c->handle - 1];
    return (t->marker == kMarkerUsed && t->client == c) ? t : nullptr;
}

bool linked(const timer_internal *t) { return t->list != nullptr; }

// Walks back from the tail, since a new timer often expires late, and stops at the first entry not
// later than t. The strict comparison keeps arming order: with 100, 200, 200 on the list, a new
// 200 goes last and a 150 goes after the 100.
void list_insert(timer_group *list, timer_internal *t) {
    timer_internal *p = list->last;
    while (p && p->expiry > t->expiry) p = p->prev;
    t->prev = p;
    t->next = p ? p->next : list->first;
    if (t->next) t->next->prev = t;
    else list->last = t;
    if (p) p->next = t;
    else list->first = t;
    t->list = list;
}

// t must be on a list. Clearing list is what makes linked() answer false, and a caller walking the
// list has to save next first.
void list_remove(timer_internal *t) {
    timer_group *list = t->list;
    if (t->prev) t->prev->next = t->next;
    else list->first = t->next;
    if (t->next) t->next->prev = t->prev;
    else list->last = t->prev;
    t->next = t->prev = nullptr;
    t->list = nullptr;
}

// The active list is sorted, so the first non-deferrable timer met is the earliest. Registered
// targets are signalled only when the value changes, including a change to TIMER_NEVER when none
// is left.
void recompute_first_nd() {
    uint64_t first = TIMER_NEVER;
    for (timer_internal *t = g.active.first; t; t = t->next) {
        if (!t->group->deferrable) {
            first = t->expiry;
            break;
        }
    }
    if (first == g.first_nd_expiry) return;
    g.first_nd_expiry = first;
    for (const expiry_notify &n : g.notifies)
        if (n.target) zvrt_signal_set(n.target, n.mask);
}

// Places a timer on the list it belongs to now.
void place(timer_internal *t) {
    // A timer of a held group must not wake the processor, so it stays off the active list and the
    // comparator is left alone. timer_group_restore moves it over later.
    if (t->group->held) {
        list_insert(t->group, t);
    } else {
        active_insert(t);
        update_match(false);
    }
}

// Takes a timer off whichever list holds it.
void unplace(timer_internal *t) {
    // The list decides, not group->held. Only a removal from the active list can change the
    // earliest expiry, so only that one reprograms the comparator.
    if (t->list == &g.active) {
        active_remove(t);
        update_match(false);
    } else {
        list_remove(t);
    }
}

timer_internal *take_internal() {
    timer_internal *t = g.free_head;
    // Running out of the 64 timers stops the system, so callers get no null to check.
    if (!t) ERR_FATAL_IN(kFile, kTimers, 0, 0);
    g.free_head = t->free_next;
    --g.free_count;
    // The index is the timer's fixed position, from which handles are made, so it has to be
    // carried across the wipe.
    const uint32_t index = t->index;
    std::memset(t, 0, sizeof *t);
    t->index = index;
    t->marker = kMarkerUsed;
    return t;
}


// Only logs. The callers carry on, and arm or clear_locked falls back to timer_default_group for a
// client without a group.
void report_undefined(const char *op, const timer_client *c) {
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    MSG_LOG_SPRINTF(MSG_LVL_ERROR,
                "[%s] : timer_def was not called for timer %x, task %s", op, err_ptr_word(c), name);
}

// The ring starts and ends at g.active, which is not itself compared. The walk ends only because
// reset_state closed the ring and timer_def inserts without breaking it.
bool in_ring(const timer_group *group) {
    for (timer_group *r = g.active.next; r != &g.active; r = r->next)
        if (r == group) return true;
    return false;
}

// Compares whole values, not bits, so a combination of two kinds is refused too.
bool supported_kind(timer_notify_type type) {
    switch (type) {
    case TIMER_NO_NOTIFY_TYPE:
    case TIMER_NATIVE_OS_SIGNAL_TYPE:
    case TIMER_FUNC1_CB_TYPE:
    case TIMER_FUNC2_CB_TYPE:
    case TIMER_NO_ACTION_TYPE: return true;
    default: return false;
    }
}

// Arms a client (service lock held): releases what it holds, takes a fresh
// internal timer and places it.
void arm(timer_client *c, uint64_t now_count, uint64_t expiry, uint64_t duration_unit,
         uint64_t duration_counts, uint64_t reload_unit, uint64_t reload_counts, time_unit unit) {
    // Freeing the old timer before taking a new one lets a client rearm even when all 64 are in
    // use: the slot just freed is the head of the free queue and is taken again at once.
    if (timer_internal *old = internal_of(c)) {
        // A timer on no list is a paused one, and rearming ends the pause, so the count has to
        // drop here.
        if (linked(old)) unplace(old);
        else --g.paused_count;
        free_internal(old);
    }
    timer_internal *t = take_internal();
    // Handles are the index plus one: timer 0 gives handle 1, so a zeroed client record with
    // handle 0 is never taken for a holder.
    c->handle = static_cast<int32_t>(t->index) + 1;
    c->state = TIMER_SET_FLAG;
    t->group = c->group ? c->group : &timer_default_group;
    // The notification is copied, so later writes to the client record do not reach an armed timer
    // unless timer_update_notification copies them again.
    t->sigs = c->sigs;
    t->mask = c->mask;
    t->func1 = c->func1;
    t->func2 = c->func2;
    t->data = c->data;
    t->notify_type = c->notify_type;
    t->slave_index = c->slave_index;
    t->slave_flag = c->slave_flag;
    t->owner = c->owner;
    t->owner_marker = c->owner_marker;
    t->client = c;
    t->thread = tx_thread_identify();
    // A signal left set by an earlier expiry would otherwise let a wait on the newly armed timer
    // return at once.
    if (t->notify_type & TIMER_NATIVE_OS_SIGNAL_TYPE) zvrt_signal_clear(t->sigs, t->mask);
    // timer_def refuses these kinds, so a record that carries one was not filled in by it, and the
    // system stops.
    if (t->notify_type & (TIMER_UNSUPPORTED_KIND2_TYPE | TIMER_NATIVE_OS_SIGNAL2_TYPE))
        ERR_FATAL_IN(kFile, err_ptr_word(c), t->notify_type, 0);
    t->duration_unit = duration_unit;
    t->duration_counts = duration_counts;
    t->reload_unit = reload_unit;
    t->reload = reload_counts;
    t->unit = unit;
    t->armed_at = now_count;
    t->expiry = expiry;
    // Comes last because placing reads the group and the expiry and, through active_insert, writes
    // armed_at to the client.
    place(t);
}

// Saturates at TIMER_NEVER. Comparing with the room left above now_count, rather than testing the
// sum, avoids a 64-bit wrap for huge durations.
uint64_t expiry_after(uint64_t now_count, uint64_t counts) {
    return counts >= TIMER_NEVER - now_count ? TIMER_NEVER : now_count + counts;
}

// A timer on no list answers with the amount saved by timer_pause, because its expiry no longer
// means anything. An overdue timer answers 0 instead of wrapping below zero.
uint64_t left_counts(const timer_internal *t, uint64_t now_count) {
    if (!linked(t)) return t->left;
    return t->expiry > now_count ? t->expiry - now_count : 0;
}

// Time left in the unit; a timer that holds an internal timer never says 0.
uint64_t left_in_unit(const timer_internal *t, time_unit unit, bool sclk) {
    const uint64_t counts = left_counts(t, now());
    // With sclk set, T_TICK means slow-clock ticks of 586 counts: 5860 counts left give 10. With
    // 100 counts left the division gives 0, which the next line raises to 1, so 0 stays free to
    // mean that no timer is held.
    uint64_t v = (sclk && unit == T_TICK) ? counts / kCountsPerSclk : from_counts(counts, unit);
    return v == 0 ? 1 : v;
}

// Works for linked and paused timers alike. A paused timer reports 1 whatever its saved amount,
// and *left is 0 whenever nothing was cleared.
timer_error_type clear_locked(timer_client *c, time_unit unit, bool sclk, uint64_t *left) {
    if (left) *left = 0;
    timer_internal *t = internal_of(c);
    if (!t) return TE_TIMER_NOT_ACTIVE;
    if (!c->group) {
        report_undefined("timer_clr", c);
        c->group = &timer_default_group;
    }
    uint64_t v;
    if (linked(t)) {
        // Read before unplace, since left_counts uses the expiry only while the timer is on a
        // list.
        v = left_in_unit(t, unit, sclk);
        unplace(t);
    } else {
        --g.paused_count;
        v = 1;
    }
    free_internal(t);
    c->handle = -1;
    c->state = TIMER_CLEARED_FLAG;
    if (left) *left = v;
    return TE_SUCCESS;
}

uint64_t get_locked(timer_client *c, time_unit unit, bool sclk) {
    timer_internal *t = internal_of(c);
    return t ? left_in_unit(t, unit, sclk) : 0;
}

}  // namespace

void check_ready() {
    if (!g.initialised) ERR_FATAL_IN(kFile, 0, 0, 0);
}

uint64_t now() {
    uint64_t count = 0;
    timetick_get_count64(g.systimer, &count);
    return count;
}

uint64_t to_counts(uint64_t value, time_unit unit) {
    if (unit == T_TICK) return value;
    uint64_t out = 0;
    timetick_cvt_to_ticks64(g.systimer, value, unit, &out);
    return out;
}

uint64_t from_counts(uint64_t counts, time_unit unit) {
    if (unit == T_TICK) return counts;
    uint64_t out = 0;
    timetick_cvt_from_ticks64(g.systimer, counts, unit, &out);
    return out;
}

// The comparator is not touched here. The caller follows with update_match, once for a whole batch
// if it moves several timers.
void active_insert(timer_internal *t) {
    list_insert(&g.active, t);
    ++g.active_count;
    t->client->armed_at = t->armed_at;
    // Only a non-deferrable timer earlier than the current first can change that value, so the
    // list walk is skipped for the rest.
    if (!t->group->deferrable && t->expiry < g.first_nd_expiry) recompute_first_nd();
}

void active_remove(timer_internal *t) {
    list_remove(t);
    --g.active_count;
    recompute_first_nd();
}

// The timer must already be off its list, because the wipe drops its links without mending its
// neighbours. Freed timers go to the head of the queue and are the next to be taken.
void free_internal(timer_internal *t) {
    const uint32_t index = t->index;
    std::memset(t, 0, sizeof *t);
    t->index = index;
    t->marker = kMarkerFree;
    t->free_next = g.free_head;
    g.free_head = t;
    ++g.free_count;
}

// Programs the comparator and enables its interrupt.
void program_match(uint64_t value) {
    // Off while the two halves are written: a half-written compare value
    // can lie in the past and raise the interrupt for nothing.
    timetick_enable(g.systimer, 0);
    timetick_set_match64(g.systimer, value);
    // The value read back is what gets recorded, since update_match compares against it. If the
    // read writes nothing, the requested value stands.
    uint64_t accepted = value;
    timetick_get_match64(g.systimer, &accepted);
    g.match_value = accepted;
    g.match_enabled = true;
    timetick_enable(g.systimer, 1);
}

void update_match(bool force) {
    // During a pass the comparator is left as it is, so a batch of insertions and removals does
    // not reprogram it each time. While it is held for sleep even force has no effect.
    if (g.match_held || (!force && g.processing)) return;
    const uint64_t earliest = g.active.first ? g.active.first->expiry : TIMER_NEVER;
    if (!force && g.match_enabled && g.match_value == earliest) return;
    const uint64_t n = now();
    // An expiry already past is replaced by the current count: one of 900 at count 1000 programs
    // 1000. An empty list programs TIMER_NEVER.
    program_match(earliest > n ? earliest : n);
}

// Called by timer_init with the devices attached.
void reset_state(dal_device_handle intc, dal_device_handle systimer) {
    const timer_module_relay_type relay = g.relay;  // may be installed first
    std::memset(&g, 0, sizeof g);
    g.relay = relay;
    g.intc = intc;
    g.systimer = systimer;
    zvrt_pimutex_init(&g.lock);
    // Runs from the highest index down because each free goes to the head, so timer 0 ends up
    // first and the first timer armed gets handle 1.
    for (uint32_t i = kTimers; i-- > 0;) {
        g.timers[i].index = i;
        free_internal(&g.timers[i]);
    }
    timer_default_group = timer_group{};
    timer_non_deferrable_group = timer_group{};
    g.active.next = &timer_default_group;
    timer_default_group.next = &timer_non_deferrable_group;
    timer_non_deferrable_group.next = &g.active;
    g.first_nd_expiry = TIMER_NEVER;
    // Needs g.systimer, set above. match_enabled is still false after the wipe, so the first
    // update_match programs the device in any case.
    g.match_value = now() - 1;  // just before now: nothing is programmed yet
    g.initialised = true;
}

}  // namespace timer_impl

using namespace timer_impl;

extern "C" {

timer_error_type timer_def(timer_ptr_type timer, timer_group *group, timer_notify_type type,
                           void *target, timer_cb_data_type data) {
    if (!timer || !supported_kind(type)) return TE_INVALID_PARAMETERS;
    if (data != 0 && target == nullptr) return TE_INVALID_PARAMETERS;
    // A callback kind without a callback would be called through null.
    if ((type == TIMER_FUNC1_CB_TYPE || type == TIMER_FUNC2_CB_TYPE) && target == nullptr)
        return TE_INVALID_PARAMETERS;
    check_ready();
    Lock lock;
    if (!group) group = &timer_default_group;
    if (in_ring(group)) {
        // Both fields are flags, so a larger value in a group already in the ring means its memory
        // was overwritten.
        if (group->held > 1 || group->deferrable > 1) ERR_FATAL_IN(kFile, err_ptr_word(group), group->held, 0);
    } else {
        // The ring keeps this pointer and nothing here takes a group out again, so the group's
        // memory must stay valid from its first use on.
        group->next = g.active.next;
        g.active.next = group;
    }
    // A paused timer is refused with an error, but redefining a running one stops the system;
    // clear the timer first.
    if (timer_internal *t = internal_of(timer)) {
        if (!linked(t) && timer->state == TIMER_PAUSED_FLAG) {
            MSG_LOG(MSG_LVL_ERROR, "timer_def: timer %x is paused, cannot redefine",
                err_ptr_word(timer));
            return TE_TIMER_PAUSED;
        }
        if (linked(t)) ERR_FATAL_IN(kFile, err_ptr_word(timer), t->index, 0);  // an active timer
    }
    timer->handle = -1;
    timer->group = group;
    timer->slave_index = 0;
    timer->slave_flag = 1;
    timer->sigs = nullptr;
    timer->mask = 0;
    timer->func1 = nullptr;
    timer->func2 = nullptr;
    timer->data = 0;
    timer->notify_type = type;
    switch (type) {
    case TIMER_NATIVE_OS_SIGNAL_TYPE:
    case TIMER_NO_ACTION_TYPE:
        timer->sigs = static_cast<zvrt_signal *>(target);
        // For the signal kinds data carries the mask, cut to 32 bits. For the callback kinds it is
        // the argument handed to the callback.
        timer->mask = static_cast<uint32_t>(data);
        break;
    case TIMER_FUNC1_CB_TYPE:
        timer->func1 = reinterpret_cast<timer_t1_cb_type>(target);
        timer->data = data;
        break;
    case TIMER_FUNC2_CB_TYPE:
        timer->func2 = reinterpret_cast<timer_t2_cb_type>(target);
        timer->data = data;
        break;
    default: break;
    }
    timer->last_expiry = 0;
    timer->armed_at = 0;
    timer->state = TIMER_DEF_FLAG;
    // A client marked as owned by a module keeps its owner through a redefinition; others are
    // marked as the kernel's.
    if (timer->owner_marker != TIMER_MODULE_OWNER_MARKER) {
        timer->owner = nullptr;
        timer->owner_marker = TIMER_KERNEL_OWNER_MARKER;
    }
    return TE_SUCCESS;
}

timer_error_type timer_set_64(timer_ptr_type timer, uint64_t time, uint64_t reload,
                              time_unit unit) {
    if (!timer) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (!valid_unit(unit)) return TE_INVALID_PARAMETERS;
    check_ready();
    Lock lock;
    // One reading serves as both armed_at and the base of the expiry, so the two differ by exactly
    // the duration unless it saturates.
    const uint64_t n = now();
    if (!timer->group) report_undefined("timer_set", timer);
    const uint64_t counts = to_counts(time, unit);
    arm(timer, n, expiry_after(n, counts), time, counts, reload, to_counts(reload, unit), unit);
    return TE_SUCCESS;
}

timer_error_type timer_set(timer_ptr_type timer, uint32_t time, uint32_t reload, time_unit unit) {
    // Here T_TICK counts slow-clock ticks, while timer_set_64 takes raw counts: 10 becomes 5860.
    // The 64-bit constant makes the product 64-bit, so large 32-bit times do not wrap.
    if (unit == T_TICK)
        return timer_set_64(timer, time * kCountsPerSclk, reload * kCountsPerSclk, T_TICK);
    return timer_set_64(timer, time, reload, unit);
}

timer_error_type timer_set_absolute(timer_ptr_type timer, uint64_t expiry) {
    if (!timer) ERR_FATAL_IN(kFile, 0, 0, 0);
    check_ready();
    Lock lock;
    const uint64_t n = now();
    if (!timer->group) report_undefined("timer_set_absolute", timer);
    // A past expiry gives a duration of 0 but keeps its own value, so the timer sorts among the
    // overdue ones and the comparator is programmed for now.
    const uint64_t counts = expiry > n ? expiry - n : 0;
    arm(timer, n, expiry > TIMER_NEVER ? TIMER_NEVER : expiry, counts, counts, 0, 0, T_TICK);
    return TE_SUCCESS;
}

uint64_t timer_get_64(timer_ptr_type timer, time_unit unit) {
    if (!timer || !valid_unit(unit)) return 0;
    check_ready();
    Lock lock;
    return get_locked(timer, unit, false);
}

uint32_t timer_get(timer_ptr_type timer, time_unit unit) {
    if (!timer || !valid_unit(unit)) return 0;
    check_ready();
    Lock lock;
    return static_cast<uint32_t>(get_locked(timer, unit, true));
}

// In the unit used for arming, the requested number is returned as it was, with no rounding from a
// conversion there and back. A timer_set of 10 in T_TICK reads as 5860, since it was stored in
// counts.
uint64_t timer_get_duration(timer_ptr_type timer, time_unit unit) {
    if (!timer || !valid_unit(unit)) return 0;
    check_ready();
    Lock lock;
    const timer_internal *t = internal_of(timer);
    if (!t) return 0;
    return unit == t->unit ? t->duration_unit : from_counts(t->duration_counts, unit);
}

// A paused timer still reports the expiry it had before the pause; timer_resume sets a new one.
uint64_t timer_get_expiry(timer_ptr_type timer) {
    if (!timer) return 0;
    check_ready();
    Lock lock;
    const timer_internal *t = internal_of(timer);
    return t ? t->expiry : 0;
}

uint64_t timer_get_start(timer_ptr_type timer) {
    if (!timer) return 0;
    check_ready();
    Lock lock;
    const timer_internal *t = internal_of(timer);
    return t ? t->armed_at : 0;
}

timer_error_type timer_clr_status(timer_ptr_type timer, time_unit unit, uint64_t *left) {
    if (left) *left = 0;
    if (!timer) return TE_INVALID_PARAMETERS;
    if (!valid_unit(unit)) return TE_INVALID_PARAMETERS;
    check_ready();
    Lock lock;
    return clear_locked(timer, unit, false, left);
}

uint64_t timer_clr_64(timer_ptr_type timer, time_unit unit) {
    uint64_t left = 0;
    timer_clr_status(timer, unit, &left);
    return left;
}

// Goes to clear_locked directly, not through timer_clr_64, to get T_TICK in slow-clock ticks,
// matching timer_set.
uint32_t timer_clr(timer_ptr_type timer, time_unit unit) {
    if (!timer || !valid_unit(unit)) return 0;
    check_ready();
    Lock lock;
    uint64_t left = 0;
    clear_locked(timer, unit, true, &left);
    return static_cast<uint32_t>(left);
}

timer_error_type timer_undef(timer_ptr_type timer) {
    if (!timer) return TE_INVALID_PARAMETERS;
    check_ready();
    Lock lock;
    // The record is wiped whatever the result, so TE_TIMER_NOT_ACTIVE only says that nothing was
    // armed. The internal timer has to go first, while the handle is still there to find it.
    const timer_error_type rc = clear_locked(timer, T_TICK, false, nullptr);
    std::memset(timer, 0, sizeof *timer);
    timer->handle = -1;
    timer->state = TIMER_UNDEF_FLAG;
    return rc;
}

void timer_pause(timer_ptr_type timer) {
    if (!timer) return;
    check_ready();
    Lock lock;
    if (!timer->group) report_undefined("timer_pause", timer);
    timer_internal *t = internal_of(timer);
    if (!t || !linked(t)) return;
    // Must precede unplace, after which left_counts would return the field being set here. A
    // paused timer keeps its internal timer and so still uses one of the 64.
    t->left = left_counts(t, now());
    unplace(t);
    ++g.paused_count;
    timer->state = TIMER_PAUSED_FLAG;
}

void timer_resume(timer_ptr_type timer) {
    if (!timer) return;
    check_ready();
    Lock lock;
    if (!timer->group) report_undefined("timer_resume", timer);
    timer_internal *t = internal_of(timer);
    if (!t || linked(t) || timer->state != TIMER_PAUSED_FLAG) return;
    --g.paused_count;
    const uint64_t n = now();
    t->armed_at = n;
    // The saved amount runs again from now: 5860 left, resumed at count 20000, expires at 25860.
    // If the group is held, place puts the timer on the group's list instead.
    t->expiry = expiry_after(n, t->left);
    t->left = 0;
    timer->state = TIMER_RESUMED_FLAG;
    place(t);
}

// A timer waiting on a held group's list counts as active; a paused one does not.
int timer_is_active(timer_ptr_type timer) {
    if (!timer) return 0;
    check_ready();
    Lock lock;
    const timer_internal *t = internal_of(timer);
    return (t && linked(t)) ? 1 : 0;
}

namespace {
constexpr uint32_t kSleepBit = 0x8;

// Runs as the timer's callback, with the address of the sleeper's signal as its data.
void sleep_done(timer_cb_data_type data) {
    zvrt_signal_set(reinterpret_cast<zvrt_signal *>(data), kSleepBit);
}
}  // namespace

// The client lives on the caller's stack and needs no clearing: its one
// internal timer is freed when it fires, before the caller wakes.
void timer_sleep(uint64_t duration, time_unit unit, uint8_t non_deferrable) {
    zvrt_signal sig;
    zvrt_signal_init_default(&sig);
    timer_client c = {};
    timer_def(&c, non_deferrable == 1 ? &timer_non_deferrable_group : nullptr,
              TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(sleep_done),
              reinterpret_cast<timer_cb_data_type>(&sig));
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    MSG_LOG_SPRINTF(MSG_LVL_LOW,
                "TIMER_SLEEP: Entering timer_sleep, taskname = %s; timeout=%d; unit=%d", name,
                static_cast<int>(duration), static_cast<int>(unit));
    // Waits only if arming succeeded: after a refused unit nothing would ever set the signal.
    if (timer_set_64(&c, duration, 0, unit) == TE_SUCCESS) {
        zvrt_signal_wait(&sig, kSleepBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        zvrt_signal_clear(&sig, kSleepBit);
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW,
                "TIMER_SLEEP: Exiting from timer_sleep, taskname = %s; timeout=%d; unit=%d", name,
                static_cast<int>(duration), static_cast<int>(unit));
    zvrt_signal_destroy(&sig);
}

timer_error_type timer_update_notification(timer_ptr_type timer, uint32_t key,
                                           const timer_notify_update_type *update) {
    if (!timer || !update) return TE_INVALID_PARAMETERS;
    // Kinds that cannot be delivered, or whose target this record does not
    // carry, would stop the system at the next expiry.
    constexpr timer_notify_type kAllowed =
        TIMER_FUNC1_CB_TYPE | TIMER_FUNC2_CB_TYPE | TIMER_NO_ACTION_TYPE;
    if (update->notify_type & ~kAllowed) return TE_INVALID_PARAMETERS;
    check_ready();
    Lock lock;
    // The key is a fixed constant that the caller has to present; any other value leaves the
    // record unchanged.
    if (key != TIMER_UPDATE_NOTIFICATION_KEY) return TE_INVALID_PARAMETERS;
    const timer_notify_type bits = update->notify_type;
    if (bits == 0) {
        timer->sigs = nullptr;
        timer->mask = 0;
        timer->func1 = nullptr;
        timer->func2 = nullptr;
        timer->data = 0;
    } else {
        // Kinds are added, not replaced, so one expiry can then carry several notifications. Both
        // callbacks share the single data field, and the last one written counts.
        timer->notify_type = static_cast<timer_notify_type>(timer->notify_type | bits);
        if (bits & TIMER_NO_ACTION_TYPE) {
            timer->sigs = update->sigs;
            timer->mask = update->mask;
        }
        if (bits & TIMER_FUNC1_CB_TYPE) {
            timer->func1 = update->func1;
            timer->data = update->data;
        }
        if (bits & TIMER_FUNC2_CB_TYPE) {
            timer->func2 = update->func2;
            timer->data = update->data;
        }
    }
    // An armed or paused timer delivers from its own copy, so the change is repeated there to
    // reach the pending expiry.
    if (timer_internal *t = internal_of(timer)) {
        t->notify_type = timer->notify_type;
        t->sigs = timer->sigs;
        t->mask = timer->mask;
        t->func1 = timer->func1;
        t->func2 = timer->func2;
        t->data = timer->data;
    }
    return TE_SUCCESS;
}

timer_error_type timer_copy_definition(timer_ptr_type timer, timer_client *out) {
    if (!timer || !out) return TE_INVALID_PARAMETERS;
    out->sigs = timer->sigs;
    out->mask = timer->mask;
    out->func1 = timer->func1;
    out->func2 = timer->func2;
    out->data = timer->data;
    out->notify_type = timer->notify_type;
    out->state = timer->state;
    return TE_SUCCESS;
}

// Goes by the thread that armed the timer, not by its owner. Paused timers are on no list and are
// passed over.
void timer_clr_thread_timers(TX_THREAD *thread) {
    check_ready();
    Lock lock;
    for (uint32_t i = 0; i < kTimers; ++i) {
        timer_internal *t = &g.timers[i];
        if (t->marker != kMarkerUsed || !linked(t) || t->thread != thread) continue;
        unplace(t);
        // The client is reached through the internal timer, so it is updated before free_internal
        // wipes that pointer.
        t->client->handle = -1;
        t->client->state = TIMER_CLEARED_FLAG;
        free_internal(t);
    }
}

void timer_group_set_deferrable(timer_group *group, uint8_t deferrable) {
    if (!group) return;
    // The two built-in groups are each pinned in one direction: the default group cannot be made
    // non-deferrable, nor the other deferrable.
    if (group == &timer_default_group && !deferrable) return;
    if (group == &timer_non_deferrable_group && deferrable) return;
    check_ready();
    Lock lock;
    group->deferrable = deferrable ? 1 : 0;
    // Timers of the group already on the active list start or stop counting towards the first
    // non-deferrable expiry.
    recompute_first_nd();
}

void timer_group_suspend(timer_group *group) {
    if (!group) return;
    check_ready();
    Lock lock;
    if (group->held) return;
    group->held = 1;
    for (timer_internal *t = g.active.first; t;) {
        // Saved first, because active_remove clears the timer's links. The comparator is updated
        // once, after the loop.
        timer_internal *next = t->next;
        if (t->group == group) {
            active_remove(t);
            list_insert(group, t);
        }
        t = next;
    }
    update_match(false);
}

void timer_group_restore(timer_group *group) {
    if (!group) return;
    check_ready();
    Lock lock;
    if (!group->held) return;
    // Timers that fell due while held land among the due ones at the head
    // of the active list and fire in the next pass; the rest keep their
    // expiries.
    while (timer_internal *t = group->first) {
        // Plain list_remove, because active_count does not include timers on a group's list;
        // active_insert then counts them.
        list_remove(t);
        active_insert(t);
    }
    group->held = 0;
    update_match(false);
}

uint64_t timer_get_first_non_deferrable_expiry(void) {
    check_ready();
    Lock lock;
    return g.first_nd_expiry;
}

uint64_t timer_time_to_first_non_deferrable(void) {
    check_ready();
    Lock lock;
    const uint64_t n = now();
    return g.first_nd_expiry > n ? g.first_nd_expiry - n : 0;
}

uint64_t timer_hold_match_for_sleep(void) {
    check_ready();
    Lock lock;
    // The hold is counted even when 0 is returned and the comparator is left alone, so each call
    // needs its timer_release_match_after_sleep.
    ++g.hold_count;
    const uint64_t n = now();
    if (g.first_nd_expiry <= n) return 0;
    // Programmed for the first non-deferrable expiry, so earlier deferrable timers do not end the
    // sleep. match_held then keeps update_match from undoing this.
    program_match(g.first_nd_expiry);
    g.match_held = true;
    return g.first_nd_expiry - n;
}

// The idle thread runs with interrupts masked and may not wait for the
// lock: a lock another thread holds answers 1, a service not started 2.
int timer_idle_first_non_deferrable(uint64_t *counts) {
    if (!g.initialised) return 2;
    if (counts == nullptr || zvrt_mutex_try_lock(&g.lock) != 0) return 1;
    const uint64_t n = now();
    *counts = g.first_nd_expiry > n ? g.first_nd_expiry - n : 0;
    zvrt_mutex_unlock(&g.lock);
    return 0;
}

int timer_idle_hold_match_for_sleep(void) {
    if (!g.initialised) return 2;
    if (zvrt_mutex_try_lock(&g.lock) != 0) return 1;
    // Only the answer 0 has taken a hold and needs a release; 1 and 2 return before this.
    ++g.hold_count;
    const uint64_t n = now();
    if (g.first_nd_expiry > n) {
        program_match(g.first_nd_expiry);
        g.match_held = true;
    }
    zvrt_mutex_unlock(&g.lock);
    return 0;
}

void timer_release_match_after_sleep(void) {
    check_ready();
    Lock lock;
    if (g.hold_count == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    // Holds nest, and only the last release gives the comparator back. Forcing it then reprograms
    // for the earliest timer of either sort, even during a pass.
    if (--g.hold_count != 0) return;
    g.match_held = false;
    update_match(true);
}

uint64_t timer_get_time_till_match(void) {
    check_ready();
    Lock lock;
    const uint64_t n = now();
    return g.match_value > n ? g.match_value - n : 0;
}

// The value lasts only until an update_match finds that it differs from the earliest expiry.
void timer_set_next_match(uint64_t counts) {
    check_ready();
    Lock lock;
    program_match(expiry_after(now(), counts));
}

timer_error_type timer_register_first_expiry_notify(timer_notify_type type, zvrt_signal *target,
                                                    uint32_t mask) {
    if (!target) return TE_INVALID_PARAMETERS;
    if (type != TIMER_NATIVE_OS_SIGNAL_TYPE && type != TIMER_UNSUPPORTED_KIND2_TYPE &&
        type != TIMER_NATIVE_OS_SIGNAL2_TYPE && type != TIMER_NO_ACTION_TYPE)
        return TE_INVALID_PARAMETERS;
    check_ready();
    Lock lock;
    // Takes the first free slot without looking for duplicates, so a target registered twice uses
    // two. With all of them taken the answer is 1.
    for (expiry_notify &n : g.notifies) {
        if (n.target) continue;
        n.target = target;
        n.mask = mask;
        return TE_SUCCESS;
    }
    return 1;
}

uint32_t timer_count_active(void) { return g.active_count; }
uint32_t timer_count_paused(void) { return g.paused_count; }
uint32_t timer_count_free(void) { return g.free_count; }

// Needs no timer_init first: reset_state carries the relay across its wipe.
void timer_module_relay_set(timer_module_relay_type relay) { g.relay = relay; }

}  // extern "C"
