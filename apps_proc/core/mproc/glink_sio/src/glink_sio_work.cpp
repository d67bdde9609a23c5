// The work queue and "glink_sio_task", which runs every G-Link call of the
// driver while the link to the modem is up.
#include <string.h>

#include "err.h"
#include "glink_sio_internal.h"
#include "memheap.h"
#include "rcinit.h"
#include "zvrt_guard.h"

namespace glink_sio {

namespace {

// Callers append function and argument pairs to a linked list and signal the task, which removes
// them in order and runs them one at a time. Records come from a fixed free list, then from the
// heap. The lists and the link flag share work_lock, which is never held while a work function
// runs.
constexpr uint32_t kWorkBit = 0x1;

work_item *take() {
    zvrt::MutexGuard held(&g.work_lock);
    work_item *w = g.head;
    if (w != nullptr) {
        g.head = w->next;
        // Without this, the next append would link behind a record already taken out.
        if (g.head == nullptr) g.tail = nullptr;
        w->next = nullptr;
    }
    return w;
}

void give_back(work_item *w) {
    if (w->dynamic != 0) {
        sys_free(w);
        return;
    }
    zvrt::MutexGuard held(&g.work_lock);
    w->next = g.free_list;
    g.free_list = w;
}

bool link_is_down() {
    zvrt::MutexGuard held(&g.work_lock);
    return g.link_down != 0;
}

}  // namespace

void work_init() {
    g.free_list = nullptr;
    g.head = g.tail = nullptr;
    // Counts down so that the free list starts at records[0].
    for (uint32_t i = kWorkRecords; i-- > 0;) {
        g.records[i] = {g.free_list, nullptr, nullptr, 0};
        g.free_list = &g.records[i];
    }
}

void work_queue(work_fn fn, void *arg, bool dups) {
    {
        zvrt::MutexGuard held(&g.work_lock);
        // Only waiting items are compared: one already taken by the task can be queued again, even
        // from its own function.
        if (!dups)
            for (work_item *w = g.head; w != nullptr; w = w->next)
                if (w->fn == fn && w->arg == arg) return;
        work_item *w = g.free_list;
        if (w != nullptr) {
            g.free_list = w->next;
        } else {
            w = static_cast<work_item *>(sys_calloc(1, sizeof(work_item)));
            if (w == nullptr) ERR_FATAL(0, 0, 0);
            // Tells give_back to free this record instead of putting it on the free list.
            w->dynamic = 1;
        }
        w->next = nullptr;
        w->fn = fn;
        w->arg = arg;
        if (g.tail != nullptr)
            g.tail->next = w;
        else
            g.head = w;
        g.tail = w;
    }
    zvrt_signal_set(&g.task_event, kWorkBit);
}

void task_main(uint32_t) {
    rcinit_task_handshake();
    for (;;) {
        zvrt_signal_wait(&g.task_event, kWorkBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        // Queued work waits while the link is down; link up wakes us again.
        while (!link_is_down()) {
            work_item *w = take();
            if (w == nullptr) break;
            const work_fn fn = w->fn;
            void *arg = w->arg;
            // fn and arg are copied first because the record may be freed or reused from here on.
            give_back(w);
            fn(arg);
        }
    }
}

void link_state_cb(const glink_link_info *info, void *) {
    if (info == nullptr) return;
    {
        zvrt::MutexGuard held(&g.work_lock);
        // Any state other than up counts as down.
        g.link_down = info->link_state == GLINK_LINK_UP ? 0 : 1;
    }
    if (info->link_state == GLINK_LINK_UP) zvrt_signal_set(&g.task_event, kWorkBit);
}

}  // namespace glink_sio
