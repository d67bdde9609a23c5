// The giant lock, the USB thread, sync objects, mutex slots, the interrupt
// lock, time, and the start and stop of the abstraction.
#include "hsu_os_abstract.h"

#include <string.h>

#include "busywait.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_os_internal.h"
#include "rcinit.h"
#include "time_svc.h"
#include "timer.h"

namespace hsu_os {

// Static storage starts as zeros, so before hsu_os_abstract_init() the depth is 0 and no thread
// counts as the giant lock's holder.
State g;

namespace {

constexpr uint32_t kBusRequestSupported = 129;
constexpr uint32_t kMutexNapMs = 3;

void fatal_in_isr() {
    if (zvrt_in_interrupt_context()) ERR_FATAL(0, 0, 0);
}

// May be asked without owning the lock: the holder is cleared before the final unlock, so any
// other thread finds a null or foreign id here, not its own.
bool held_by_me() { return g.depth > 0 && g.holder == zvrt_thread_get_id(); }

// The range check comes first, so a bad index is not used to read the table. A free object is as
// fatal as an index out of range.
SyncObject &sync_object(uint32_t index) {
    if (index >= HSU_OS_SYNC_OBJECTS || !g.sync[index].allocated) ERR_FATAL(index, 0, 0);
    return g.sync[index];
}

MutexSlot &mutex_slot(uint32_t index) {
    if (index >= HSU_OS_MUTEX_SLOTS || !g.mutex[index].allocated) ERR_FATAL(index, 0, 0);
    return g.mutex[index];
}

// The time-out of a waiter (in the adaptation task): it gives up waiting as
// a wake-up would, with the timed-out state.
void sync_timeout(void *data) {
    auto *w = static_cast<Waiter *>(data);
    hsu_os_interrupt_lock();
    // Whoever clears occupied first, this time-out or hsu_os_sync_wake(), decides the result. The
    // later one finds the slot empty and must not touch count, or one waiter would be counted back
    // twice.
    if (w->occupied) {
        w->occupied = false;
        ++g.sync[w->object].count;
        w->state = kTimedOut;
        zvrt_signal_set(&w->signal, kWakeBit);
    }
    hsu_os_interrupt_unlock();
}

// The slot is free once the entry has returned, before the lock goes: who
// waited for the entry to end may start the next thread at once.
void thread_main(void *) {
    HSU_GIANT_LOCK();
    // The entry runs with the giant lock held, so long waits in it have to use calls that give the
    // lock up, such as hsu_os_sync_wait().
    g.thread.entry(g.thread.arg);
    g.thread.taken = false;
    HSU_GIANT_UNLOCK();
}

void sync_init() {
    memset(g.sync, 0, sizeof g.sync);
    for (uint8_t i = 0; i < HSU_OS_SYNC_OBJECTS; ++i) {
        for (Waiter &w : g.sync[i].waiters) {
            // sync_timeout() is handed nothing but the waiter, and finds the count to correct
            // through this index.
            w.object = i;
            zvrt_signal_init_default(&w.signal);
        }
    }
    memset(g.mutex, 0, sizeof g.mutex);
    g.thread.taken = false;
    zvrt_mutex_init(&g.giant);
    g.giant_created = true;
    g.depth = 0;
}

void sync_uninit() {
    for (SyncObject &s : g.sync) {
        if (s.allocated) ERR_FATAL(s.count, 0, 0);
        for (Waiter &w : s.waiters) zvrt_signal_destroy(&w.signal);
    }
    if (!g.giant_created) return;
    // The caller may still hold the lock at some depth; its holds are dropped before the mutex is
    // destroyed.
    giant_release_all();
    zvrt_mutex_destroy(&g.giant);
    g.giant_created = false;
}

}  // namespace

// Returns 0 and changes nothing if the caller is not the holder. The bookkeeping is cleared while
// the mutex is still owned, since the next owner writes the same fields as soon as the last unlock
// lets it in.
uint32_t giant_release_all() {
    if (!held_by_me()) return 0;
    const uint32_t depth = g.depth;
    g.depth = 0;
    g.file = nullptr;
    g.line = 0;
    g.holder = nullptr;
    for (uint32_t i = 0; i < depth; ++i) zvrt_mutex_unlock(&g.giant);
    return depth;
}

// Takes the mutex as often as it was released, then writes the bookkeeping as its owner. The place
// of locking is not restored here; a caller that wants it back has to save it.
void giant_restore(uint32_t depth) {
    if (depth == 0) return;
    for (uint32_t i = 0; i < depth; ++i) zvrt_mutex_lock(&g.giant);
    g.depth = depth;
    g.holder = zvrt_thread_get_id();
}

void reset() { memset(&g, 0, sizeof g); }

}  // namespace hsu_os

using hsu_os::g;

extern "C" {

// ---- giant lock -----------------------------------------------------------------

void hsu_os_giant_lock(const char *file, uint32_t line) {
    hsu_os::fatal_in_isr();
    zvrt_mutex_lock(&g.giant);
    if (++g.depth == 1) {
        g.file = file;
        g.line = line;
        g.holder = zvrt_thread_get_id();
    }
}

void hsu_os_giant_unlock(void) {
    hsu_os::fatal_in_isr();
    if (!hsu_os::held_by_me()) ERR_FATAL(g.depth, 0, 0);
    // Only the outermost unlock clears the record, and it does so before the mutex goes, so it
    // cannot wipe what the next owner writes.
    if (--g.depth == 0) {
        g.file = nullptr;
        g.line = 0;
        g.holder = nullptr;
    }
    zvrt_mutex_unlock(&g.giant);
}

int hsu_os_giant_is_held_by_me(void) { return hsu_os::held_by_me() ? 1 : 0; }

uint32_t hsu_os_giant_depth(void) { return hsu_os::held_by_me() ? g.depth : 0; }

void hsu_os_giant_release_and_sleep(uint32_t ms) {
    hsu_os::fatal_in_isr();
    // Read before the release, which clears both. For a caller without the lock the depth is 0: it
    // just sleeps, and these values are dropped.
    const char *file = g.file;
    const uint32_t line = g.line;
    const uint32_t depth = hsu_os::giant_release_all();
    hsu_os_sleep(ms);
    hsu_os::giant_restore(depth);
    if (depth > 0) {
        g.file = file;
        g.line = line;
    }
}

void hsu_os_get_giant_mutex(zvrt_mutex **out) {
    if (out != nullptr) *out = &g.giant;
}

void hsu_os_assert_not_in_isr(void) { hsu_os::fatal_in_isr(); }

// ---- the USB thread -------------------------------------------------------------

int hsu_os_thread_create(hsu_os_thread_entry entry, void *arg, zvrt_thread *out) {
    if (g.thread.taken) ERR_FATAL(HSU_OS_ENOMEM, 0, 0);
    // The slot is filled before the thread is created, because thread_main() reads entry and takes
    // no argument of its own. A failed creation gives the slot back.
    g.thread.taken = true;
    g.thread.entry = entry;
    g.thread.arg = arg;
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, HSU_OS_THREAD_NAME);
    zvrt_thread_attr_set_priority(&attr, uint16_t(rcinit_lookup_prio(HSU_OS_THREAD_NAME)));
    zvrt_thread_attr_set_stack_size(&attr, rcinit_lookup_stksz(HSU_OS_THREAD_NAME));
    zvrt_thread t = nullptr;
    if (zvrt_thread_create(&t, &attr, hsu_os::thread_main, nullptr) != ZVRT_EOK) {
        g.thread.taken = false;
        return HSU_OS_EFAIL;
    }
    if (out != nullptr) *out = t;
    return 0;
}

// ---- sync objects -----------------------------------------------------------------

int hsu_os_sync_alloc(uint32_t *index) {
    for (uint32_t i = 0; i < HSU_OS_SYNC_OBJECTS; ++i) {
        hsu_os::SyncObject &s = g.sync[i];
        if (s.allocated) continue;
        s.allocated = true;
        s.count = 0;
        s.cursor = 0;
        for (hsu_os::Waiter &w : s.waiters) {
            w.occupied = false;
            w.state = hsu_os::kWaiting;
        }
        if (index != nullptr) *index = i;
        return 0;
    }
    return HSU_OS_ENOMEM;
}

void hsu_os_sync_free(uint32_t index) {
    hsu_os::SyncObject &s = hsu_os::sync_object(index);
    // Waiters (negative) and an unused wake-up (1) both make this fatal, so a pending wake-up has
    // to be consumed by a wait first.
    if (s.count != 0) ERR_FATAL(index, uint32_t(s.count), 0);
    s.allocated = false;
}

// Wake-ups do not pile up: with nobody waiting count goes from 0 to 1, and further calls leave it
// at 1. With two waiters count is -2, and one call wakes one of them and leaves -1.
void hsu_os_sync_wake(uint32_t index) {
    hsu_os::SyncObject &s = hsu_os::sync_object(index);
    hsu_os_interrupt_lock();
    if (s.count == 0) {
        s.count = 1;
    } else if (s.count < 0) {
        for (uint32_t i = 0; i < HSU_OS_SYNC_WAITERS; ++i) {
            const uint32_t slot = (s.cursor + i) % HSU_OS_SYNC_WAITERS;
            hsu_os::Waiter &w = s.waiters[slot];
            if (!w.occupied) continue;
            w.occupied = false;
            ++s.count;
            w.state = hsu_os::kWoken;
            // The next search starts behind the slot just served, so waiters take turns. After
            // slot 1 is woken, slot 0 comes up again only once the higher slots have been looked
            // at.
            s.cursor = (slot + 1) % HSU_OS_SYNC_WAITERS;
            zvrt_signal_set(&w.signal, hsu_os::kWakeBit);
            break;
        }
    }
    hsu_os_interrupt_unlock();
}

// Returns 0 when woken and HSU_OS_ETIMEDOUT when the time runs out; a timeout_ms of 0 starts no
// timer. A pending wake-up is taken at once, without giving up the giant lock.
int hsu_os_sync_wait(uint32_t index, uint32_t timeout_ms) {
    hsu_os::fatal_in_isr();
    hsu_os::SyncObject &s = hsu_os::sync_object(index);
    hsu_os::Waiter *w = nullptr;
    hsu_os_interrupt_lock();
    if (s.count >= 1) {
        --s.count;
        hsu_os_interrupt_unlock();
        return 0;
    }
    for (hsu_os::Waiter &candidate : s.waiters) {
        if (!candidate.occupied) {
            w = &candidate;
            break;
        }
    }
    if (w == nullptr) ERR_FATAL(index, HSU_OS_ENOMEM, 0);
    w->occupied = true;
    w->state = hsu_os::kWaiting;
    // An old wake bit is cleared before interrupts are let in again. From then on a wake-up stays
    // set in the signal, even if it comes before the thread reaches zvrt_signal_wait().
    zvrt_signal_clear(&w->signal, hsu_os::kWakeBit);
    --s.count;
    hsu_os_interrupt_unlock();

    if (timeout_ms != 0) {
        // The timer is created on the first timed wait of this slot and kept for later ones.
        if (w->timer == 0)
            w->timer = hsu_timer_create(HSU_TIMER_KEY_SYNC, HSU_TIMER_FLAG_AL_TASK, hsu_os::sync_timeout, w);
        hsu_timer_start(w->timer, timeout_ms, HSU_TIMER_UNIT_MS);
    }
    // The thread that will do the waking may need the giant lock, so all levels are given up
    // during the wait and taken back after it.
    const uint32_t depth = hsu_os::giant_release_all();
    zvrt_signal_wait(&w->signal, hsu_os::kWakeBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    hsu_os::giant_restore(depth);

    hsu_os_interrupt_lock();
    const uint8_t state = w->state;
    // Still occupied means neither a wake-up nor a time-out ended the wait. The count is put
    // right, and the waiting state then leads to the fatal error at the end.
    if (w->occupied) {
        w->occupied = false;
        ++s.count;
    }
    w->state = hsu_os::kWaiting;
    hsu_os_interrupt_unlock();
    if (w->timer != 0) hsu_timer_cancel(w->timer);

    if (state == hsu_os::kWoken) return 0;
    if (state == hsu_os::kTimedOut) {
        if (timeout_ms == 0) HSU_ULOG(HSU_LOG_BUS, "hsu_os_sync_mlseed_timer_expired, msec 0");
        return HSU_OS_ETIMEDOUT;
    }
    ERR_FATAL(index, state, 0);
}

// ---- mutex slots ---------------------------------------------------------------------

int hsu_os_mutex_alloc(uint32_t *index) {
    for (uint32_t i = 0; i < HSU_OS_MUTEX_SLOTS; ++i) {
        if (g.mutex[i].allocated) continue;
        g.mutex[i] = {true, false};
        if (index != nullptr) *index = i;
        return 0;
    }
    // Running out of slots is fatal here, whereas hsu_os_sync_alloc() returns HSU_OS_ENOMEM.
    ERR_FATAL(HSU_OS_ENOMEM, 0, 0);
}

void hsu_os_mutex_free(uint32_t index) {
    hsu_os::MutexSlot &m = hsu_os::mutex_slot(index);
    if (m.locked) ERR_FATAL(index, 0, 0);
    m.allocated = false;
}

// The owner of a slot may hold the giant lock or wait for it: the wait
// naps with the giant lock released so that the owner can finish.
void hsu_os_mutex_lock(uint32_t index) {
    hsu_os::MutexSlot &m = hsu_os::mutex_slot(index);
    while (m.locked) hsu_os_giant_release_and_sleep(hsu_os::kMutexNapMs);
    // The test and this set belong together only under the giant lock, so the caller should hold
    // it. A slot does not nest: locking it again from its owner keeps napping until someone
    // unlocks it.
    m.locked = true;
}

void hsu_os_mutex_unlock(uint32_t index) { hsu_os::mutex_slot(index).locked = false; }

// ---- interrupt lock -----------------------------------------------------------------

void hsu_os_interrupt_lock(void) {
    const uint32_t saved = zvrt_intlock_save();
    // Only the outermost call keeps the saved state. A nested one would store the already locked
    // state, and the last unlock would then leave interrupts off.
    if (g.intlock_nesting++ == 0) g.intlock_saved = saved;
}

void hsu_os_interrupt_unlock(void) {
    if (g.intlock_nesting == 0) ERR_FATAL(0, 0, 0);
    if (--g.intlock_nesting == 0) zvrt_intlock_restore(g.intlock_saved);
}

// Returns 0 for a supported request and an error code otherwise, so the result must not be tested
// as a yes or no.
int hsu_os_bus_request_supported(uint32_t request) {
    return request == hsu_os::kBusRequestSupported ? 0 : HSU_OS_ENOTSUP;
}

// ---- time -------------------------------------------------------------------------------

void hsu_os_get_time(hsu_os_time *out) {
    const uint32_t ms = timetick_get();
    uint64_t total;
    hsu_os_interrupt_lock();
    if (ms < g.ms_last) ++g.ms_wraps;
    g.ms_last = ms;
    // The wraps form the upper 32 bits: one wrap and a tick of 704 give 4294968000 ms, that is
    // 4294968 s and 0 us. A wrap is noticed only by a call made before the counter passes its last
    // reading again.
    total = uint64_t(g.ms_wraps) << 32 | ms;
    hsu_os_interrupt_unlock();
    // A null out still updates the wrap count, so such a call can serve just to keep time going.
    if (out == nullptr) return;
    out->sec = uint32_t(total / 1000);
    out->usec = uint32_t(total % 1000) * 1000;
}

void hsu_os_sleep(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

// Spins instead of sleeping and keeps the giant lock, so other users of the lock wait as well.
void hsu_os_delay_us(uint32_t us) { busywait_us(us); }

uint64_t hsu_time_to_us(uint64_t value, uint32_t unit) {
    switch (unit) {
    // Multiplying first keeps the fraction: 1 tick gives 30 us, 192 ticks give 5860.
    case 0: return value * 5860 / 192;   // 32.768 kHz ticks
    case 1: return value;
    case 2: return value * 1000;
    case 3: return value * 1000000;
    case 4: return value * 60000000;
    case 5: return value * 3600000000ull;
    // An unknown unit is taken as microseconds already.
    default: return value;
    }
}

// ---- start and stop --------------------------------------------------------------------

int hsu_os_abstract_init(void) {
    if (g.initialised) return -1;
    hsu_os::sync_init();
    HSU_GIANT_LOCK();   // the caller goes on with it
    const int rc = hsu_os_bus_init();
    if (rc != 0) {
        // The bus goes first, while the giant lock still exists. sync_uninit() then releases and
        // destroys the lock, so after a failure the caller does not hold it.
        hsu_os_bus_uninit();
        hsu_os::sync_uninit();
        return rc;
    }
    g.initialised = true;
    return 0;
}

// The caller's hold on the giant lock ends in here, so it must not unlock afterwards;
// hsu_os_giant_unlock() would be fatal.
void hsu_os_abstract_uninit(void) {
    hsu_os_bus_uninit();
    hsu_os::sync_uninit();
    g.initialised = false;
}

}  // extern "C"
