/*
 * CoreEventNotify: lists of callbacks per event, in three priorities, that a
 * power component calls when one of its events happens.
 *
 * Callbacks run in the notifying thread, priority 0 first and each
 * priority's list newest first, under the object's lock (a kind-0 core
 * mutex): a callback may register, and may unregister itself, but must not
 * unregister another callback of the list being walked.
 */
#pragma once

#include <stdint.h>

#include "core_mutex.h"
#include "core_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_EVENT_PRIORITIES 3u

typedef void (*core_event_callback)(uint32_t event, uint32_t value, void *data);

typedef struct CoreEventNode {
    core_event_callback callback;
    void *data;
    struct CoreEventNode *next;
    struct CoreEventNode *prev;
} CoreEventNode;

typedef struct CoreEventNotify {
    uint32_t max_event;        /* events 0..max_event */
    CoreEventNode **lists;     /* CORE_EVENT_PRIORITIES heads per event */
    CorePool nodes;            /* CORE_EVENT_PRIORITIES nodes per event; never grows */
    CoreMutex *lock;
} CoreEventNotify;

/* Sets up obj for events 0..events - 1: the object, or null for no events or
 * no memory. A null object is fatal. */
CoreEventNotify *core_event_notification_create(CoreEventNotify *obj, uint32_t events);
/* 1 when added; 0 for a null object or callback, an event or priority out of
 * range, a callback already there with the same data, or no free node. */
uint32_t core_event_notification_register(CoreEventNotify *obj, uint32_t event,
                                    core_event_callback callback, uint32_t priority, void *data);
/* 1 when that callback with that data was found and removed, else 0. */
uint32_t core_event_notification_unregister(CoreEventNotify *obj, uint32_t event,
                                      core_event_callback callback, uint32_t priority,
                                      void *data);
/* Calls callback(event, value, data) of every registration of the event;
 * the number called (0 for an event out of range). A null object is fatal. */
uint32_t core_event_notification_notify(CoreEventNotify *obj, uint32_t event, uint32_t value);

#ifdef __cplusplus
}
#endif
