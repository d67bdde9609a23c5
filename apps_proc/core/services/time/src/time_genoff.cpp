// Time bases: offsets over the uptime, their reference chains, mirrors and
// change callbacks; reads without a lock, sets under the time lock.
#include "time_genoff.h"

#include <string.h>

#include "time_internal.h"
#include "time_of_day.h"
#include "time_svc.h"

namespace time_svc {

TimeState g_time;

namespace {

constexpr uint64_t kCountsPerMs = 19200;
constexpr uint64_t kReportMs = 10;     // a change above this is logged and told
constexpr uint32_t kChainMax = TIME_GENOFF_BASE_COUNT + 1;   // a longer chain is a loop

time_genoff_base *table_base(uint32_t id) {
    return id < TIME_GENOFF_BASE_COUNT ? &g_time.bases[id] : nullptr;
}

// Offsets are 64-bit and read without the time lock, so they go through atomic loads and stores; a
// plain access could let a reader see half of an update.
int64_t load(const int64_t &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(int64_t &v, int64_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// Own offset plus the offsets along the reference chain (table bases).
int64_t chain_sum(const time_genoff_base &b) {
    // Adds own offsets, not effective ones, so the result does not depend on the order in which
    // recompute_all visits the bases. An offset of 500 ms over a reference holding 2,000 ms gives
    // 2,500.
    int64_t sum = load(b.offset);
    const time_genoff_base *p = &b;
    for (uint32_t n = 0; p->has_reference && n < kChainMax; ++n) {
        p = table_base(p->reference);
        // A chain that leads back to its start ends here, so b is not counted twice; a loop
        // further along is stopped by kChainMax.
        if (p == nullptr || p == &b) break;
        sum += load(p->offset);
    }
    return sum;
}

// Any base may refer to the one that moved, so a change to one offset refreshes every initialised
// table base. Bases held by callers are outside the table and are refreshed when used.
void recompute_all() {
    for (time_genoff_base &b : g_time.bases)
        if (b.initialised) store(b.effective, chain_sum(b));
}

// The base's value in counts at the counter value: uptime plus the
// effective offset, read again until the offset held still across it.
int64_t value_counts(const time_genoff_base &b, bool at_counter, uint64_t counter) {
    for (;;) {
        // The effective offset is read before and after the counter; if a set came between, the
        // round is repeated so that the result belongs to one offset.
        const int64_t eff = load(b.effective);
        const uint64_t now = at_counter ? counter : time_counter_now();
        const uint64_t ref = __atomic_load_n(&g_time.uptime_ref, __ATOMIC_ACQUIRE);
        const uint64_t up = now > ref ? now - ref : 0;
        if (load(b.effective) != eff) continue;
        // The offset is in milliseconds and the uptime in counts. An uptime of 192,000 counts (10
        // ms) with an offset of 1,000 ms gives 19,392,000 counts, or 1,010 ms. A sum below zero
        // reads as 0.
        const int64_t v = int64_t(up) + eff * int64_t(kCountsPerMs);
        return v < 0 ? 0 : v;
    }
}

uint64_t value_ms(const time_genoff_base &b) { return uint64_t(value_counts(b, false, 0)) / kCountsPerMs; }

// Runs the callbacks in the order they were added, with the signed change in milliseconds. Callers
// store the new offsets first, so a get made from a callback already sees the new time of this
// base.
void run_change_cbs(time_genoff_base &b, int64_t change) {
    for (uint8_t i = 0; i < b.change_cb_count && i < TIME_GENOFF_MAX_CB; ++i)
        if (b.change_cbs[i].fn != nullptr) b.change_cbs[i].fn(change, b.change_cbs[i].context);
}

// The unit decides how much is written: a time_julian for the calendar unit, 8 bytes for the
// others, so the caller's buffer must match. Seconds are cut, not rounded: 1,999 ms gives 1.
void put(const time_genoff_args &a, uint64_t counts) {
    time_timestamp ts = 0;
    time_ts_add_counts(&ts, counts);
    const uint64_t ms = counts / kCountsPerMs;
    switch (a.unit) {
    case TIME_GENOFF_UNIT_STAMP: *static_cast<uint64_t *>(a.value) = ts; break;
    case TIME_GENOFF_UNIT_MS: *static_cast<uint64_t *>(a.value) = ms; break;
    case TIME_GENOFF_UNIT_SECS: *static_cast<uint64_t *>(a.value) = ms / 1000; break;
    case TIME_GENOFF_UNIT_JULIAN: time_jul_from_secs(uint32_t(ms / 1000), static_cast<time_julian *>(a.value)); break;
    case TIME_GENOFF_UNIT_FRAMES: *static_cast<uint64_t *>(a.value) = time_ts_to_frames(ts); break;
    default: break;
    }
}

// Brings each unit to milliseconds, the unit offsets are kept in; 3 frames become 60 ms. False
// means an unknown unit, and the caller then changes nothing.
bool to_ms(const time_genoff_args &a, int64_t *ms) {
    switch (a.unit) {
    case TIME_GENOFF_UNIT_STAMP: *ms = int64_t(time_ts_to_ms(*static_cast<const uint64_t *>(a.value))); return true;
    case TIME_GENOFF_UNIT_MS: *ms = int64_t(*static_cast<const uint64_t *>(a.value)); return true;
    case TIME_GENOFF_UNIT_SECS: *ms = int64_t(*static_cast<const uint64_t *>(a.value)) * 1000; return true;
    case TIME_GENOFF_UNIT_JULIAN:
        *ms = int64_t(time_jul_to_secs(static_cast<const time_julian *>(a.value))) * 1000;
        return true;
    case TIME_GENOFF_UNIT_FRAMES: *ms = int64_t(*static_cast<const uint64_t *>(a.value)) * 20; return true;
    default: return false;
    }
}

// Negating as unsigned also covers the lowest int64_t, whose magnitude does not fit in a signed
// value.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

// Steps after a table base's offset moved by change: log, write, tell.
void after_change(uint32_t id, time_genoff_base &b, uint64_t old_ms, uint64_t new_ms, int64_t change) {
    const uint64_t size = magnitude(change);
    const time_genoff_hooks h = g_time.hooks;
    if (id == TIME_GENOFF_BASE_TOD && size > kReportMs) {
        if (h.log_change) h.log_change(old_ms, new_ms, size);
    }
    // Writing has its own threshold per base, while logging and reporting use kReportMs. Both
    // comparisons are strict: a change of exactly 10 ms is not reported, one of 11 ms is.
    if (b.persistent && size > b.threshold_ms && h.persist) h.persist(id);
    if (size > kReportMs && h.report) h.report(id, load(b.offset));
}

// The caller holds the time lock once it exists. new_ms is the time the base shall read, not an
// offset.
void set_table_base(uint32_t id, int64_t new_ms) {
    time_genoff_base &b = g_time.bases[id];
    const uint64_t old_ms = value_ms(b);
    const int64_t change = new_ms - int64_t(old_ms);
    if (change < 0) MSG_LOG(MSG_LVL_MED, "base %d set back by %d ms", int32_t(id), int32_t(-change));
    // The change is added to the own offset because uptime and references supply the rest. With
    // uptime 2,000, reference 2,000 and own offset 1,000 the base reads 5,000; setting 8,000 moves
    // the own offset to 4,000.
    store(b.offset, load(b.offset) + change);
    recompute_all();
    run_change_cbs(b, change);
    after_change(id, b, old_ms, uint64_t(new_ms), change);
    // The first set of base 8 also cuts base 12 from its mirror, so later sets of base 12 are no
    // longer copied.
    if (id == 8) {
        g_time.base8_set = 1;
        g_time.bases[12].mirror = TIME_GENOFF_NO_MIRROR;
    }
    b.updated = 1;
    // Only one step is followed: the mirror's own mirror is left alone, so two bases that mirror
    // each other do not loop.
    time_genoff_base *m = b.mirror != id ? table_base(b.mirror) : nullptr;
    if (m != nullptr && m->initialised) {
        const uint64_t m_old = value_ms(*m);
        // The mirror takes over the own offset, not the time read, so its change is the difference
        // of the two offsets and must be taken before the store.
        const int64_t m_change = load(b.offset) - load(m->offset);
        store(m->offset, load(b.offset));
        recompute_all();
        run_change_cbs(*m, m_change);
        after_change(b.mirror, *m, m_old, value_ms(*m), m_change);
        m->updated = 1;
    }
}

// The record is the caller's memory. With its own offset at 0 it reads the same as its reference,
// base TIME_GENOFF_BASE_RTC, until it is set.
void held_init(time_genoff_base *h) {
    memset(h, 0, sizeof *h);
    h->base_id = TIME_GENOFF_HELD_BASE_ID;
    h->has_reference = 1;
    h->reference = TIME_GENOFF_BASE_RTC;
    h->mirror = TIME_GENOFF_NO_MIRROR;
    h->initialised = 1;
    store(h->effective, chain_sum(*h));
}

}  // namespace

}  // namespace time_svc

using namespace time_svc;

extern "C" {

// The operation bits are tested in a fixed order: initialising a held base comes first, then get,
// then set, so a request with both get and set bits only reads.
void time_genoff_operation(time_genoff_args *a) {
    if (a == nullptr) return;
    if (a->operation & TIME_GENOFF_OP_INIT_HELD) {
        if (a->held_base == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "no base to initialise");
            return;
        }
        held_init(static_cast<time_genoff_base *>(a->held_base));
        return;
    }
    const bool held = (a->operation & (TIME_GENOFF_OP_GET_HELD | TIME_GENOFF_OP_SET_HELD)) != 0;
    time_genoff_base *b = held ? static_cast<time_genoff_base *>(a->held_base) : table_base(a->base);
    if (b == nullptr || a->value == nullptr || a->unit > TIME_GENOFF_UNIT_FRAMES) {
        MSG_LOG(MSG_LVL_ERROR, "time base request refused: base %d unit %d", int32_t(a->base), a->unit);
        return;
    }
    if (a->operation & (TIME_GENOFF_OP_GET | TIME_GENOFF_OP_GET_HELD)) {
        // A base not yet initialised reads as zero in the unit asked for, so the caller's buffer
        // is still filled.
        if (!b->initialised) {
            if (a->unit == TIME_GENOFF_UNIT_JULIAN) memset(a->value, 0, sizeof(time_julian));
            else *static_cast<uint64_t *>(a->value) = 0;
            return;
        }
        // recompute_all does not reach held bases, so their references may have moved since the
        // last use.
        if (held) store(b->effective, chain_sum(*b));
        put(*a, uint64_t(value_counts(*b, a->key == TIME_GENOFF_KEY_AT_COUNTER, a->counter)));
        return;
    }
    if ((a->operation & (TIME_GENOFF_OP_SET | TIME_GENOFF_OP_SET_HELD)) == 0) return;
    int64_t new_ms = 0;
    if (!to_ms(*a, &new_ms)) return;
    // A held set moves the offset and runs the base's own callbacks; hooks and mirrors take no
    // part.
    if (held) {
        if (!b->initialised) return;
        TimeLock lock;
        store(b->effective, chain_sum(*b));
        const int64_t change = new_ms - int64_t(value_ms(*b));
        store(b->offset, load(b->offset) + change);
        store(b->effective, chain_sum(*b));
        run_change_cbs(*b, change);
        b->updated = 1;
        return;
    }
    if (a->base == TIME_GENOFF_BASE_RTC || !b->initialised) return;   // base 0 is the clock's
    TimeLock lock;
    set_table_base(a->base, new_ms);
}

void time_genoff_hooks_set(const time_genoff_hooks *hooks) {
    TimeLock lock;
    g_time.hooks = hooks ? *hooks : time_genoff_hooks{};
}

time_platform_ops *time_platform_ops_get(void) { return &g_time.ops; }

void time_genoff_base_init(uint32_t id, int has_reference, uint32_t reference, const char *file_name,
                           uint64_t threshold_ms, uint32_t mirror) {
    time_genoff_base *b = table_base(id);
    if (b == nullptr) return;
    // Callbacks already registered are kept, since change_cbs and its count are not touched here.
    TimeLock lock;
    b->base_id = id;
    store(b->offset, 0);
    b->updated = 0;
    b->has_reference = has_reference ? 1 : 0;
    b->reference = reference;
    b->persistent = file_name != nullptr;
    memset(b->file_name, 0, sizeof b->file_name);
    if (file_name != nullptr) strncpy(b->file_name, file_name, sizeof b->file_name - 1);
    b->threshold_ms = threshold_ms;
    b->mirror = mirror;
    // Must come before recompute_all, which skips bases that are not initialised.
    b->initialised = 1;
    recompute_all();
}

// Replaces the own offset directly, where a set works from a time. Callbacks run, but there is no
// logging, writing, reporting or mirroring, and base 0 is accepted.
void time_genoff_offset_take(uint32_t id, int64_t offset) {
    time_genoff_base *b = table_base(id);
    if (b == nullptr || !b->initialised) return;
    TimeLock lock;
    const int64_t change = offset - load(b->offset);
    store(b->offset, offset);
    recompute_all();
    run_change_cbs(*b, change);
}

int64_t time_genoff_offset_get(uint32_t id) {
    const time_genoff_base *b = table_base(id);
    return b != nullptr ? load(b->offset) : 0;
}

const time_genoff_base *time_genoff_base_get(uint32_t id) { return table_base(id); }

// Returns -1 for an unknown base, a null function or a full table. Duplicates are not detected: a
// function added twice runs twice.
int time_genoff_change_cb_add(uint32_t id, time_genoff_change_cb fn, void *context) {
    time_genoff_base *b = table_base(id);
    if (b == nullptr || fn == nullptr) return -1;
    TimeLock lock;
    if (b->change_cb_count >= TIME_GENOFF_MAX_CB) return -1;
    b->change_cbs[b->change_cb_count] = {fn, context};
    ++b->change_cb_count;
    return 0;
}

void time_genoff_leap_seconds_set(uint8_t count) {
    // The count is stored before the flag, whose release pairs with the acquire in the getter, so
    // a reader that sees the flag also sees the count.
    __atomic_store_n(&g_time.leap_seconds, count, __ATOMIC_RELAXED);
    __atomic_store_n(&g_time.leap_valid, 1, __ATOMIC_RELEASE);
}

int time_genoff_leap_seconds_get(uint8_t *count) {
    if (!__atomic_load_n(&g_time.leap_valid, __ATOMIC_ACQUIRE)) return 0;
    if (count != nullptr) *count = __atomic_load_n(&g_time.leap_seconds, __ATOMIC_RELAXED);
    return 1;
}

int time_genoff_base8_was_set(void) { return g_time.base8_set; }

void time_genoff_reset(void) {
    // A fresh kernel: the lock is made again by "time".
    g_time.lock_ready = false;
    for (time_genoff_base &b : g_time.bases) memset(&b, 0, sizeof b);
    g_time.hooks = {};
    g_time.ops = {};
    g_time.leap_valid = 0;
    g_time.leap_seconds = 0;
    g_time.base8_set = 0;
}

}  // extern "C"
