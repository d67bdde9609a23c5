// Scheduler, threads and the timer list of the kernel stand-in.
//
// One big lock (g_lock) guards every kernel record. A host thread runs
// kernel-thread code only while it holds the CPU token (g_k->runner == its
// Host). The token is the CPU's (runner == &cpu) while the scheduler runs
// interrupt entries, picks the next thread or sits idle (moving virtual time
// forward); the scheduler runs on the host that gave the CPU up, so a switch
// wakes only the next thread. The CPU's own host thread schedules the first
// thread and reports the stop.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/futex.h>
#include <sys/syscall.h>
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

std::mutex g_lock;

// Until a kernel boots, services run as in kernel initialisation: objects
// can be created and taken without waiting, nothing is scheduled.
static Kernel *preboot_kernel() {
    Kernel *k = new Kernel;
    k->cpu.kernel = k;
    k->stopping = true;  // lets the first boot replace it
    k->preboot = true;
    return k;
}
Kernel *g_preboot = preboot_kernel();  // kept reachable for leak checkers
Kernel *g_k = g_preboot;
// g_k->system_state, for readers that take no lock (written under g_lock).
std::atomic<uint32_t> g_system_state{TX_INITIALIZE_IN_PROGRESS};

void set_system_state(Kernel *k, uint32_t state) {
    k->system_state = state;
    if (k == g_k) g_system_state.store(state, std::memory_order_release);
}

thread_local Ctx tl_ctx = Ctx::Outside;
thread_local TX_THREAD *tl_self = nullptr;
thread_local Kernel *tl_kernel = nullptr;

bool cpu_wanted() {
    return tl_ctx == Ctx::Thread && tl_kernel->attention.load(std::memory_order_relaxed);
}

namespace {


// ---- ready lists -------------------------------------------------------

void map_set(Kernel *k, uint32_t p) { k->ready_map[p >> 6] |= 1ull << (p & 63); }
void map_clear(Kernel *k, uint32_t p) { k->ready_map[p >> 6] &= ~(1ull << (p & 63)); }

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

// ---- timer list --------------------------------------------------------

void rearm_internal_tick(Kernel *k);

void timer_insert(Kernel *k, tx_timer_entry *e) {
    e->seq = k->timer_seq++;
    e->active = 1;
    tx_timer_entry **pp = &k->timers;
    while (*pp && (*pp)->expiry_tick <= e->expiry_tick) pp = &(*pp)->next;
    e->next = *pp;
    *pp = e;
    rearm_internal_tick(k);
}

void timer_remove(Kernel *k, tx_timer_entry *e) {
    if (!e->active) return;
    for (tx_timer_entry **pp = &k->timers; *pp; pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            break;
        }
    }
    e->next = nullptr;
    e->active = 0;
}

void tick_alarm_fire(sim_alarm *, void *ctx) {
    auto *k = static_cast<Kernel *>(ctx);
    std::lock_guard<std::mutex> g(g_lock);
    if (k != g_k || k->external_tick) return;
    k->tick_alarm_at = UINT64_MAX;
    k->tick_due = true;
    k->attention = true;
    notify_cpu(k);
}

// The stand-in's own tick: one alarm at the counter value of the next tick
// at which anything falls due, so idle stretches cost nothing.
void rearm_internal_tick(Kernel *k) {
    if (k->external_tick || k->stopping) return;
    uint64_t next_tick = UINT64_MAX;
    if (k->timers) next_tick = k->timers->expiry_tick;
    TX_THREAD *c = k->current;
    if (c && c->time_slice && c->state == TX_READY) {
        uint64_t s = k->tick + (c->slice_left ? c->slice_left : 1);
        if (s < next_tick) next_tick = s;
    }
    if (next_tick == UINT64_MAX) {
        if (k->tick_alarm_at != UINT64_MAX) {
            sim_alarm_cancel(&k->tick_alarm);
            k->tick_alarm_at = UINT64_MAX;
        }
        return;
    }
    uint64_t at = (next_tick - k->tick_offset) * TX_TICK_COUNTS;
    if (at == k->tick_alarm_at) return;
    k->tick_alarm_at = at;
    clock_arm(&k->tick_alarm, at);
}

void process_ticks(Kernel *k, uint64_t new_tick);

// With the stand-in's own tick the kernel tick is the counter in 10 ms
// units. The list is only stepped when something falls due, so bring it up
// to date before anything reads or arms against it.
void sync_tick(Kernel *k) {
    if (k->external_tick || !k->scheduling || k->preboot) return;
    uint64_t now_tick = sim_clock_now() / TX_TICK_COUNTS + k->tick_offset;
    if (now_tick > k->tick) {
        process_ticks(k, now_tick);
        rearm_internal_tick(k);
    }
}

// ---- waking and blocking -----------------------------------------------

void recompute_priority(Kernel *k, TX_THREAD *t, int depth = 0);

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
void wait_token(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h, Host *next = nullptr) {
    while (k->runner != h || k->stopping) {
        lk.unlock();
        if (next != nullptr && next != h) next->wake.release();
        next = nullptr;
        h->wake.acquire();
        lk.lock();
    }
}

[[noreturn]] void park_forever(std::unique_lock<std::mutex> &lk, Host *h, Host *next = nullptr) {
    lk.unlock();
    if (next != nullptr && next != h) next->wake.release();
    for (;;) h->wake.acquire();
}

Host *schedule(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h);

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

uint32_t ticks_of(uint32_t wait, bool *deferrable) {
    *deferrable = false;
    if (wait == TX_WAIT_FOREVER) return wait;
    if (wait & TX_WAIT_DEFERRABLE) {
        *deferrable = true;
        return wait & ~TX_WAIT_DEFERRABLE;
    }
    return wait;
}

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

// ---- priority inheritance ----------------------------------------------

void set_priority(Kernel *k, TX_THREAD *t, uint32_t p) {
    if (t->priority == p) return;
    bool ready = t->state == TX_READY && on_ready_list(k, t);
    if (ready) ready_remove(k, t);
    t->priority = p;
    if (ready) {
        if (t == k->current) ready_push_front(k, t);
        else ready_append(k, t);
    }
    k->attention = true;
}

void recompute_priority(Kernel *k, TX_THREAD *t, int depth) {
    uint32_t p = t->base_priority;
    for (TX_MUTEX *m = t->owned_mutexes; m; m = m->owned_next) {
        if (!m->inherit) continue;
        for (TX_THREAD *w = m->waiters.head; w; w = w->wait_next)
            if (w->priority < p) p = w->priority;
    }
    set_priority(k, t, p);
    // Pass the change on to whoever owns the mutex this thread waits for.
    if (depth < 16 && t->state == TX_MUTEX_SUSP && t->wait_object) {
        TX_MUTEX *m = static_cast<TX_MUTEX *>(t->wait_object);
        if (m->owner && m->inherit && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu))
            recompute_priority(k, m->owner, depth + 1);
    }
}

void owned_remove(TX_THREAD *t, TX_MUTEX *m) {
    for (TX_MUTEX **pp = &t->owned_mutexes; *pp; pp = &(*pp)->owned_next) {
        if (*pp == m) {
            *pp = m->owned_next;
            m->owned_next = nullptr;
            return;
        }
    }
}

void mutex_hand_over(Kernel *k, TX_MUTEX *m);

// A thread that ends gives up every mutex it holds.
void release_all_mutexes(Kernel *k, TX_THREAD *t) {
    while (TX_MUTEX *m = t->owned_mutexes) {
        owned_remove(t, m);
        m->owner = nullptr;
        m->count = 0;
        mutex_hand_over(k, m);
    }
}

// ---- the CPU thread ----------------------------------------------------

void timer_thread_entry(uint32_t);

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
            if (k->irq_line || k->tick_due || (best >= 0 && static_cast<uint32_t>(best) < w->priority)) {
                k->wfi_thread = nullptr;
                k->runner = next_host = w->host;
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
    tl_ctx = saved_ctx;
    return next_host;
}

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

// ---- ticks and timers --------------------------------------------------

void process_ticks(Kernel *k, uint64_t new_tick) {
    uint64_t elapsed = new_tick - k->tick;
    k->tick = new_tick;
    bool timers_expired = false;
    while (k->timers && k->timers->expiry_tick <= k->tick) {
        tx_timer_entry *e = k->timers;
        k->timers = e->next;
        e->next = nullptr;
        e->active = 0;
        if (e->reload_ticks) {
            e->expiry_tick = k->tick + e->reload_ticks;
            e->seq = k->timer_seq++;
            e->active = 1;
            tx_timer_entry **pp = &k->timers;
            while (*pp && (*pp)->expiry_tick <= e->expiry_tick) pp = &(*pp)->next;
            e->next = *pp;
            *pp = e;
        }
        if (e->expire == timeout_expire) {
            timeout_expire(e);
        } else {
            TX_TIMER *t = reinterpret_cast<TX_TIMER *>(reinterpret_cast<char *>(e) -
                                                       offsetof(TX_TIMER, entry));
            // Queue for the timer thread unless it is queued already.
            if (!t->expired_queued) {
                t->expired_queued = 1;
                t->expired_next = nullptr;
                if (k->expired_tail) k->expired_tail->expired_next = t;
                else k->expired_head = t;
                k->expired_tail = t;
            }
            timers_expired = true;
        }
    }
    // Time slices.
    TX_THREAD *c = k->current;
    if (c && c->time_slice && c->state == TX_READY) {
        if (c->slice_left > elapsed) {
            c->slice_left -= static_cast<uint32_t>(elapsed);
        } else {
            c->slice_left = c->time_slice;
            if (k->ready_head[c->priority] != k->ready_tail[c->priority]) {
                ready_remove(k, c);
                ready_append(k, c);
            }
        }
    }
    if (timers_expired && k->timer_thread.state == TX_SUSPENDED) {
        k->timer_thread.state = TX_READY;
        ready_append(k, &k->timer_thread);
    }
    k->attention = true;
}

}  // namespace
}  // namespace simk

using namespace simk;

namespace simk {
namespace {

// Lock and the kernel of the caller. Kernel calls from a thread of an old
// kernel (parked, never runs) cannot happen; calls from outside any kernel
// thread (host threads acting as hardware) use the current kernel.
struct KLock {
    std::unique_lock<std::mutex> lk{g_lock};
    Kernel *k = g_k;
};

bool from_isr(Kernel *k) {
    return k->system_state != 0 && k->system_state != TX_INITIALIZE_IN_PROGRESS &&
           k->system_state != TX_INITIALIZE_ALMOST_DONE;
}

bool can_wait(Kernel *k) {
    return tl_ctx == Ctx::Thread && k->system_state == 0 && k->scheduling;
}

// A waiting call from where no wait is possible.
uint32_t wait_refused(Kernel *k, uint32_t wait) {
    if (wait == TX_NO_WAIT) return TX_SUCCESS;
    if (from_isr(k)) sim_kernel_panic("a thread wait was attempted from interrupt context");
    return TX_WAIT_ERROR;
}

void host_thread_main(Host *h) {
    tl_ctx = Ctx::Thread;
    tl_self = h->tcb;
    tl_kernel = h->kernel;
    TX_THREAD *t = h->tcb;
    Kernel *k = h->kernel;
    {
        std::unique_lock<std::mutex> lk(g_lock);
        wait_token(lk, k, h);
    }
    t->entry(t->input);
    std::unique_lock<std::mutex> lk(g_lock);
    t->state = TX_COMPLETED;
    release_all_mutexes(k, t);
    ready_remove(k, t);
    timer_remove(k, &t->timeout);
    k->current = nullptr;
    leave_cpu(lk, k, h);
}

void start_host(Kernel *k, TX_THREAD *t) {
    Host *h = new Host;  // never freed; see Host
    h->tcb = t;
    h->kernel = k;
    t->host = h;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#ifdef ZV_SANITIZE
    pthread_attr_setstacksize(&attr, 8u << 20);
#else
    pthread_attr_setstacksize(&attr, 2u << 20);
#endif
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void *arg) -> void * {
            host_thread_main(static_cast<Host *>(arg));
            return nullptr;
        },
        h);
    pthread_attr_destroy(&attr);
    if (rc != 0) sim_kernel_panic("cannot create a host thread (%d)", rc);
    proc_clock_add_host(k, tid);
    pthread_detach(tid);
}

void make_ready(Kernel *k, TX_THREAD *t) {
    t->state = TX_READY;
    ready_append(k, t);
    k->attention = true;
    notify_cpu(k);
}

// End of a thread by terminate: leaves every list and never runs again.
void end_thread(Kernel *k, TX_THREAD *t, uint32_t final_state) {
    if (is_waiting(t)) {
        timer_remove(k, &t->timeout);
        if (t->wait_list) wait_list_remove(t->wait_list, t);
        void *obj = t->wait_object;
        t->wait_list = nullptr;
        t->wait_object = nullptr;
        if (obj && *static_cast<uint32_t *>(obj) == TX_MUTEX_ID) {
            TX_MUTEX *m = static_cast<TX_MUTEX *>(obj);
            if (m->owner && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu))
                recompute_priority(k, m->owner);
        }
    }
    ready_remove(k, t);
    t->state = final_state;
    t->suspend_pending = 0;
    release_all_mutexes(k, t);
    if (k->current == t) k->current = nullptr;
    if (k->exception_thread == t) k->exception_thread = nullptr;
}

void timer_thread_entry(uint32_t) {
    for (;;) {
        std::unique_lock<std::mutex> lk(g_lock);
        Kernel *k = tl_kernel;
        while (TX_TIMER *t = k->expired_head) {
            k->expired_head = t->expired_next;
            if (!k->expired_head) k->expired_tail = nullptr;
            t->expired_next = nullptr;
            t->expired_queued = 0;
            if (t->id != TX_TIMER_ID) continue;
            void (*fn)(uint32_t) = t->function;
            uint32_t input = t->input;
            lk.unlock();
            fn(input);
            lk.lock();
        }
        TX_THREAD *self = tl_self;
        self->state = TX_SUSPENDED;
        ready_remove(k, self);
        k->current = nullptr;
        give_cpu(lk, k, self);
    }
}

// Deleting an object releases its waiters with TX_DELETED.
template <class Object>
uint32_t delete_object(Object *o, uint32_t id, uint32_t error) {
    if (!o || o->id != id) return error;
    KLock l;
    while (TX_THREAD *w = o->waiters.head) wake(l.k, w, TX_DELETED);
    o->id = 0;
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

uint32_t thread_check(TX_THREAD *t) { return (t && t->id == TX_THREAD_ID) ? TX_SUCCESS : TX_THREAD_ERROR; }

}  // namespace
}  // namespace simk

extern "C" {

// ---- threads -------------------------------------------------------------

uint32_t tx_thread_create(TX_THREAD *t, const char *name, void (*entry)(uint32_t), uint32_t input,
                          void *stack_start, uint32_t stack_size, uint32_t priority,
                          uint32_t preempt_threshold, uint32_t time_slice, uint32_t auto_start) {
    if (!t || t->id == TX_THREAD_ID) return TX_THREAD_ERROR;
    if (!entry || !stack_start) return TX_PTR_ERROR;
    if (stack_size < 200) return TX_SIZE_ERROR;
    if (priority >= TX_MAX_PRIORITIES) return TX_PRIORITY_ERROR;
    if (preempt_threshold > priority) return TX_THRESH_ERROR;
    if (auto_start > TX_AUTO_START) return TX_START_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (k->preboot) sim_kernel_panic("tx_thread_create before the kernel was booted");
    if (from_isr(k)) return TX_CALLER_ERROR;
    std::memset(t, 0, sizeof *t);
    t->id = TX_THREAD_ID;
    t->name = name;
    t->entry = entry;
    t->input = input;
    t->stack_start = stack_start;
    t->stack_size = stack_size;
    t->priority = t->base_priority = priority;
    t->preempt_threshold = t->user_threshold = preempt_threshold;
    t->time_slice = time_slice;
    t->slice_left = time_slice;
    t->state = TX_SUSPENDED;
    t->created_next = k->created;
    k->created = t;
    start_host(k, t);
    if (auto_start) {
        make_ready(k, t);
        preempt_check(l.lk, k);
    }
    return TX_SUCCESS;
}

uint32_t tx_thread_delete(TX_THREAD *t) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    if (from_isr(l.k)) return TX_CALLER_ERROR;
    if (t->state != TX_COMPLETED && t->state != TX_TERMINATED) return TX_DELETE_ERROR;
    for (TX_THREAD **pp = &l.k->created; *pp; pp = &(*pp)->created_next) {
        if (*pp == t) {
            *pp = t->created_next;
            break;
        }
    }
    t->id = 0;
    return TX_SUCCESS;
}

uint32_t tx_thread_terminate(TX_THREAD *t) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (from_isr(k)) return TX_CALLER_ERROR;
    if (t->state == TX_COMPLETED || t->state == TX_TERMINATED) return TX_SUCCESS;
    end_thread(k, t, TX_TERMINATED);
    if (tl_ctx == Ctx::Thread && tl_self == t) leave_cpu(l.lk, k, t->host);
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

uint32_t tx_thread_suspend(TX_THREAD *t) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (t->state == TX_COMPLETED || t->state == TX_TERMINATED) return TX_SUSPEND_ERROR;
    if (t->state == TX_SUSPENDED) return TX_SUCCESS;
    if (is_waiting(t)) {
        t->suspend_pending = 1;
        return TX_SUCCESS;
    }
    if (tl_ctx == Ctx::Thread && tl_self == t) {
        if (!can_wait(k)) return TX_SUSPEND_ERROR;
        t->state = TX_SUSPENDED;
        ready_remove(k, t);
        k->current = nullptr;
        give_cpu(l.lk, k, t);
        return TX_SUCCESS;
    }
    t->state = TX_SUSPENDED;
    ready_remove(k, t);
    if (k->current == t) k->current = nullptr;
    return TX_SUCCESS;
}

uint32_t tx_thread_resume(TX_THREAD *t) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (t->state == TX_SUSPENDED) {
        make_ready(k, t);
        preempt_check(l.lk, k);
        return TX_SUCCESS;
    }
    if (t->suspend_pending) {
        t->suspend_pending = 0;
        return TX_SUSPEND_LIFTED;
    }
    return TX_RESUME_ERROR;
}

uint32_t tx_thread_sleep(uint32_t ticks) {
    KLock l;
    Kernel *k = l.k;
    if (!k || !can_wait(k) || tl_self == &k->timer_thread) return TX_CALLER_ERROR;
    if (ticks == 0 || ticks == TX_WAIT_DEFERRABLE) return TX_SUCCESS;
    return block(l.lk, k, TX_SLEEP, nullptr, nullptr, ticks, TX_SUCCESS);
}

void tx_thread_relinquish(void) {
    KLock l;
    Kernel *k = l.k;
    if (tl_ctx != Ctx::Thread || !k->scheduling) return;
    TX_THREAD *self = tl_self;
    ready_remove(k, self);
    ready_append(k, self);
    k->current = nullptr;  // let the scheduler pick the head of the list
    give_cpu(l.lk, k, self);
}

uint32_t tx_thread_wait_abort(TX_THREAD *t) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    if (!is_waiting(t)) return TX_WAIT_ABORT_ERROR;
    t->suspend_pending = 0;
    wake(l.k, t, TX_WAIT_ABORTED);
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

uint32_t tx_thread_priority_change(TX_THREAD *t, uint32_t p, uint32_t *old) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    if (p >= TX_MAX_PRIORITIES) return TX_PRIORITY_ERROR;
    if (!old) return TX_PTR_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (from_isr(k)) return TX_CALLER_ERROR;
    *old = t->base_priority;
    t->base_priority = p;
    t->preempt_threshold = p;  // a priority change resets the threshold
    t->user_threshold = p;
    recompute_priority(k, t);
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

uint32_t tx_thread_preemption_change(TX_THREAD *t, uint32_t th, uint32_t *old) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    if (!old) return TX_PTR_ERROR;
    if (th > t->base_priority) return TX_THRESH_ERROR;
    KLock l;
    *old = t->user_threshold;
    t->user_threshold = t->preempt_threshold = th;
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

TX_THREAD *tx_thread_identify(void) {
    if (tl_ctx == Ctx::Thread) return tl_self;
    // While a kernel initialises no thread has run yet.
    if (g_system_state.load(std::memory_order_acquire) == TX_INITIALIZE_IN_PROGRESS) return nullptr;
    KLock l;
    return l.k ? l.k->current : nullptr;
}

uint32_t tx_thread_info_get(TX_THREAD *t, const char **name, uint32_t *state, uint32_t *run_count,
                            uint32_t *priority, uint32_t *threshold, uint32_t *time_slice,
                            TX_THREAD **next) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    if (name) *name = t->name;
    if (state) *state = t->state;
    if (run_count) *run_count = t->run_count;
    if (priority) *priority = t->priority;
    if (threshold) *threshold = t->preempt_threshold;
    if (time_slice) *time_slice = t->time_slice;
    if (next) *next = t->created_next;
    return TX_SUCCESS;
}

void tx_thread_switch_hook_set(void (*hook)(TX_THREAD *)) {
    KLock l;
    l.k->switch_hook = hook;
}

TX_THREAD *tx_thread_created_first(void) {
    KLock l;
    return l.k ? l.k->created : nullptr;
}

// ---- mutexes ---------------------------------------------------------------

uint32_t tx_mutex_create(TX_MUTEX *m, const char *name, uint32_t inherit) {
    if (!m || m->id == TX_MUTEX_ID) return TX_MUTEX_ERROR;
    if (inherit > TX_INHERIT) return TX_INHERIT_ERROR;
    KLock l;
    std::memset(m, 0, sizeof *m);
    m->id = TX_MUTEX_ID;
    m->name = name;
    m->inherit = inherit;
    return TX_SUCCESS;
}

uint32_t tx_mutex_delete(TX_MUTEX *m) {
    if (!m || m->id != TX_MUTEX_ID) return TX_MUTEX_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (m->owner && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu)) {
        owned_remove(m->owner, m);
        recompute_priority(k, m->owner);
    }
    while (TX_THREAD *w = m->waiters.head) wake(k, w, TX_DELETED);
    m->id = 0;
    m->owner = nullptr;
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

namespace simk {
namespace {
TX_THREAD *isr_owner(Kernel *k) { return reinterpret_cast<TX_THREAD *>(&k->cpu); }

void mutex_take(Kernel *k, TX_MUTEX *m, TX_THREAD *t) {
    m->owner = t;
    m->count = 1;
    if (t != isr_owner(k)) {
        m->owned_next = t->owned_mutexes;
        t->owned_mutexes = m;
    }
}
}  // namespace
}  // namespace simk

}  // extern "C"

namespace simk {
namespace {
void mutex_hand_over(Kernel *k, TX_MUTEX *m) {
    // The most urgent waiter gets the mutex (first come among equals).
    TX_THREAD *best = nullptr;
    for (TX_THREAD *w = m->waiters.head; w; w = w->wait_next)
        if (!best || w->priority < best->priority) best = w;
    if (!best) return;
    mutex_take(k, m, best);
    wake(k, best, TX_SUCCESS);
    recompute_priority(k, best);
}
}  // namespace
}  // namespace simk

extern "C" {

uint32_t tx_mutex_get(TX_MUTEX *m, uint32_t wait) {
    if (!m || m->id != TX_MUTEX_ID) return TX_MUTEX_ERROR;
    KLock l;
    Kernel *k = l.k;
    TX_THREAD *self = (tl_ctx == Ctx::Thread && !from_isr(k)) ? tl_self : isr_owner(k);
    if (!m->owner) {
        mutex_take(k, m, self);
        return TX_SUCCESS;
    }
    if (m->owner == self) {
        m->count++;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NOT_AVAILABLE;
    if (!can_wait(k)) return wait_refused(k, wait);
    uint32_t rc = block(l.lk, k, TX_MUTEX_SUSP, m, &m->waiters, wait, TX_NOT_AVAILABLE);
    (void)0;
    return rc;
}

uint32_t tx_mutex_put(TX_MUTEX *m) {
    if (!m || m->id != TX_MUTEX_ID) return TX_MUTEX_ERROR;
    KLock l;
    Kernel *k = l.k;
    TX_THREAD *self = (tl_ctx == Ctx::Thread && !from_isr(k)) ? tl_self : isr_owner(k);
    if (m->owner != self || m->count == 0) return TX_NOT_OWNED;
    if (--m->count) return TX_SUCCESS;
    m->owner = nullptr;
    if (self != isr_owner(k)) {
        owned_remove(self, m);
        recompute_priority(k, self);
    }
    mutex_hand_over(k, m);
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

// ---- semaphores --------------------------------------------------------------

uint32_t tx_semaphore_create(TX_SEMAPHORE *s, const char *name, uint32_t initial) {
    if (!s || s->id == TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    std::memset(s, 0, sizeof *s);
    s->id = TX_SEMAPHORE_ID;
    s->name = name;
    s->count = initial;
    return TX_SUCCESS;
}

uint32_t tx_semaphore_delete(TX_SEMAPHORE *s) { return delete_object(s, TX_SEMAPHORE_ID, TX_SEMAPHORE_ERROR); }

uint32_t tx_semaphore_get(TX_SEMAPHORE *s, uint32_t wait) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (s->count) {
        s->count--;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NO_INSTANCE;
    if (!can_wait(k)) return wait_refused(k, wait);
    return block(l.lk, k, TX_SEMAPHORE_SUSP, s, &s->waiters, wait, TX_NO_INSTANCE);
}

uint32_t tx_semaphore_put(TX_SEMAPHORE *s) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    if (TX_THREAD *w = s->waiters.head) wake(l.k, w, TX_SUCCESS);
    else s->count++;
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

uint32_t tx_semaphore_prioritize(TX_SEMAPHORE *s) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    TX_THREAD *best = nullptr;
    for (TX_THREAD *w = s->waiters.head; w; w = w->wait_next)
        if (!best || w->priority < best->priority) best = w;
    if (best && best != s->waiters.head) {
        wait_list_remove(&s->waiters, best);
        best->wait_next = s->waiters.head;
        s->waiters.head = best;
        s->waiters.count++;
    }
    return TX_SUCCESS;
}

uint32_t tx_semaphore_info_get(TX_SEMAPHORE *s, const char **name, uint32_t *value,
                               TX_THREAD **first, uint32_t *count) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    if (name) *name = s->name;
    if (value) *value = s->count;
    if (first) *first = s->waiters.head;
    if (count) *count = s->waiters.count;
    return TX_SUCCESS;
}

// ---- event flags -------------------------------------------------------------

namespace simk {
namespace {
bool flags_match(uint32_t current, uint32_t req, uint32_t opt) {
    return (opt & TX_AND) ? (current & req) == req : (current & req) != 0;
}
}  // namespace
}  // namespace simk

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
    if (opt == TX_AND) {
        g->current &= flags;
        return TX_SUCCESS;
    }
    g->current |= flags;
    for (TX_THREAD *w = g->waiters.head; w;) {
        TX_THREAD *next = w->wait_next;
        uint32_t req = w->wait_info[0], wopt = w->wait_info[1];
        if (flags_match(g->current, req, wopt)) {
            *static_cast<uint32_t *>(w->wait_ptr) = g->current;
            if (wopt & TX_OR_CLEAR) g->current &= ~req;
            wake(k, w, TX_SUCCESS);
        }
        w = next;
    }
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

// ---- message queues ------------------------------------------------------------

namespace simk {
namespace {
enum : uint32_t { kQueueReceiver = 1, kQueueSender = 2, kQueueFrontSender = 3 };

void queue_put(TX_QUEUE *q, const void *msg, bool front) {
    size_t bytes = q->message_words * 4u;
    if (front) {
        if (q->read == q->start) q->read = q->end;
        q->read -= q->message_words;
        std::memcpy(q->read, msg, bytes);
    } else {
        std::memcpy(q->write, msg, bytes);
        q->write += q->message_words;
        if (q->write >= q->end) q->write = q->start;
    }
    q->enqueued++;
}

void queue_take(TX_QUEUE *q, void *msg) {
    std::memcpy(msg, q->read, q->message_words * 4u);
    q->read += q->message_words;
    if (q->read >= q->end) q->read = q->start;
    q->enqueued--;
}

uint32_t queue_send(TX_QUEUE *q, const void *msg, uint32_t wait, bool front) {
    if (!q || q->id != TX_QUEUE_ID) return TX_QUEUE_ERROR;
    if (!msg) return TX_PTR_ERROR;
    KLock l;
    Kernel *k = l.k;
    TX_THREAD *w = q->waiters.head;
    if (w && w->wait_info[0] == kQueueReceiver) {
        std::memcpy(w->wait_ptr, msg, q->message_words * 4u);
        wake(k, w, TX_SUCCESS);
        preempt_check(l.lk, k);
        return TX_SUCCESS;
    }
    if (q->enqueued < q->capacity) {
        queue_put(q, msg, front);
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_QUEUE_FULL;
    if (!can_wait(k)) return wait_refused(k, wait);
    TX_THREAD *self = tl_self;
    self->wait_info[0] = front ? kQueueFrontSender : kQueueSender;
    self->wait_ptr = const_cast<void *>(msg);
    return block(l.lk, k, TX_QUEUE_SUSP, q, &q->waiters, wait, TX_QUEUE_FULL);
}
}  // namespace
}  // namespace simk

uint32_t tx_queue_create(TX_QUEUE *q, const char *name, uint32_t words, void *start, uint32_t size) {
    if (!q || q->id == TX_QUEUE_ID) return TX_QUEUE_ERROR;
    if (!start) return TX_PTR_ERROR;
    if (words == 0 || words > 1024) return TX_SIZE_ERROR;
    uint32_t capacity = size / (words * 4u);
    if (capacity == 0) return TX_SIZE_ERROR;
    KLock l;
    std::memset(q, 0, sizeof *q);
    q->id = TX_QUEUE_ID;
    q->name = name;
    q->message_words = words;
    q->capacity = capacity;
    q->start = q->read = q->write = static_cast<uint32_t *>(start);
    q->end = q->start + capacity * words;
    return TX_SUCCESS;
}

uint32_t tx_queue_delete(TX_QUEUE *q) { return delete_object(q, TX_QUEUE_ID, TX_QUEUE_ERROR); }

uint32_t tx_queue_send(TX_QUEUE *q, const void *msg, uint32_t wait) { return queue_send(q, msg, wait, false); }
uint32_t tx_queue_front_send(TX_QUEUE *q, const void *msg, uint32_t wait) { return queue_send(q, msg, wait, true); }

uint32_t tx_queue_receive(TX_QUEUE *q, void *msg, uint32_t wait) {
    if (!q || q->id != TX_QUEUE_ID) return TX_QUEUE_ERROR;
    if (!msg) return TX_PTR_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (q->enqueued) {
        queue_take(q, msg);
        // A blocked sender's message takes the freed slot.
        TX_THREAD *w = q->waiters.head;
        if (w && w->wait_info[0] != kQueueReceiver) {
            queue_put(q, w->wait_ptr, w->wait_info[0] == kQueueFrontSender);
            wake(k, w, TX_SUCCESS);
            preempt_check(l.lk, k);
        }
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_QUEUE_EMPTY;
    if (!can_wait(k)) return wait_refused(k, wait);
    TX_THREAD *self = tl_self;
    self->wait_info[0] = kQueueReceiver;
    self->wait_ptr = msg;
    return block(l.lk, k, TX_QUEUE_SUSP, q, &q->waiters, wait, TX_QUEUE_EMPTY);
}

uint32_t tx_queue_flush(TX_QUEUE *q) {
    if (!q || q->id != TX_QUEUE_ID) return TX_QUEUE_ERROR;
    KLock l;
    q->enqueued = 0;
    q->read = q->write = q->start;
    // Senders blocked on a full queue are released as if their message went.
    bool woke = false;
    for (TX_THREAD *w = q->waiters.head; w;) {
        TX_THREAD *next = w->wait_next;
        if (w->wait_info[0] != kQueueReceiver) {
            wake(l.k, w, TX_SUCCESS);
            woke = true;
        }
        w = next;
    }
    if (woke) preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

uint32_t tx_queue_info_get(TX_QUEUE *q, const char **name, uint32_t *enqueued, uint32_t *available) {
    if (!q || q->id != TX_QUEUE_ID) return TX_QUEUE_ERROR;
    KLock l;
    if (name) *name = q->name;
    if (enqueued) *enqueued = q->enqueued;
    if (available) *available = q->capacity - q->enqueued;
    return TX_SUCCESS;
}

}  // extern "C"

// ---- byte pools --------------------------------------------------------------
//
// First fit over the caller's memory. Each block starts with a two-word
// header {size of the block including the header, owning pool or 0 if free}.

namespace simk {
namespace {
struct ByteHdr {
    uint64_t size;
    TX_BYTE_POOL *owner;
};
constexpr uint32_t kByteAlign = 16;
static_assert(sizeof(ByteHdr) == 16);

ByteHdr *byte_first(TX_BYTE_POOL *p) { return reinterpret_cast<ByteHdr *>(p->start); }
ByteHdr *byte_next(ByteHdr *h) { return reinterpret_cast<ByteHdr *>(reinterpret_cast<uint8_t *>(h) + h->size); }
bool byte_in(TX_BYTE_POOL *p, ByteHdr *h) {
    return reinterpret_cast<uint8_t *>(h) < p->start + p->size;
}

void *byte_try(TX_BYTE_POOL *p, uint32_t size) {
    uint64_t need = (uint64_t(size) + sizeof(ByteHdr) + kByteAlign - 1) & ~uint64_t(kByteAlign - 1);
    for (ByteHdr *h = byte_first(p); byte_in(p, h); h = byte_next(h)) {
        if (h->owner) continue;
        // Merge free neighbours lazily.
        while (byte_in(p, byte_next(h)) && !byte_next(h)->owner) {
            h->size += byte_next(h)->size;
            p->fragments--;
        }
        if (h->size < need) continue;
        if (h->size - need >= sizeof(ByteHdr) + kByteAlign) {
            ByteHdr *rest = reinterpret_cast<ByteHdr *>(reinterpret_cast<uint8_t *>(h) + need);
            rest->size = h->size - need;
            rest->owner = nullptr;
            h->size = need;
            p->fragments++;
        }
        h->owner = p;
        p->available -= static_cast<uint32_t>(h->size);
        return h + 1;
    }
    return nullptr;
}
}  // namespace
}  // namespace simk

extern "C" {

uint32_t tx_byte_pool_create(TX_BYTE_POOL *p, const char *name, void *start, uint32_t size) {
    if (!p || p->id == TX_BYTE_POOL_ID) return TX_POOL_ERROR;
    if (!start) return TX_PTR_ERROR;
    uintptr_t a = reinterpret_cast<uintptr_t>(start);
    uintptr_t aligned = (a + kByteAlign - 1) & ~uintptr_t(kByteAlign - 1);
    if (size < (aligned - a) + 2 * kByteAlign + sizeof(ByteHdr)) return TX_SIZE_ERROR;
    size -= static_cast<uint32_t>(aligned - a);
    size &= ~(kByteAlign - 1);
    KLock l;
    std::memset(p, 0, sizeof *p);
    p->id = TX_BYTE_POOL_ID;
    p->name = name;
    p->start = reinterpret_cast<uint8_t *>(aligned);
    p->size = size;
    p->available = size;
    p->fragments = 1;
    ByteHdr *h = byte_first(p);
    h->size = size;
    h->owner = nullptr;
    return TX_SUCCESS;
}

uint32_t tx_byte_pool_delete(TX_BYTE_POOL *p) { return delete_object(p, TX_BYTE_POOL_ID, TX_POOL_ERROR); }

uint32_t tx_byte_allocate(TX_BYTE_POOL *p, void **mem, uint32_t size, uint32_t wait) {
    if (!p || p->id != TX_BYTE_POOL_ID) return TX_POOL_ERROR;
    if (!mem) return TX_PTR_ERROR;
    if (size == 0 || size > p->size) return TX_SIZE_ERROR;
    KLock l;
    Kernel *k = l.k;
    *mem = nullptr;
    if (void *m = byte_try(p, size)) {
        *mem = m;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NO_MEMORY;
    if (!can_wait(k)) return wait_refused(k, wait);
    TX_THREAD *self = tl_self;
    self->wait_info[0] = size;
    self->wait_ptr = mem;
    return block(l.lk, k, TX_BYTE_MEMORY, p, &p->waiters, wait, TX_NO_MEMORY);
}

uint32_t tx_byte_release(void *mem) {
    if (!mem) return TX_PTR_ERROR;
    ByteHdr *h = static_cast<ByteHdr *>(mem) - 1;
    TX_BYTE_POOL *p = h->owner;
    if (!p || p->id != TX_BYTE_POOL_ID) return TX_PTR_ERROR;
    KLock l;
    h->owner = nullptr;
    p->available += static_cast<uint32_t>(h->size);
    bool woke = false;
    for (TX_THREAD *w = p->waiters.head; w;) {
        TX_THREAD *next = w->wait_next;
        if (void *m = byte_try(p, w->wait_info[0])) {
            *static_cast<void **>(w->wait_ptr) = m;
            wake(l.k, w, TX_SUCCESS);
            woke = true;
        } else {
            break;  // first come, first served
        }
        w = next;
    }
    if (woke) preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

// ---- block pools ---------------------------------------------------------------
//
// Each block is preceded by one pointer: the pool while allocated, the next
// free block while free.

uint32_t tx_block_pool_create(TX_BLOCK_POOL *p, const char *name, uint32_t block_size, void *start,
                              uint32_t size) {
    if (!p || p->id == TX_BLOCK_POOL_ID) return TX_POOL_ERROR;
    if (!start) return TX_PTR_ERROR;
    block_size = (block_size + sizeof(void *) - 1) & ~uint32_t(sizeof(void *) - 1);
    uint32_t stride = block_size + sizeof(void *);
    if (block_size == 0 || size < stride) return TX_SIZE_ERROR;
    KLock l;
    std::memset(p, 0, sizeof *p);
    p->id = TX_BLOCK_POOL_ID;
    p->name = name;
    p->start = static_cast<uint8_t *>(start);
    p->total_size = size;
    p->block_size = block_size;
    p->total = p->available = size / stride;
    uint8_t *prev = nullptr;
    for (uint32_t i = p->total; i-- > 0;) {
        uint8_t *b = p->start + i * stride;
        *reinterpret_cast<uint8_t **>(b) = prev;
        prev = b;
    }
    p->free_list = prev;
    return TX_SUCCESS;
}

uint32_t tx_block_pool_delete(TX_BLOCK_POOL *p) { return delete_object(p, TX_BLOCK_POOL_ID, TX_POOL_ERROR); }

uint32_t tx_block_allocate(TX_BLOCK_POOL *p, void **out, uint32_t wait) {
    if (!p || p->id != TX_BLOCK_POOL_ID) return TX_POOL_ERROR;
    if (!out) return TX_PTR_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (uint8_t *b = p->free_list) {
        p->free_list = *reinterpret_cast<uint8_t **>(b);
        *reinterpret_cast<TX_BLOCK_POOL **>(b) = p;
        p->available--;
        *out = b + sizeof(void *);
        return TX_SUCCESS;
    }
    *out = nullptr;
    if (wait == TX_NO_WAIT) return TX_NO_MEMORY;
    if (!can_wait(k)) return wait_refused(k, wait);
    tl_self->wait_ptr = out;
    return block(l.lk, k, TX_BLOCK_MEMORY, p, &p->waiters, wait, TX_NO_MEMORY);
}

uint32_t tx_block_release(void *mem) {
    if (!mem) return TX_PTR_ERROR;
    uint8_t *b = static_cast<uint8_t *>(mem) - sizeof(void *);
    TX_BLOCK_POOL *p = *reinterpret_cast<TX_BLOCK_POOL **>(b);
    if (!p || p->id != TX_BLOCK_POOL_ID || b < p->start || b >= p->start + p->total_size)
        return TX_PTR_ERROR;
    KLock l;
    if (TX_THREAD *w = p->waiters.head) {
        *static_cast<void **>(w->wait_ptr) = mem;  // straight to the first waiter
        wake(l.k, w, TX_SUCCESS);
        preempt_check(l.lk, l.k);
        return TX_SUCCESS;
    }
    *reinterpret_cast<uint8_t **>(b) = p->free_list;
    p->free_list = b;
    p->available++;
    return TX_SUCCESS;
}

}  // extern "C"

extern "C" {

// ---- application timers --------------------------------------------------------

namespace simk {
namespace {
void app_timer_expire(tx_timer_entry *) {}  // marker: queued for the timer thread
}  // namespace
}  // namespace simk

uint32_t tx_timer_create(TX_TIMER *t, const char *name, void (*fn)(uint32_t), uint32_t input,
                         uint32_t initial, uint32_t reschedule, uint32_t auto_activate) {
    if (!t || t->id == TX_TIMER_ID) return TX_TIMER_ERROR;
    if (!fn) return TX_PTR_ERROR;
    if (initial == 0) return TX_TICK_ERROR;
    if (auto_activate > TX_AUTO_ACTIVATE) return TX_ACTIVATE_ERROR;
    KLock l;
    std::memset(t, 0, sizeof *t);
    t->id = TX_TIMER_ID;
    t->name = name;
    t->function = fn;
    t->input = input;
    t->entry.expiry_tick = initial;  // holds the initial ticks while inactive
    t->entry.reload_ticks = reschedule;
    t->entry.expire = app_timer_expire;
    if (auto_activate) {
        sync_tick(l.k);
        t->entry.expiry_tick = l.k->tick + initial;
        timer_insert(l.k, &t->entry);
    }
    return TX_SUCCESS;
}

uint32_t tx_timer_delete(TX_TIMER *t) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    Kernel *k = l.k;
    timer_remove(k, &t->entry);
    // Off the timer thread's queue too: the record may be freed right after.
    if (t->expired_queued) {
        TX_TIMER *prev = nullptr;
        for (TX_TIMER *q = k->expired_head; q; prev = q, q = q->expired_next) {
            if (q != t) continue;
            if (prev) prev->expired_next = q->expired_next;
            else k->expired_head = q->expired_next;
            if (k->expired_tail == q) k->expired_tail = prev;
            break;
        }
        t->expired_queued = 0;
        t->expired_next = nullptr;
    }
    t->id = 0;
    return TX_SUCCESS;
}

uint32_t tx_timer_activate(TX_TIMER *t) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    if (t->entry.active) return TX_ACTIVATE_ERROR;
    uint64_t initial = t->entry.expiry_tick;
    if (initial == 0) return TX_ACTIVATE_ERROR;
    sync_tick(l.k);
    t->entry.expiry_tick = l.k->tick + initial;
    timer_insert(l.k, &t->entry);
    return TX_SUCCESS;
}

uint32_t tx_timer_deactivate(TX_TIMER *t) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    sync_tick(l.k);
    if (t->entry.active) {
        uint64_t remaining = t->entry.expiry_tick - l.k->tick;
        timer_remove(l.k, &t->entry);
        // Activating again continues with what was left.
        t->entry.expiry_tick = remaining ? remaining : 1;
    }
    return TX_SUCCESS;
}

uint32_t tx_timer_change(TX_TIMER *t, uint32_t initial, uint32_t reschedule) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    if (initial == 0) return TX_TICK_ERROR;
    KLock l;
    if (t->entry.active) return TX_ACTIVATE_ERROR;
    t->entry.expiry_tick = initial;
    t->entry.reload_ticks = reschedule;
    return TX_SUCCESS;
}

uint32_t tx_timer_info_get(TX_TIMER *t, const char **name, uint32_t *active, uint32_t *remaining,
                           uint32_t *reschedule) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    sync_tick(l.k);
    if (name) *name = t->name;
    if (active) *active = t->entry.active;
    if (remaining)
        *remaining = static_cast<uint32_t>(t->entry.active ? t->entry.expiry_tick - l.k->tick
                                                           : t->entry.expiry_tick);
    if (reschedule) *reschedule = t->entry.reload_ticks;
    return TX_SUCCESS;
}

// ---- time and the tick ---------------------------------------------------------

uint32_t tx_time_get(void) {
    KLock l;
    sync_tick(l.k);
    return static_cast<uint32_t>(l.k->tick);
}

void tx_time_set(uint32_t ticks) {
    KLock l;
    // Pending expiries keep their distance from now.
    sync_tick(l.k);
    int64_t shift = int64_t(ticks) - int64_t(l.k->tick);
    for (tx_timer_entry *e = l.k->timers; e; e = e->next) e->expiry_tick += shift;
    l.k->tick = ticks;
    l.k->tick_offset += shift;
    rearm_internal_tick(l.k);
}

void tx_timer_interrupt(void) {
    KLock l;
    process_ticks(l.k, l.k->tick + 1);
}

uint32_t tx_timer_ticks_to_next_expiry(void) {
    KLock l;
    sync_tick(l.k);
    for (tx_timer_entry *e = l.k->timers; e; e = e->next) {
        if (e->deferrable) continue;
        uint64_t d = e->expiry_tick > l.k->tick ? e->expiry_tick - l.k->tick : 0;
        return d >= 0xFFFFFFFFull ? 0xFFFFFFFEu : static_cast<uint32_t>(d);
    }
    return 0xFFFFFFFFu;
}

void tx_timer_advance(uint32_t n) {
    KLock l;
    if (n) process_ticks(l.k, l.k->tick + n);
    preempt_check(l.lk, l.k);
}

// ---- interrupts and system state -----------------------------------------------

uint32_t tx_interrupt_control(uint32_t posture) {
    KLock l;
    Kernel *k = l.k;
    if (!k) return TX_INT_ENABLE;
    uint32_t old = k->masked ? TX_INT_DISABLE : TX_INT_ENABLE;
    if (tl_ctx == Ctx::Thread && k->runner == tl_self->host) {
        k->masked = posture == TX_INT_DISABLE;
        tl_self->int_posture = k->masked;
        if (!k->masked) preempt_check(l.lk, k);
    } else if (tl_ctx == Ctx::Cpu || tl_ctx == Ctx::Outside) {
        // Interrupt context (or the boot thread before scheduling) keeps its
        // own posture; no interrupt nests inside an interrupt here.
        k->masked = posture == TX_INT_DISABLE;
    }
    return old;
}

uint32_t tx_thread_system_state(void) {
    return g_system_state.load(std::memory_order_acquire);
}

// ---- exception thread ----------------------------------------------------------

namespace {
std::atomic<tx_module_fault_fn> g_module_fault{nullptr};
std::atomic<sim_module_runner> g_module_runner{nullptr};
uint32_t g_kernel_call_page;                   // under g_lock
tx_module_kernel_call_fn g_kernel_call_entry;  // under g_lock

// Host entry of every module thread: the module runtime runs its code.
void module_thread_main(uint32_t input) {
    TX_THREAD *self = tl_self;
    const sim_module_runner run = g_module_runner.load();
    Host *h = self->host;
    if (run == nullptr || h->module == nullptr)
        sim_kernel_raise_exception(SIM_CPU_PREFETCH_ABORT, h->module_entry, 0);
    run(self, h->module, h->module_entry, input);
}
}  // namespace

int32_t tx_exception_wait(tx_exception_info *info) {
    for (;;) {
        {
            KLock l;
            Kernel *k = l.k;
            if (!info || tl_ctx != Ctx::Thread) return -1;
            TX_THREAD *self = tl_self;
            if (k->exception_thread && k->exception_thread != self) return -1;
            k->exception_thread = self;
            k->exception_out = info;
            k->exception_waiting = true;
            self->state = TX_SUSPENDED;
            ready_remove(k, self);
            k->current = nullptr;
            give_cpu(l.lk, k, self);
        }
        // A module thread's fault stops its module; the exception thread
        // serves it here and waits again.
        const tx_module_fault_fn handler = g_module_fault.load();
        if (info->thread == nullptr || tx_module_of_thread(info->thread) == nullptr ||
            handler == nullptr)
            return 0;
        handler(info);
    }
}

// ---- user modules ----------------------------------------------------------------

uint32_t tx_module_thread_create(TX_THREAD *t, const char *name, tx_module *module,
                                 uint32_t entry, uint32_t input, void *stack_start,
                                 uint32_t stack_size, uint32_t priority,
                                 uint32_t preempt_threshold, uint32_t time_slice,
                                 uint32_t auto_start) {
    if (!module || module->id != TX_MODULE_ID) return TX_PTR_ERROR;
    // Created suspended so that the module fields are set before it runs.
    const uint32_t r = tx_thread_create(t, name, module_thread_main, input, stack_start,
                                        stack_size, priority, preempt_threshold, time_slice,
                                        TX_DONT_START);
    if (r != TX_SUCCESS) return r;
    {
        KLock l;
        t->host->module = module;
        t->host->module_entry = entry;
    }
    return auto_start ? tx_thread_resume(t) : uint32_t{TX_SUCCESS};
}

tx_module *tx_module_of_thread(TX_THREAD *t) {
    return t && t->id == TX_THREAD_ID && t->host ? t->host->module : nullptr;
}

tx_module *tx_module_of_current(void) {
    return tl_ctx == Ctx::Thread && tl_self && tl_self->host ? tl_self->host->module : nullptr;
}

void tx_module_kernel_call_set(uint32_t page_address, tx_module_kernel_call_fn entry) {
    std::lock_guard<std::mutex> g(g_lock);
    g_kernel_call_page = page_address;
    g_kernel_call_entry = entry;
}

void tx_module_fault_handler_set(tx_module_fault_fn handler) { g_module_fault.store(handler); }

void sim_kernel_module_runner_set(sim_module_runner runner) { g_module_runner.store(runner); }

uint32_t sim_kernel_module_kernel_call(tx_module_kernel_call_fn *entry) {
    std::lock_guard<std::mutex> g(g_lock);
    if (entry) *entry = g_kernel_call_entry;
    return g_kernel_call_page;
}

void sim_kernel_raise_exception(uint32_t cause, uint32_t address, uint32_t status) {
    KLock l;
    Kernel *k = l.k;
    if (tl_ctx != Ctx::Thread) sim_kernel_panic("processor exception outside a thread");
    TX_THREAD *self = tl_self;
    if (!k->exception_thread || !k->exception_waiting)
        sim_kernel_panic("processor exception (cause %u, address 0x%08x) in \"%s\" with no "
                         "exception thread",
                         cause, address, self->name ? self->name : "?");
    *k->exception_out = tx_exception_info{self, cause, address, status};
    k->exception_waiting = false;
    end_thread(k, self, TX_SUSPENDED);  // the faulting thread never continues
    TX_THREAD *x = k->exception_thread;
    make_ready(k, x);
    leave_cpu(l.lk, k, self->host);
}

// ---- CPU interface ---------------------------------------------------------------

void sim_cpu_set_irq_line(int asserted) {
    KLock l;
    Kernel *k = l.k;
    if (!k) return;
    k->irq_line = asserted != 0;
    if (asserted) {
        k->attention = true;
        notify_cpu(k);
    }
}

void sim_cpu_set_irq_entry(void (*entry)(void)) {
    KLock l;
    if (l.k) l.k->irq_entry = entry;
}

void sim_kernel_preempt_point(void) {
    if (tl_ctx != Ctx::Thread) return;
    Kernel *k = tl_kernel;
    if (!k->attention.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> lk(g_lock);
    preempt_check(lk, k);
}

void sim_cpu_wfi(void) {
    KLock l;
    Kernel *k = l.k;
    if (tl_ctx != Ctx::Thread || !k->scheduling) return;
    if (k->irq_line || k->tick_due) return;
    TX_THREAD *self = tl_self;
    self->int_posture = k->masked;
    k->wfi_thread = self;
    give_cpu(l.lk, k, self);
    k->masked = self->int_posture != 0;
    // Unmasked: take what woke us right away.
    if (!k->masked) preempt_check(l.lk, k);
}

// ---- boot, run and stop ----------------------------------------------------------

void sim_kernel_boot(enum sim_clock_mode mode, void (*app_define)(void *)) {
    Kernel *k;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_k && !g_k->stopping) sim_kernel_panic("a kernel is already running");
        k = new Kernel;  // never freed: parked threads of this kernel refer to it
        k->mode = mode;
        k->cpu.kernel = k;
        // Set once, before the alarm is first armed: the clock's thread
        // reads them after taking the alarm off its list, without a lock.
        k->tick_alarm.fire = tick_alarm_fire;
        k->tick_alarm.ctx = k;
        g_k = k;
        g_system_state.store(k->system_state, std::memory_order_release);
    }
    clock_reset(mode);
    static uint8_t timer_stack[4096];
    tx_thread_create(&k->timer_thread, "System Timer Thread", timer_thread_entry, 0, timer_stack,
                     sizeof timer_stack, 0, 0, TX_NO_TIME_SLICE, TX_DONT_START);
    // The initialisation context: no waits, no switches.
    Ctx saved = tl_ctx;
    tl_ctx = Ctx::Outside;
    static uint8_t first_free[64];
    if (app_define) app_define(first_free);
    std::unique_lock<std::mutex> lk(g_lock);
    set_system_state(k, 0);
    k->masked = false;
    k->scheduling = true;
    k->runner = &k->cpu;
    k->sched_host = &k->cpu;
    std::thread cpu(cpu_main, k);
    proc_clock_add_host(k, cpu.native_handle());
    cpu.detach();
    proc_clock_start(k);
    if (mode == SIM_CLOCK_REAL) clock_start_real_thread(k);
    rearm_internal_tick(k);
    k->stopped_cv.wait(lk, [&] { return k->stopped; });
    tl_ctx = saved;
}

void sim_kernel_stop(void) {
    std::unique_lock<std::mutex> lk(g_lock);
    Kernel *k = g_k;
    if (!k || k->stopping) return;
    k->stopping = true;
    k->cpu.wake.release();  // the CPU thread reports the stop
    notify_cpu(k);
    k->halt_cv.notify_all();
    clock_wake();
    if (tl_ctx == Ctx::Thread && tl_kernel == k) park_forever(lk, tl_self->host);
}

namespace {
// The kernel whose CPU this thread asked to halt (null: none, or the caller
// held the CPU itself and asked nothing).
thread_local Kernel *tl_halted = nullptr;
}  // namespace

int sim_cpu_halt(int timeout_ms) {
    std::unique_lock<std::mutex> lk(g_lock);
    Kernel *k = g_k;
    tl_halted = nullptr;
    if (!k || k->preboot || k->stopping) return 0;
    if (tl_kernel == k && (tl_ctx == Ctx::Cpu || (tl_ctx == Ctx::Thread && k->runner == tl_self->host)))
        return 1;
    k->halt_requests++;
    tl_halted = k;
    k->attention = true;
    notify_cpu(k);
    return k->halt_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                               [&] { return k->halted || k->stopping; }) &&
                   k->halted
               ? 1
               : 0;
}

void sim_cpu_resume(void) {
    std::lock_guard<std::mutex> g(g_lock);
    Kernel *k = tl_halted;
    tl_halted = nullptr;
    if (!k || k->halt_requests == 0) return;
    if (--k->halt_requests == 0) k->halt_cv.notify_all();
}

namespace simk {
namespace {
struct RunCtx {
    void (*body)(void *);
    void *ctx;
    uint32_t priority;
    TX_THREAD thread;
    uint8_t stack[4096];
};
RunCtx *g_run;

void run_entry(uint32_t) {
    g_run->body(g_run->ctx);
    sim_kernel_stop();
}

void run_define(void *) {
    tx_thread_create(&g_run->thread, "test", run_entry, 0, g_run->stack, sizeof g_run->stack,
                     g_run->priority, g_run->priority, TX_NO_TIME_SLICE, TX_AUTO_START);
}
}  // namespace
}  // namespace simk

void sim_kernel_run(enum sim_clock_mode mode, void (*body)(void *), void *ctx, uint32_t priority) {
    g_run = new RunCtx{body, ctx, priority, {}, {}};  // the thread record outlives the run
    sim_kernel_boot(mode, run_define);
}

enum sim_clock_mode sim_kernel_clock_mode(void) {
    KLock l;
    return l.k ? l.k->mode : SIM_CLOCK_VIRTUAL;
}

void sim_kernel_use_external_tick(void) {
    KLock l;
    l.k->external_tick = true;
    if (l.k->tick_alarm_at != UINT64_MAX) {
        sim_alarm_cancel(&l.k->tick_alarm);
        l.k->tick_alarm_at = UINT64_MAX;
    }
}

void sim_kernel_panic(const char *fmt, ...) {
    std::fprintf(stderr, "sim kernel: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

}  // extern "C"
