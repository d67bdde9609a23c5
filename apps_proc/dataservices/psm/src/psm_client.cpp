// The PSM client library: slots, requests to the daemon, the active-time
// rule, health checks, the callback task and the optimal wake-up window.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "efs.h"
#include "psm_internal.h"
#include "rcinit.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

namespace {

// Gives kernel clients and modules their calls into the PSM daemon and brings its answers back. A
// client id is an index into g.slots, and a registration fills its slot before anything is sent.
// Requests are packed into a psm_client_req and pushed onto the core's request pipe, so a good
// return means queued, not granted. The verdict arrives later as a psm_status_msg on the status
// pipe, which the callback task reads and hands to the slot's callback. The slot lock covers
// taking, freeing and the copy made before a callback, and is released before the callback runs.
enum : uint8_t { kModeCaller = 0, kModeModule = 1 };

struct Slot {
    uint32_t in_use;
    timer_client health_timer;
    psm_client_cb_type cb;
    uint8_t mode;
    // Where the client wants its statuses. It may be null for a kernel caller; in module mode it
    // is an address in the module's memory and must not be written from here.
    psm_status_msg *msg;
    // The registering module's identity (its address space and data area);
    // both 0 for a kernel caller.
    uint32_t module_uid[2];
};

struct ClientState {
    Slot slots[PSM_MAX_CLIENTS];
    // Negative means closed, which is what open_log_file and psm_client_unregister test.
    int log_fd = -1;
    psm_status_msg own;   // the callback task's record
};
ClientState g;
// Slots are taken and freed under this lock, so that two clients that
// register at once never share an id.
zvrt::LazyMutex g_slots;

// Indexed by the error value, so the order must follow the enum; psm_err_text guards the range 0
// to 6.
const char *const kErrText[] = {"NONE", "FAIL", "GENERIC FAILURE", "APP NOT REGISTERED", "WRONG VALUES PASSED",
                                "FAILED TO COMMUNICATE WITH SERVER", "INVALID ACTIVE TIME PASSED"};
// Indexed by the status value, 0 to 12. A status added to the enum needs its text here and a
// higher bound in psm_status_text.
const char *const kStatusText[] = {"NONE",
                                   "REJECT",
                                   "READY TO ENTER PSM MODE",
                                   "NOT READY TO ENTER PSM MODE",
                                   "ENTERED INTO PSM MODE",
                                   "COMMUNICATION WITH SERVER LOST",
                                   "MODEM LOADED",
                                   "MODEM NOT LOADED",
                                   "NW OOS",
                                   "NW LIMITED SERVICE",
                                   "HEALT CHECK",
                                   "PSM FEATURE ENABLED",
                                   "PSM FEATURE DISABLED"};
const char *const kReasonText[] = {"NONE", "PSM FEATURE NOT ENABLED", "MODEM NOT READY FOR PSM",
                                   "ENTERED PSM DURATION IS TOO SHORT", "INCORRECT PSM USAGE"};

// The range is tested first, so an id from outside never indexes the array.
bool registered(int32_t id) { return id >= 0 && id < PSM_MAX_CLIENTS && g.slots[id].in_use != 0; }

// The calling module's identity; {0, 0} for a kernel thread.
void caller_uid(uint32_t uid[2]) {
    zvrt_user_space space{};
    if (zvrt_caller_user_space(&space) == 1) {
        uid[0] = space.asid;
        uid[1] = space.data_start;
    } else {
        uid[0] = uid[1] = 0;
    }
}

// Compares the identity stored by take_slot with that of the calling thread. It indexes the slot
// directly, so the id must have passed registered() first.
bool psm_client_validate_module_uid(int32_t id) {
    uint32_t uid[2];
    caller_uid(uid);
    return g.slots[id].module_uid[0] == uid[0] && g.slots[id].module_uid[1] == uid[1];
}

// Seconds from now to a calendar time. A clock that cannot be read, or a
// time already past, gives no window: without the check the subtraction
// would wrap into a sleep of decades.
psm_err secs_from_now(const pm_rtc_time &t, uint32_t *out) {
    // With then = 1000 and now = 400 the result is 600. Equal times pass and give 0. On an error
    // the output is left untouched.
    uint32_t then = 0, now = 0;
    if (pm_rtc_julian_to_secs(&t, &then) != PM_ERR_FLAG_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "invalid calendar time");
        return PSM_ERR_WRONG_ARGUMENTS;
    }
    if (psm_rtc_get_time(&now) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "RTC read failed");
        return PSM_ERR_GENERIC_FAILURE;
    }
    if (then < now) {
        MSG_LOG(MSG_LVL_ERROR, "calendar time %u is %u s in the past", then, now - then);
        return PSM_ERR_WRONG_ARGUMENTS;
    }
    *out = then - now;
    return PSM_ERR_NONE;
}

// Shared path of the requests that carry nothing but the client id and the request number; the
// remaining fields go out as zero.
psm_err send_simple(int32_t id, uint8_t request) {
    if (!registered(id)) {
        MSG_LOG(MSG_LVL_ERROR, "application not registered");
        return PSM_ERR_APP_NOT_REGISTERED;
    }
    psm_client_req req{};
    req.client_id = id;
    req.request = request;
    return psm_client_send_request(req);
}

void open_log_file() {
    // Opened once and kept: nothing is written to it.
    if (g.log_fd >= 0) return;
    // The results of the two calls are not looked at: the directories may exist already, and the
    // open below decides. If it yields a negative descriptor, the next registration tries again.
    efs_mkdir("/ril", 0777);
    efs_mkdir(PSM_DIR, 0777);
    g.log_fd = efs_open(PSM_LOG_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0666);
}

// Takes the first free slot: its id, or -1 when all are taken.
int32_t take_slot(psm_client_cb_type cb) {
    zvrt::MutexGuard held(g_slots.get());
    for (int32_t i = 0; i < PSM_MAX_CLIENTS; ++i) {
        Slot &s = g.slots[i];
        if (s.in_use != 0) continue;
        // Wipes what the previous owner left, since free_slot clears just in_use, cb and msg.
        s = Slot{};
        s.in_use = 1;
        s.cb = cb;
        s.mode = kModeCaller;
        // Must run on the registering thread, because the identity is that of whoever is calling.
        caller_uid(s.module_uid);
        return i;
    }
    return -1;
}

// Clearing cb together with in_use makes psm_client_handle_recv_msg drop statuses that are still
// in the pipe for this id.
void free_slot(int32_t id) {
    zvrt::MutexGuard held(g_slots.get());
    g.slots[id].in_use = 0;
    g.slots[id].cb = nullptr;
    g.slots[id].msg = nullptr;
}

// Last step of both registration calls. The daemon may answer as soon as the request is queued, so
// mode, msg and the caller's id must be set before this runs.
void finish_registration(int32_t id) {
    psm_client_req req{};
    req.client_id = id;
    req.request = PSM_REQ_REGISTER;
    psm_client_send_request(req);
    // The slot index travels as the timer's data, and psm_healthcheck_timer_cb turns it back into
    // the client id.
    psm_os_timer_start(&g.slots[id].health_timer, psm_healthcheck_timer_cb, timer_cb_data_type(id),
                       PSM_HEALTH_CHECK_MS);
    MSG_LOG(MSG_LVL_HIGH, "PSM Registered successfully. client_id - %d", id);
}

}  // namespace

extern "C" {

// An unknown value gives an empty string, not null, so the result can be printed directly.
const char *psm_err_text(psm_err err) { return err >= 0 && err <= 6 ? kErrText[err] : ""; }
const char *psm_status_text(psm_status s) { return s <= 12 ? kStatusText[s] : ""; }
const char *psm_reject_reason_text(psm_reject_reason r) { return r <= 4 ? kReasonText[r] : ""; }

int32_t psm_client_is_active_time_compliant(int32_t t) {
    // Three ranges with steps of 2, 60 and 360 seconds, each ending at 31 steps: 62, 1860 and
    // 11160. So 62 and 120 pass, while 64 and 90 fall in the gap between two ranges and 121 is off
    // the step.
    const bool ok = (t >= 0 && t < 63 && t % 2 == 0) || (t >= 120 && t <= 1860 && t % 60 == 0) ||
                    (t >= 2160 && t <= 11160 && t % 360 == 0);
    if (ok) MSG_LOG(MSG_LVL_MED, "Valid Active time passed: %d", t);
    else MSG_LOG(MSG_LVL_ERROR, "Invalid Active time passed: %d", t);
    return ok ? 0 : -1;
}

psm_err psm_client_register(int32_t *client_id, psm_client_cb_type cb) {
    if (client_id == nullptr || cb == nullptr) return PSM_ERR_WRONG_ARGUMENTS;
    open_log_file();
    const int32_t id = take_slot(cb);
    // With the table full, nothing is written to the caller's id and no request is sent.
    if (id < 0) return PSM_ERR_GENERIC_FAILURE;
    *client_id = id;
    finish_registration(id);
    return PSM_ERR_NONE;
}

psm_err psm_client_register_with_msg(int32_t *client_id, psm_client_cb_type cb, psm_status_msg *msg) {
    if (cb == nullptr || client_id == nullptr) return PSM_ERR_WRONG_ARGUMENTS;
    zvrt_user_space space{};
    const bool module = zvrt_caller_user_space(&space) == 1;
    // A module gets its statuses in its own buffer: it must give one.
    if (module && msg == nullptr) return PSM_ERR_WRONG_ARGUMENTS;
    open_log_file();
    const int32_t id = take_slot(cb);
    if (id < 0) return PSM_ERR_GENERIC_FAILURE;
    if (!module) {
        *client_id = id;
        // A kernel caller shares this address space, so its buffer can be cleared and later filled
        // directly.
        if (msg != nullptr) memset(msg, 0, sizeof *msg);
        g.slots[id].msg = msg;
    } else {
        // The id pointer belongs to the module's memory, so it is written through the checked copy
        // and not dereferenced.
        const zvrt_result r = zvrt_copy_to_user(uint32_t(uintptr_t(client_id)), sizeof(int32_t), &id, sizeof id);
        MSG_LOG(MSG_LVL_MED, "Copy return: %d", r);
        if (r != 0) {
            // The module never learned its id and could not unregister, so the slot is given back
            // here or it would stay taken.
            free_slot(id);
            return PSM_ERR_WRONG_ARGUMENTS;
        }
        // Set before finish_registration, so that the first status already takes the module path
        // in psm_client_handle_recv_msg.
        g.slots[id].mode = kModeModule;
        g.slots[id].msg = msg;
        MSG_LOG(MSG_LVL_MED, "Received module info successfully");
    }
    finish_registration(id);
    return PSM_ERR_NONE;
}

psm_err psm_client_unregister(int32_t id) {
    psm_err result = PSM_ERR_NONE;
    if (!registered(id)) {
        MSG_LOG(MSG_LVL_ERROR, "invalid client_id - %d", id);
        result = PSM_ERR_APP_NOT_REGISTERED;
    } else {
        // The timer goes before the slot: once the slot is free, another registration may take it
        // and reset the timer object in it.
        psm_os_timer_delete(&g.slots[id].health_timer);
        free_slot(id);
        psm_client_req req{};
        req.client_id = id;
        req.request = PSM_REQ_UNREGISTER;
        result = psm_client_send_request(req);
        MSG_LOG(MSG_LVL_HIGH, "PSM Unregistered successfully..");
    }
    // The log file stays open while a client is left.
    bool any = false;
    {
        zvrt::MutexGuard held(g_slots.get());
        for (const Slot &s : g.slots) any = any || s.in_use != 0;
    }
    // Reached for an invalid id too; the descriptor is closed only when the scan found no slot in
    // use.
    if (!any && g.log_fd >= 0) {
        efs_close(g.log_fd);
        g.log_fd = -1;
    }
    return result;
}

psm_err psm_client_enter_power_save(int32_t id, const psm_info *info) {
    if (!registered(id)) {
        MSG_LOG(MSG_LVL_ERROR, "application not registered");
        return PSM_ERR_APP_NOT_REGISTERED;
    }
    if (info == nullptr || info->active_time_in_secs < 0) return PSM_ERR_WRONG_ARGUMENTS;
    // Checked here as well as being sent on, so a bad active time fails at once with its own error
    // instead of a later status.
    if (psm_client_is_active_time_compliant(info->active_time_in_secs) != 0) return PSM_ERR_INVALID_ACTIVE_TIME;
    psm_client_req req{};
    req.client_id = id;
    req.request = PSM_REQ_READY;
    req.wakeup_type = info->wakeup_type;
    req.active_time = uint32_t(info->active_time_in_secs);
    // A set flag means the caller gave a duration in seconds. Otherwise the calendar time is
    // turned into seconds from now, and a failed conversion returns before anything is sent.
    if (info->time_format_flag != 0) {
        req.start = info->psm_time_in_secs;
    } else if (psm_err e = secs_from_now(info->wakeup_time, &req.start); e != PSM_ERR_NONE) {
        return e;
    }
    // A single wake-up time is sent as a window of zero length, so the daemon handles one form of
    // request.
    req.end = req.start;
    MSG_LOG(MSG_LVL_HIGH, "active time - %d psm time - %d wake up type - %d", req.active_time, req.start,
            req.wakeup_type);
    return psm_client_send_request(req);
}

psm_err psm_client_enter_psm_with_range(int32_t id, const psm_range_info *r) {
    if (!registered(id)) {
        MSG_LOG(MSG_LVL_ERROR, "application not registered");
        return PSM_ERR_APP_NOT_REGISTERED;
    }
    if (r == nullptr || r->active_time_in_secs < 0) return PSM_ERR_WRONG_ARGUMENTS;
    if (psm_client_is_active_time_compliant(r->active_time_in_secs) != 0) return PSM_ERR_INVALID_ACTIVE_TIME;
    // Equal ends are accepted and mean one exact time.
    if (r->end_in_secs < r->start_in_secs) return PSM_ERR_INVALID_INTERVAL;
    psm_client_req req{};
    req.client_id = id;
    req.request = PSM_REQ_READY;
    req.wakeup_type = r->wakeup_type;
    req.active_time = uint32_t(r->active_time_in_secs);
    // Each end has its own flag and is converted separately; the daemon gets both as seconds from
    // now.
    if (r->start_in_secs_flag != 0) {
        req.start = r->start_in_secs;
    } else if (psm_err e = secs_from_now(r->start_time, &req.start); e != PSM_ERR_NONE) {
        return e;
    }
    if (r->end_in_secs_flag != 0) {
        req.end = r->end_in_secs;
    } else if (psm_err e = secs_from_now(r->end_time, &req.end); e != PSM_ERR_NONE) {
        return e;
    }
    MSG_LOG(MSG_LVL_HIGH, "Req msg active time - %u start psm time - %u  end psm time %u wake up type - %u",
            req.active_time, req.start, req.end, req.wakeup_type);
    return psm_client_send_request(req);
}

// Withdraws the client's vote; if the active time is already running, the daemon cancels it and
// looks at the votes again.
psm_err psm_cancel_power_save(int32_t id) { return send_simple(id, PSM_REQ_NOT_READY); }
psm_err psm_client_load_modem(int32_t id) { return send_simple(id, PSM_REQ_LOAD_MODEM); }
// The client's answer to PSM_STATUS_HEALTH_CHECK; the daemon notes it in its client list for its
// own health round.
psm_err psm_client_health_check_ack(int32_t id) { return send_simple(id, PSM_REQ_HEALTH_ACK); }
psm_err psm_client_enter_backoff(int32_t id) { return send_simple(id, PSM_REQ_BACKOFF); }

psm_err psm_client_validate_module(int32_t id) {
    if (!registered(id)) {
        MSG_LOG(MSG_LVL_ERROR, "invalid client_id - %d", id);
        return PSM_ERR_APP_NOT_REGISTERED;
    }
    // Looks at the thread that is calling now, so this has to be called on the module's own
    // thread. A foreign module gets the same error as an unregistered id.
    if (!psm_client_validate_module_uid(id)) {
        MSG_LOG(MSG_LVL_ERROR, "Received request on wrong module for client_id - %d", id);
        return PSM_ERR_APP_NOT_REGISTERED;
    }
    MSG_LOG(MSG_LVL_LOW, "Received request on correct module");
    return PSM_ERR_NONE;
}

// Finds the window shared by the earliest interval and those that overlap it in turn. The caller's
// group is changed on the way: calendar times become seconds and the intervals are sorted.
psm_err psm_client_optimal_interval(int32_t, psm_interval_group *group, psm_interval *out, uint8_t) {
    if (group == nullptr || out == nullptr || (group->count != 0 && group->intervals == nullptr) || group->count == 0)
        return PSM_ERR_INVALID_INTERVAL;
    psm_interval *iv = group->intervals;
    for (uint32_t i = 0; i < group->count; ++i) {
        if (iv[i].end < iv[i].start) {
            MSG_LOG(MSG_LVL_ERROR, "Interval number %d passed invalid interval. Start: %d, End: %d", i, iv[i].start,
                    iv[i].end);
            return PSM_ERR_INVALID_INTERVAL;
        }
    }
    for (uint32_t i = 0; i < group->count; ++i) {
        if (iv[i].start_flag == 0) {
            if (psm_err e = secs_from_now(iv[i].start_time, &iv[i].start); e != PSM_ERR_NONE) return e;
            // Marks the value as seconds, so that passing the same group again does not convert it
            // twice. If a later entry fails, the earlier ones stay converted.
            iv[i].start_flag = 1;
        }
        if (iv[i].end_flag == 0) {
            if (psm_err e = secs_from_now(iv[i].end_time, &iv[i].end); e != PSM_ERR_NONE) return e;
            iv[i].end_flag = 1;
        }
    }
    // Needs all starts in seconds, so it follows the conversion; the loop below relies on the
    // order.
    psm_client_sort_intervals(group);
    psm_interval w = iv[0];
    for (uint32_t i = 1; i < group->count; ++i) {
        // Starts ascend, so once one lies at or past the end, no later one can overlap. For
        // (100,500), (200,400), (300,600), (450,700) the window narrows to (200,400), then
        // (300,400), and 450 stops the loop.
        if (iv[i].start >= w.end) break;
        w.start = iv[i].start;
        w.end = std::min(w.end, iv[i].end);
        // One interval of type 1 inside the window is enough to make the whole result type 1.
        if (iv[i].wakeup_type == 1) w.wakeup_type = 1;
    }
    *out = w;
    MSG_LOG(MSG_LVL_HIGH, "Optimal interval: PSM: (%u,%u) and wakeup type: %d", w.start, w.end, w.wakeup_type);
    return PSM_ERR_NONE;
}

void psm_client_callback_entry(uint32_t) {
    MSG_LOG(MSG_LVL_LOW, "function entry");
    // The module range (66586..66605) is bound by the module-call registry
    // at start from its built-in rows.
    rcinit_task_handshake();
    // The daemon's task creates this pipe, and the two tasks may start in either order, so it is
    // polled until it exists.
    zvrt_pipe pipe = nullptr;
    while ((pipe = psm_core_status_pipe()) == nullptr) psm_os_sleep_ms(10);
    for (;;) {
        psm_status_msg msg{};
        if (psm_os_pipe_receive(pipe, &msg) != 0) continue;
        psm_client_handle_recv_msg(msg);
    }
}

}  // extern "C"

// Success says only that the pipe took the request; whether the daemon agrees comes back as a
// status.
psm_err psm_client_send_request(const psm_client_req &req) {
    return psm_os_pipe_send(psm_core_request_pipe(), &req) == 0 ? PSM_ERR_NONE : PSM_ERR_GENERIC_FAILURE;
}

// Puts the check straight into the status pipe, without the daemon, so that the client's callback
// runs in the callback task and not in the timer's context.
void psm_healthcheck_timer_cb(timer_cb_data_type slot) {
    const int32_t id = int32_t(slot);
    if (id < 0 || id >= PSM_MAX_CLIENTS) return;
    MSG_LOG(MSG_LVL_LOW, "Health Check timer expired");
    const psm_status_msg msg{id, PSM_STATUS_HEALTH_CHECK, PSM_REJECT_REASON_NONE};
    psm_os_pipe_send(psm_core_status_pipe(), &msg);
    // The timer is armed again for each round, and only while the slot is taken, so the rounds end
    // with the registration.
    if (g.slots[id].in_use != 0) psm_os_timer_restart(&g.slots[id].health_timer, PSM_HEALTH_CHECK_MS);
}

void psm_client_handle_recv_msg(const psm_status_msg &msg) {
    if (msg.client_id < 0 || msg.client_id >= PSM_MAX_CLIENTS) return;
    Slot &s = g.slots[msg.client_id];
    // Without the PSM feature there is nothing to keep alive, so the health checks stop, though
    // the client stays registered.
    if (msg.status == PSM_STATUS_REJECT && msg.reason == PSM_REJECT_REASON_NOT_ENABLED)
        psm_os_timer_delete(&s.health_timer);
    psm_client_cb_type cb;
    psm_status_msg *buf;
    uint8_t mode;
    {
        // The fields are copied under the lock and the callback runs after its release, so a
        // callback may call psm_client_unregister, which takes the same lock.
        zvrt::MutexGuard held(g_slots.get());
        if (s.in_use == 0 || s.cb == nullptr) return;
        cb = s.cb;
        buf = s.msg;
        mode = s.mode;
    }
    // A module's buffer is in the module's memory, which this kernel task
    // does not write: its callback gets the task's record, and the module
    // interface that calls the module copies it into the module's buffer.
    if (mode == kModeCaller && buf != nullptr) {
        *buf = msg;
        cb(buf);
    } else {
        // One record serves all such clients and the next message overwrites it, so a callback
        // that needs the status later must copy it.
        g.own = msg;
        cb(&g.own);
    }
    MSG_LOG(MSG_LVL_LOW, "Client CB - %x", uint32_t(uintptr_t(cb)));
}

psm_err psm_client_sort_intervals(psm_interval_group *group) {
    if (group == nullptr || (group->count != 0 && group->intervals == nullptr)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid group intervals passed");
        return PSM_ERR_INVALID_INTERVAL;
    }
    // Stable, so intervals with equal starts keep the caller's order. Only the seconds field is
    // compared; calendar times must be converted beforehand.
    std::stable_sort(group->intervals, group->intervals + group->count,
                     [](const psm_interval &a, const psm_interval &b) { return a.start < b.start; });
    return PSM_ERR_NONE;
}

void psm_testing_reset_client(void) {
    // Timers are deleted and the file closed first, because the assignment below wipes the timer
    // objects and the descriptor needed to do so.
    for (Slot &s : g.slots) psm_os_timer_delete(&s.health_timer);
    if (g.log_fd >= 0) efs_close(g.log_fd);
    g = ClientState{};
}
