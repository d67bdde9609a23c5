// Pending lists and worker threads of the deferred service routines.
#include "dsr.h"

#include <cstdio>

#include "err.h"
#include "memheap.h"
#include "rcinit.h"
#include "zvrt.h"

namespace {

// Keeps one list of waiting objects per kind and the threads that empty it. dsr_enqueue puts an
// object on the list under the kind's lock and then wakes one worker through its signal bit; the
// worker takes objects off one by one and calls them with the lock released. An object's queued
// flag tells whether it is on the list, and both change together under the lock. dsr_init must
// have finished before anything can be queued.
constexpr uint32_t k_kinds = 2;
// Size of the workers array in each group; the counts in k_kind_desc must not exceed it.
constexpr uint32_t k_max_workers = 4;

// busy is written by the worker without the kind's lock and only guides the choice of whom to
// wake. A stale value may pick another worker but loses no wake-up, as the signal bit stays set
// until it is taken.
struct worker_rec {
    zvrt_thread thread;
    volatile uint8_t busy;
    uint8_t index;
    uint8_t kind;
};

struct group_rec {
    zvrt_signal signal;   // bit i wakes worker i
    uint32_t count;
    uint32_t next_worker;
    worker_rec workers[k_max_workers];
};

// The two formats differ in use: one names the thread, the other finds the start-up record with
// its priority and stack size.
struct kind_desc {
    uint32_t workers;
    const char *thread_format;
    const char *record_format;
};

constexpr kind_desc k_kind_desc[k_kinds] = {
    {4, "DSR_ISR_%d", "dsr_isr_%d"},
    {2, "DSR_WORKLOOP_%d", "dsr_workloop_%d"},
};

struct dsr_state {
    bool initialised;
    dsr_obj *pending[k_kinds];
    group_rec groups[k_kinds];
    zvrt_mutex workloop_mutex;   // guards the work-loop list
};

dsr_state g_dsr;

// Critical section of a kind: the ISR kind masks interrupts so that handlers
// may enqueue; the work-loop kind takes the mutex and so stays in threads.
class kind_section {
public:
    explicit kind_section(uint8_t kind) : kind_(kind) {
        if (kind_ == DSR_KIND_ISR) {
            saved_ = zvrt_intlock_save();
        } else {
            zvrt_mutex_lock(&g_dsr.workloop_mutex);
        }
    }
    // Releasing in the destructor matters because worker_main breaks and dsr_enqueue returns from
    // inside the section.
    ~kind_section() {
        if (kind_ == DSR_KIND_ISR) {
            zvrt_intlock_restore(saved_);
        } else {
            zvrt_mutex_unlock(&g_dsr.workloop_mutex);
        }
    }
    kind_section(const kind_section &) = delete;
    kind_section &operator=(const kind_section &) = delete;

private:
    uint8_t kind_;
    uint32_t saved_ = 0;
};

void worker_main(void *arg) {
    worker_rec *w = static_cast<worker_rec *>(arg);
    group_rec &g = g_dsr.groups[w->kind];
    const uint32_t bit = 1u << w->index;
    for (;;) {
        w->busy = 0;
        // The bit is cleared on waking, before the list is emptied. An enqueue that comes after
        // the worker last looked sets it again, so the next wait returns at once.
        zvrt_signal_wait(&g.signal, bit, ZVRT_SIGNAL_ATTR_WAIT_ALL | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        w->busy = 1;
        for (;;) {
            dsr_obj *obj;
            dsr_callback cb;
            void *ctx;
            void *payload;
            {
                kind_section cs(w->kind);
                obj = g_dsr.pending[w->kind];
                if (obj == nullptr) break;
                g_dsr.pending[w->kind] = obj->next;
                obj->next = nullptr;
                obj->queued = 0;
                // Read under the lock: once queued is clear the owner may
                // enqueue again and change the payload.
                cb = obj->callback;
                ctx = obj->ctx;
                payload = obj->payload;
            }
            // Called outside the section, so a callback may enqueue or take its time. The worker
            // does not touch obj after this call, so the callback may also destroy its own object.
            cb(obj, ctx, payload);
        }
    }
}

void create_group(uint8_t kind) {
    group_rec &g = g_dsr.groups[kind];
    const kind_desc &d = k_kind_desc[kind];
    if (zvrt_signal_init_default(&g.signal) != 0) ERR_FATAL(kind, 0, 0);
    g.count = d.workers;
    g.next_worker = 0;
    for (uint32_t i = 0; i < d.workers; ++i) {
        worker_rec &w = g.workers[i];
        w.index = static_cast<uint8_t>(i);
        w.busy = 0;
        w.kind = kind;
        char name[ZVRT_THREAD_NAME_LEN];
        char record[ZVRT_THREAD_NAME_LEN];
        std::snprintf(name, sizeof name, d.thread_format, static_cast<int>(i));
        std::snprintf(record, sizeof record, d.record_format, static_cast<int>(i));
        // Priority and stack come from the worker's start-up record.
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, name);
        zvrt_thread_attr_set_priority(&attr, static_cast<uint16_t>(rcinit_lookup_prio(record)));
        zvrt_thread_attr_set_stack_size(&attr, rcinit_lookup_stksz(record));
        if (zvrt_thread_create(&w.thread, &attr, worker_main, &w) != ZVRT_EOK) {
            ERR_FATAL(kind, i, 0);
        }
    }
}

}  // namespace

extern "C" {

// dsr_framework: its start-up init "dsr".
void dsr_init(void) {
    // Drops all earlier state, including lists and worker records. The new workers only wait on
    // their signal at first, and enqueues are refused until initialised is set, so the mutex can
    // be set up after the threads.
    g_dsr = dsr_state{};
    create_group(DSR_KIND_ISR);
    create_group(DSR_KIND_WORKLOOP);
    zvrt_mutex_init(&g_dsr.workloop_mutex);
    g_dsr.initialised = true;
}

int dsr_create(dsr_obj **out, dsr_callback callback, void *ctx, uint8_t priority, uint8_t kind) {
    if (out == nullptr || callback == nullptr || priority > DSR_PRIORITY_MAX) return 0;
    dsr_obj *obj = static_cast<dsr_obj *>(sys_malloc(sizeof(dsr_obj)));
    if (obj == nullptr) return 0;
    *obj = dsr_obj{nullptr, callback, ctx, nullptr, priority, 0, kind};
    *out = obj;
    return 1;
}

int dsr_enqueue(dsr_obj *obj, void *payload) {
    if (!g_dsr.initialised || obj == nullptr) return 0;
    // dsr_create accepts any kind, so an unknown one is stopped here, before it is used as an
    // index.
    if (obj->kind >= k_kinds) ERR_FATAL(obj->kind, 0, 0);
    group_rec &g = g_dsr.groups[obj->kind];
    uint32_t chosen;
    {
        kind_section cs(obj->kind);
        // Leaves before the payload is stored, which is why the first payload of a burst is the
        // one delivered.
        if (obj->queued != 0) return 0;
        obj->payload = payload;
        obj->next = nullptr;
        obj->queued = 1;
        // The walk passes objects of equal priority, so equals keep their order. Priorities 0, 0,
        // 2, 1, 2 are served as third, fifth, fourth, first, second.
        dsr_obj **link = &g_dsr.pending[obj->kind];
        while (*link != nullptr && (*link)->priority >= obj->priority) link = &(*link)->next;
        obj->next = *link;
        *link = obj;

        // count stands for "no idle worker". The lowest idle one is preferred; until it has run it
        // still counts as idle, so a burst wakes one worker, which serves the whole list.
        chosen = g.count;
        for (uint32_t i = 0; i < g.count; ++i) {
            if (g.workers[i].busy == 0) {
                chosen = i;
                g.next_worker = i;
                break;
            }
        }
        // With all busy the wake-ups go round in turn: 3, then (3 + 1) % 4 = 0. Whichever worker
        // finishes first may take the object; the one woken for it then finds the list empty and
        // waits again.
        if (chosen == g.count) {
            chosen = g.next_worker;
            g.next_worker = (g.next_worker + 1) % g.count;
        }
    }
    // Set after the section ends, so a worker that runs at once does not meet a held lock.
    zvrt_signal_set(&g.signal, 1u << chosen);
    return 1;
}

int dsr_destroy(dsr_obj *obj) {
    if (obj == nullptr) return 0;
    // This first look is made without the lock, and a worker may take the object before the
    // section is entered, so queued is tested again inside.
    if (g_dsr.initialised && obj->queued != 0 && obj->kind < k_kinds) {
        kind_section cs(obj->kind);
        if (obj->queued != 0) {
            dsr_obj **link = &g_dsr.pending[obj->kind];
            while (*link != nullptr && *link != obj) link = &(*link)->next;
            if (*link == nullptr) ERR_FATAL(obj->kind, 0, 0);  // queued yet not on the list
            *link = obj->next;
            obj->next = nullptr;
            obj->queued = 0;
        }
    }
    sys_free(obj);
    return 1;
}

// Tells only about the list: an object already taken by a worker no longer counts, even while its
// callback runs. The answer may be out of date as soon as it is given.
int dsr_is_pending(uint8_t kind) {
    if (kind >= k_kinds) return 0;
    return g_dsr.pending[kind] != nullptr ? 1 : 0;
}

}  // extern "C"
