// The PSM daemon's parts: the client library's slots and requests, the
// daemon core, the vote list and the modem interface.
#pragma once

#include <stdint.h>

#include "msg.h"
#include "psm_client.h"
#include "psm_os.h"

MSG_SSID_REGISTER(MSG_SSID_PSM);

// ---- files --------------------------------------------------------------------------
#define PSM_DIR "/ril/psm"
#define PSM_CONFIG_FILE "/ril/psm/server_config"
#define PSM_MODEM_FLAG_FILE "/ril/psm/modem_flag"
#define PSM_BACKUP_FILE "/ril/psm/psm_nv_backup.txt"
#define PSM_LOG_FILE "/ril/psm/psm_log.txt"

// ---- requests and events ----------------------------------------------------------------
enum : uint8_t {
    PSM_REQ_REGISTER = 1,
    PSM_REQ_READY = 2,
    PSM_REQ_NOT_READY = 3,
    PSM_REQ_UNREGISTER = 4,
    PSM_REQ_LOAD_MODEM = 5,
    PSM_REQ_HEALTH_ACK = 6,
    PSM_REQ_BACKOFF = 7,
};

struct psm_client_req {
    int32_t client_id;
    uint8_t request;
    uint32_t wakeup_type;
    uint32_t active_time;
    uint32_t start;
    uint32_t end;
};

enum : int32_t {
    PSM_EVT_REGISTER = 1,
    PSM_EVT_READY = 2,
    PSM_EVT_NOT_READY = 3,
    PSM_EVT_UNREGISTER = 4,
    PSM_EVT_LOAD_MODEM = 5,
    PSM_EVT_CLIENT_HEALTH = 6,
    PSM_EVT_SERVER_HEALTH = 7,
    PSM_EVT_MODEM_IND = 8,
    PSM_EVT_AUTO_READY = 9,
    PSM_EVT_ACTIVE_TIMER = 10,
    PSM_EVT_BACKOFF = 11,
    PSM_EVT_INACTIVITY = 12,
};

struct psm_event {
    int32_t id;
    int32_t client_id;
    void *payload;
    uint32_t reserved;
};

constexpr uint32_t PSM_PIPE_DEPTH = 24;
constexpr uint32_t PSM_HEALTH_CHECK_MS = 5000;
constexpr uint32_t PSM_SERVER_HEALTH_MS = 10000;

// ---- the client library -------------------------------------------------------------------
// Sends a request to the daemon's request pipe: 0, or 2 when it is full.
psm_err psm_client_send_request(const psm_client_req &req);
void psm_client_handle_recv_msg(const psm_status_msg &msg);
void psm_healthcheck_timer_cb(timer_cb_data_type slot);
psm_err psm_client_sort_intervals(psm_interval_group *group);

// ---- the daemon core ------------------------------------------------------------------------
struct psm_server_config {
    int32_t gpio_enabled;
    int32_t gpio_pin;
    int32_t bootup_delay;
    int32_t inactivity_timer;
    int32_t hibernation_threshold;
    int32_t pull_default_duration;
    int32_t pon_suppress;
};

enum : uint8_t { PSM_MODEM_NOT_LOADED = 1, PSM_MODEM_LOADING = 2, PSM_MODEM_LOADED = 3 };

psm_err psm_core_server_init(void);
void psm_core_init(void);
void psm_core_read_config_file(void);
const psm_server_config &psm_core_config(void);
void psm_core_process_request_from_client(const psm_client_req &req);
void psm_core_process_event(const psm_event &evt);
// Copies size bytes of data (when both given) and queues the event without
// waiting; nonzero when the pipe is full or there is no memory.
int psm_queue_event(int32_t id, int32_t client_id, const void *data, uint32_t size);
int psm_core_send_psm_status(int32_t client_id, psm_status status, psm_reject_reason reason);
uint8_t psm_core_modem_load_state(void);
void psm_core_set_modem_load_state(uint8_t state);
uint8_t psm_core_psm_state(void);
void psm_core_set_psm_state(uint8_t state);
bool psm_core_shutdown_postponed(void);
int psm_core_set_psm_ready(void);
void psm_core_gpio_set(uint32_t value);
// A restart or a power-off from the system monitor.
void psm_core_request_power(bool restart);
void psm_core_set_no_client_oos(void);
void psm_core_stop_inactivity_timer(void);
void psm_core_check_if_ready_for_shutdown(bool updated_valid, uint32_t updated, bool modem_only_valid,
                                          uint32_t modem_only);
// The pipes (null before the daemon's start).
zvrt_pipe psm_core_request_pipe(void);
zvrt_pipe psm_core_status_pipe(void);
zvrt_pipe psm_core_event_pipe(void);
// Creates the event pipe (the event task's first step): 0 or the OS error.
int psm_core_event_pipe_create(void);

// ---- the vote list -------------------------------------------------------------------------
constexpr int32_t PSM_LIST_AUTO_READY_ID = -1;
constexpr int32_t PSM_LIST_OOS_ID = -2;

struct psm_list_node {
    int32_t client_id;
    uint32_t wakeup_type;
    uint32_t active_time;
    uint32_t start;
    uint32_t end;
    uint32_t remaining_start;
    uint32_t remaining_end;
    uint32_t arrival;
    uint32_t healthcheck;
    psm_list_node *next;
};

int psm_list_add_newclient(int32_t id);
int psm_list_remove_client(int32_t id);
void psm_list_add_auto_ready_info(uint32_t seconds);
void psm_list_add_oos_info(uint32_t seconds, uint32_t wakeup_type);
int psm_list_update_info(int32_t id, uint32_t active_time, uint32_t start, uint32_t end, uint32_t wakeup_type);
void psm_list_reset_timeinfo(int32_t id);
void psm_list_reset_all_clients_timeinfo(void);
int psm_list_adjust_psm_time(void);
int psm_list_get_number_of_clients(int all);
int psm_list_get_max_active_time(uint32_t *out);
int psm_list_check_all_clients_ready(void);
int psm_list_check_client_voted(int32_t id);
void psm_list_send_psmstatus_to_allclients(psm_status status, psm_reject_reason reason);
int psm_list_make_interval_group(psm_interval_group *out);
int psm_list_get_psm_time(uint32_t *seconds, uint32_t *wakeup_type);
void psm_list_reset_healthcheck_flag(void);
void psm_list_client_healthcheck(int32_t id);
int psm_list_handle_healthcheck(void);
int psm_list_healthcheck_failure(int32_t id);
uint32_t psm_get_last_nw_status(void);
void psm_set_last_nw_status(uint32_t status);
// The entry of an id (tests and the daemon), null when absent.
psm_list_node *psm_list_find(int32_t id);
void psm_list_clear(void);

// ---- the modem interface ---------------------------------------------------------------------
struct psm_modem_cfg {
    uint8_t enabled_valid, enabled;
    uint8_t threshold_valid;
    uint32_t threshold;
    uint8_t oos_valid;
    uint32_t oos_duration;
    uint8_t window_valid;
    uint32_t randomization_window;
    uint8_t tau_valid;
    uint32_t periodic_tau;
    uint32_t tau_received_at;
    uint8_t active_valid;
    uint32_t active_time;
    uint8_t bootup_valid;
    int32_t bootup_adjustment;
    uint8_t version_valid;
    int32_t capability_version;
};

int psm_zvmi_init(void);
int psm_zvmi_is_psm_supported(void);
int psm_zvmi_fetch_psm_configuration(void);
int psm_zvmi_set_psm_active_time(uint32_t seconds);
int psm_zvmi_set_psm_ready(uint32_t seconds, uint32_t status);
int psm_zvmi_start_modem_subsystem(uint32_t boot_type);
int32_t psm_zvmi_get_randomization_time(void);
uint32_t psm_zvmi_get_oos_duration(void);
int32_t psm_zvmi_get_bootup_adjustment(void);
void psm_zvmi_update_periodic_timer_info(uint32_t seconds);
void psm_zvmi_update_apps_active_time_info(uint32_t seconds);
void psm_zvmi_handle_indication(const void *payload);
int psm_zvmi_read_backup(void);
int psm_zvmi_write_backup(void);
psm_modem_cfg &psm_zvmi_cfg(void);
// The image loader's answer for "modem" (0 started, else its error).
int psm_image_loader_load(const char *name);

int psm_rtc_enable_rtc(void);
int psm_rtc_get_time(uint32_t *seconds);

// The modem indication queued as event 8.
struct psm_zvmi_ind {
    uint32_t handle;
    uint32_t msg_id;
    void *copy;
    uint32_t length;
    uintptr_t cb_data;
};

// ---- test hooks (psm_testing.h) ------------------------------------------------------------------
void psm_testing_reset_client(void);
void psm_testing_reset_core(void);
void psm_testing_reset_zvmi(void);
