// CoreEventNotify: callback lists per event and priority over a node pool.
#include "core_event_notify.h"

#include "core_heap.h"
#include "err.h"

namespace {

// Keeps linked lists of callbacks and walks them under one mutex. The heads sit in one flat array,
// so event 2 at priority 1 is slot 2 * 3 + 1 = 7, and the nodes come from a pool whose size is
// fixed at creation. Registering pushes a node at the front, unregistering unlinks it and returns
// it to the pool. Creation must succeed first: until then the list array is null and the other
// calls answer 0.
CoreEventNode *&head(CoreEventNotify *obj, uint32_t event, uint32_t priority) {
    return obj->lists[event * CORE_EVENT_PRIORITIES + priority];
}

// Runs before the lock is taken, since a null object has none. The event limit is inclusive: an
// object made for 4 events accepts 0 to 3.
bool valid(const CoreEventNotify *obj, uint32_t event, core_event_callback callback,
           uint32_t priority) {
    return obj != nullptr && obj->lists != nullptr && callback != nullptr &&
           event <= obj->max_event && priority < CORE_EVENT_PRIORITIES;
}

// Both callback and data must match, so one function can be registered several times with
// different data. The caller holds the lock.
CoreEventNode *find(CoreEventNode *n, core_event_callback callback, void *data) {
    for (; n != nullptr; n = n->next)
        if (n->callback == callback && n->data == data) return n;
    return nullptr;
}

}  // namespace

extern "C" {

CoreEventNotify *core_event_notification_create(CoreEventNotify *obj, uint32_t events) {
    if (obj == nullptr) ERR_FATAL(events, 0, 0);
    *obj = CoreEventNotify{};
    // Keeps the byte size of all nodes within 32 bits. With 16-byte nodes that is 48 bytes per
    // event, so at most 89478485 events.
    if (events == 0 || events > UINT32_MAX / (CORE_EVENT_PRIORITIES * sizeof(CoreEventNode)))
        return nullptr;
    auto **lists = static_cast<CoreEventNode **>(
        core_malloc(size_t{events} * CORE_EVENT_PRIORITIES * sizeof(CoreEventNode *)));
    if (lists == nullptr) return nullptr;
    for (uint32_t i = 0; i < events * CORE_EVENT_PRIORITIES; ++i) lists[i] = nullptr;
    // All lists draw on this one pool. Two events give 6 nodes, and a busy event may use more than
    // its three and leave fewer for the other.
    const CorePoolConfig config = {sizeof(CoreEventNode), events * CORE_EVENT_PRIORITIES, 0};
    core_pool_init(&obj->nodes, &config);
    obj->lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    obj->max_event = events - 1;
    obj->lists = lists;
    return obj;
}

uint32_t core_event_notification_register(CoreEventNotify *obj, uint32_t event,
                                    core_event_callback callback, uint32_t priority, void *data) {
    if (!valid(obj, event, callback, priority)) return 0;
    core_mutex_lock(obj->lock);
    // A reference to the array slot, so assigning to it below moves the list's head.
    CoreEventNode *&list = head(obj, event, priority);
    uint32_t added = 0;
    if (find(list, callback, data) == nullptr) {
        if (auto *n = static_cast<CoreEventNode *>(core_pool_alloc(&obj->nodes))) {
            *n = CoreEventNode{callback, data, list, nullptr};
            if (list != nullptr) list->prev = n;
            list = n;
            added = 1;
        }
    }
    core_mutex_unlock(obj->lock);
    return added;
}

uint32_t core_event_notification_unregister(CoreEventNotify *obj, uint32_t event,
                                      core_event_callback callback, uint32_t priority,
                                      void *data) {
    if (!valid(obj, event, callback, priority)) return 0;
    core_mutex_lock(obj->lock);
    CoreEventNode *&list = head(obj, event, priority);
    CoreEventNode *n = find(list, callback, data);
    if (n != nullptr) {
        // Without a predecessor the node is the head, so the slot itself must move on.
        if (n->prev != nullptr) n->prev->next = n->next;
        else list = n->next;
        if (n->next != nullptr) n->next->prev = n->prev;
        // Freed only after unlinking, because the pool reuses a free element's first word as its
        // own link.
        core_pool_free(&obj->nodes, n);
    }
    core_mutex_unlock(obj->lock);
    return n != nullptr ? 1 : 0;
}

uint32_t core_event_notification_notify(CoreEventNotify *obj, uint32_t event, uint32_t value) {
    if (obj == nullptr) ERR_FATAL(event, value, 0);
    if (obj->lists == nullptr || event > obj->max_event) return 0;
    uint32_t called = 0;
    core_mutex_lock(obj->lock);
    for (uint32_t p = 0; p < CORE_EVENT_PRIORITIES; ++p) {
        // A callback registered into this list during the walk goes in front and is not reached
        // this time; one added at a later priority is still called.
        for (CoreEventNode *n = head(obj, event, p); n != nullptr;) {
            // Taken first: the callback may unregister itself.
            CoreEventNode *next = n->next;
            n->callback(event, value, n->data);
            ++called;
            n = next;
        }
    }
    core_mutex_unlock(obj->lock);
    return called;
}

}  // extern "C"
