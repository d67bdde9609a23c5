// The message queue: a list under a mutex, and a condition the receiver
// waits on until a message comes or the queue is unblocked.
#include "msg_q.h"

#include "loc_pthread.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace lp = loc_pthread;

// Passes data pointers from sending threads to receiving ones, oldest first. A send adds to the
// list and signals the condition; a receive sleeps on that condition while the list is empty. The
// mutex covers both the list and the unblocked flag, so a message cannot slip in unnoticed between
// a receiver's check and its wait. Unblocking is final: nothing here clears the flag again, and
// later sends and receives are refused. Destroying comes last, once no thread uses the queue.
struct msg_q {
    loc_list *list;
    lp::pthread_cond_t cond;
    lp::pthread_mutex_t mutex;
    bool unblocked;
};

namespace {

// An empty list maps to the same status an unblocked queue gives, so msg_q_rcv needs no separate
// case for a receiver woken with nothing to take.
int from_list(int rc) {
    switch (rc) {
        case eLINKED_LIST_SUCCESS: return eMSG_Q_SUCCESS;
        case eLINKED_LIST_INVALID_PARAMETER: return eMSG_Q_INVALID_PARAMETER;
        case eLINKED_LIST_INVALID_HANDLE: return eMSG_Q_INVALID_HANDLE;
        case eLINKED_LIST_EMPTY: return eMSG_Q_UNAVAILABLE_RESOURCE;
        case -5: return eMSG_Q_INSUFFICIENT_BUFFER;
        default: return eMSG_Q_FAILURE_GENERAL;
    }
}

}  // namespace

const char *loc_get_msg_q_status(int status) {
    switch (status) {
        case eMSG_Q_SUCCESS: return "eMSG_Q_SUCCESS";
        case eMSG_Q_FAILURE_GENERAL: return "eMSG_Q_FAILURE_GENERAL";
        case eMSG_Q_INVALID_PARAMETER: return "eMSG_Q_INVALID_PARAMETER";
        case eMSG_Q_INVALID_HANDLE: return "eMSG_Q_INVALID_HANDLE";
        case eMSG_Q_UNAVAILABLE_RESOURCE: return "eMSG_Q_UNAVAILABLE_RESOURCE";
        case eMSG_Q_INSUFFICIENT_BUFFER: return "eMSG_Q_INSUFFICIENT_BUFFER";
        default: return "UNKNOWN";
    }
}

int msg_q_init(msg_q **queue) {
    if (queue == nullptr) return eMSG_Q_INVALID_PARAMETER;
    *queue = nullptr;
    auto *q = static_cast<msg_q *>(sys_calloc(1, sizeof(msg_q)));
    if (q == nullptr) return eMSG_Q_FAILURE_GENERAL;
    if (loc_list_init(&q->list) != eLINKED_LIST_SUCCESS) {
        sys_free(q);
        return eMSG_Q_FAILURE_GENERAL;
    }
    lp::pthread_mutex_init(&q->mutex, nullptr);
    lp::pthread_cond_init(&q->cond, nullptr);
    q->unblocked = false;
    *queue = q;
    return eMSG_Q_SUCCESS;
}

// The status can be ignored because msg_q_init nulls the out pointer before anything can fail:
// null means failure.
msg_q *msg_q_init2() {
    msg_q *q = nullptr;
    msg_q_init(&q);
    return q;
}

int msg_q_snd(msg_q *queue, void *data, loc_list_dealloc dealloc) {
    if (queue == nullptr) return eMSG_Q_INVALID_HANDLE;
    if (data == nullptr) return eMSG_Q_INVALID_PARAMETER;
    zvrt::MutexGuard lock(&queue->mutex);
    // A message refused here has not reached the list, so its dealloc does not run and the data
    // stays the sender's.
    if (queue->unblocked) return eMSG_Q_UNAVAILABLE_RESOURCE;
    const int rc = loc_list_add(queue->list, data, dealloc);
    lp::pthread_cond_signal(&queue->cond);
    return from_list(rc);
}

int msg_q_rcv(msg_q *queue, void **data) {
    if (queue == nullptr) return eMSG_Q_INVALID_HANDLE;
    if (data == nullptr) return eMSG_Q_INVALID_PARAMETER;
    zvrt::MutexGuard lock(&queue->mutex);
    if (queue->unblocked) return eMSG_Q_UNAVAILABLE_RESOURCE;
    // Tested again after each wake-up, since another receiver may have taken the message first and
    // a condition may wake without a signal.
    while (loc_list_empty(queue->list) && !queue->unblocked)
        lp::pthread_cond_wait(&queue->cond, &queue->mutex);
    return from_list(loc_list_remove(queue->list, data));
}

int msg_q_flush(msg_q *queue) {
    if (queue == nullptr) return eMSG_Q_INVALID_HANDLE;
    zvrt::MutexGuard lock(&queue->mutex);
    return from_list(loc_list_flush(queue->list));
}

int msg_q_unblock(msg_q *queue) {
    if (queue == nullptr) return eMSG_Q_INVALID_HANDLE;
    zvrt::MutexGuard lock(&queue->mutex);
    if (queue->unblocked) return eMSG_Q_UNAVAILABLE_RESOURCE;
    queue->unblocked = true;
    // A broadcast, because every waiting receiver has to return, where a signal need wake just
    // one.
    lp::pthread_cond_broadcast(&queue->cond);
    return eMSG_Q_SUCCESS;
}

int msg_q_destroy(msg_q **queue) {
    if (queue == nullptr || *queue == nullptr) return eMSG_Q_INVALID_HANDLE;
    msg_q *q = *queue;
    // Messages still queued are given to their dealloc here.
    loc_list_destroy(&q->list);
    lp::pthread_mutex_destroy(&q->mutex);
    lp::pthread_cond_destroy(&q->cond);
    sys_free(q);
    *queue = nullptr;
    return eMSG_Q_SUCCESS;
}
