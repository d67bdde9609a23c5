// psm_zvmi: the PSM daemon's conversation with the modem's device-management
// service: the PSM configuration (kept in memory and in the backup file), the
// active time and readiness, the modem's PSM indications, the modem's load
// state, and the PSM functions over the PMIC clock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dms_v01.h"
#include "efs.h"
#include "hw_io.h"
#include "pm.h"
#include "psm_internal.h"
#include "zvmi_client.h"

namespace {

// The service-side state shared by the functions below. A handle of 0 means there is no
// connection, and send_sync refuses to send on it. Most values in cfg have a valid flag beside
// them, and a value counts as known only once its flag is set.
struct ZvmiState {
    psm_modem_cfg cfg{};
    zvmi_client_type handle = 0;
    zvmi_client_os_params os_params{};
};
ZvmiState g;

constexpr uint32_t kSyncTimeoutMs = 1000;
// With kRetryMs between attempts and no pause after the last one, a service that never comes up
// costs 100 pauses of 100 ms, or 10 seconds, on top of the time spent in the calls themselves.
constexpr uint32_t kInitAttempts = 101;
constexpr uint32_t kRetryMs = 100;
constexpr uint32_t kBootStatusReg = 0x0193D010u;
// Registered with the client and handed back as the callback's data argument.
// psm_zvmi_handle_indication compares it to recognise indications of this connection.
constexpr uintptr_t kDmsIndData = 1;
// Reasons of an "entered" status that ask for a power-off or a restart
// (the modem's debug use-cases).
constexpr uint32_t kDebugPowerOff = 3, kDebugRestart = 4;

// The two signed fields use -1 for "not known", because 0 is a real value for both; the getter and
// the backup writer use the same -1.
void reset_cfg(psm_modem_cfg &c) {
    c = psm_modem_cfg{};
    c.bootup_adjustment = -1;
    c.capability_version = -1;
}

// Does no handling itself: it copies the payload and queues an event, so decoding and the replies
// to clients happen later in psm_zvmi_handle_indication. That is also why a copy is needed, as the
// payload is only relied on during this call. An empty indication is queued with a null copy.
void psm_zvmi_unsol_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
    psm_zvmi_ind ind{handle, msg_id, nullptr, len, uintptr_t(data)};
    if (len != 0) {
        ind.copy = malloc(len);
        if (ind.copy == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "malloc failed");
            return;
        }
        memcpy(ind.copy, payload, len);
    }
    // Once queued, the copy belongs to the event and psm_zvmi_handle_indication frees it. If
    // queueing fails nobody else will, so it is freed here; freeing a null copy does nothing.
    if (psm_queue_event(PSM_EVT_MODEM_IND, -1, &ind, sizeof ind) != 0) free(ind.copy);
}

// Returns 0 only when both the transport and the modem's own result report success. The response
// structure must begin with zvmi_response_type, since resp is read through that type. Callers pass
// it zeroed, so the log line and the check read defined values even when the transport fails.
int send_sync(uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len) {
    if (g.handle == 0) return -1;
    const zvmi_client_error e = zvmi_client_send_msg_sync(g.handle, msg, req, req_len, resp, resp_len, kSyncTimeoutMs);
    const auto *r = static_cast<const zvmi_response_type *>(resp);
    MSG_LOG(MSG_LVL_MED, "ZVMI: msg 0x%x transport err - %d result - %d error - %d", msg, e, r->result, r->error);
    return e != ZVMI_NO_ERR || r->result != ZVMI_RESULT_SUCCESS ? -1 : 0;
}

// Subscribes to the event reports first, then reads the configuration. Only a failed subscription
// fails this step: if the fetch gets no answer, the support check below it tries once more while
// the enabled flag is still unknown.
int psm_zvmi_dms_client_init() {
    dms_set_event_report_req_msg_v01 req{1, 1, 1, 1};
    dms_resp_msg_v01 resp{};
    if (send_sync(ZVMI_DMS_SET_EVENT_REPORT_REQ, &req, sizeof req, &resp, sizeof resp) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVMI: Failed to send sync zvmi msg, error - %d", resp.resp.error);
        return -1;
    }
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: DMS Client Registered");
    psm_zvmi_fetch_psm_configuration();
    if (psm_zvmi_is_psm_supported() != 0) {
        psm_core_gpio_set(1);
        MSG_LOG(MSG_LVL_HIGH, "ZVMI: Successfully configured GPIO to High since DMS Init complete");
    }
    return 0;
}

int psm_zvmi_client_init() {
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: Client connecting to ZVMI FW start");
    const zvmi_idl_service_object *svc = DMS_V01_SERVICE_OBJECT();
    uint32_t attempt = 1;
    for (;; ++attempt) {
        const zvmi_client_error r = zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, psm_zvmi_unsol_ind_cb,
                                                              reinterpret_cast<void *>(kDmsIndData), &g.os_params,
                                                              4, &g.handle);
        if (r == ZVMI_NO_ERR) break;
        MSG_LOG(MSG_LVL_ERROR, "zvmi_client_init_instance returned (%d) for DMS. Retry attempt - %d", r, attempt);
        // A failed attempt must not leave anything in the handle, because a nonzero handle is
        // taken as a working connection by send_sync and psm_zvmi_start_modem_subsystem.
        g.handle = 0;
        if (attempt >= kInitAttempts) return -1;
        psm_os_sleep_ms(kRetryMs);
    }
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: Client connecting to ZVMI FW completed: Attempts: %d", attempt);
    return psm_zvmi_dms_client_init();
}

// Reasons 0 to 3 pass through unchanged; anything higher, such as 7, is logged and reported to
// clients as no reason.
psm_reject_reason psm_zvmi_convert_reject_reason(uint32_t reason) {
    if (reason <= 3) return reason;
    MSG_LOG(MSG_LVL_ERROR, "Invalid reject reason - %d", reason);
    return PSM_REJECT_REASON_NONE;
}

bool no_clients() { return psm_list_get_number_of_clients(0) == 0; }

// Turns one decoded modem status into state changes, client notices or a queued event. The support
// check comes first and may itself ask the modem for the configuration, so this can block for the
// length of synchronous requests.
void handle_psm_status(const dms_psm_status_ind_msg_v01 &ind) {
    if (psm_zvmi_is_psm_supported() == 0) {
        MSG_LOG(MSG_LVL_HIGH, "PSM not enabled. Skipping indication handling");
        return;
    }
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: psm status DMS indication rcvd: %d", ind.status);
    switch (ind.status) {
        case ZVMI_DMS_PSM_ENTERED:
            psm_core_set_psm_state(4);
            if (ind.reason_valid != 0) {
                MSG_LOG(MSG_LVL_HIGH, "ZVMI: debug use-case reason: %d", ind.reason);
                if (psm_core_config().pon_suppress == 1) pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 0);
                if (ind.reason == kDebugPowerOff) psm_core_request_power(false);
                else if (ind.reason == kDebugRestart) psm_core_request_power(true);
            }
            // Runs for every "entered" status, also after a debug power request. Each time travels
            // with its validity, so the core can tell a missing time from a time of 0.
            psm_core_check_if_ready_for_shutdown(ind.updated_time_valid != 0, ind.updated_time,
                                                 ind.modem_only_time_valid != 0, ind.modem_only_time);
            return;
        case ZVMI_DMS_PSM_REJECTED:
            // The modem's own vote is cleared before the clients hear of the rejection, so it does
            // not outlive the refused attempt.
            psm_list_reset_timeinfo(PSM_LIST_AUTO_READY_ID);
            psm_list_send_psmstatus_to_allclients(PSM_STATUS_REJECT,
                                                  psm_zvmi_convert_reject_reason(ind.reason_valid != 0 ? ind.reason : 0));
            return;
        case ZVMI_DMS_PSM_READY:
        case ZVMI_DMS_PSM_READY_AGAIN: {
            psm_core_set_psm_state(1);
            // The order is fixed: validity, time, status. The status goes along because both
            // "ready" variants share this path and the receiver could not tell them apart
            // otherwise.
            const uint32_t p[3] = {ind.updated_time_valid, ind.updated_time, ind.status};
            psm_queue_event(PSM_EVT_AUTO_READY, -1, p, sizeof p);
            return;
        }
        case ZVMI_DMS_PSM_OOS:
        case ZVMI_DMS_PSM_LIMITED: {
            const psm_status nw = ind.status == ZVMI_DMS_PSM_OOS ? PSM_STATUS_NW_OOS : PSM_STATUS_NW_LIMITED_SERVICE;
            psm_set_last_nw_status(nw);
            psm_list_send_psmstatus_to_allclients(nw, PSM_REJECT_REASON_NONE);
            // With nobody registered the broadcast above reached no one, so the core is told of
            // the lost service directly.
            if (no_clients()) psm_core_set_no_client_oos();
            return;
        }
        default: MSG_LOG(MSG_LVL_ERROR, "Invalid psm status");
    }
}

// Acts only on a change from a known state. Known 0 to 1 announces the feature, 1 to 0 withdraws
// it, and 1 to 1 does nothing. While the enabled flag is unknown nothing happens either; the next
// support check fetches it.
void handle_cfg_change(const dms_psm_cfg_change_ind_msg_v01 &ind) {
    if (ind.psm_enabled_valid == 0) return;
    MSG_LOG(MSG_LVL_HIGH, "psm_enabled - %d", ind.psm_enabled);
    const bool known = g.cfg.enabled_valid != 0;
    const bool was = known && g.cfg.enabled != 0;
    if (known && !was && ind.psm_enabled != 0) {
        psm_list_send_psmstatus_to_allclients(PSM_STATUS_FEATURE_ENABLED, PSM_REJECT_REASON_NONE);
        psm_zvmi_fetch_psm_configuration();
    } else if (was && ind.psm_enabled == 0) {
        psm_list_send_psmstatus_to_allclients(PSM_STATUS_FEATURE_DISABLED, PSM_REJECT_REASON_NONE);
        psm_list_reset_all_clients_timeinfo();
        // This indication never writes the enabled flag itself. The fetch brings the cached value
        // in line with the modem, so a repeat of the same indication is no longer seen as a
        // change.
        psm_zvmi_fetch_psm_configuration();
    }
}

}  // namespace

// Hands out the live configuration, not a copy. A change made through it reaches the file only
// with the next psm_zvmi_write_backup.
psm_modem_cfg &psm_zvmi_cfg(void) { return g.cfg; }

// The backup is read before the modem is contacted, so the configuration has its last stored
// values even if the connection fails. A missing file is not an error here. The load state becomes
// complete only after the client is connected and subscribed.
int psm_zvmi_init(void) {
    psm_zvmi_read_backup();
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: Modem loaded as part of bootup");
    psm_list_send_psmstatus_to_allclients(PSM_STATUS_MODEM_LOADED, PSM_REJECT_REASON_NONE);
    int r = 0;
    if (psm_zvmi_client_init() == 0) {
        MSG_LOG(MSG_LVL_HIGH, "Moving modem load status to Complete");
        psm_core_set_modem_load_state(PSM_MODEM_LOADED);
    } else {
        MSG_LOG(MSG_LVL_ERROR, "Failed to initialize zvmi clients - ");
        r = -1;
    }
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: zvmi Init completed");
    return r;
}

int psm_zvmi_is_psm_supported(void) {
    // Only an unknown flag costs a round trip. Once the flag is valid, from the modem or from the
    // backup file, the answer comes from memory.
    if (g.cfg.enabled_valid == 0) psm_zvmi_fetch_psm_configuration();
    const int on = g.cfg.enabled_valid != 0 && g.cfg.enabled != 0 ? 1 : 0;
    MSG_LOG(MSG_LVL_LOW, "ZVMI: PSM Supported: %d", on);
    return on;
}

// Merges the modem's answer into the cached configuration: a field the modem leaves out keeps its
// earlier or restored value. Two requests are made, each waiting up to a second. If only the
// second fails, the result is -1 but the configuration fields are already updated and saved.
int psm_zvmi_fetch_psm_configuration(void) {
    dms_empty_msg_v01 req{};
    dms_get_psm_config_resp_msg_v01 resp{};
    if (send_sync(ZVMI_DMS_GET_PSM_CONFIG_REQ, &req, sizeof req, &resp, sizeof resp) != 0) return -1;
    psm_modem_cfg &c = g.cfg;
    if (resp.psm_enabled_valid != 0) {
        c.enabled_valid = 1;
        c.enabled = resp.psm_enabled;
        MSG_LOG(MSG_LVL_HIGH, "ZVMI: psm enabled - %d", c.enabled);
    }
    if (resp.threshold_valid != 0) {
        c.threshold_valid = 1;
        c.threshold = resp.threshold;
    }
    if (resp.randomization_window_valid != 0) {
        c.window_valid = 1;
        c.randomization_window = resp.randomization_window;
    }
    if (resp.bootup_adjustment_valid != 0) {
        c.bootup_valid = 1;
        c.bootup_adjustment = resp.bootup_adjustment;
    }
    // The out-of-service duration never goes below twice the threshold. With a threshold of 100, a
    // reported 150 becomes 200 and a reported 250 stays. The product is formed in 64 bits, as a
    // threshold of 3000000000 doubles to 6000000000, which is then capped at UINT32_MAX.
    const uint64_t twice = uint64_t(c.threshold) * 2;
    if (resp.oos_duration_valid != 0 && resp.oos_duration >= twice) {
        c.oos_duration = resp.oos_duration;
        MSG_LOG(MSG_LVL_HIGH, "ZVMI: Duration due to OOS - %d", c.oos_duration);
    } else {
        c.oos_duration = twice > UINT32_MAX ? UINT32_MAX : uint32_t(twice);
        MSG_LOG(MSG_LVL_HIGH, "ZVMI: Update duration due to OOS to - %d", c.oos_duration);
    }
    c.oos_valid = 1;
    dms_get_capability_req_msg_v01 cap_req{1, ZVMI_DMS_CAPABILITY_PSM_VERSION};
    dms_get_capability_resp_msg_v01 cap{};
    const int cap_result = send_sync(ZVMI_DMS_GET_CAPABILITY_REQ, &cap_req, sizeof cap_req, &cap, sizeof cap);
    if (cap_result == 0 && cap.value_valid != 0) {
        c.version_valid = 1;
        c.capability_version = int32_t(cap.value);
        MSG_LOG(MSG_LVL_HIGH, "ZVMI: Modem PSM Version capability: %d", c.capability_version);
        // A modem that controls PSM itself votes as a client does.
        if (c.capability_version == 2) psm_list_add_newclient(PSM_LIST_AUTO_READY_ID);
    }
    psm_zvmi_write_backup();
    return cap_result == 0 ? 0 : -1;
}

int psm_zvmi_set_psm_active_time(uint32_t seconds) {
    MSG_LOG(MSG_LVL_MED, "previous active time  valid - %d, previous active time - %d", g.cfg.active_valid,
            g.cfg.active_time);
    // A value already known to be set is not sent again. A value restored from the backup counts
    // as well, so after a restart the same time causes no modem traffic.
    if (g.cfg.active_valid != 0 && g.cfg.active_time == seconds) return 0;
    dms_set_active_time_req_msg_v01 req{seconds};
    dms_resp_msg_v01 resp{};
    if (send_sync(ZVMI_DMS_SET_ACTIVE_TIME_REQ, &req, sizeof req, &resp, sizeof resp) != 0) return -1;
    // Recorded only after the modem accepted it; otherwise the shortcut above would swallow a
    // retry of the same value.
    psm_zvmi_update_apps_active_time_info(seconds);
    return 0;
}

int psm_zvmi_set_psm_ready(uint32_t seconds, uint32_t status) {
    MSG_LOG(MSG_LVL_HIGH, "ZVMI: Posting Enter PSM with status: %d", status);
    // The time goes out only with status 1. For any other status its valid flag and the value are
    // both 0, whatever the caller passed in seconds.
    dms_psm_ready_req_msg_v01 req{status, uint8_t(status == 1 ? 1 : 0), status == 1 ? seconds : 0};
    dms_resp_msg_v01 resp{};
    return send_sync(ZVMI_DMS_PSM_READY_REQ, &req, sizeof req, &resp, sizeof resp);
}

// Returns 0 when the modem is already up or its load was started, 4 when the boot type rules
// loading out, and -1 when the loader fails. The register is looked at first, so an already loaded
// modem wins over the boot type.
int psm_zvmi_start_modem_subsystem(uint32_t boot_type) {
    if (in_dword(kBootStatusReg) != 0) {
        MSG_LOG(MSG_LVL_HIGH, "Modem already loaded by SBL");
        psm_list_send_psmstatus_to_allclients(PSM_STATUS_MODEM_LOADED, PSM_REJECT_REASON_NONE);
        // Connects only when there is no handle yet, so a repeated call does not replace the
        // existing connection.
        if (g.handle == 0) psm_zvmi_client_init();
        psm_core_set_modem_load_state(PSM_MODEM_LOADED);
        return 0;
    }
    // Boot types 0 and 1 go on to load. The others return before the load state is touched.
    if (boot_type > 1) {
        if (boot_type == 2) MSG_LOG(MSG_LVL_HIGH, "ZVMI: Skip Modem Loading. FOTA Boot");
        else MSG_LOG(MSG_LVL_ERROR, "ZVMI: Unknown Boot type: %d", boot_type);
        return 4;
    }
    // Set before the loader runs and taken back if it fails. After success the state stays at
    // "loading" here; psm_zvmi_init moves it to "loaded" once the client is connected.
    psm_core_set_modem_load_state(PSM_MODEM_LOADING);
    const int r = psm_image_loader_load("modem");
    if (r != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to load modem - %d", r);
        psm_core_set_modem_load_state(PSM_MODEM_NOT_LOADED);
        return -1;
    }
    return 0;
}

// Spreads wake-ups using the clock in place of a random source. The remainder lies in 0 to window
// - 1, and an odd one is negated: with a window of 300, a clock of 1000007 gives 107 and so -107,
// while 1000008 gives 108. No window, or a window of 0, gives 0 and avoids dividing by zero.
int32_t psm_zvmi_get_randomization_time(void) {
    if (g.cfg.window_valid == 0 || g.cfg.randomization_window == 0) return 0;
    uint32_t now = 0;
    psm_rtc_get_time(&now);
    const int32_t r = int32_t(now % g.cfg.randomization_window);
    return (r & 1) != 0 ? -r : r;
}

uint32_t psm_zvmi_get_oos_duration(void) { return g.cfg.oos_valid != 0 ? g.cfg.oos_duration : 0; }
int32_t psm_zvmi_get_bootup_adjustment(void) { return g.cfg.bootup_valid != 0 ? g.cfg.bootup_adjustment : -1; }

void psm_zvmi_update_periodic_timer_info(uint32_t seconds) {
    g.cfg.tau_valid = 1;
    g.cfg.periodic_tau = seconds;
    // The time of receipt is kept with the timer value, as the value alone does not say when it
    // began to count.
    psm_rtc_get_time(&g.cfg.tau_received_at);
    psm_zvmi_write_backup();
}

void psm_zvmi_update_apps_active_time_info(uint32_t seconds) {
    g.cfg.active_valid = 1;
    g.cfg.active_time = seconds;
    psm_zvmi_write_backup();
}

// The receiving end of psm_zvmi_unsol_ind_cb. It decodes by message id and frees the copied
// payload at the end, so the cases must break and not return, or the copy would leak.
void psm_zvmi_handle_indication(const void *payload) {
    const auto *ind = static_cast<const psm_zvmi_ind *>(payload);
    if (ind == nullptr) return;
    if (ind->cb_data == kDmsIndData) {
        switch (ind->msg_id) {
            case ZVMI_DMS_EVENT_REPORT_IND: {
                dms_event_report_ind_msg_v01 m{};
                if (zvmi_client_message_decode(ind->handle, ZVMI_IDL_INDICATION, ind->msg_id, ind->copy, ind->length,
                                               &m, sizeof m) == 0 &&
                    m.operating_mode_valid != 0)
                    MSG_LOG(MSG_LVL_MED, "ZVMI: Modem oprt mode - %d", m.operating_mode);
                break;
            }
            case ZVMI_DMS_PSM_STATUS_IND: {
                dms_psm_status_ind_msg_v01 m{};
                if (zvmi_client_message_decode(ind->handle, ZVMI_IDL_INDICATION, ind->msg_id, ind->copy, ind->length,
                                               &m, sizeof m) == 0)
                    handle_psm_status(m);
                else MSG_LOG(MSG_LVL_ERROR, "ZVMI: undecodable PSM status indication");
                break;
            }
            case ZVMI_DMS_PSM_CFG_CHANGE_IND: {
                dms_psm_cfg_change_ind_msg_v01 m{};
                if (zvmi_client_message_decode(ind->handle, ZVMI_IDL_INDICATION, ind->msg_id, ind->copy, ind->length,
                                               &m, sizeof m) == 0)
                    handle_cfg_change(m);
                break;
            }
            default: MSG_LOG(MSG_LVL_MED, "Unhandled DMS indication - %d", ind->msg_id);
        }
    }
    free(ind->copy);
}

namespace {

// Whether the backup file holds exactly these bytes (one more is read, so a
// longer file does not).
bool backup_holds(const char *text, int n) {
    // A file that cannot be opened counts as different, which makes the caller write it.
    const int fd = efs_open(PSM_BACKUP_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) return false;
    char cur[512 + 1];
    int have = 0;
    // One read may deliver less than asked for, so reading goes on until the end, an error or a
    // full buffer.
    while (have < int(sizeof cur)) {
        const int32_t r = efs_read(fd, cur + have, uint32_t(sizeof cur) - uint32_t(have));
        if (r <= 0) break;
        have += int(r);
    }
    efs_close(fd);
    return have == n && memcmp(cur, text, size_t(n)) == 0;
}

}  // namespace

// Writes the whole configuration as key=value lines under the keys psm_zvmi_read_backup looks up,
// so both must change together. Returns 0 when the file holds the text afterwards, and -1 when it
// cannot be opened or the write falls short.
int psm_zvmi_write_backup(void) {
    const psm_modem_cfg &c = g.cfg;
    char buf[512];
    int n = 0;
    auto line = [&](const char *key, int32_t v) {
        // snprintf returns the length it wanted, so n can pass the end of the buffer: at n = 500 a
        // line of 30 gives 530. The test then skips later lines, whose remaining size would
        // otherwise wrap around, and the clamp below brings n back to 511.
        if (n < int(sizeof buf)) n += snprintf(buf + n, sizeof buf - size_t(n), "%s=%d\n", key, v);
    };
    line("PSM_ENABLED", c.enabled_valid != 0 ? c.enabled : 0);
    line("PSM_THRESHOLD", c.threshold_valid != 0 ? int32_t(c.threshold) : 0);
    line("PSM_OOS_DURATION", c.oos_valid != 0 ? int32_t(c.oos_duration) : 0);
    line("PSM_RANDOMIZATION_WINDOW", c.window_valid != 0 ? int32_t(c.randomization_window) : 0);
    // The timer and its time of receipt are written as a pair or not at all, so reading an unset
    // timer back leaves its valid flag alone.
    if (c.tau_valid != 0 && int32_t(c.periodic_tau) > 0) {
        line("PSM_PERIODIC_TAU_TIMER", int32_t(c.periodic_tau));
        line("PSM_PERIODIC_TAU_RCVD_TIME", int32_t(c.tau_received_at));
    }
    line("PSM_APP_ACTIVE_TIME", c.active_valid != 0 ? int32_t(c.active_time) : 0);
    line("PSM_BOOTUP_DELAY", c.bootup_valid != 0 ? c.bootup_adjustment : -1);
    line("PSM_MODEM_CAP_VERSION", c.version_valid != 0 ? c.capability_version : -1);
    if (n > int(sizeof buf) - 1) n = int(sizeof buf) - 1;
    // A file that already holds this text stays as it is: every start
    // fetches the same configuration, and a rewrite would cost the file
    // system a transaction for nothing.
    if (backup_holds(buf, n)) return 0;
    // The open below does not truncate, so writing a shorter text over a longer file would leave
    // old bytes at its end.
    efs_unlink(PSM_BACKUP_FILE);
    const int fd = efs_open(PSM_BACKUP_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0666);
    if (fd < 0) return -1;
    const int32_t w = efs_write(fd, buf, uint32_t(n));
    efs_close(fd);
    return w == n ? 0 : -1;
}

// Restores the keys the file has and leaves the other fields as they were. Returns -1 with nothing
// changed when the file cannot be read.
int psm_zvmi_read_backup(void) {
    psm_kv_list *kv = psm_kv_read(PSM_BACKUP_FILE);
    if (kv == nullptr) return -1;
    psm_modem_cfg &c = g.cfg;
    int32_t v = 0;
    if (psm_kv_get(kv, "PSM_ENABLED", 0, &v) == 1) c.enabled_valid = 1, c.enabled = uint8_t(v != 0);
    if (psm_kv_get(kv, "PSM_THRESHOLD", 0, &v) == 1) c.threshold_valid = 1, c.threshold = uint32_t(v);
    if (psm_kv_get(kv, "PSM_OOS_DURATION", 0, &v) == 1) c.oos_duration = uint32_t(v);
    // Must follow the threshold, which it is derived from. A stored threshold of 180 without a
    // duration gives 360.
    if (c.oos_duration == 0) c.oos_duration = uint32_t(std::min<uint64_t>(uint64_t(c.threshold) * 2, UINT32_MAX));
    c.oos_valid = 1;
    if (psm_kv_get(kv, "PSM_RANDOMIZATION_WINDOW", 0, &v) == 1) c.window_valid = 1, c.randomization_window = uint32_t(v);
    if (psm_kv_get(kv, "PSM_PERIODIC_TAU_TIMER", 0, &v) == 1) c.tau_valid = 1, c.periodic_tau = uint32_t(v);
    if (psm_kv_get(kv, "PSM_PERIODIC_TAU_RCVD_TIME", 0, &v) == 1) c.tau_received_at = uint32_t(v);
    if (psm_kv_get(kv, "PSM_APP_ACTIVE_TIME", 0, &v) == 1) c.active_valid = 1, c.active_time = uint32_t(v);
    // The writer stores -1 for an unknown value here and for the version below; the sign test
    // keeps that from coming back as a known one.
    if (psm_kv_get(kv, "PSM_BOOTUP_DELAY", 0, &v) == 1 && v >= 0) c.bootup_valid = 1, c.bootup_adjustment = v;
    if (psm_kv_get(kv, "PSM_MODEM_CAP_VERSION", 0, &v) == 1 && v >= 0) c.version_valid = 1, c.capability_version = v;
    psm_kv_free(kv);
    return 0;
}

// psm_rtc: the PSM functions over the PMIC real-time clock.
int psm_rtc_enable_rtc(void) {
    const pm_err_flag_type r = pm_rtc_enable(1);
    if (r != PM_ERR_FLAG_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to enable RTC alarm functionality");
        return int(r);
    }
    return int(pm_set_rtc_display_mode(PM_RTC_24HR_MODE));
}

// Returns the PMIC's error flag as an int. The calendar record is converted to seconds only after
// a successful read.
int psm_rtc_get_time(uint32_t *seconds) {
    if (seconds == nullptr) return int(PM_ERR_FLAG_INVALID_PARAMETER);
    // The calendar record is read in 24-hour form (a 12-hour one needs its
    // conversion back); a mode not set yet is set.
    uint8_t mode = PM_RTC_24HR_MODE;
    if (pm_get_rtc_display_mode(&mode) != PM_ERR_FLAG_SUCCESS || mode != PM_RTC_24HR_MODE)
        pm_set_rtc_display_mode(PM_RTC_24HR_MODE);
    pm_rtc_time t{};
    const pm_err_flag_type r = pm_rtc_rw_cmd(PM_RTC_GET_CMD, &t);
    if (r != PM_ERR_FLAG_SUCCESS) return int(r);
    return int(pm_rtc_julian_to_secs(&t, seconds));
}

// The framework's clients are forgotten with the chip they ran on.
void psm_testing_reset_zvmi(void) {
    // A handle of 0 makes send_sync refuse requests until the client is initialised again. The
    // reset of cfg comes second because the assignment would overwrite its -1 values.
    g = ZvmiState{};
    reset_cfg(g.cfg);
}
