// Jobs of the USB stack and the job thread that runs them, one at a time,
// in order of due time, under the giant lock.
#include "err.h"
#include "hsu_log.h"
#include "jos.h"
#include "jos_internal.h"

namespace jos {

namespace {

// Sleep between two looks of jtask_stop at a job that is still in kStopping. The stopper can
// return up to this much later than the job's end.
constexpr uint32_t kStopPollMs = 50;
// jobs_stop sleeps 1 ms per poll, so a thread that doesn't end becomes fatal after about 1,000
// seconds.
constexpr uint32_t kExitPolls = 1000000;

// The sum needs 64 bits: from 4,295 seconds on, the microseconds no longer fit in 32.
uint64_t us_of(const hsu_os_time &t) { return uint64_t(t.sec) * 1000000u + t.usec; }

// Adding in microseconds carries into the seconds by itself: 10 s 999,500 us plus 1 ms gives 11 s
// 500 us.
hsu_os_time now_plus_ms(uint32_t ms) {
    hsu_os_time t{};
    hsu_os_get_time(&t);
    const uint64_t us = us_of(t) + uint64_t(ms) * 1000u;
    return {uint32_t(us / 1000000u), uint32_t(us % 1000000u)};
}

// The flag is tested first because the thread id means something only once the thread has been
// created.
bool on_job_thread() {
    return (g.jobs.flags & kThreadCreated) && g.jobs.thread == zvrt_thread_get_id();
}

// Under the interrupt lock.
void unlink(jtask *t) {
    // `at` points to the link that leads to a job, so the head is removed in the same way as any
    // other entry. A job that isn't on the list changes nothing.
    for (jtask **at = &g.jobs.pending; *at != nullptr; at = &(*at)->next) {
        if (*at == t) {
            *at = t->next;
            t->next = nullptr;
            return;
        }
    }
}

// Under the interrupt lock: behind every job due at the same time or sooner.
void insert(jtask *t) {
    // With jobs due at 10 and 20 ms, a new one due at 20 steps past both, so equal due times run
    // in the order they were scheduled. Because the list is sorted, job_thread need look only at
    // its head.
    jtask **at = &g.jobs.pending;
    while (*at != nullptr && us_of((*at)->due) <= us_of(t->due)) at = &(*at)->next;
    t->next = *at;
    *at = t;
}

// kThreadInit stands for an existing sync object. Before jobs_start or after jobs_stop the call
// does nothing.
void wake_thread() {
    if (g.jobs.flags & kThreadInit) hsu_os_sync_wake(g.jobs.sync);
}

// The job thread: waits (giant lock released) until the first job is due or
// a new one arrives, then runs it.
void job_thread(void *) {
    JobThread &th = g.jobs;
    while (th.flags & kThreadRun) {
        // An empty list leaves 0 with `wait` still true, while a due job skips the wait
        // altogether.
        uint32_t wait_ms = 0;
        bool wait = true;
        hsu_os_interrupt_lock();
        if (th.pending != nullptr) {
            hsu_os_time now{};
            hsu_os_get_time(&now);
            const uint64_t due = us_of(th.pending->due), at = us_of(now);
            if (due <= at) wait = false;
            else wait_ms = uint32_t((due - at + 999u) / 1000u);
        }
        hsu_os_interrupt_unlock();
        th.wait_state = 1;
        if (wait) hsu_os_sync_wait(th.sync, wait_ms);
        ++th.wakeups;
        // jobs_stop clears kThreadRun before its wake-up, so the thread leaves here without
        // looking at the list.
        if (!(th.flags & kThreadRun)) break;

        // The list has to be read afresh: while the thread waited, the first job may have been
        // stopped, moved or overtaken by an earlier one.
        hsu_os_interrupt_lock();
        jtask *t = th.pending;
        if (t == nullptr) {
            hsu_os_interrupt_unlock();
            continue;
        }
        if (t->state != kPending) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, task_on_list_not_in_pending_state_but_in_state %d", t->state);
            if (t->state > kStopping) ERR_FATAL(t->state, 0, 0);
            hsu_os_interrupt_unlock();
            continue;
        }
        hsu_os_time now{};
        hsu_os_get_time(&now);
        // Woken early, for example by a new job that is due later: go round again and work out the
        // wait from the present head.
        if (us_of(t->due) > us_of(now)) {
            hsu_os_interrupt_unlock();
            continue;
        }
        th.pending = t->next;
        t->next = nullptr;
        // From here the job is off the list but not idle. jtask_schedule and jtask_stop rely on
        // this state to tell a running job from a listed one.
        t->state = kRunning;
        th.current = t;
        // Copied under the lock, because jtask_schedule may overwrite both fields as soon as the
        // lock is released.
        const jtask_fn fn = t->fn;
        void *arg = t->arg;
        hsu_os_interrupt_unlock();

        th.wait_state = 2;
        fn(arg);

        hsu_os_interrupt_lock();
        // The callback ran without the interrupt lock, so a schedule or stop may have changed the
        // state meanwhile; the new state decides what becomes of the job.
        switch (t->state) {
        case kRunning: t->state = kIdle; break;
        case kPendingAgain: t->state = kPending; break;   // rescheduled meanwhile: on the list already
        case kStopping: t->state = kIdle; break;          // the stopper sees it and goes on
        default: ERR_FATAL(t->state, 0, 0);
        }
        th.current = nullptr;
        hsu_os_interrupt_unlock();
    }
    // Set last, after the final use of the sync object: jobs_stop frees that object once it sees
    // this flag.
    th.flags |= kThreadExited;
}

}  // namespace

int jobs_start() {
    JobThread &th = g.jobs;
    th = JobThread{};
    if (hsu_os_sync_alloc(&th.sync) != 0) return HSU_OS_ENOMEM;
    // kThreadRun must be set before the thread is created, or the thread could find it clear on
    // its first pass and end at once.
    th.flags = kThreadInit | kThreadRun;
    if (hsu_os_thread_create(job_thread, nullptr, &th.thread) != 0) {
        hsu_os_sync_free(th.sync);
        th.flags = 0;
        return HSU_OS_EFAIL;
    }
    th.flags |= kThreadCreated;
    return 0;
}

// Jobs left are dropped; the thread is told to end and waited for, the
// giant lock released while it finishes.
void jobs_stop() {
    JobThread &th = g.jobs;
    if (!(th.flags & kThreadInit)) return;
    hsu_os_interrupt_lock();
    const bool left = th.pending != nullptr;
    while (th.pending != nullptr) {
        jtask *t = th.pending;
        // The jobs are only taken off the list, not freed; their memory stays with whoever called
        // jtask_init.
        th.pending = t->next;
        t->next = nullptr;
        t->state = kIdle;
    }
    th.flags &= uint8_t(~kThreadRun);
    hsu_os_interrupt_unlock();
    if (left) HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, task_tread %u, have_task_left", 0);
    hsu_os_sync_wake(th.sync);
    uint32_t polls = 0;
    // A callback still running may need the giant lock to finish, so each poll gives it up for 1
    // ms.
    while ((th.flags & kThreadCreated) && !(th.flags & kThreadExited)) {
        if (++polls > kExitPolls) ERR_FATAL(polls, 0, 0);
        hsu_os_giant_release_and_sleep(1);
    }
    // A wake-up the thread never waited for is still pending: take it, or
    // freeing the object would find it outstanding.
    hsu_os_sync_wait(th.sync, 1);
    hsu_os_sync_free(th.sync);
    th.flags = 0;
}

}  // namespace jos

using jos::g;

extern "C" {

int jtask_init(jtask **out, uint8_t thread_index) {
    if (out == nullptr) return HSU_OS_EINVAL;
    // There is one job thread, index 0; any other index is fatal and not an error return.
    if (thread_index != 0) ERR_FATAL(thread_index, 0, 0);
    auto *t = static_cast<jtask *>(JOS_MALLOC(sizeof(jtask)));
    if (t == nullptr) return HSU_OS_ENOMEM;
    t->thread_index = thread_index;
    t->state = jos::kIdle;
    *out = t;
    return 0;
}

int jtask_schedule(jtask *task, uint32_t delay_ms, jtask_fn fn, void *arg, const char *file,
                   uint32_t line) {
    if (task == nullptr || fn == nullptr) return HSU_OS_EINVAL;
    if (task->thread_index != 0) ERR_FATAL(task->thread_index, 0, 0);
    hsu_os_interrupt_lock();
    // A job is on the list at most once. Scheduling a listed job takes it off and puts it back
    // with the new due time, function and argument; scheduling a running one marks it to run again
    // after the present call. A job being stopped is refused, since its stopper waits for it to
    // leave kStopping.
    switch (task->state) {
    case jos::kIdle: task->state = jos::kPending; break;
    case jos::kRunning: task->state = jos::kPendingAgain; break;
    case jos::kPending:
    case jos::kPendingAgain: jos::unlink(task); break;
    default:
        hsu_os_interrupt_unlock();
        HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, schedule_a_stopping_task");
        return HSU_OS_EINVAL;
    }
    // Set while the job is off the list: insert sorts by this field, and changing it in place
    // would break the order.
    task->due = jos::now_plus_ms(delay_ms);
    task->fn = fn;
    task->arg = arg;
    task->file = file;
    task->line = line;
    jos::insert(task);
    hsu_os_interrupt_unlock();
    // The job thread needs no wake-up from itself, as it reads the list again once the present
    // callback returns.
    if (!jos::on_job_thread()) jos::wake_thread();
    return 0;
}

void jtask_stop(jtask *task) {
    if (task == nullptr) return;
    bool wait = false;
    hsu_os_interrupt_lock();
    switch (task->state) {
    case jos::kRunning:
        task->state = jos::kStopping;
        wait = true;
        break;
    case jos::kPending:
        jos::unlink(task);
        task->state = jos::kIdle;
        break;
    // Two things to end here: the listed second run is removed at once, and the call in progress
    // is waited for.
    case jos::kPendingAgain:
        jos::unlink(task);
        task->state = jos::kStopping;
        wait = true;
        break;
    case jos::kStopping: wait = true; break;
    default: break;
    }
    hsu_os_interrupt_unlock();
    if (wait) {
        // Waiting here would never end, since job_thread leaves kStopping only after the callback
        // returns.
        if (jos::on_job_thread()) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, task_tying_to_stop_itself");
            return;
        }
        // The running job may be waiting for the giant lock itself.
        while (task->state == jos::kStopping) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, waiting_for_task 0x%08X, to stop %d (cont)",
                     hsu_log_detail::word(task), task->state);
            HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, [0x%X: 0x%X]", hsu_log_detail::word(task->fn), task->line);
            hsu_os_giant_release_and_sleep(jos::kStopPollMs);
        }
    }
    // The thread may be waiting for the job just removed; waking it makes it work out its wait
    // anew.
    jos::wake_thread();
}

void jtask_uninit(jtask *task) {
    if (task == nullptr) return;
    if (task->state == jos::kStopping) HSU_ULOG(HSU_LOG_ENG, "DJOS_SYNC, req_uninit_task_pending_a_stop");
    // Stopping first takes the job off the pending list, so the list doesn't keep a pointer to
    // freed memory.
    jtask_stop(task);
    JOS_FREE(task);
}

// A job rescheduled while it runs is in kPendingAgain and counts as not pending until the present
// call returns, although it is already on the list.
int jtask_pending(const jtask *task) { return task != nullptr && task->state == jos::kPending; }

}  // extern "C"
