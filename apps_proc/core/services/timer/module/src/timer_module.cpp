// Timers for user modules: timer clients and callback-delivery records
// held in kernel tables, known outside only by tokens bound to the module
// (or the kernel) they were issued to.
#include "timer_module.h"

#include <string.h>

#include "msg.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "timer.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

// Keeps two tables, timer slots and callback-delivery records, behind one lock, and hands out
// tokens that hold good only for the owner they were issued to. A service call enters through the
// dispatcher, which copies arguments from module memory and then uses the same helpers as the
// timer_api_* calls, with the calling module instead of the kernel as owner. A record must exist
// before a timer can be defined, since define looks it up and stores it as the timer's owner. On
// expiry, relay either sets the module's signal or queues an entry on that record, and take hands
// the entry to the waiting thread.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace timer_module {

namespace {

// Tokens keep slot + 1 in eight bits, so neither table may grow past 255 slots without changing
// the token layout.
constexpr uint32_t kTimers = 128;
constexpr uint32_t kRecords = 32;
// This pool serves the records of every owner together; it is not a limit per record.
constexpr uint32_t kPending = 256;
constexpr uint32_t kRecordBit = 1;
// Units 0 to 5 are accepted, and a higher one is refused before any timer call sees it.
constexpr uint8_t kMaxUnit = 5;

// Who a token was issued to.
struct Owner {
    bool module;
    zvrt_user_space space;
    // Two kernel owners are equal whatever their space holds, so a plain Owner{} stands for the
    // kernel. Two modules must agree in asid and in the address ranges compared here, which keeps
    // modules apart even when they share an asid.
    bool operator==(const Owner &o) const {
        return module == o.module && (!module || (space.asid == o.space.asid && space.data_start == o.space.data_start &&
                                                  space.data_end == o.space.data_end &&
                                                  space.code_start == o.space.code_start));
    }
};

// One expiry waiting to be taken. It carries its own copy of the callback and argument, so taking
// it does not need the timer's slot. The same link chains it in a record's queue or in the free
// list, never in both.
struct Pending {
    Pending *next;
    uint32_t callback;
    uint32_t data;
};

// Where a module's callbacks collect. An empty queue has both head and tail null, and entries join
// at the tail and leave at the head, so callbacks come out in expiry order. The queue is guarded
// by masked interrupts, not by the table lock, because relay changes it without taking that lock.
struct Record {
    uint32_t gen;
    bool used;
    Owner owner;
    zvrt_signal signal;
    Pending *head;
    Pending *tail;
};

// The client lives inside the slot, and the timer service is given its address, so a slot must not
// move while its timer is defined.
struct TimerSlot {
    uint32_t gen;
    bool used;
    Owner owner;
    timer_client client;
};

struct State {
    zvrt_mutex lock;   // the tables; never held while waiting or delivering
    bool lock_ready;
    bool relay_set;
    // One counter numbers both timers and records, so a timer's token does not also pass as a
    // record's token until the 24-bit count has wrapped.
    uint32_t next_gen;
    TimerSlot timers[kTimers];
    Record records[kRecords];
    Pending pending[kPending];
    // Guarded by masked interrupts like the record queues, since relay takes entries from it and
    // take puts them back.
    Pending *free_pending;
};
State g;

// Token: generation in bits 31..8, slot + 1 in bits 7..0.
uint32_t token(uint32_t gen, uint32_t index) { return (gen << 8) | (index + 1); }

// Counts 1 to 0xFFFFFF and then starts again at 1, leaving out 0. After a reset the first token
// issued, for slot 0, has generation 1 and reads 0x101. Callers hold the table lock, which keeps
// two tokens from getting the same number.
uint32_t next_gen() {
    g.next_gen = (g.next_gen + 1) & 0xFFFFFFu;
    if (g.next_gen == 0) g.next_gen = 1;
    return g.next_gen;
}

// The owner is worked out from the calling thread on each service call and is never taken from an
// argument, so a module cannot name another owner.
Owner caller() {
    Owner o{};
    o.module = zvrt_caller_user_space(&o.space) == 1;
    return o;
}

// Holds the table lock for a scope. The first use also creates the mutex and chains the pending
// entries into the free list, so no separate start-up call is needed.
class Lock {
public:
    Lock() {
        if (!__atomic_load_n(&g.lock_ready, __ATOMIC_ACQUIRE)) {
            zvrt::IntLock masked;
            // Looked at again with interrupts masked, because another thread may have finished the
            // set-up since the first look; a second run would chain entries already in use back
            // into the free list.
            if (!g.lock_ready) {
                zvrt_pimutex_init(&g.lock);
                for (uint32_t i = 0; i < kPending; ++i) g.pending[i].next = i + 1 < kPending ? &g.pending[i + 1] : nullptr;
                g.free_pending = &g.pending[0];
                // Stored last and with release order, so a thread that reads true also sees the
                // finished mutex and free list.
                __atomic_store_n(&g.lock_ready, true, __ATOMIC_RELEASE);
            }
        }
        // Taken after the masked scope has ended, since waiting for a mutex must not happen with
        // interrupts masked.
        zvrt_mutex_lock(&g.lock);
    }
    ~Lock() { zvrt_mutex_unlock(&g.lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Finds the slot of a token, or null when the slot is free, the generation is old or the owner
// differs. The caller must hold the lock and keep it while using the slot.
TimerSlot *timer_of(uint32_t tok, const Owner &who) {
    // A low byte of 0 wraps to 0xFFFFFFFF here and fails the range test below. Token 0x302 gives
    // index 1 and generation 3.
    const uint32_t index = (tok & 0xFFu) - 1;
    if (tok == 0 || index >= kTimers) return nullptr;
    TimerSlot &s = g.timers[index];
    if (!s.used || s.gen != tok >> 8 || !(s.owner == who)) return nullptr;
    return &s;
}

// The same checks as for timers, against the smaller record table: a low byte above 32 is refused.
Record *record_of(uint32_t tok, const Owner &who) {
    const uint32_t index = (tok & 0xFFu) - 1;
    if (tok == 0 || index >= kRecords) return nullptr;
    Record &r = g.records[index];
    if (!r.used || r.gen != tok >> 8 || !(r.owner == who)) return nullptr;
    return &r;
}

// Expiries of module-owned timers, from the task "timer".
void relay(const timer_client *n) {
    if (n->notify_type & TIMER_NATIVE_OS_SIGNAL_TYPE) {
        if (n->sigs != nullptr) zvrt_signal_set(n->sigs, n->mask);
        return;
    }
    // Timers without a notification end here.
    if (!(n->notify_type & TIMER_FUNC1_CB_TYPE)) return;
    // The record that define stored in the client before timer_def.
    Record *r = static_cast<Record *>(n->owner);
    if (r == nullptr) return;
    {
        zvrt::IntLock masked;
        Pending *p = g.free_pending;
        if (p == nullptr) return;   // not delivered
        // The entry leaves the free list and joins the queue within one masked stretch, so take
        // never sees a half-linked queue.
        g.free_pending = p->next;
        *p = Pending{nullptr, uint32_t(reinterpret_cast<uintptr_t>(n->func1)), uint32_t(n->data)};
        if (r->tail != nullptr) r->tail->next = p;
        else r->head = p;
        r->tail = p;
    }
    // Set after the entry is linked, so a thread woken by the bit finds something to take.
    zvrt_signal_set(&r->signal, kRecordBit);
}

int32_t create_record(const Owner &who, uint32_t *out) {
    Lock lock;
    for (uint32_t i = 0; i < kRecords; ++i) {
        Record &r = g.records[i];
        if (r.used) continue;
        // The signal is made ready before the slot is marked used, so a failure here leaves the
        // slot free.
        if (zvrt_signal_init_default(&r.signal) != 0) return TIMER_API_NO_MEMORY;
        r.used = true;
        r.owner = who;
        r.gen = next_gen();
        r.head = r.tail = nullptr;
        *out = token(r.gen, i);
        return TIMER_API_OK;
    }
    return TIMER_API_NO_MEMORY;
}

// Defines a timer for the owner; *index the slot taken.
int32_t define(const Owner &who, const timer_api_attr &a, uint32_t owner_tok, uint32_t *out) {
    // Held to the end, so the free slot found below cannot be given to another caller before it is
    // marked used.
    Lock lock;
    // The record must belong to the same owner as the new timer; otherwise one module could queue
    // callbacks on another's record.
    Record *rec = record_of(owner_tok, who);
    if (rec == nullptr) return TIMER_API_BAD_ARG;
    uint32_t index = kTimers;
    for (uint32_t i = 0; i < kTimers && index == kTimers; ++i)
        if (!g.timers[i].used) index = i;
    if (index == kTimers) return TIMER_API_NO_MEMORY;
    TimerSlot &s = g.timers[index];
    // Clears what an earlier timer left in this slot before the client is used again.
    memset(&s.client, 0, sizeof s.client);
    // Owner first, so that timer_def keeps it.
    s.client.owner = rec;
    s.client.owner_marker = TIMER_MODULE_OWNER_MARKER;
    // Only the exact value 1 selects the deferrable group; 2, for example, gives the
    // non-deferrable one.
    timer_group *group = a.deferrable == 1 ? &timer_default_group : &timer_non_deferrable_group;
    timer_notify_type kind = TIMER_NO_NOTIFY_TYPE;
    void *target = nullptr;
    switch (a.kind) {
    case TIMER_API_NOTIFY_NONE: break;
    case TIMER_API_NOTIFY_SIGNAL: {
        // The module's event-flag group, in its own memory.
        void *group_host = who.module ? zvrt_user_range_host(a.target, sizeof(zvrt_signal)) : nullptr;
        if (group_host == nullptr) return TIMER_API_FAILED;
        kind = TIMER_NATIVE_OS_SIGNAL_TYPE;
        target = group_host;
        break;
    }
    case TIMER_API_NOTIFY_CALLBACK:
        kind = TIMER_FUNC1_CB_TYPE;
        // Kept as a plain value and never called here. For a module it is a user-space address
        // that its own thread runs after taking it.
        target = reinterpret_cast<void *>(uintptr_t(a.target));
        if (target == nullptr) return TIMER_API_FAILED;
        break;
    default: return TIMER_API_FAILED;
    }
    if (timer_def(&s.client, group, kind, target, a.data) != TE_SUCCESS) return TIMER_API_FAILED;
    // Registered once, with the first timer defined, and again after a reset has cleared the flag.
    if (!g.relay_set) {
        timer_module_relay_set(relay);
        g.relay_set = true;
    }
    // The slot is claimed only after timer_def has succeeded, so the error returns above have
    // nothing to undo.
    s.used = true;
    s.owner = who;
    s.gen = next_gen();
    *out = token(s.gen, index);
    return TIMER_API_OK;
}

void release(uint32_t tok) {
    const uint32_t index = (tok & 0xFFu) - 1;
    if (index < kTimers) g.timers[index].used = false;
}

// Starts the timer with the given first duration and reload. The unit is checked before the lock
// is taken; a refused unit or token leaves the timer as it was.
int32_t set(const Owner &who, uint32_t tok, uint64_t first, uint64_t reload, uint8_t unit) {
    if (unit > kMaxUnit) return TIMER_API_BAD_ARG;
    Lock lock;
    TimerSlot *s = timer_of(tok, who);
    if (s == nullptr) return TIMER_API_BAD_ARG;
    return timer_set_64(&s->client, first, reload, unit) == TE_SUCCESS ? TIMER_API_OK : TIMER_API_FAILED;
}

int32_t set_absolute(const Owner &who, uint32_t tok, uint64_t count) {
    Lock lock;
    TimerSlot *s = timer_of(tok, who);
    // A count of 0 is refused just like a bad token.
    if (s == nullptr || count == 0) return TIMER_API_BAD_ARG;
    return timer_set_absolute(&s->client, count) == TE_SUCCESS ? TIMER_API_OK : TIMER_API_FAILED;
}

int32_t stop(const Owner &who, uint32_t tok) {
    Lock lock;
    TimerSlot *s = timer_of(tok, who);
    if (s == nullptr) return TIMER_API_BAD_ARG;
    // The null pointer means the time left is not asked for, so the unit passed has no effect on
    // the result.
    return timer_clr_status(&s->client, T_MSEC, nullptr) == TE_SUCCESS ? TIMER_API_OK : TIMER_API_FAILED;
}

int32_t undef(const Owner &who, uint32_t tok) {
    Lock lock;
    TimerSlot *s = timer_of(tok, who);
    if (s == nullptr) return TIMER_API_BAD_ARG;
    const timer_error_type rc = timer_undef(&s->client);
    // The slot is given up for a timer that had already fired as well, so the token is dead after
    // a result of -15 too.
    release(tok);
    if (rc == TE_SUCCESS) return TIMER_API_OK;
    return rc == TE_TIMER_NOT_ACTIVE ? TIMER_API_UNDEF_NOT_RUNNING : TIMER_API_FAILED;
}

// A bad unit or token returns before *out is touched; later refusals leave 0 in it. The kind is
// tested before the running state, so kind 3 on a stopped timer gives -8, not -4.
int32_t info(const Owner &who, uint32_t tok, uint8_t kind, uint8_t unit, uint64_t *out) {
    if (unit > kMaxUnit) return TIMER_API_BAD_ARG;
    Lock lock;
    TimerSlot *s = timer_of(tok, who);
    if (s == nullptr) return TIMER_API_BAD_ARG;
    *out = 0;
    if (kind > 2) return TIMER_API_BAD_KIND;
    if (!timer_is_active(&s->client)) return TIMER_API_NOT_RUNNING;
    switch (kind) {
    case 0: *out = timer_get_expiry(&s->client); break;
    case 1: *out = timer_get_duration(&s->client, unit); break;
    default: *out = timer_get_64(&s->client, unit); break;
    }
    return TIMER_API_OK;
}

// Takes the high word first, unlike the set attributes, which store the low word first: high 1 and
// low 0 make 4294967296 units. No table is used, so no lock is held while the thread sleeps.
int32_t sleep(uint32_t high, uint32_t low, uint32_t unit, uint32_t deferrable) {
    if ((unit & 0xFFu) > kMaxUnit) return TIMER_API_BAD_ARG;
    timer_sleep((uint64_t(high) << 32) | low, unit & 0xFFu, uint8_t(deferrable));
    return TIMER_API_OK;
}

bool time_of(uint32_t format, uint8_t out[16]) {
    // Clears the buffer so that formats shorter than 16 bytes end in zeros; seconds fill 4 bytes
    // and leave 12 zeros.
    memset(out, 0, 16);
    // Only the low byte chooses the format, so 0x110 is treated as 16.
    switch (format & 0xFFu) {
    case TIME_API_FORMAT_STAMP: {
        time_timestamp ts = 0;
        time_get(&ts);
        memcpy(out, &ts, 8);
        return true;
    }
    case TIME_API_FORMAT_MS: {
        uint64_t ms = 0;
        time_get_ms(&ms);
        memcpy(out, &ms, 8);
        return true;
    }
    case TIME_API_FORMAT_SECS: {
        const uint32_t s = time_get_secs();
        memcpy(out, &s, 4);
        return true;
    }
    case TIME_API_FORMAT_JULIAN: {
        time_julian j{};
        time_get_julian(&j);
        memcpy(out, &j, sizeof j);
        return true;
    }
    default: return false;
    }
}

// Waits while the record's queue is empty, then takes its first entry.
int32_t take(const Owner &who, uint32_t tok, uint32_t out[2]) {
    Record *r = nullptr;
    {
        // Held for the lookup only. Keeping it during the wait below would stop every other table
        // call until a timer expired.
        Lock lock;
        r = record_of(tok, who);
    }
    if (r == nullptr) return TIMER_API_BAD_ARG;   // records are never freed
    for (;;) {
        {
            zvrt::IntLock masked;
            if (Pending *p = r->head) {
                r->head = p->next;
                // Without this the tail would still point at an entry now in the free list, and
                // relay would link the next expiry behind it.
                if (r->head == nullptr) r->tail = nullptr;
                out[0] = p->callback;
                out[1] = p->data;
                p->next = g.free_pending;
                g.free_pending = p;
                return TIMER_API_OK;
            }
        }
        // The bit can still be set from entries that were taken without waiting, so a return from
        // here does not prove that there is an entry; the loop looks at the queue again. The wait
        // is outside the masked scope.
        zvrt_signal_wait(&r->signal, kRecordBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    }
}

// ---- the module's side -------------------------------------------------------

bool read_user(void *dst, uint32_t size, uint32_t va) { return va != 0 && zvrt_copy_from_user(dst, size, va, size) == 0; }
bool write_user(uint32_t va, const void *src, uint32_t size) {
    return va != 0 && zvrt_copy_to_user(va, size, src, size) == 0;
}
// A pointer the call will write: in the caller's memory, checked before
// anything else happens.
bool writable(uint32_t va, uint32_t size) { return va != 0 && zvrt_user_range_host(va, size) != nullptr; }

// Puts the word together byte by byte, so the raw buffer needs no alignment: bytes 34 12 00 00
// give 0x1234.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Checks the handle pointer and copies the attributes before it defines anything, so a refusal
// with -2 leaves module memory unchanged. For other failures the token is still 0 and is stored as
// the handle.
int32_t module_define(const Owner &who, uint32_t handle_va, uint32_t attr_va, uint32_t owner_tok) {
    uint8_t raw[16];
    if (!writable(handle_va, 4) || !read_user(raw, sizeof raw, attr_va) || owner_tok == 0) return TIMER_API_BAD_ARG;
    // Only byte 4 counts as the kind; bytes 5 to 7 are ignored.
    const timer_api_attr a = {le32(raw), raw[4], le32(raw + 8), le32(raw + 12)};
    uint32_t tok = 0;
    const int32_t rc = define(who, a, owner_tok, &tok);
    if (rc == TIMER_API_BAD_ARG) return rc;
    if (!write_user(handle_va, &tok, 4)) {
        // The module never learned this token, so the timer is undefined again; otherwise its slot
        // would stay taken.
        if (tok != 0) undef(who, tok);
        return TIMER_API_FAILED;
    }
    return rc;
}

}  // namespace

}  // namespace timer_module

using namespace timer_module;

extern "C" {

int32_t timer_module_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    const Owner who = caller();
    switch (id) {
    case TIMER_MODULE_DEFINE: return module_define(who, w0, w1, a0);
    case TIMER_MODULE_SET: {
        uint8_t raw[20];
        // Copies 17 bytes, not 20, because the unit is only the low byte of the last word; the
        // rest of raw is not read.
        if (!read_user(raw, 17, w1)) return TIMER_API_BAD_ARG;
        return set(who, w0, uint64_t(le32(raw + 4)) << 32 | le32(raw), uint64_t(le32(raw + 12)) << 32 | le32(raw + 8),
                   raw[16]);
    }
    case TIMER_MODULE_STOP: return stop(who, w0);
    case TIMER_MODULE_UNDEFINE: return undef(who, w0);
    case TIMER_MODULE_INFO: {
        uint8_t req[2];
        if (!read_user(req, 2, w1) || !writable(a0, 8)) return TIMER_API_BAD_ARG;
        uint64_t v = 0;
        const int32_t rc = info(who, w0, req[0], req[1], &v);
        // A bad unit or token stores nothing. With -4 and -8 the 8 bytes are still written, as 0.
        if (rc == TIMER_API_BAD_ARG) return rc;
        return write_user(a0, &v, 8) ? rc : TIMER_API_FAILED;
    }
    case TIMER_MODULE_SLEEP: return sleep(w0, w1, a0, a1);
    case TIMER_MODULE_TIME: {
        uint8_t out[16];
        if (!writable(w1, 16) || !time_of(w0, out)) return TIMER_API_BAD_ARG;
        return write_user(w1, out, 16) ? TIMER_API_OK : TIMER_API_FAILED;
    }
    case TIMER_MODULE_TAKE_CALLBACK: {
        // Checked before take, which removes the entry from the queue: a bad pointer found only
        // afterwards would lose the callback.
        if (!writable(w1, 8)) return TIMER_API_BAD_ARG;
        uint32_t out[2];
        const int32_t rc = take(who, w0, out);
        if (rc != TIMER_API_OK) return rc;
        return write_user(w1, out, 8) ? TIMER_API_OK : TIMER_API_FAILED;
    }
    case TIMER_MODULE_CREATE_RECORD: {
        // Checked first because a record is never freed, so one created for a bad pointer would
        // use up its slot.
        if (!writable(w0, 4)) return TIMER_API_BAD_ARG;
        uint32_t tok = 0;
        const int32_t rc = create_record(who, &tok);
        if (rc != TIMER_API_OK) return rc;
        return write_user(w0, &tok, 4) ? TIMER_API_OK : TIMER_API_FAILED;
    }
    default: return TIMER_API_FAILED;   // the row's other ids
    }
}

int32_t timer_api_create_record(timer_api_record *out) {
    if (out == nullptr) return TIMER_API_BAD_ARG;
    return create_record(Owner{}, out);
}

int32_t timer_api_def(timer_api_handle *out, const timer_api_attr *attr, timer_api_record owner) {
    if (out == nullptr || attr == nullptr || owner == 0) return TIMER_API_BAD_ARG;
    *out = 0;
    // Refused before define, as the signal target is looked up in a module's memory and the kernel
    // has none here.
    if (attr->kind == TIMER_API_NOTIFY_SIGNAL) return TIMER_API_FAILED;
    uint32_t tok = 0;
    const int32_t rc = define(Owner{}, *attr, owner, &tok);
    *out = tok;
    return rc;
}

int32_t timer_api_set(timer_api_handle h, uint64_t first, uint64_t reload, uint8_t unit) {
    return set(Owner{}, h, first, reload, unit);
}
int32_t timer_api_set_absolute(timer_api_handle h, uint64_t count) { return set_absolute(Owner{}, h, count); }
int32_t timer_api_stop(timer_api_handle h) { return stop(Owner{}, h); }
int32_t timer_api_undef(timer_api_handle h) { return undef(Owner{}, h); }

int32_t timer_api_info(timer_api_handle h, uint8_t kind, uint8_t unit, uint64_t *out) {
    if (out == nullptr) return TIMER_API_BAD_ARG;
    return info(Owner{}, h, kind, unit, out);
}

int32_t timer_api_sleep(uint32_t high, uint32_t low, uint32_t unit, uint32_t deferrable) {
    return sleep(high, low, unit, deferrable);
}

int32_t time_api_get(uint32_t format, uint8_t out[16]) {
    if (out == nullptr) return TIMER_API_BAD_ARG;
    // Filled first and copied only on success, so a bad format leaves the caller's buffer
    // unchanged.
    uint8_t v[16];
    if (!time_of(format, v)) return TIMER_API_BAD_ARG;
    memcpy(out, v, 16);
    return TIMER_API_OK;
}

int32_t timer_api_take_callback(timer_api_record record, uint32_t out[2]) {
    if (out == nullptr) return TIMER_API_BAD_ARG;
    return take(Owner{}, record, out);
}

void timer_module_reset(void) {
    // Also clears lock_ready and relay_set, so the next call builds the mutex and free list again
    // and the next define registers relay again. Generations restart at 1, so tokens from before
    // the reset must not be kept.
    g = State{};
}

}  // extern "C"
