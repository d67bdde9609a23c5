// Threads of the kernel stand-in: each kernel thread is a host thread that
// runs only while it holds the CPU token.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>

#include "kernel_internal.h"

namespace simk {

namespace {
// Runs each kernel thread on a detached host thread that parks in wait_token until the scheduler
// lets it in, then calls the entry function. The service calls change a thread's state, ready list
// and k->current under the kernel lock, then reach preempt_check, give_cpu or leave_cpu where the
// CPU may have to change hands. A thread ends by returning from its entry or through end_thread,
// and its control block can be deleted only after that.
void host_thread_main(Host *h) {
    tl_ctx = Ctx::Thread;
    tl_self = h->tcb;
    tl_kernel = h->kernel;
    if (sched_getaffinity(0, sizeof h->home, &h->home) != 0) CPU_ZERO(&h->home);
    // Stored with release order after home is filled in, so a reader that loads the tid with
    // acquire order also sees home.
    h->tid.store(static_cast<int>(gettid()), std::memory_order_release);
    TX_THREAD *t = h->tcb;
    // The host's tools (top -H, perf) show the kernel thread's name.
    if (t->name != nullptr) {
        // Linux allows 15 characters and a terminator; snprintf cuts a longer name, which
        // pthread_setname_np would reject.
        char name[16];
        snprintf(name, sizeof name, "%s", t->name);
        pthread_setname_np(pthread_self(), name);
    }
    Kernel *k = h->kernel;
    {
        // The inner scope drops the lock before the entry function runs, because the kernel calls
        // it makes take the lock themselves.
        std::unique_lock<std::mutex> lk(g_lock);
        wait_token(lk, k, h);
    }
    t->entry(t->input);
    std::unique_lock<std::mutex> lk(g_lock);
    // Returning from the entry completes the thread. Mutexes, ready list and time-out are all
    // cleared under one hold of the lock, before the CPU is passed on.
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
    // Linked before pthread_create, so the control block already has its host when the new thread
    // starts.
    t->host = h;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#ifdef ZV_SANITIZE
    pthread_attr_setstacksize(&attr, 8u << 20);
#else
    // This is 2 MiB of host stack. The entry function runs on it, while the caller's stack_start
    // and stack_size are only recorded.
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
    // Done before the detach: until then the handle stays valid even if the host thread has
    // already ended.
    proc_clock_add_host(k, h, tid);
    pthread_detach(tid);
}
}  // namespace

// Appends at the tail, behind threads already ready, and flags the CPU. It does not switch by
// itself, so callers in thread services follow it with preempt_check.
void make_ready(Kernel *k, TX_THREAD *t) {
    t->state = TX_READY;
    ready_append(k, t);
    k->attention = true;
    notify_cpu(k);
}

// End of a thread by terminate: leaves every list and never runs again.
void end_thread(Kernel *k, TX_THREAD *t, uint32_t final_state) {
    // A waiting thread has to leave both the timer list and the wait list, or a later expiry or
    // put would find a dead thread there.
    if (is_waiting(t)) {
        timer_remove(k, &t->timeout);
        if (t->wait_list) wait_list_remove(t->wait_list, t);
        void *obj = t->wait_object;
        t->wait_list = nullptr;
        t->wait_object = nullptr;
        // Reads the first word of the object as its id, so every object stored in wait_object must
        // begin with its id.
        if (obj && *static_cast<uint32_t *>(obj) == TX_MUTEX_ID) {
            TX_MUTEX *m = static_cast<TX_MUTEX *>(obj);
            // The owner may have inherited its priority from this waiter, so it is worked out
            // again. An owner equal to the address of k->cpu is a marker and not a thread, so it
            // is skipped.
            if (m->owner && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu))
                recompute_priority(k, m->owner);
        }
    }
    ready_remove(k, t);
    t->state = final_state;
    t->suspend_pending = 0;
    release_all_mutexes(k, t);
    // Only clears the slot; giving up the CPU is left to the caller.
    if (k->current == t) k->current = nullptr;
    if (k->exception_thread == t) k->exception_thread = nullptr;
}

}  // namespace simk

using namespace simk;

namespace {
// Non-zero means a bad thread, so callers can test the result directly.
uint32_t thread_check(TX_THREAD *t) { return (t && t->id == TX_THREAD_ID) ? TX_SUCCESS : TX_THREAD_ERROR; }
}  // namespace

extern "C" {

uint32_t tx_thread_create(TX_THREAD *t, const char *name, void (*entry)(uint32_t), uint32_t input,
                          void *stack_start, uint32_t stack_size, uint32_t priority,
                          uint32_t preempt_threshold, uint32_t time_slice, uint32_t auto_start) {
    if (!t || t->id == TX_THREAD_ID) return TX_THREAD_ERROR;
    if (!entry || !stack_start) return TX_PTR_ERROR;
    if (stack_size < 200) return TX_SIZE_ERROR;
    if (priority >= TX_MAX_PRIORITIES) return TX_PRIORITY_ERROR;
    // A lower number is more urgent, and the threshold may not be less urgent than the priority:
    // priority 10 accepts 0 to 10 and refuses 11.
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
    // Created suspended even with auto_start, which then goes through make_ready. Without it the
    // host thread exists but stays parked until tx_thread_resume.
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
    // Walking the links rather than the nodes lets the first entry be unlinked like any other.
    for (TX_THREAD **pp = &l.k->created; *pp; pp = &(*pp)->created_next) {
        if (*pp == t) {
            *pp = t->created_next;
            break;
        }
    }
    // Clearing the id makes later calls on this block fail and lets tx_thread_create accept it
    // again.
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
    // end_thread only unlinks, so a thread that terminates itself must also give up the CPU here.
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
        // A waiting thread stays on its wait list and the request is only noted. A resume that
        // comes while the note stands withdraws it and returns TX_SUSPEND_LIFTED.
        t->suspend_pending = 1;
        return TX_SUCCESS;
    }
    if (tl_ctx == Ctx::Thread && tl_self == t) {
        if (!can_wait(k)) return TX_SUSPEND_ERROR;
        // The thread leaves the ready list and k->current before give_cpu, so the scheduler cannot
        // pick it again.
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
    // Zero ticks returns at once and does not yield to other threads.
    if (ticks == 0 || ticks == TX_WAIT_DEFERRABLE) return TX_SUCCESS;
    // With no object and no wait list there is nothing to be put or released, so running out of
    // time is the normal end and counts as success.
    return block(l.lk, k, TX_SLEEP, nullptr, nullptr, ticks, TX_SUCCESS);
}

void tx_thread_relinquish(void) {
    KLock l;
    Kernel *k = l.k;
    if (tl_ctx != Ctx::Thread || !k->scheduling) return;
    TX_THREAD *self = tl_self;
    // Moves the caller behind its equals: ready threads A, B, C become B, C, A.
    ready_remove(k, self);
    ready_append(k, self);
    k->current = nullptr;  // let the scheduler pick the head of the list
    give_cpu(l.lk, k, self);
}

uint32_t tx_thread_wait_abort(TX_THREAD *t) {
    if (thread_check(t)) return TX_THREAD_ERROR;
    KLock l;
    if (!is_waiting(t)) return TX_WAIT_ABORT_ERROR;
    // Drops a noted suspension too, so the aborted thread is not suspended on its way out of the
    // wait.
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
    // Only the base is set here; recompute_priority derives the effective value, which mutexes can
    // influence.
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
    // Checked against the base priority, so a temporarily inherited one does not widen or narrow
    // the allowed range.
    if (th > t->base_priority) return TX_THRESH_ERROR;
    KLock l;
    *old = t->user_threshold;
    t->user_threshold = t->preempt_threshold = th;
    // A higher number may let a waiting candidate in: moving the threshold from 5 to 10 lets a
    // ready thread of priority 7 preempt.
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

TX_THREAD *tx_thread_identify(void) {
    // A kernel thread knows itself without the lock; other callers get the thread that is current,
    // or null.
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
    // This is the effective priority, whereas tx_thread_priority_change hands back the base one.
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
    // Creation pushes at the front, so this is the newest thread; tx_thread_info_get gives the
    // next older one.
    return l.k ? l.k->created : nullptr;
}

}  // extern "C"
