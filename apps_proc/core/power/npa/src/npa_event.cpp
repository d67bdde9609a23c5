// Events (change, watermark, threshold, observers, reserved and custom) run
// on NPA's event worker; queries read a resource's numbers at once.
#include <cstring>
#include <new>

#include "core_heap.h"
#include "npa_internal.h"

namespace npa {

namespace {

// A record posted to the event queue: its handler comes first.
struct Posted {
    // Each handler gets the record's address and casts it back to its own type, which works
    // because the head is the first member. Handlers must not free the record:
    // npa_destroy_custom_event also runs one on the stack.
    void (*fn)(void *self);
};

// The record is reset to T{} first, so fields a caller leaves unset are zero. custom_posted relies
// on this to tell its two uses apart.
template <typename T>
T *make_record(void (*fn)(void *)) {
    auto *p = static_cast<T *>(core_malloc(sizeof(T)));
    if (p == nullptr) NPA_FATAL(0, 0, 0);
    *p = T{};
    p->head.fn = fn;
    return p;
}

// A refused post is fatal, so callers need not handle a lost record. The code counts on records
// running in the order they were posted.
template <typename T>
void post(T *rec) {
    if (core_object_queue_post(graph().event_queue, rec) != 0) NPA_FATAL(0, 0, 1);
}

// Used for logging before the trigger is range checked, so the default case can be reached.
const char *trigger_name(uint32_t trigger) {
    switch (trigger) {
    case 0: return "NPA_TRIGGER_RESERVED_EVENT_0";
    case 1: return "NPA_TRIGGER_RESERVED_EVENT_1";
    case 2: return "NPA_TRIGGER_RESERVED_EVENT_2";
    case 3: return "NPA_TRIGGER_CHANGE_EVENT";
    case 4: return "NPA_TRIGGER_WATERMARK_EVENT";
    case 5: return "NPA_TRIGGER_THRESHOLD_EVENT";
    default: return "unknown event trigger type";
    }
}

// Internal flags such as kEventDestroying share the word with the trigger type and must be masked
// off before comparing.
uint32_t trigger_of(const npa_event *e) { return e->trigger & kTriggerMask; }
bool is_state_event(const npa_event *e) {
    const uint32_t t = trigger_of(e);
    return t >= NPA_TRIGGER_CHANGE_EVENT && t <= NPA_TRIGGER_THRESHOLD_EVENT;
}

// An event may be released without ever having been linked. Its prev would then be null, and head
// = e->next would drop the whole list, so membership is checked first.
void unlink_from(npa_event *&head, npa_event *e) {
    bool found = false;
    for (npa_event *x = head; x != nullptr; x = x->next) found |= x == e;
    if (!found) return;
    if (e->prev != nullptr) e->prev->next = e->next;
    else head = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

// Newest first, so walks over a list meet the latest registration before older ones.
void push_head(npa_event *&head, npa_event *e) {
    e->prev = nullptr;
    e->next = head;
    if (head != nullptr) head->prev = e;
    head = e;
}

// The data lives on the stack and is valid only during the callback. Callers here hold the
// resource's event lock.
void fire(npa_event *e, uint32_t type, npa_resource_state state, npa_resource_state_delta headroom) {
    npa_event_data data{e->resource->definition->name, state, headroom};
    e->callback(e->context, type, &data, sizeof data);
}

// ---- posted work ---------------------------------------------------------------

struct LinkRec {
    Posted head;
    npa_event *event;
};
// Linking is done by the worker, so an event just created is not in its list until this record has
// run.
void link_event(void *p) {
    npa_event *e = static_cast<LinkRec *>(p)->event;
    npa_resource *r = e->resource;
    core_mutex_lock(r->event_lock);
    if (trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_1) push_head(r->events->observers, e);
    else push_head(r->events->list, e);
    core_mutex_unlock(r->event_lock);
}

struct NoticeRec {
    Posted head;
    npa_event *event;
};
// Works in two directions. If the event is itself an observer, it is told of every state event
// already listed; otherwise every observer not being destroyed is told of the event. Observers get
// the event itself as data, not a copy, and run under the event lock.
void observer_notice(void *p) {
    npa_event *e = static_cast<NoticeRec *>(p)->event;
    npa_resource *r = e->resource;
    core_mutex_lock(r->event_lock);
    if (trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_1) {
        for (npa_event *x = r->events->list; x != nullptr; x = x->next)
            if (is_state_event(x)) e->callback(e->context, NPA_EVENT_OBSERVER, x, sizeof(npa_event));
    } else {
        for (npa_event *o = r->events->observers; o != nullptr; o = o->next)
            if (!(o->trigger & kEventDestroying)) o->callback(o->context, NPA_EVENT_OBSERVER, e, sizeof(npa_event));
    }
    core_mutex_unlock(r->event_lock);
}

// Skips the post when nobody would listen. A new observer is always posted, because it must learn
// of the existing events.
void announce(npa_event *e) {
    if (e->resource->events->observer_count == 0 && trigger_of(e) != NPA_TRIGGER_RESERVED_EVENT_1) return;
    auto *n = make_record<NoticeRec>(observer_notice);
    n->event = e;
    post(n);
}

struct ReleaseRec {
    Posted head;
    npa_event *event;
};
// The last step in an event's life, which is why destroying posts it after any notice that still
// refers to the event. The observer count drops only here, so a destroyed observer still counts
// until the worker gets this far.
void release_event(void *p) {
    npa_event *e = static_cast<ReleaseRec *>(p)->event;
    npa_resource *r = e->resource;
    if (r != nullptr && r->events != nullptr) {
        core_mutex_lock(r->event_lock);
        if (trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_1) {
            unlink_from(r->events->observers, e);
            --r->events->observer_count;
        } else {
            unlink_from(r->events->list, e);
        }
        core_mutex_unlock(r->event_lock);
    }
    pool_free(kPoolEvents, e);
}

// State and headroom are the values seen when the marks were posted, not when the worker handles
// them.
struct MarksRec {
    Posted head;
    npa_event *event;
    npa_resource_state_delta lo, hi;
    npa_resource_state state;
    npa_resource_state_delta headroom;
    bool thresholds;
};
// Stores new watermarks or thresholds on the worker and at once reports where the resource stands
// against them. This lets a client learn of a limit already crossed, which state_changed would not
// report without a further crossing.
void set_marks(void *p) {
    auto *m = static_cast<MarksRec *>(p);
    npa_event *e = m->event;
    npa_resource *r = e->resource;
    core_mutex_lock(r->event_lock);
    e->lo = m->lo;
    e->hi = m->hi;
    // Thresholds are stored as deltas but are really states, so they are cast back before
    // comparing; otherwise a large upper limit could order wrongly. Equal marks are valid for both
    // kinds.
    const bool valid = m->thresholds ? npa_resource_state(m->lo) <= npa_resource_state(m->hi) : m->hi >= m->lo;
    if (!valid) {
        // Keeps state_changed from using the event until a valid pair arrives.
        e->trigger |= kEventNoValidMarks;
    } else if (!(e->trigger & kEventDestroying)) {
        e->trigger &= ~kEventNoValidMarks;
        if (m->thresholds) {
            const npa_resource_state s = m->state;
            // Thresholds always report one of three zones, and the limits belong to the nominal
            // one. With lo 100 and hi 200, state 50 gives LO, 200 gives NOMINAL and 250 gives HI.
            const uint32_t type = s < npa_resource_state(m->lo)   ? NPA_EVENT_THRESHOLD_LO
                                  : s > npa_resource_state(m->hi) ? NPA_EVENT_THRESHOLD_HI
                                                                  : NPA_EVENT_THRESHOLD_NOMINAL;
            fire(e, type, m->state, m->headroom);
        } else if (m->headroom < m->lo) {
            // Watermarks report only when the headroom is strictly outside them. With lo 10 and hi
            // 50, headroom 5 gives LO, 60 gives HI, and 10 or 50 gives nothing.
            fire(e, NPA_EVENT_LO_WATERMARK, m->state, m->headroom);
        } else if (m->headroom > m->hi) {
            fire(e, NPA_EVENT_HI_WATERMARK, m->state, m->headroom);
        }
    }
    core_mutex_unlock(r->event_lock);
    // Observers are told of the new marks through a separate record, which takes the event lock
    // again by itself.
    if (r->events->observer_count != 0) {
        auto *n = make_record<NoticeRec>(observer_notice);
        n->event = e;
        post(n);
    }
}

// Carries both old and new values, since crossings can only be seen by comparing the two.
struct ChangeRec {
    Posted head;
    npa_resource *resource;
    npa_resource_state old_state, new_state;
    npa_resource_state_delta old_headroom, new_headroom;
};
// Runs on the worker for each posted change and tests the listed events against the step from old
// to new values. Events report crossings, not levels, so staying beyond a limit does not fire
// again.
void state_changed(void *p) {
    auto *c = static_cast<ChangeRec *>(p);
    npa_resource *r = c->resource;
    core_mutex_lock(r->event_lock);
    for (npa_event *e = r->events->list; e != nullptr; e = e->next) {
        if (e->trigger & (kEventDestroying | kEventNoValidMarks)) continue;
        const uint32_t t = e->trigger;   // custom events are skipped here: they have their own dispatch
        const npa_resource_state os = c->old_state, ns = c->new_state;
        const npa_resource_state_delta oh = c->old_headroom, nh = c->new_headroom;
        if (t == NPA_TRIGGER_CHANGE_EVENT) {
            // A change in headroom alone does not count as a change.
            if (os != ns) fire(e, NPA_EVENT_CHANGE, ns, nh);
        } else if (t == NPA_TRIGGER_WATERMARK_EVENT) {
            // Reaching the mark counts as crossing it. With hi 50, headroom 40 to 50 fires and 50
            // to 60 does not, as the old value was already there. With lo 10, headroom 15 to 10
            // fires and 10 to 5 does not.
            if (nh > oh && oh < e->hi && e->hi <= nh) fire(e, NPA_EVENT_HI_WATERMARK, ns, nh);
            else if (nh < oh && nh <= e->lo && e->lo < oh) fire(e, NPA_EVENT_LO_WATERMARK, ns, nh);
        } else if (t == NPA_TRIGGER_THRESHOLD_EVENT && os != ns) {
            const npa_resource_state lo = npa_resource_state(e->lo), hi = npa_resource_state(e->hi);
            // With lo 100 and hi 200: 150 to 80 gives LO, 80 to 250 gives HI though the nominal
            // zone was jumped over, 250 to 200 gives NOMINAL, and 120 to 180 gives nothing.
            if (ns < lo && lo <= os) fire(e, NPA_EVENT_THRESHOLD_LO, ns, nh);
            else if (os <= hi && hi < ns) fire(e, NPA_EVENT_THRESHOLD_HI, ns, nh);
            else if (lo <= ns && ns <= hi && (os < lo || os > hi)) fire(e, NPA_EVENT_THRESHOLD_NOMINAL, ns, nh);
        }
    }
    core_mutex_unlock(r->event_lock);
}

// Either event or resource is set, never both. The payload is kept as a pointer, so it must stay
// valid until the worker has run the record.
struct CustomRec {
    Posted head;
    npa_resource *resource;
    npa_event *event;
    uint32_t types;
    void *payload;
};
// A record with an event calls just that event, without the event lock or a mask test. One without
// goes to all matching events of the resource.
void custom_posted(void *p) {
    auto *c = static_cast<CustomRec *>(p);
    if (c->event != nullptr) {
        if (!(c->event->trigger & kEventDestroying)) c->event->callback(c->event->context, c->types, c->payload, 4);
        return;
    }
    npa_dispatch_custom_events(c->resource, c->types, c->payload);
}

// has_value keeps a posted 0 apart from no value at all.
struct ReservedRec {
    Posted head;
    npa_event *event;
    bool has_value;
    uint32_t value;
};
void reserved_posted(void *p) {
    auto *c = static_cast<ReservedRec *>(p);
    if (c->event->trigger & kEventDestroying) return;
    // The address points into the record, so the callback must copy the value if it needs it
    // later.
    if (c->has_value) c->event->callback(c->event->context, NPA_EVENT_RESERVED2, &c->value, 4);
    else c->event->callback(c->event->context, NPA_EVENT_RESERVED2, nullptr, 0);
}


// Creates the built-in kinds of event. Returns nullptr when the resource is not created, is a
// marker, or there is no event queue; bad arguments are fatal. The event is usable as a handle at
// once but joins its list only when the worker links it.
npa_event *create_event(const char *resource_name, const char *event_name, uint32_t trigger, npa_callback cb,
                        void *ctx) {
    ready();
    Graph &g = graph();
    log(g.log, "npa_create_event (resource: \"%s\") (event: \"%s\") (type: \"%s\")", resource_name, event_name,
        trigger_name(trigger));
    if (resource_name == nullptr) NPA_FATAL(0, 0, 0);
    check_name(event_name);
    if (cb == nullptr || trigger > NPA_TRIGGER_THRESHOLD_EVENT) NPA_FATAL(trigger, 0, 1);
    // nullptr here does not mean failure: the callback has been registered, but there is no event
    // to hand back.
    if (trigger == NPA_TRIGGER_RESERVED_EVENT_0) {
        // Waiting for the name: a record of the placeholder's list.
        npa_resource_available_cb(resource_name, cb, ctx);
        return nullptr;
    }
    npa_resource *r = npa_find_created_resource(resource_name);
    if (r == nullptr) {
        log(g.log, "\tFAILED npa_new_event \"%s\": resource \"%s\" does not exist", event_name, resource_name);
        return nullptr;
    }
    if (g.event_queue == nullptr) {
        log(g.log, "\tFAILED npa_new_event \"%s\": NPA target configuration does not support async events",
            event_name);
        return nullptr;
    }
    if (is_marker(r)) {
        log(g.log, " Can't create event \"%s\" against marker resource \"%s\"", event_name, resource_name);
        return nullptr;
    }
    // Must come before the switch, which uses the header's counters.
    ensure_event_header(r);
    npa_event *e = new_event(event_name, r, trigger, cb, ctx);
    bool announced = false;
    switch (trigger) {
    case NPA_TRIGGER_RESERVED_EVENT_1:
        // Raised now rather than when linked, so events created from here on are already
        // announced.
        ++r->events->observer_count;
        announced = true;
        break;
    case NPA_TRIGGER_RESERVED_EVENT_2:
        // One such event per resource; npa_destroy_event_handle frees the place again.
        if (r->events->reserved2 != 0) NPA_FATAL(trigger, 0, 2);
        r->events->reserved2 = 1;
        break;
    case NPA_TRIGGER_CHANGE_EVENT:
        r->events->state_events.fetch_add(1);
        announced = r->events->observer_count != 0;
        break;
    default:
        r->events->state_events.fetch_add(1);
        // Watermark and threshold events stay silent until set_marks accepts a valid pair. They
        // are not announced here either, as set_marks tells the observers once there are marks.
        e->trigger |= kEventNoValidMarks;
        break;
    }
    // Posted before the announcement so that the event is in its list by the time observers hear
    // of it.
    auto *l = make_record<LinkRec>(link_event);
    l->event = e;
    post(l);
    if (announced) announce(e);
    return e;
}

// Checks the event on the caller's thread and leaves the comparison and any callback to the
// worker. Using watermarks on a threshold event, or the reverse, is fatal.
void post_marks(npa_event *e, npa_resource_state_delta lo, npa_resource_state_delta hi, bool thresholds) {
    if (e == nullptr || e->resource == nullptr) NPA_FATAL(0, 0, 0);
    const uint32_t t = trigger_of(e);
    if (t != (thresholds ? NPA_TRIGGER_THRESHOLD_EVENT : NPA_TRIGGER_WATERMARK_EVENT)) NPA_FATAL(t, 0, 1);
    npa_resource *r = e->resource;
    auto *m = make_record<MarksRec>(set_marks);
    m->event = e;
    m->lo = lo;
    m->hi = hi;
    m->thresholds = thresholds;
    // The lock makes state and headroom belong together. While the node is disabled, other threads
    // wait here until it is enabled again.
    core_mutex_lock(r->node_lock);
    m->state = r->active_state;
    m->headroom = r->active_headroom;
    core_mutex_unlock(r->node_lock);
    post(m);
}

}  // namespace

// Keeps the name pointer without copying, so the string must outlive the event. The event is in no
// list yet; linking is up to the caller.
npa_event *new_event(const char *name, npa_resource *r, uint32_t trigger, npa_callback cb, void *ctx) {
    auto *e = static_cast<npa_event *>(pool_alloc(kPoolEvents));
    if (e == nullptr) NPA_FATAL(0, 0, 0);
    *e = npa_event{};
    e->trigger = trigger;
    e->name = name;
    e->resource = r;
    e->callback = cb;
    e->context = ctx;
    return e;
}

// Makes the header on first use. The check is made under the node lock, so two threads cannot both
// create one.
void ensure_event_header(npa_resource *r) {
    core_mutex_lock(r->node_lock);
    if (r->events == nullptr) {
        auto *h = static_cast<npa_event_header *>(core_malloc(sizeof(npa_event_header)));
        if (h == nullptr) NPA_FATAL(0, 0, 0);
        // The header holds atomic counters and core_malloc runs no constructors, so it is
        // constructed in place.
        new (h) npa_event_header{};
        // The lock is made before r->events is set, because others take a non-null header as a
        // sign that the lock can be used.
        r->event_lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
        r->events = h;
    }
    core_mutex_unlock(r->node_lock);
}

// Hands a change to the worker, which compares the values in state_changed. Without an event queue
// the change is dropped.
void post_state_change(npa_resource *r, npa_resource_state old_state, npa_resource_state new_state,
                       npa_resource_state_delta old_headroom, npa_resource_state_delta new_headroom) {
    if (graph().event_queue == nullptr) return;
    // The assignment below overwrites the whole record, head included, so the handler has to be
    // named a second time.
    auto *c = make_record<ChangeRec>(state_changed);
    *c = ChangeRec{{state_changed}, r, old_state, new_state, old_headroom, new_headroom};
    post(c);
}

// Calls the custom events directly on the caller's thread, which is why the data may live on the
// stack. The counter test avoids building data and taking the lock when there are none.
void dispatch_prepost(npa_resource *r, uint32_t type, npa_resource_state from, npa_resource_state to) {
    if (r->events == nullptr || r->events->custom_events.load() == 0) return;
    npa_prepost_change_data data{r->definition->name, from, to, nullptr};
    npa_dispatch_custom_events(r, type, &data);
}

}  // namespace npa

using namespace npa;

extern "C" {

// A trigger type from kCustomEventMin upwards is taken as a custom event's mask; smaller ones are
// the built-in kinds.
npa_event_handle npa_create_event_cb(const char *resource_name, const char *event_name, unsigned int trigger_type,
                                     npa_callback callback, void *context) {
    if (trigger_type >= kCustomEventMin)
        return npa_create_custom_event(resource_name, event_name, trigger_type, nullptr, callback, context);
    return create_event(resource_name, event_name, trigger_type, callback, context);
}

// Unlike the built-in kinds, a custom event is linked at once and needs no event queue, and a
// missing or marker resource is fatal. With no resource it joins no list and can be reached only
// through its handle.
npa_event_handle npa_create_custom_event(const char *resource_name, const char *event_name, unsigned int mask,
                                         void *extra, npa_callback callback, void *context) {
    check_name(event_name);
    if (callback == nullptr) NPA_FATAL(0, 0, 0);
    ready();
    npa_resource *r = nullptr;
    if (resource_name != nullptr) {
        r = npa_find_created_resource(resource_name);
        if (r == nullptr || is_marker(r)) NPA_FATAL(0, 0, 1);
    }
    npa_event *e = new_event(event_name, r, mask, callback, context);
    e->extra = extra;
    if (r != nullptr) {
        ensure_event_header(r);
        r->events->custom_events.fetch_add(1);
        core_mutex_lock(r->event_lock);
        push_head(r->events->list, e);
        core_mutex_unlock(r->event_lock);
    }
    log(graph().log, "npa_create_custom_event (event: 0x%08x) (event_name: \"%s\") (resource: \"%s\")", word(e),
        event_name, resource_name);
    return e;
}

// Marks the event at once but leaves unlinking and freeing to the worker, so records posted
// earlier can still look at it. The handle must not be used after this call. Custom events have
// their own destroy function, and passing one here is fatal.
void npa_destroy_event_handle(npa_event_handle event) {
    if (event == nullptr) return;
    npa_event *e = event;
    log(graph().log, "npa_destroy_event_handle (event: \"%s\") (resource: \"%s\")", e->name,
        e->resource != nullptr ? e->resource->definition->name : "");
    if (trigger_of(e) >= kCustomEventMin) NPA_FATAL(e->trigger, 0, 0);
    // Set before anything is posted: handlers that run from now on see the flag and skip the
    // callback.
    e->trigger |= kEventDestroying;
    npa_resource *r = e->resource;
    const uint32_t t = trigger_of(e);
    if (t == NPA_TRIGGER_RESERVED_EVENT_2) r->events->reserved2 = 0;
    auto *rel = make_record<ReleaseRec>(release_event);
    rel->event = e;
    if (t >= NPA_TRIGGER_CHANGE_EVENT && t <= NPA_TRIGGER_THRESHOLD_EVENT) {
        r->events->state_events.fetch_sub(1);
        // The notice goes out before the release because it hands the event itself to the
        // observers.
        if (r->events->observer_count != 0) {
            auto *n = make_record<NoticeRec>(observer_notice);
            n->event = e;
            post(n);
        }
    }
    post(rel);
}

// An event without a resource is freed right here, so no posted record may still refer to it. One
// with a resource is unlinked and freed by release_event.
void npa_destroy_custom_event(npa_event_handle event) {
    if (event == nullptr) return;
    npa_event *e = event;
    log(graph().log, "npa_destroy_custom_event (event: 0x%08x) (event_name: \"%s\") (resource: 0x%08x)", word(e),
        e->name, word(e->resource));
    if (trigger_of(e) < kCustomEventMin) NPA_FATAL(e->trigger, 0, 0);
    e->trigger |= kEventDestroying;
    if (e->resource == nullptr) {
        pool_free(kPoolEvents, e);
        return;
    }
    e->resource->events->custom_events.fetch_sub(1);
    if (graph().event_queue == nullptr) {
        // The same handler runs on a stack record, directly on this thread.
        ReleaseRec now{{release_event}, e};   // nothing is posted without a worker
        release_event(&now);
        return;
    }
    auto *rel = make_record<ReleaseRec>(release_event);
    rel->event = e;
    post(rel);
}

// Takes hi before lo, the reverse of npa_set_event_thresholds; post_marks wants lo first.
void npa_set_event_watermarks(npa_event_handle event, npa_resource_state_delta hi, npa_resource_state_delta lo) {
    post_marks(event, lo, hi, false);
}

// The states travel as deltas so that both kinds share one record; set_marks casts them back.
void npa_set_event_thresholds(npa_event_handle event, npa_resource_state lo, npa_resource_state hi) {
    post_marks(event, npa_resource_state_delta(lo), npa_resource_state_delta(hi), true);
}

// The resource name also serves as the event name and is kept as a pointer, so the string must
// last as long as the observer.
int npa_add_event_observer(const char *resource_name, npa_callback callback, void *context) {
    return create_event(resource_name, resource_name, NPA_TRIGGER_RESERVED_EVENT_1, callback, context) != nullptr
               ? 0
               : -1;
}

// Finds the observer by its callback and context together. If the pair was added twice, the last
// match in the list, the older one, is removed and the other stays. An observer the worker has not
// linked yet is not found and gives -1.
int npa_remove_event_observer(const char *resource_name, npa_callback callback, void *context) {
    npa_resource *r = npa_find_created_resource(resource_name);
    if (r == nullptr || r->events == nullptr) return -1;
    npa_event *found = nullptr;
    core_mutex_lock(r->event_lock);
    for (npa_event *o = r->events->observers; o != nullptr; o = o->next)
        if (o->callback == callback && o->context == context && !(o->trigger & kEventDestroying)) found = o;
    core_mutex_unlock(r->event_lock);
    if (found == nullptr) return -1;
    if (trigger_of(found) != NPA_TRIGGER_RESERVED_EVENT_1) NPA_FATAL(found->trigger, 0, 0);
    npa_destroy_event_handle(found);
    return 0;
}

// Only for the reserved event checked here. The value is copied into the record, so the caller
// need not keep it.
void npa_post_reserved_event(npa_event_handle event, int has_value, uint32_t value) {
    if (event == nullptr || trigger_of(event) != NPA_TRIGGER_RESERVED_EVENT_2) NPA_FATAL(0, 0, 0);
    auto *rec = make_record<ReservedRec>(reserved_posted);
    rec->event = event;
    rec->has_value = has_value != 0;
    rec->value = value;
    post(rec);
}

// Runs the callbacks on the calling thread with the event lock held. An event is called when its
// mask shares at least one bit with type_bits, and it gets all of type_bits: a mask of A and B
// sent B and C is called with B and C.
void npa_dispatch_custom_events(npa_resource *resource, unsigned int type_bits, void *payload) {
    if (resource == nullptr) NPA_FATAL(0, 0, 0);
    log(resource->log, "npa_dispatch_custom_events (resource: \"%s\") (event_type: 0x%08x)",
        resource->definition->name, type_bits);
    if (resource->events == nullptr) return;
    core_mutex_lock(resource->event_lock);
    for (npa_event *e = resource->events->list; e != nullptr; e = e->next) {
        if (e->trigger & kEventDestroying) continue;
        if (trigger_of(e) >= kCustomEventMin && (trigger_of(e) & type_bits) != 0)
            e->callback(e->context, type_bits, payload, 4);
    }
    core_mutex_unlock(resource->event_lock);
}

// Leaves event null, which makes custom_posted dispatch to the whole resource. The payload must
// stay valid until then.
void npa_post_custom_events(npa_resource *resource, unsigned int type_bits, void *payload) {
    if (resource == nullptr) NPA_FATAL(0, 0, 0);
    auto *rec = make_record<CustomRec>(custom_posted);
    rec->resource = resource;
    rec->types = type_bits;
    rec->payload = payload;
    post(rec);
}

// Reaches this one event whatever its mask is.
void npa_post_custom_event(npa_event_handle event, unsigned int type_bits, void *payload) {
    if (event == nullptr) NPA_FATAL(0, 0, 0);
    auto *rec = make_record<CustomRec>(custom_posted);
    rec->event = event;
    rec->types = type_bits;
    rec->payload = payload;
    post(rec);
}

// Calls back at once on this thread, without the event lock or a mask test.
void npa_trigger_custom_event(npa_event_handle event, unsigned int type, void *payload) {
    if (event == nullptr || event->callback == nullptr) NPA_FATAL(0, 0, 0);
    event->callback(event->context, type, payload, 4);
}

// Takes no lock, so the caller must keep the list from changing during the search. Built-in
// triggers are plain numbers, not single bits: a mask of 4 matches both 4 and 5.
npa_event_handle npa_find_event(npa_resource *resource, unsigned int trigger_mask) {
    if (resource == nullptr || resource->events == nullptr) return nullptr;
    for (npa_event *e = resource->events->list; e != nullptr; e = e->next)
        if (trigger_of(e) & trigger_mask) return e;
    return nullptr;
}

// Goes on from an event given by npa_find_event, which must still be linked. Repeat until nullptr
// to visit all matches.
npa_event_handle npa_next_event(npa_event_handle event, unsigned int trigger_mask) {
    if (event == nullptr) return nullptr;
    for (npa_event *e = event->next; e != nullptr; e = e->next)
        if (trigger_of(e) & trigger_mask) return e;
    return nullptr;
}

// ---- queries -------------------------------------------------------------------------

namespace {
// Answers from the record's own fields without taking the node lock.
npa_query_status standard_query(npa_resource *r, uint32_t id, npa_query_type *result) {
    switch (id) {
    case NPA_QUERY_CURRENT_STATE:
        result->type = NPA_QUERY_TYPE_STATE;
        result->data.state = r->active_state;
        return NPA_QUERY_SUCCESS;
    case NPA_QUERY_ACTIVE_MAX:
        result->type = NPA_QUERY_TYPE_STATE;
        result->data.state = r->active_max;
        return NPA_QUERY_SUCCESS;
    case NPA_QUERY_RESOURCE_MAX:
        result->type = NPA_QUERY_TYPE_STATE;
        result->data.state = r->definition->max;
        return NPA_QUERY_SUCCESS;
    case NPA_QUERY_RESOURCE_DISABLED:
        result->type = NPA_QUERY_TYPE_VALUE;
        // The raw flag bit: zero means enabled, and any other value disabled.
        result->data.value = r->sequence & kSequenceDisabled;
        return NPA_QUERY_SUCCESS;
    case NPA_QUERY_REQUEST_STATE:
        result->type = NPA_QUERY_TYPE_STATE;
        result->data.state = r->request_state;
        return NPA_QUERY_SUCCESS;
    case NPA_QUERY_RESOURCE_ATTRIBUTES:
        result->type = NPA_QUERY_TYPE_VALUE;
        result->data.value = r->definition->attributes;
        return NPA_QUERY_SUCCESS;
    case NPA_QUERY_NODE_ATTRIBUTES:
        result->type = NPA_QUERY_TYPE_VALUE;
        result->data.value = r->node->attributes;
        return NPA_QUERY_SUCCESS;
    default:
        // Leaves a defined, empty result even when the query is not supported.
        result->type = NPA_QUERY_TYPE_REFERENCE;
        result->data.reference = nullptr;
        return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    }
}
}  // namespace

// The resource's own query function goes first and can override any standard answer. Only its
// "unsupported" result falls through to standard_query; other errors are returned as they are.
npa_query_status npa_query_resource(npa_resource *resource, uint32_t id, npa_query_type *result) {
    if (resource == nullptr || resource->definition == nullptr) return NPA_QUERY_UNKNOWN_RESOURCE;
    if (is_marker(resource)) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    if (result == nullptr) return NPA_QUERY_NULL_POINTER;
    if (resource->definition->query_fcn != nullptr) {
        const npa_query_status s = resource->definition->query_fcn(resource, id, result);
        if (s != NPA_QUERY_UNSUPPORTED_QUERY_ID) return s;
    }
    return standard_query(resource, id, result);
}

// Adds a level in front of npa_query_resource: the link's query function, then the resource's,
// then the standard answers. Each level passes on only what it does not support.
npa_query_status npa_query_link(npa_link *link, uint32_t id, npa_query_type *result) {
    if (link == nullptr || link->resource == nullptr || link->resource->definition == nullptr)
        return NPA_QUERY_UNKNOWN_RESOURCE;
    npa_resource *r = link->resource;
    if (is_marker(r)) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    if (result == nullptr) return NPA_QUERY_NULL_POINTER;
    if (r->definition->link_query_fcn != nullptr) {
        const npa_query_status s = r->definition->link_query_fcn(link, id, result);
        if (s != NPA_QUERY_UNSUPPORTED_QUERY_ID) return s;
    }
    return npa_query_resource(r, id, result);
}

npa_query_status npa_query_by_name(const char *resource_name, uint32_t id, npa_query_type *result) {
    return npa_query_link(npa_find_created_link(resource_name), id, result);
}

npa_query_status npa_query_by_client(npa_client_handle client, uint32_t id, npa_query_type *result) {
    if (client == nullptr || client->resource == nullptr) NPA_FATAL(0, 0, 0);
    // Answered from the client itself, since neither link nor resource knows which client is
    // asking.
    if (id == NPA_QUERY_CLIENT_ACTIVE_REQUEST) {
        if (result == nullptr) return NPA_QUERY_NULL_POINTER;
        if (client->type == NPA_CLIENT_VECTOR || client->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR) {
            result->type = NPA_QUERY_TYPE_VECTOR;
            // Hands out the pointer to the vector, not a copy.
            result->data.vector = NPA_ACTIVE_REQUEST(client).pointer;
        } else {
            result->type = NPA_QUERY_TYPE_STATE;
            result->data.state = NPA_ACTIVE_REQUEST(client).state;
        }
        return NPA_QUERY_SUCCESS;
    }
    // Goes by the name the client holds, so the query function for links gets its turn.
    return npa_query_by_name(client->resource_name, id, result);
}

// Goes straight to the resource, so neither the link's query function nor the active request case
// of npa_query_by_client applies.
npa_query_status npa_query_client_resource(npa_client_handle client, uint32_t id, npa_query_type *result) {
    if (client == nullptr) NPA_FATAL(0, 0, 0);
    return npa_query_resource(client->resource, id, result);
}

}  // extern "C"
