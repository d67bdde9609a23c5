// Message queues of the kernel stand-in.
#include <cstring>

#include "kernel_internal.h"

namespace simk {
namespace {
// Kept in wait_info[0], since receivers and senders share one wait list. Receivers wait only on an
// empty queue and senders only on a full one, so the head's kind tells the kind of all.
enum : uint32_t { kQueueReceiver = 1, kQueueSender = 2, kQueueFrontSender = 3 };

// The caller makes sure a slot is free. read points at the oldest message and write at the next
// free slot.
void queue_put(TX_QUEUE *q, const void *msg, bool front) {
    size_t bytes = q->message_words * 4u;
    if (front) {
        // With 2-word messages and 3 slots, a front send at read == start wraps to start + 6 and
        // stores at start + 4.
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
        // A waiting receiver means the ring is empty, so copying straight into its buffer
        // overtakes no message, and front makes no difference.
        std::memcpy(w->wait_ptr, msg, q->message_words * 4u);
        wake(k, w, TX_SUCCESS);
        preempt_check(l.lk, k);
        return TX_SUCCESS;
    }
    if (q->enqueued < q->capacity) {
        // Filling a slot makes no thread ready, so no preemption check is needed.
        queue_put(q, msg, front);
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_QUEUE_FULL;
    if (!can_wait(k)) return wait_refused(k, wait);
    TX_THREAD *self = tl_self;
    self->wait_info[0] = front ? kQueueFrontSender : kQueueSender;
    // Only the pointer is kept. The sender stays blocked in this call, so its message must remain
    // unchanged until a receiver copies it into the ring.
    self->wait_ptr = const_cast<void *>(msg);
    return block(l.lk, k, TX_QUEUE_SUSP, q, &q->waiters, wait, TX_QUEUE_FULL);
}
}  // namespace
}  // namespace simk

using namespace simk;

extern "C" {

uint32_t tx_queue_create(TX_QUEUE *q, const char *name, uint32_t words, void *start, uint32_t size) {
    if (!q || q->id == TX_QUEUE_ID) return TX_QUEUE_ERROR;
    if (!start) return TX_PTR_ERROR;
    if (words == 0 || words > 1024) return TX_SIZE_ERROR;
    // Rounds down: 100 bytes with 3-word messages give 8 slots, and the last 4 bytes stay unused.
    // The range check above also rules out a division by zero.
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
            // The take above left one slot free, so exactly one sender, the longest waiting, gets
            // in. Its message is copied before the wake, while its buffer is still held, and a
            // front sender's message becomes the next one read.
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
    // On success the sender has already copied the message into msg; after a time-out or a delete
    // nothing was written there.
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
        // Saved first because wake unlinks the thread and clears its wait_next.
        TX_THREAD *next = w->wait_next;
        // Receivers keep waiting, as the queue is still empty for them. The messages of released
        // senders are never stored, although their calls return TX_SUCCESS.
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
