// The scheduler of the kernel stand-in: the CPU token, ready lists, waiting
// and waking, and the choice of what runs next.
//
// A host thread runs kernel-thread code only while it holds the CPU token
// (g_k->runner == its Host). The token is the CPU's (runner == &cpu) while
// the scheduler runs interrupt entries, picks the next thread or sits idle
// (moving virtual time forward); the scheduler runs on the host that gave the
// CPU up, so a switch wakes only the next thread.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "kernel_internal.h"

namespace simk {

namespace {
long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, val,
                   timeout, nullptr, 0);
}
}  // namespace

void HostEvent::release() {
    if (posted.exchange(1, std::memory_order_release) == 0) futex(&posted, FUTEX_WAKE, 1, nullptr);
}

void HostEvent::acquire() {
    while (posted.exchange(0, std::memory_order_acquire) == 0) futex(&posted, FUTEX_WAIT, 0, nullptr);
}

bool HostEvent::try_acquire_for(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (posted.exchange(0, std::memory_order_acquire) == 0) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        futex(&posted, FUTEX_WAIT, 0, &ts);
    }
    return true;
}

// ---- handing the token over --------------------------------------------

// Only one host thread of a simulated CPU runs at a time, and a switch is
// short: the next thread runs a few microseconds and often hands the token
// straight back. Woken on another, idle host core it waits for that core to
// wake (tens of microseconds on a virtual machine); woken on the core of the
// host that is about to sleep, it runs at once. So the scheduler puts the
// next host on its own core before anyone can see the token is that host's.
// The host stays there: once the hosts that take turns share a core, a
// switch changes no mask at all (a mask change costs more than the switch
// itself). So that the host's scheduler can still move the chip off a core
// that got busy, once every 20 ms a switch gives the next host its whole
// home instead; where it then runs, the hosts it hands the token to follow.
namespace {
constexpr uint64_t kPinReleaseNs = 20'000'000;

uint64_t coarse_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void hand_core_to(Kernel *k, Host *next) {
    const int tid = next->tid.load(std::memory_order_acquire);
    const int cpu = sched_getcpu();
    if (tid <= 0 || cpu < 0 || CPU_COUNT(&next->home) < 2 || !CPU_ISSET(cpu, &next->home)) return;
    const uint64_t now = coarse_now_ns();
    if (now - k->pin_released_ns >= kPinReleaseNs) {
        k->pin_released_ns = now;
        if (next->pinned_cpu < 0) return;
        if (sched_setaffinity(tid, sizeof next->home, &next->home) == 0) {
            next->pinned_cpu = -1;
            ++k->core_moves;
        }
        return;
    }
    if (next->pinned_cpu == cpu) return;
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    if (sched_setaffinity(tid, sizeof here, &here) == 0) {
        next->pinned_cpu = cpu;
        ++k->core_moves;
    }
}
}  // namespace

// ---- ready lists -------------------------------------------------------

namespace {
void map_set(Kernel *k, uint32_t p) { k->ready_map[p >> 6] |= 1ull << (p & 63); }
void map_clear(Kernel *k, uint32_t p) { k->ready_map[p >> 6] &= ~(1ull << (p & 63)); }
}  // namespace

int highest_ready(const Kernel *k) {
    for (int w = 0; w < 4; ++w)
        if (k->ready_map[w]) return w * 64 + __builtin_ctzll(k->ready_map[w]);
    return -1;
}

bool on_ready_list(Kernel *k, TX_THREAD *t) {
    for (TX_THREAD *p = k->ready_head[t->priority]; p; p = p->ready_next)
        if (p == t) return true;
    return false;
}

void ready_append(Kernel *k, TX_THREAD *t) {
    uint32_t p = t->priority;
    t->ready_next = nullptr;
    if (k->ready_tail[p]) k->ready_tail[p]->ready_next = t;
    else k->ready_head[p] = t;
    k->ready_tail[p] = t;
    map_set(k, p);
}

void ready_push_front(Kernel *k, TX_THREAD *t) {
    uint32_t p = t->priority;
    t->ready_next = k->ready_head[p];
    k->ready_head[p] = t;
    if (!k->ready_tail[p]) k->ready_tail[p] = t;
    map_set(k, p);
}

void ready_remove(Kernel *k, TX_THREAD *t) {
    uint32_t p = t->priority;
    TX_THREAD *prev = nullptr;
    for (TX_THREAD *q = k->ready_head[p]; q; prev = q, q = q->ready_next) {
        if (q != t) continue;
        if (prev) prev->ready_next = q->ready_next;
        else k->ready_head[p] = q->ready_next;
        if (k->ready_tail[p] == q) k->ready_tail[p] = prev;
        if (!k->ready_head[p]) map_clear(k, p);
        t->ready_next = nullptr;
        return;
    }
}

// ---- waking and blocking -----------------------------------------------

void wait_list_remove(tx_wait_list *l, TX_THREAD *t) {
    TX_THREAD *prev = nullptr;
    for (TX_THREAD *q = l->head; q; prev = q, q = q->wait_next) {
        if (q != t) continue;
        if (prev) prev->wait_next = q->wait_next;
        else l->head = q->wait_next;
        if (l->tail == q) l->tail = prev;
        l->count--;
        t->wait_next = nullptr;
        return;
    }
}

void wait_list_append(tx_wait_list *l, TX_THREAD *t) {
    t->wait_next = nullptr;
    if (l->tail) l->tail->wait_next = t;
    else l->head = t;
    l->tail = t;
    l->count++;
}

bool is_waiting(const TX_THREAD *t) {
    return t->state == TX_SLEEP || t->state == TX_QUEUE_SUSP ||
           t->state == TX_SEMAPHORE_SUSP || t->state == TX_EVENT_FLAG ||
           t->state == TX_BLOCK_MEMORY || t->state == TX_BYTE_MEMORY ||
           t->state == TX_MUTEX_SUSP;
}

// Ends a thread's wait with a status and makes it ready (or suspended when
// a suspension was asked for meanwhile).
void wake(Kernel *k, TX_THREAD *t, uint32_t status) {
    timer_remove(k, &t->timeout);
    tx_wait_list *l = t->wait_list;
    void *obj = t->wait_object;
    if (l) wait_list_remove(l, t);
    t->wait_list = nullptr;
    t->wait_object = nullptr;
    t->suspend_status = status;
    // A waiter leaving a mutex queue may lower the owner's inherited priority.
    if (obj && *static_cast<uint32_t *>(obj) == TX_MUTEX_ID) {
        TX_MUTEX *m = static_cast<TX_MUTEX *>(obj);
        if (m->owner && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu))
            recompute_priority(k, m->owner);
    }
    if (t->suspend_pending) {
        t->suspend_pending = 0;
        t->state = TX_SUSPENDED;
        return;
    }
    t->state = TX_READY;
    ready_append(k, t);
    k->attention = true;
    // A post from outside the kernel (a host thread acting as hardware) must
    // rouse an idle CPU.
    notify_cpu(k);
}

void timeout_expire(tx_timer_entry *e) {
    TX_THREAD *t = reinterpret_cast<TX_THREAD *>(reinterpret_cast<char *>(e) -
                                                 offsetof(TX_THREAD, timeout));
    if (!is_waiting(t)) return;
    wake(g_k, t, t->timeout_status);
}

// Waits until this host holds the token, posting `next` (the host the
// token went to, if another) once the lock is released.
void wait_token(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h, Host *next) {
    while (k->runner != h || k->stopping) {
        lk.unlock();
        if (next != nullptr && next != h) next->wake.release();
        next = nullptr;
        h->wake.acquire();
        lk.lock();
    }
}

[[noreturn]] void park_forever(std::unique_lock<std::mutex> &lk, Host *h, Host *next) {
    lk.unlock();
    if (next != nullptr && next != h) next->wake.release();
    for (;;) h->wake.acquire();
}

namespace {
Host *schedule(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h);
}  // namespace

// Gives up the CPU: this host runs the scheduler itself and hands the token
// straight to the next thread (one host wake-up per switch), then waits
// until the scheduler gives it back to this thread.
void give_cpu(std::unique_lock<std::mutex> &lk, Kernel *k, TX_THREAD *self) {
    Host *h = self->host;
    wait_token(lk, k, h, schedule(lk, k, h));
}

// Gives up the CPU for good (the thread ended or faulted) and parks.
[[noreturn]] void leave_cpu(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h) {
    park_forever(lk, h, k->runner == h ? schedule(lk, k, h) : nullptr);
}

namespace {
bool wants_cpu_from(Kernel *k, TX_THREAD *self) {
    if ((k->irq_line || k->tick_due) && !k->masked) return true;
    if (self->state != TX_READY) return true;
    // With interrupts masked the running thread keeps the CPU: the interrupt
    // lock is how single-core code keeps others out of a critical section.
    if (k->masked) return false;
    int best = highest_ready(k);
    if (best < 0) return false;
    uint32_t limit = self->preempt_threshold < self->priority ? self->preempt_threshold
                                                               : self->priority;
    return static_cast<uint32_t>(best) < limit;
}
}  // namespace

// What holds the CPU (a running thread at a preemption point, or the CPU
// thread between its steps) stops here while a halt is asked for. The CPU
// thread also leaves when the kernel stops.
void honour_halt(std::unique_lock<std::mutex> &lk, Kernel *k) {
    if (k->halt_requests == 0) return;
    const bool cpu = tl_ctx == Ctx::Cpu;
    k->halted = true;
    k->halt_cv.notify_all();
    k->halt_cv.wait(lk, [&] { return k->halt_requests == 0 || (cpu && k->stopping); });
    k->halted = false;
}

// Called by a running thread after it changed kernel state: lets a pending
// interrupt or a more urgent thread have the CPU.
void preempt_check(std::unique_lock<std::mutex> &lk, Kernel *k) {
    if (tl_ctx != Ctx::Thread || !k->scheduling) return;
    TX_THREAD *self = tl_self;
    if (k->runner != self->host) return;
    k->attention = false;
    honour_halt(lk, k);
    if (wants_cpu_from(k, self)) give_cpu(lk, k, self);
}

namespace {
uint32_t ticks_of(uint32_t wait, bool *deferrable) {
    *deferrable = false;
    if (wait == TX_WAIT_FOREVER) return wait;
    if (wait & TX_WAIT_DEFERRABLE) {
        *deferrable = true;
        return wait & ~TX_WAIT_DEFERRABLE;
    }
    return wait;
}
}  // namespace

// Suspends the calling thread on an object until woken or timed out; returns
// the status it was woken with.
uint32_t block(std::unique_lock<std::mutex> &lk, Kernel *k, uint32_t state, void *obj,
               tx_wait_list *list, uint32_t wait, uint32_t timeout_status) {
    TX_THREAD *self = tl_self;
    if (tl_ctx != Ctx::Thread || k->system_state != 0)
        sim_kernel_panic("a wait (state %u) was attempted outside a thread, in interrupt "
                         "context or before scheduling started",
                         state);
    bool deferrable;
    uint32_t ticks = ticks_of(wait, &deferrable);
    self->state = state;
    self->wait_object = obj;
    self->wait_list = list;
    self->timeout_status = timeout_status;
    self->suspend_status = TX_SUCCESS;
    if (list) wait_list_append(list, self);
    ready_remove(k, self);
    if (state == TX_MUTEX_SUSP) {
        TX_MUTEX *m = static_cast<TX_MUTEX *>(obj);
        if (m->inherit && m->owner && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu))
            recompute_priority(k, m->owner);
    }
    if (ticks != TX_WAIT_FOREVER) {
        sync_tick(k);
        self->timeout.expiry_tick = k->tick + ticks;
        self->timeout.reload_ticks = 0;
        self->timeout.deferrable = deferrable;
        self->timeout.expire = timeout_expire;
        timer_insert(k, &self->timeout);
    }
    k->current = nullptr;
    give_cpu(lk, k, self);
    return self->suspend_status;
}

// ---- the CPU thread ----------------------------------------------------

namespace {

void switch_to(Kernel *k, TX_THREAD *next) {
    TX_THREAD *prev = k->current;
    if (prev && prev != next) {
        prev->int_posture = k->masked;
        if (prev->state == TX_READY && prev->preempt_threshold < prev->priority &&
            k->preempted_count < TX_MAX_PRIORITIES)
            k->preempted[k->preempted_count++] = prev;
    }
    for (uint32_t i = 0; i < k->preempted_count; ++i) {
        if (k->preempted[i] == next) {
            for (uint32_t j = i + 1; j < k->preempted_count; ++j) k->preempted[j - 1] = k->preempted[j];
            k->preempted_count--;
            break;
        }
    }
    if (k->current != next || next->run_count == 0) {
        next->run_count++;
        if (k->switch_hook) k->switch_hook(next);
    }
    k->current = next;
    k->masked = next->int_posture != 0;
    if (next->time_slice && next->slice_left == 0) next->slice_left = next->time_slice;
    rearm_internal_tick(k);  // the end of next's slice, or none
    k->runner = next->host;
    proc_clock_ran(k, next->host);
}

// Runs one interrupt entry (or the internal tick) in interrupt context.
void take_interrupt(std::unique_lock<std::mutex> &lk, Kernel *k) {
    bool saved_mask = k->masked;
    TX_THREAD *interrupted = k->current;
    if (interrupted) interrupted->int_posture = saved_mask;
    set_system_state(k, 1);
    k->masked = true;
    if (k->tick_due) {
        k->tick_due = false;
        sync_tick(k);
        rearm_internal_tick(k);
    } else if (k->irq_line) {
        void (*entry)(void) = k->irq_entry;
        if (entry) {
            lk.unlock();
            entry();
            lk.lock();
        } else {
            k->irq_line = false;  // nobody to acknowledge it: dropped
        }
    }
    set_system_state(k, 0);
    k->masked = saved_mask;
}

uint32_t limit_of(const TX_THREAD *t) {
    return t->preempt_threshold < t->priority ? t->preempt_threshold : t->priority;
}

TX_THREAD *pick_next(Kernel *k) {
    int best = highest_ready(k);
    // A thread preempted while its threshold was raised gets the CPU back
    // before anything its threshold keeps out.
    while (k->preempted_count) {
        TX_THREAD *p = k->preempted[k->preempted_count - 1];
        if (p->state != TX_READY || p->id != TX_THREAD_ID) {
            k->preempted_count--;
            continue;
        }
        if (best < 0 || static_cast<uint32_t>(best) >= limit_of(p)) return p;
        break;
    }
    TX_THREAD *cur = k->current;
    if (cur && cur->state == TX_READY) {
        uint32_t limit = limit_of(cur);
        if (best < 0 || static_cast<uint32_t>(best) >= limit) {
            // A slice that ran out put the thread behind its equals: the first
            // of them runs, unless a raised threshold keeps them out.
            if (static_cast<uint32_t>(best) == cur->priority && limit == cur->priority &&
                k->ready_head[best] != cur)
                return k->ready_head[best];
            return cur;
        }
    }
    if (best < 0) return nullptr;
    return k->ready_head[best];
}

// The scheduler's wait while nothing can run; false when it timed out.
template <class Duration>
bool idle_wait(std::unique_lock<std::mutex> &lk, Host *h, Duration d) {
    lk.unlock();
    const bool posted = h->wake.try_acquire_for(d);
    lk.lock();
    return posted;
}

// The scheduler: takes pending interrupts, moves virtual time while every
// thread is blocked and hands the token to the next thread. It runs on the
// host that gives the CPU up (in CPU context: interrupt entries and alarms
// run there), so a switch wakes only the thread that runs next; while it
// waits idle, that host is the one outside posts rouse (notify_cpu).
// Returns the host the token went to, for the caller to post once it has
// released the lock (null when the kernel stops).
Host *schedule(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h) {
    const Ctx saved_ctx = tl_ctx;
    tl_ctx = Ctx::Cpu;
    k->runner = &k->cpu;
    k->sched_host = h;
    int idle_waits = 0;
    Host *next_host = nullptr;
    for (;;) {
        if (k->stopping) break;
        honour_halt(lk, k);
        if (k->stopping) break;
        k->attention = false;

        if (k->wfi_thread) {
            TX_THREAD *w = k->wfi_thread;
            int best = highest_ready(k);
            if (k->irq_line || (k->tick_due && !k->tick_held) ||
                (best >= 0 && static_cast<uint32_t>(best) < w->priority)) {
                k->wfi_thread = nullptr;
                k->runner = next_host = w->host;
                proc_clock_ran(k, w->host);
                break;
            }
        } else {
            sync_tick(k);  // busy time may have ended the current thread's slice
            TX_THREAD *next = pick_next(k);
            bool next_masked = next ? (next == k->current ? k->masked : next->int_posture != 0)
                                    : false;
            if ((k->irq_line || k->tick_due) && !next_masked) {
                if (next && next == k->current) k->masked = false;
                take_interrupt(lk, k);
                continue;
            }
            if (next) {
                switch_to(k, next);
                next_host = next->host;
                break;
            }
            k->current = nullptr;
        }

        // Idle: nothing can run until an interrupt or a post from outside.
        if (k->mode == SIM_CLOCK_VIRTUAL && !clock_held()) {
            if (clock_next_alarm() != UINT64_MAX) {
                idle_waits = 0;
                lk.unlock();
                clock_fire_next();
                lk.lock();
                continue;
            }
            if (!idle_wait(lk, h, std::chrono::seconds(1)) && ++idle_waits >= 5 &&
                !k->irq_line && highest_ready(k) < 0)
                sim_kernel_panic("deadlock: every thread is blocked and no timer is pending");
        } else {
            proc_clock_idle_begin(k);
            idle_wait(lk, h, std::chrono::milliseconds(500));
            proc_clock_idle_end(k);
        }
    }
    if (next_host != nullptr && next_host != h) hand_core_to(k, next_host);
    tl_ctx = saved_ctx;
    return next_host;
}

}  // namespace

// The CPU's own host thread schedules the first thread; after that the
// scheduler moves with the token, and this thread only reports the stop.
void cpu_main(Kernel *k) {
    tl_ctx = Ctx::Cpu;
    tl_kernel = k;
    std::unique_lock<std::mutex> lk(g_lock);
    Host *next = schedule(lk, k, &k->cpu);
    while (!k->stopping) {
        lk.unlock();
        if (next != nullptr) next->wake.release();
        next = nullptr;
        k->cpu.wake.acquire();
        lk.lock();
    }
    k->stopped = true;
    k->stopped_cv.notify_all();
}

}  // namespace simk
