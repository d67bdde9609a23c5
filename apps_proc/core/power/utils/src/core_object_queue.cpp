// CoreObjectQueue: items handed to idle workers, each a deferred service
// routine on the work-loop threads.
#include "core_object_queue.h"

#include "core_heap.h"
#include "core_utils_internal.h"
#include "dsr.h"
#include "err.h"
#include "zvrt.h"
#include "zvrt_guard.h"

// Runs posted items through a queue's handler, one at a time across all queues, on a set of
// workers that grows under load and shrinks again. A post claims an idle worker under the list
// lock and enqueues a job on its routine; worker_entry later runs the handler under the run lock,
// then marks the worker idle or retires it. The list lock guards the links, busy flags and
// counters, and is taken inside the run lock, never the other way round. Create must come before
// any post, since it makes both locks.
struct CoreObjectQueueWorker {
    CoreObjectQueueWorker *prev;
    CoreObjectQueueWorker *next;
    CoreObjectQueue *queue;
    dsr_obj *routine;
    bool busy;
};

namespace {

constexpr uint32_t kBatch = 10;
constexpr uint8_t kRoutinePriority = 1;

struct Job {
    CoreObjectQueueWorker *worker;
    void *item;
};

// Queues are made at start-up, before any worker runs.
void init_locks() {
    core_utils::State &s = core_utils::state();
    if (s.queue_locks_ready) return;
    if (zvrt_mutex_init(&s.queue_list_lock) != 0 || zvrt_mutex_init(&s.queue_run_lock) != 0)
        ERR_FATAL(0, 0, 0);
    s.queue_locks_ready = true;
}

void unlink(CoreObjectQueue *q, CoreObjectQueueWorker *w) {
    (w->prev != nullptr ? w->prev->next : q->head) = w->next;
    (w->next != nullptr ? w->next->prev : q->tail) = w->prev;
    w->prev = w->next = nullptr;
}

// Owns the job and its item: both are freed once the handler has returned, so an item must come
// from the core heap and the handler must not keep it.
void worker_entry(dsr_obj *, void *ctx, void *payload) {
    auto *w = static_cast<CoreObjectQueueWorker *>(ctx);
    auto *job = static_cast<Job *>(payload);
    CoreObjectQueue *q = w->queue;
    zvrt::MutexGuard run(&core_utils::state().queue_run_lock);
    // Only the run lock is held here, so posts, even one made by the handler itself, can go on
    // meanwhile.
    int32_t rc = q->handler(job->item);
    if (rc != 0) ERR_FATAL(rc, 0, 0);
    {
        zvrt::MutexGuard list(&core_utils::state().queue_list_lock);
        w->busy = false;
        // With 20 workers, 11 of them busy and 9 idle, the first to finish brings idle to 10; the
        // other ten each see idle at 10 and current at 11 or more and retire, which leaves 10.
        if (q->current < kBatch + 1 || q->idle < kBatch) {
            q->idle++;
        } else {
            unlink(q, w);
            // The routine is not touched again once its callback returns.
            if (dsr_destroy(w->routine) == 0) ERR_FATAL(0, 0, 1);
            core_free(w);
            q->current--;
            q->retired++;
        }
    }
    core_free(job->item);
    core_free(job);
}

// Makes up to n workers, linked at the head; the caller holds the list lock.
void add_workers(CoreObjectQueue *q, uint32_t n) {
    uint32_t made = 0;
    for (; made < n; ++made) {
        auto *w = static_cast<CoreObjectQueueWorker *>(core_malloc(sizeof(CoreObjectQueueWorker)));
        if (w != nullptr) {
            *w = CoreObjectQueueWorker{nullptr, nullptr, q, nullptr, false};
            if (dsr_create(&w->routine, worker_entry, w, kRoutinePriority, DSR_KIND_WORKLOOP) == 0) {
                core_free(w);
                w = nullptr;
            }
        }
        if (w == nullptr) {
            // Only a failure on the very first worker is fatal, so a caller that returns from here
            // has at least one more idle worker.
            if (made == 0) ERR_FATAL(n, 0, 0);
            break;  // keep the workers made so far
        }
        w->next = q->head;
        (q->head != nullptr ? q->head->prev : q->tail) = w;
        q->head = w;
    }
    q->created += made;
    q->current += made;
    q->idle += made;
}

}  // namespace

extern "C" {

void core_object_queue_create(CoreObjectQueue **out, CoreObjectQueueHandler handler) {
    if (out == nullptr || handler == nullptr) ERR_FATAL(err_ptr_word(out), 0, 0);
    init_locks();
    auto *q = static_cast<CoreObjectQueue *>(core_malloc(sizeof(CoreObjectQueue)));
    if (q == nullptr) ERR_FATAL(sizeof(CoreObjectQueue), 0, 1);
    *q = CoreObjectQueue{};
    q->handler = handler;
    {
        zvrt::MutexGuard list(&core_utils::state().queue_list_lock);
        add_workers(q, kBatch);
    }
    *out = q;
}

int32_t core_object_queue_post(CoreObjectQueue *queue, void *item) {
    if (queue == nullptr) ERR_FATAL(0, 0, 0);
    auto *job = static_cast<Job *>(core_malloc(sizeof(Job)));
    if (job == nullptr) ERR_FATAL(sizeof(Job), 0, 1);
    CoreObjectQueueWorker *w = nullptr;
    {
        zvrt::MutexGuard list(&core_utils::state().queue_list_lock);
        // The second round finds a worker made by add_workers, whose new workers sit at the head
        // and are not busy.
        for (int round = 0; round < 2 && w == nullptr; ++round) {
            for (CoreObjectQueueWorker *k = queue->head; k != nullptr; k = k->next) {
                if (!k->busy) {
                    w = k;
                    break;
                }
            }
            if (w == nullptr && round == 0) add_workers(queue, kBatch);
        }
        if (w == nullptr) ERR_FATAL(queue->current, 0, 2);
        // Claimed before the lock is dropped, so no other post can pick this worker.
        w->busy = true;
        queue->idle--;
    }
    *job = Job{w, item};
    // On refusal the claim is undone and the job freed, but the item stays the caller's to free.
    if (dsr_enqueue(w->routine, job) == 0) {
        zvrt::MutexGuard list(&core_utils::state().queue_list_lock);
        w->busy = false;
        queue->idle++;
        core_free(job);
        return -1;
    }
    return 0;
}

}  // extern "C"
