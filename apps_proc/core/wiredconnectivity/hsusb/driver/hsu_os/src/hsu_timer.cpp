// The USB stack's timers over the timer services: a table of 71 entries,
// found again by key, callback and data.
#include "hsu_timer.h"

#include "err.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os_internal.h"

namespace hsu_os {

namespace {

TimerEntry &entry(hsu_timer_handle h) {
    if (h == 0 || h >= HSU_TIMER_ENTRIES || !g.timers[h].in_use) ERR_FATAL(h, 0, 0);
    return g.timers[h];
}

// Expiry, on the timer services' callback task: the callback there, or
// handed to the adaptation task (with the giant lock when both flags are set).
void expired(timer_cb_data_type data) {
    const TimerEntry &e = g.timers[data];
    if (e.flags & HSU_TIMER_FLAG_AL_TASK) hsu_al_task_queue_command(e.cb, e.data);
    else if (e.flags & HSU_TIMER_FLAG_AL_TASK_UNLOCKED) hsu_al_task_queue_command_unlocked(e.cb, e.data);
    else e.cb(e.data);
}

}  // namespace

}  // namespace hsu_os

using hsu_os::g;

extern "C" {

hsu_timer_handle hsu_timer_create(uint8_t key, uint32_t flags, hsu_timer_cb cb, void *data) {
    if ((flags & HSU_TIMER_FLAG_UNSUPPORTED) || cb == nullptr) ERR_FATAL(key, flags, 0);
    for (hsu_timer_handle h = 1; h < HSU_TIMER_ENTRIES; ++h) {
        hsu_os::TimerEntry &e = g.timers[h];
        if (e.in_use) {
            if (e.key == key && e.cb == cb && e.data == data) {
                ++e.refs;
                return h;
            }
            continue;
        }
        e = {};
        e.in_use = true;
        e.key = key;
        e.flags = flags;
        e.cb = cb;
        e.data = data;
        e.refs = 1;
        timer_def(&e.os, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE,
                  reinterpret_cast<void *>(hsu_os::expired), h);
        return h;
    }
    ERR_FATAL(key, HSU_TIMER_ENTRIES, 0);
}

void hsu_timer_start(hsu_timer_handle h, uint32_t time, uint32_t unit) {
    hsu_os::TimerEntry &e = hsu_os::entry(h);
    if ((e.flags & HSU_TIMER_FLAG_NO_RESTART) && timer_is_active(&e.os)) ERR_FATAL(h, e.key, 0);
    e.running_time = time;
    timer_set(&e.os, time, 0, time_unit(unit));
}

void hsu_timer_cancel(hsu_timer_handle h) {
    if (h == 0 || h >= HSU_TIMER_ENTRIES || !g.timers[h].in_use) {
        HSU_ULOG(HSU_LOG_BUS, "uninitialized_handle");
        return;
    }
    timer_clr(&g.timers[h].os, T_MSEC);
    g.timers[h].running_time = 0;
}

uint32_t hsu_timer_get(hsu_timer_handle h, uint32_t unit) {
    return timer_get(&hsu_os::entry(h).os, time_unit(unit));
}

int hsu_timer_is_running(hsu_timer_handle h) { return timer_is_active(&hsu_os::entry(h).os) ? 1 : 0; }

}  // extern "C"
