/*
 * Power-saving mode (PSM): the client library every application that must
 * be reachable at certain times uses, and the tasks of the PSM daemon.
 *
 * A client registers (up to 20 at once), then votes "ready" with the time it
 * must stay reachable after a wake-up (active time) and when it next needs
 * to wake (a PSM time, or a window of acceptable times). The daemon collects
 * the votes, negotiates with the modem's device-management service and,
 * once the modem reports PSM entered, hibernates or powers the device off.
 * Statuses come back through the client's callback, on the task
 * "psm_client_cb"; each registered client also gets "HEALT CHECK" every 5 s
 * and answers with psm_client_health_check_ack.
 *
 * Every call returns a psm_err.
 */
#pragma once

#include <stdint.h>

#include "pm.h"   /* pm_rtc_time */

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t psm_err;
enum {
    PSM_ERR_NONE = 0,
    PSM_ERR_FAIL = 1,
    PSM_ERR_GENERIC_FAILURE = 2,
    PSM_ERR_APP_NOT_REGISTERED = 3,
    PSM_ERR_WRONG_ARGUMENTS = 4,
    PSM_ERR_IPC_FAILURE = 5,
    PSM_ERR_INVALID_ACTIVE_TIME = 6,
    PSM_ERR_INVALID_INTERVAL = 7,   /* no text */
};

typedef uint32_t psm_status;
enum {
    PSM_STATUS_NONE = 0,
    PSM_STATUS_REJECT = 1,
    PSM_STATUS_READY = 2,
    PSM_STATUS_NOT_READY = 3,
    PSM_STATUS_COMPLETE = 4,
    PSM_STATUS_DISCONNECTED = 5,
    PSM_STATUS_MODEM_LOADED = 6,
    PSM_STATUS_MODEM_NOT_LOADED = 7,
    PSM_STATUS_NW_OOS = 8,
    PSM_STATUS_NW_LIMITED_SERVICE = 9,
    PSM_STATUS_HEALTH_CHECK = 10,
    PSM_STATUS_FEATURE_ENABLED = 11,
    PSM_STATUS_FEATURE_DISABLED = 12,
};

typedef uint32_t psm_reject_reason;
enum {
    PSM_REJECT_REASON_NONE = 0,
    PSM_REJECT_REASON_NOT_ENABLED = 1,
    PSM_REJECT_REASON_MODEM_NOT_READY = 2,
    PSM_REJECT_REASON_DURATION_TOO_SHORT = 3,
    PSM_REJECT_REASON_INCORRECT_USAGE = 4,
};

#define PSM_MAX_CLIENTS 20

typedef struct psm_status_msg {
    int32_t client_id;
    psm_status status;
    psm_reject_reason reason;
} psm_status_msg;

typedef void (*psm_client_cb_type)(psm_status_msg *msg);

/* A vote: the PSM time in seconds when time_format_flag is nonzero, else
 * the calendar time of the wake-up. */
typedef struct psm_info {
    int32_t active_time_in_secs;
    uint8_t wakeup_type;        /* nonzero: the wake-up needs the network */
    uint8_t time_format_flag;
    pm_rtc_time wakeup_time;
    uint32_t psm_time_in_secs;
} psm_info;

/* A vote with a window of acceptable wake-up times. */
typedef struct psm_range_info {
    int32_t active_time_in_secs;
    uint8_t start_in_secs_flag;
    pm_rtc_time start_time;
    uint32_t start_in_secs;
    uint8_t end_in_secs_flag;
    pm_rtc_time end_time;
    uint32_t end_in_secs;
    uint8_t wakeup_type;
} psm_range_info;

/* One wake-up window of the optimal-window computation (flags: 1 seconds
 * valid, 0 the calendar time valid). */
typedef struct psm_interval {
    uint8_t start_flag;
    pm_rtc_time start_time;
    uint32_t start;
    uint8_t end_flag;
    pm_rtc_time end_time;
    uint32_t end;
    uint8_t wakeup_type;
} psm_interval;

typedef struct psm_interval_group {
    uint32_t count;
    psm_interval *intervals;
} psm_interval_group;

/* The texts of the results, statuses and reasons ("" outside the tables). */
const char *psm_err_text(psm_err err);
const char *psm_status_text(psm_status status);
const char *psm_reject_reason_text(psm_reject_reason reason);

psm_err psm_client_register(int32_t *client_id, psm_client_cb_type cb);
/* For user modules: a module caller gets its id copied into its own memory
 * and its statuses in msg (its identity is kept, so only it may use the
 * id); a kernel caller as psm_client_register, with msg (zeroed) as the
 * record its callback gets. */
psm_err psm_client_register_with_msg(int32_t *client_id, psm_client_cb_type cb, psm_status_msg *msg);
psm_err psm_client_unregister(int32_t client_id);
psm_err psm_client_enter_power_save(int32_t client_id, const psm_info *info);
psm_err psm_client_enter_psm_with_range(int32_t client_id, const psm_range_info *range);
psm_err psm_cancel_power_save(int32_t client_id);
psm_err psm_client_load_modem(int32_t client_id);
psm_err psm_client_health_check_ack(int32_t client_id);
psm_err psm_client_enter_backoff(int32_t client_id);
/* The latest start and earliest end of the run of overlapping windows that
 * begins with the earliest one (the group is sorted in place). */
psm_err psm_client_optimal_interval(int32_t client_id, psm_interval_group *group, psm_interval *out,
                                    uint8_t flag);
/* 0 when the calling module is the one that registered client_id; 3 when
 * the id is not registered or belongs to another module. */
psm_err psm_client_validate_module(int32_t client_id);
/* 0 allowed, -1 not. */
int32_t psm_client_is_active_time_compliant(int32_t seconds);

/* Start-up tasks (group 1, priority 148). */
void psm_client_callback_entry(uint32_t arg);   /* "psm_client_cb" */
void psm_core_task_entry(uint32_t arg);         /* "psmd" */
void psm_event_task_entry(uint32_t arg);        /* "psm_event_task" */

#ifdef __cplusplus
}
#endif
