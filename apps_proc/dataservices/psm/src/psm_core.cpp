// psm_core: the PSM daemon core; "psmd" turns client requests into events, and
// "psm_event_task" takes every decision, one event at a time: votes, readiness
// towards the modem, and the power-down once the modem has entered PSM.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "dal.h"
#include "efs.h"
#include "pm.h"
#include "psm_internal.h"
#include "psm_testing.h"
#include "rcinit.h"
#include "sys_m.h"
#include "tlmm.h"

namespace {

// Collects the clients' votes and powers the device down when they agree. Client requests and
// timer expiries are turned into records on one event pipe, and a single task works them off, so
// two decisions do not overlap. A complete set of votes starts the longest active time; when it
// ends, psm_core_set_psm_ready checks the votes again and asks the modem. The last step,
// psm_core_check_if_ready_for_shutdown, works out the sleep time and hands it to
// psm_core_shutdown_device. The state in g is shared by both tasks, and the pipes must exist
// before requests can flow.
constexpr psm_server_config kDefaults = {0, 10, 13, 0, 0, 1800, 1};

struct CoreState {
    uint8_t load_state = PSM_MODEM_NOT_LOADED;
    // Runs from 0 to 4 and is changed through psm_core_set_psm_state, which announces 4 to the
    // clients.
    uint8_t psm_state = 0;
    // Set by the modem's ready announcement; from then on a complete vote goes to the modem
    // without an active time.
    bool auto_ready = false;
    // Records that a shutdown was due while the modem was still loading; read through
    // psm_core_shutdown_postponed.
    bool shutdown_postponed = false;
    bool inactivity_enabled = false;
    // Makes only the first registration start the server's health round; later rounds are armed by
    // their own handler.
    bool server_hc_started = false;
    // Seconds taken off the sleep time, on top of the boot-up delay.
    int32_t randomization = 0;
    psm_server_config cfg = kDefaults;
    dal_device_handle gpio = nullptr;
    uint32_t gpio_word = 0;
    timer_client active_timer{};
    timer_client inactivity_timer{};
    timer_client server_hc_timer{};
    zvrt_pipe status_pipe = nullptr;
    zvrt_pipe request_pipe = nullptr;
    zvrt_pipe event_pipe = nullptr;
};
CoreState g;

constexpr uint32_t kGpioOutputWord = 0x20004000u;
constexpr uint32_t kDefaultBootupDelay = 13;

int sys_m_hibernate(uint32_t ms) { return sys_m_hibernation(ms); }
const psm_testing_power_ops kSystemMonitor = {sys_m_hibernate, sys_m_request_poweroff, sys_m_request_restart};
// The power actions go through this table, so a test can watch them without the device going down.
const psm_testing_power_ops *g_power = &kSystemMonitor;

// The timer's data is the event number itself. The callback only queues, which leaves the decision
// to the event task.
void queue_timer_event(timer_cb_data_type event) { psm_queue_event(int32_t(event), -1, nullptr, 0); }

// The server's health-check round is due: event 7 from no client.
void psm_core_healthcheck_timer_cb(timer_cb_data_type) { psm_queue_event(PSM_EVT_SERVER_HEALTH, -1, nullptr, 0); }

void stop_delete(timer_client *t) {
    if (!psm_os_timer_defined(t)) return;
    MSG_LOG(MSG_LVL_HIGH, "Cancel PSM active timer");
    psm_os_timer_delete(t);
}

void psm_core_gpio_init() {
    if (g.cfg.gpio_enabled != 1) return;
    if (dal_device_attach(DAL_DEVICE_ID_TLMM, &g.gpio) != DAL_SUCCESS) {
        // A null handle is what psm_core_gpio_set tests, so a failed attach turns the later pin
        // writes into no-ops.
        g.gpio = nullptr;
        return;
    }
    // The pin number sits above the low four bits: pin 10 adds 0xA0 and gives 0x200040A0. The
    // remainder keeps a large number from running into the higher bits.
    g.gpio_word = kGpioOutputWord + uint32_t(g.cfg.gpio_pin % 1024) * 16;
    const dal_result r = tlmm_configure_gpio(g.gpio, g.gpio_word, 1);
    MSG_LOG(MSG_LVL_HIGH, "Configuring PSM GPIO result: %d", r);
}

void psm_core_start_inactivity_timer() {
    // Does nothing when the timer is switched off or its configured length is zero or negative.
    if (!g.inactivity_enabled || g.cfg.inactivity_timer < 1) return;
    MSG_LOG(MSG_LVL_HIGH, "CORE: Starting Inactivity timer for: %d", g.cfg.inactivity_timer);
    psm_os_timer_start(&g.inactivity_timer, queue_timer_event, PSM_EVT_INACTIVITY,
                       uint32_t(g.cfg.inactivity_timer) * 1000);
}

// Takes the final sleep time in seconds, with all corrections already made. The flag for the next
// boot is stored first, because nothing can be relied on to run after the power call.
void psm_core_shutdown_device(uint32_t t, uint32_t wakeup_type) {
    MSG_LOG(MSG_LVL_HIGH, "load modem at next boot  - %d", wakeup_type);
    efs_mkdir("/ril", 0777);
    efs_mkdir(PSM_DIR, 0666);
    // Truncating replaces the flag of an earlier sleep. If the file cannot be opened, the shutdown
    // still goes ahead.
    const int fd = efs_open(PSM_MODEM_FLAG_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
    if (fd >= 0) {
        const char flag[2] = {wakeup_type != 0 ? '1' : '0', '\0'};
        efs_write(fd, flag, sizeof flag);
        efs_close(fd);
    }
    MSG_LOG(MSG_LVL_HIGH, "Shutting down device");
    if (psm_zvmi_is_psm_supported() != 0) {
        psm_core_gpio_set(0);
        if (g.cfg.pon_suppress == 1) {
            // Stops a USB charger from powering the device on during the sleep; psm_core_init
            // enables the trigger again after the boot.
            pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 0);
            MSG_LOG(MSG_LVL_HIGH, "USB PON disabled");
        } else {
            MSG_LOG(MSG_LVL_HIGH, "USB PON Suppression set to FALSE. Skipping..");
        }
    }
    // A threshold of 0 switches hibernation off. With 60, a sleep of 60 seconds hibernates for
    // 60000 ms and one of 61 seconds is a full power-off.
    if (g.cfg.hibernation_threshold != 0 && t <= uint32_t(g.cfg.hibernation_threshold)) {
        MSG_LOG(MSG_LVL_HIGH, "CORE: Within Hibernation threshold, Using RBSp");
        g_power->hibernate(t * 1000);
    } else {
        MSG_LOG(MSG_LVL_HIGH, "CORE: Normal PSM Shutdown");
        MSG_LOG(MSG_LVL_HIGH, "CORE: Modem setting RTC");
        // Without a modem the device would be powered down through its own
        // power device; this system has none, so the system monitor does it.
        if (g.load_state != PSM_MODEM_LOADED) MSG_LOG(MSG_LVL_HIGH, "CORE: Dal Init and shutdown. No modem.");
        g_power->poweroff();
        MSG_LOG(MSG_LVL_HIGH, "CORE: sys_m_shutdown Executed. PSMD exit");
    }
    MSG_LOG(MSG_LVL_HIGH, "CORE: PSMD exit");
}

// Called whenever a vote may have completed the set. Returns -1 while someone is not ready, 0 when
// the shutdown path was run or the active time started, and otherwise the result of
// psm_core_set_psm_ready.
int psm_core_check_if_enter_psm_ready() {
    if (psm_list_check_all_clients_ready() != 0) {
        MSG_LOG(MSG_LVL_HIGH, "One of the client or modem is not ready to enter PSM mode");
        return -1;
    }
    MSG_LOG(MSG_LVL_HIGH, "CORE: All clients ready to enter PSM");
    psm_list_send_psmstatus_to_allclients(PSM_STATUS_READY, PSM_REJECT_REASON_NONE);
    // With no modem loaded there is nobody to ask or wait for, so the state goes straight to 4 and
    // the shutdown is worked out at once.
    if (g.load_state == PSM_MODEM_NOT_LOADED) {
        psm_core_set_psm_state(4);
        psm_core_check_if_ready_for_shutdown(false, 0, false, 0);
        return 0;
    }
    uint32_t active = 0;
    // The longest active time counts, so that no client is cut off before its own has passed.
    psm_list_get_max_active_time(&active);
    MSG_LOG(MSG_LVL_HIGH, "CORE: Active timer: %d", active);
    psm_zvmi_set_psm_active_time(active);
    // With nothing to wait for, or when the modem has announced itself ready, the modem is asked
    // immediately.
    if (active == 0 || g.auto_ready) return psm_core_set_psm_ready();
    psm_os_timer_start(&g.active_timer, queue_timer_event, PSM_EVT_ACTIVE_TIMER, active * 1000);
    MSG_LOG(MSG_LVL_HIGH, "CORE: Active timer started");
    return 0;
}

void psm_core_handle_register_request(const psm_event &e) {
    // Counted before the client is added, so 0 means that this is the first one.
    const int before = psm_list_get_number_of_clients(0);
    psm_list_add_newclient(e.client_id);
    if (before == 0) {
        MSG_LOG(MSG_LVL_HIGH, "Atleast one client registered. Request to stop inactivity timer");
        psm_core_stop_inactivity_timer();
    }
    if (!g.server_hc_started) {
        psm_os_timer_start(&g.server_hc_timer, psm_core_healthcheck_timer_cb, PSM_EVT_SERVER_HEALTH, PSM_SERVER_HEALTH_MS);
        g.server_hc_started = true;
    }
    // The client stays on the list in spite of the reject. The client library reacts to this
    // status and reason by stopping the client's health timer.
    if (psm_zvmi_is_psm_supported() == 0)
        psm_core_send_psm_status(e.client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED);
    if (g.load_state == PSM_MODEM_LOADED) {
        psm_core_send_psm_status(e.client_id, PSM_STATUS_MODEM_LOADED, PSM_REJECT_REASON_NONE);
        // Gives a late client the network state it missed; a stored value of 0 is not sent.
        if (const uint32_t nw = psm_get_last_nw_status(); nw != 0)
            psm_core_send_psm_status(e.client_id, nw, PSM_REJECT_REASON_NONE);
    } else {
        psm_core_send_psm_status(e.client_id, PSM_STATUS_MODEM_NOT_LOADED, PSM_REJECT_REASON_NONE);
    }
}

void psm_core_handle_ready_request(const psm_event &e) {
    const auto *req = static_cast<const psm_client_req *>(e.payload);
    if (req == nullptr) return;
    if (psm_zvmi_is_psm_supported() == 0) {
        psm_core_send_psm_status(e.client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED);
        return;
    }
    // The casts reject values of 0x80000000 and above. The sleep must also last at least as long
    // as the active time: a start of 100 with an active time of 120 is rejected, 120 with 120
    // passes.
    if (int32_t(req->start) < 0 || int32_t(req->end) < 0 || req->start < req->active_time) {
        psm_core_send_psm_status(e.client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_DURATION_TOO_SHORT);
        return;
    }
    // A client has one vote at a time; to change it, it must first withdraw it with a not-ready
    // request.
    if (psm_list_check_client_voted(e.client_id) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "CORE: Client with fd: %d already voted with valid time. Exiting", e.client_id);
        psm_core_send_psm_status(e.client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_INCORRECT_USAGE);
        return;
    }
    if (psm_list_update_info(e.client_id, req->active_time, req->start, req->end, req->wakeup_type) != 0) return;
    psm_core_check_if_enter_psm_ready();
}

void psm_core_handle_not_ready_request(const psm_event &e) {
    MSG_LOG(MSG_LVL_HIGH, "reset PSM time info as application is not ready to enter PSM");
    psm_list_reset_timeinfo(e.client_id);
    // A defined timer means the clients were already told that PSM is near. psm_core_set_psm_ready
    // then checks the votes again and, if they are no longer complete, tells the clients so.
    if (psm_os_timer_defined(&g.active_timer)) {
        stop_delete(&g.active_timer);
        psm_core_set_psm_ready();
    }
}

void psm_core_handle_unregister_request(const psm_event &e) {
    // The running time may have been the leaving client's, so it is dropped; the check at the end
    // starts a new one from the votes that remain.
    stop_delete(&g.active_timer);
    psm_list_remove_client(e.client_id);
    if (psm_list_get_number_of_clients(0) == 0) {
        MSG_LOG(MSG_LVL_HIGH, "No clients left. Start inactivity timer.");
        psm_core_start_inactivity_timer();
    }
    psm_core_check_if_enter_psm_ready();
}

void psm_core_handle_load_modem_request(const psm_event &e) {
    MSG_LOG(MSG_LVL_HIGH, "client with fd - %d has requested for modem", e.client_id);
    // While the modem is loading neither branch applies, and the request starts no second load.
    if (g.load_state == PSM_MODEM_NOT_LOADED) psm_zvmi_start_modem_subsystem(0);
    else if (g.load_state == PSM_MODEM_LOADED)
        psm_core_send_psm_status(e.client_id, PSM_STATUS_MODEM_LOADED, PSM_REJECT_REASON_NONE);
}

void psm_core_handle_server_health_check_request() {
    // A nonzero result calls for a new look at the votes, which may now be complete. If the entry
    // goes ahead, the function returns without arming another round.
    if (psm_list_handle_healthcheck() != 0) {
        if (psm_core_check_if_enter_psm_ready() == 0) return;
        MSG_LOG(MSG_LVL_HIGH, "Not yet ready to enter PSM mode");
    }
    // Answers are collected afresh for each round, so the flags are cleared before the next one is
    // armed.
    psm_list_reset_healthcheck_flag();
    psm_os_timer_start(&g.server_hc_timer, psm_core_healthcheck_timer_cb, PSM_EVT_SERVER_HEALTH, PSM_SERVER_HEALTH_MS);
}

// Payload of event 9: the modem's ready announcement.
struct AutoReady {
    // Tells whether the next field holds a time; if it is 0, that field is not used.
    uint32_t updated_valid;
    uint32_t updated;
    uint32_t status;
};

// A client answered its health check (request type 6).
void psm_core_handle_client_health_check_request(const psm_event &e) { psm_list_client_healthcheck(e.client_id); }

void psm_core_handle_event_active_timer_expiry() {
    MSG_LOG(MSG_LVL_HIGH, "CORE: Active timer expired");
    // Deleted and not just left expired, because a defined active timer is how the not-ready
    // handler knows that the active time is running.
    psm_os_timer_delete(&g.active_timer);
    psm_core_set_psm_ready();
}

void psm_core_handle_auto_ready(const psm_event &e) {
    const auto *p = static_cast<const AutoReady *>(e.payload);
    if (p == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Ready indication payload is NULL");
        return;
    }
    g.auto_ready = true;
    psm_core_stop_inactivity_timer();
    // Without a valid time the largest value stands in, so the modem's entry sets no shorter limit
    // of its own.
    const uint32_t tau = p->updated_valid != 0 ? p->updated : 0xFFFFFFFFu;
    MSG_LOG(MSG_LVL_HIGH, "CORE: tau timer: %d", tau);
    psm_list_add_auto_ready_info(tau);
    psm_zvmi_update_periodic_timer_info(tau);
    // The modem has declared itself ready, so the rest of the active time is not waited out.
    stop_delete(&g.active_timer);
    psm_core_set_psm_ready();
}

void psm_core_handle_backoff_request(const psm_event &e) {
    if (psm_zvmi_is_psm_supported() == 0) {
        MSG_LOG(MSG_LVL_HIGH, "PSM not enabled. Not handling backoff");
        return;
    }
    // A backoff is stored as a vote with no active time, the out-of-service duration as both ends
    // of the window, and wake-up type 1.
    const uint32_t oos = psm_zvmi_get_oos_duration();
    psm_list_update_info(e.client_id, 0, oos, oos, 1);
    psm_core_check_if_enter_psm_ready();
}

void psm_core_handle_inactivity_timer_expiry() {
    // Also removes the previous out-of-service entry, so it has to come before the new one is
    // added.
    psm_core_stop_inactivity_timer();
    psm_list_add_oos_info(psm_zvmi_get_oos_duration(), g.load_state == PSM_MODEM_LOADED ? 1 : 0);
    psm_core_set_psm_ready();
}

int32_t read_int(psm_kv_list *kv, const char *key, int32_t dflt) {
    int32_t v = 0;
    // Only a return of 1 counts as a value found; anything else gives the default.
    return psm_kv_get(kv, key, 0, &v) == 1 ? v : dflt;
}

}  // namespace

void psm_core_read_config_file(void) {
    // Starting from the defaults keeps nothing from an earlier read. Values out of range are
    // replaced one by one below.
    g.cfg = kDefaults;
    psm_kv_list *kv = psm_kv_read(PSM_CONFIG_FILE);
    g.cfg.gpio_enabled = read_int(kv, "GPIO_ENABLED", kDefaults.gpio_enabled);
    if (g.cfg.gpio_enabled > 1 || g.cfg.gpio_enabled < 0) g.cfg.gpio_enabled = 0;
    g.cfg.gpio_pin = read_int(kv, "GPIO_PIN_NUMBER", kDefaults.gpio_pin);
    if (g.cfg.gpio_pin < 0) g.cfg.gpio_pin = kDefaults.gpio_pin;
    // A negative delay is kept on purpose here: psm_core_check_if_ready_for_shutdown turns it into
    // kDefaultBootupDelay.
    g.cfg.bootup_delay = read_int(kv, "BOOTUP_DELAY", kDefaults.bootup_delay);
    g.cfg.inactivity_timer = read_int(kv, "INACTIVITY_TIMER", kDefaults.inactivity_timer);
    g.cfg.hibernation_threshold = read_int(kv, "HIBERNATION_THRESHOLD", kDefaults.hibernation_threshold);
    if (g.cfg.hibernation_threshold < 0) g.cfg.hibernation_threshold = 0;
    g.cfg.pull_default_duration = read_int(kv, "PSM_PULL_DEFAULT_DURATION", kDefaults.pull_default_duration);
    if (g.cfg.pull_default_duration < 0) g.cfg.pull_default_duration = kDefaults.pull_default_duration;
    g.cfg.pon_suppress = read_int(kv, "PON_SUPPRESS", kDefaults.pon_suppress);
    if (g.cfg.pon_suppress != 0 && g.cfg.pon_suppress != 1) g.cfg.pon_suppress = 1;
    psm_kv_free(kv);
    MSG_LOG(MSG_LVL_HIGH, "CORE: Inactivity timer: %d", g.cfg.inactivity_timer);
    MSG_LOG(MSG_LVL_HIGH, "CORE: Hibernation threshold: %d", g.cfg.hibernation_threshold);
}

const psm_server_config &psm_core_config(void) { return g.cfg; }

// Creates only what is missing, so a second call keeps the pipes that clients already use.
psm_err psm_core_server_init(void) {
    if (g.status_pipe == nullptr && psm_os_pipe_create(&g.status_pipe, PSM_PIPE_DEPTH, sizeof(psm_status_msg)) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Error creating server pipe");
        return PSM_ERR_FAIL;
    }
    if (g.request_pipe == nullptr &&
        psm_os_pipe_create(&g.request_pipe, PSM_PIPE_DEPTH, sizeof(psm_client_req)) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Error creating client pipe");
        return PSM_ERR_FAIL;
    }
    MSG_LOG(MSG_LVL_HIGH, "CORE: Core server init completed");
    return PSM_ERR_NONE;
}

void psm_core_init(void) {
    psm_core_read_config_file();
    g.inactivity_enabled = g.cfg.inactivity_timer >= 1;
    psm_core_gpio_init();
    efs_mkdir("/ril", 0777);
    efs_mkdir(PSM_DIR, 0777);
    if (psm_rtc_enable_rtc() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "CORE: RTC Enable Failed");
        // Init ends here without a clock: the modem side is not set up and the randomization stays
        // 0.
        return;
    }
    psm_core_stop_inactivity_timer();
    if (psm_zvmi_init() != 0) MSG_LOG(MSG_LVL_ERROR, "Failed to initialize zvmi clients");
    MSG_LOG(MSG_LVL_HIGH, "Disable Inactivity timer. Modem Controlled PSM Enabled");
    // From here psm_core_start_inactivity_timer returns at its first test, whatever the
    // configuration says.
    g.inactivity_enabled = false;
    if (psm_zvmi_is_psm_supported() != 0) {
        if (g.cfg.pon_suppress == 1) {
            pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 1);
            MSG_LOG(MSG_LVL_HIGH, "Triggered USB PON api enable");
        } else {
            MSG_LOG(MSG_LVL_HIGH, "USB PON Suppression set to FALSE. Skipping..");
        }
    } else {
        psm_core_stop_inactivity_timer();
    }
    g.randomization = psm_zvmi_get_randomization_time();
    MSG_LOG(MSG_LVL_HIGH, "randomization time - %d", g.randomization);
    MSG_LOG(MSG_LVL_HIGH, "CORE: Core Init completed");
}

void psm_core_process_request_from_client(const psm_client_req &req) {
    int32_t event;
    // These request numbers are also the event numbers and pass unchanged. Backoff lies outside
    // the range and is mapped by hand; an unknown request is dropped, not queued.
    if (req.request >= PSM_REQ_REGISTER && req.request <= PSM_REQ_HEALTH_ACK) {
        event = req.request;
    } else if (req.request == PSM_REQ_BACKOFF) {
        event = PSM_EVT_BACKOFF;
    } else {
        MSG_LOG(MSG_LVL_ERROR, "unhandled request - %d", req.request);
        return;
    }
    psm_queue_event(event, req.client_id, &req, sizeof req);
}

// Runs in the event task. The payload belongs to that task and is freed after the handler returns,
// so a handler must not keep the pointer.
void psm_core_process_event(const psm_event &e) {
    MSG_LOG(MSG_LVL_LOW, "Processing event %d", e.id);
    switch (e.id) {
        case PSM_EVT_REGISTER: return psm_core_handle_register_request(e);
        case PSM_EVT_READY: return psm_core_handle_ready_request(e);
        case PSM_EVT_NOT_READY: return psm_core_handle_not_ready_request(e);
        case PSM_EVT_UNREGISTER: return psm_core_handle_unregister_request(e);
        case PSM_EVT_LOAD_MODEM: return psm_core_handle_load_modem_request(e);
        case PSM_EVT_CLIENT_HEALTH: return psm_core_handle_client_health_check_request(e);
        case PSM_EVT_SERVER_HEALTH: return psm_core_handle_server_health_check_request();
        case PSM_EVT_MODEM_IND: return psm_zvmi_handle_indication(e.payload);
        case PSM_EVT_AUTO_READY: return psm_core_handle_auto_ready(e);
        case PSM_EVT_ACTIVE_TIMER: return psm_core_handle_event_active_timer_expiry();
        case PSM_EVT_BACKOFF: return psm_core_handle_backoff_request(e);
        case PSM_EVT_INACTIVITY:
            MSG_LOG(MSG_LVL_HIGH, "CORE: Inactivity timer expired");
            return psm_core_handle_inactivity_timer_expiry();
        default: MSG_LOG(MSG_LVL_ERROR, "unhandled event - %d", e.id);
    }
}

// The data is copied to the heap, so the caller may reuse its own at once. After a successful send
// the copy belongs to the event task; if the pipe refuses it, it is freed here.
int psm_queue_event(int32_t id, int32_t client_id, const void *data, uint32_t size) {
    psm_event e{id, client_id, nullptr, 0};
    if (data != nullptr && size != 0) {
        e.payload = malloc(size);
        if (e.payload == nullptr) return -1;
        memcpy(e.payload, data, size);
    }
    if (psm_os_pipe_send(g.event_pipe, &e) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "event %d lost: the event pipe is full", id);
        free(e.payload);
        return -1;
    }
    return 0;
}

// The message reaches the client through the library's callback task, which looks up the slot by
// this id.
int psm_core_send_psm_status(int32_t client_id, psm_status status, psm_reject_reason reason) {
    const psm_status_msg m{client_id, status, reason};
    MSG_LOG(MSG_LVL_HIGH, "Send psm status - %d with reason - %d to client with fd - %d", status, reason, client_id);
    return psm_os_pipe_send(g.status_pipe, &m);
}

uint8_t psm_core_modem_load_state(void) { return g.load_state; }
void psm_core_set_modem_load_state(uint8_t state) { g.load_state = state; }
uint8_t psm_core_psm_state(void) { return g.psm_state; }
bool psm_core_shutdown_postponed(void) { return g.shutdown_postponed; }

void psm_core_set_psm_state(uint8_t state) {
    // Setting the same state again is ignored, so the clients are told of the completion once per
    // entry into state 4.
    if (state > 4 || state == g.psm_state) return;
    g.psm_state = state;
    if (state == 4) psm_list_send_psmstatus_to_allclients(PSM_STATUS_COMPLETE, PSM_REJECT_REASON_NONE);
}

int psm_core_set_psm_ready(void) {
    MSG_LOG(MSG_LVL_HIGH, "CORE: Setting PSM ready");
    uint32_t t = 0, wakeup = 0;
    // Time may have passed since the last check, for instance a whole active time, so the votes
    // are counted again before the modem is asked.
    const bool all_ready = psm_list_check_all_clients_ready() == 0;
    if (!all_ready) MSG_LOG(MSG_LVL_HIGH, "some apps psm time might have been expired.. Send not ready to clients.");
    // The sleep time is read only when all are ready; failing to get one is handled like a missing
    // vote.
    if (!all_ready || psm_list_get_psm_time(&t, &wakeup) != 0) {
        if (all_ready) MSG_LOG(MSG_LVL_ERROR, "Failed to retrieve psm time");
        psm_list_send_psmstatus_to_allclients(PSM_STATUS_NOT_READY, PSM_REJECT_REASON_NONE);
        // In state 1 the modem is waiting for an answer, so it gets an explicit refusal; in other
        // states only the clients are told.
        if (g.psm_state == 1) {
            MSG_LOG(MSG_LVL_HIGH, "CORE: Sending Enter PSM with reject");
            psm_core_set_psm_state(2);
            psm_zvmi_set_psm_ready(0, 0);
        }
        return -1;
    }
    MSG_LOG(MSG_LVL_HIGH, "CORE: PSM Time: %u", t);
    const int r = psm_zvmi_set_psm_ready(t, 1);
    MSG_LOG(MSG_LVL_HIGH, "CORE: Sent request to modem for entering PSM. Waiting for Complete indication: %d", r);
    return r;
}

void psm_core_gpio_set(uint32_t value) {
    if (g.cfg.gpio_enabled != 1 || g.gpio == nullptr) return;
    const dal_result r = tlmm_gpio_out(g.gpio, g.gpio_word, value);
    MSG_LOG(MSG_LVL_HIGH, "Setting PSM GPIO value: %d, result: %d", value, r);
}

void psm_core_request_power(bool restart) {
    if (restart) g_power->restart();
    else g_power->poweroff();
}

void psm_core_stop_inactivity_timer(void) {
    psm_os_timer_stop(&g.inactivity_timer);
    // The out-of-service entry goes with the timer, or it would remain on the list and count in
    // later decisions.
    psm_list_remove_client(PSM_LIST_OOS_ID);
}

void psm_core_set_no_client_oos(void) {
    psm_core_stop_inactivity_timer();
    psm_list_add_oos_info(psm_zvmi_get_oos_duration(), 1);
    psm_core_set_psm_ready();
}

// Turns the voted time into the real sleep time. With a vote of 3600, a valid update of 3000, a
// delay of 13 and a randomization of 20, the device sleeps 3000 - 13 - 20 = 2967 seconds.
void psm_core_check_if_ready_for_shutdown(bool updated_valid, uint32_t updated, bool modem_only_valid,
                                          uint32_t modem_only) {
    if (modem_only_valid) {
        MSG_LOG(MSG_LVL_HIGH, "CORE: Modem-only Time: %d", modem_only);
        psm_list_add_auto_ready_info(modem_only);
        psm_zvmi_update_periodic_timer_info(modem_only);
    }
    // Powering down in the middle of a modem load is put off; the flag keeps the fact for later.
    if (g.load_state == PSM_MODEM_LOADING) {
        g.shutdown_postponed = true;
        MSG_LOG(MSG_LVL_HIGH, "CORE: Postpone shutdown. Modem load in progress");
        return;
    }
    MSG_LOG(MSG_LVL_HIGH, "CORE: Ready for shutdown function called");
    uint32_t t = 0, wakeup = 1;
    if (psm_list_get_psm_time(&t, &wakeup) != 0 || t == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to retrieve psm time");
        return;
    }
    // The modem's figure can only shorten the sleep; a longer one or 0 is ignored.
    if (updated_valid && updated > 0 && updated < t) {
        MSG_LOG(MSG_LVL_HIGH, "Updating psm time received in complete indication");
        t = updated;
    }
    int64_t delay = psm_zvmi_get_bootup_adjustment();
    // A negative adjustment means none is stored. The configured delay is used next, and 13 if
    // that is negative too.
    if (delay < 0) {
        MSG_LOG(MSG_LVL_MED, "Bootup delay not in NV, fallback to EFS/Default values");
        delay = g.cfg.bootup_delay < 0 ? kDefaultBootupDelay : g.cfg.bootup_delay;
    }
    // Signed: a delay or randomization larger than the time must stop the
    // shutdown, not wrap to a sleep of more than a century.
    int64_t adjusted = int64_t(t) - delay;
    MSG_LOG(MSG_LVL_HIGH, "PSM time: %u, Bootup delay: %u, Adjusted PSM time: %u", t, uint32_t(delay),
            uint32_t(adjusted));
    if (adjusted <= 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to adjust psm bootup time");
        return;
    }
    const int64_t before = adjusted;
    adjusted -= g.randomization;
    MSG_LOG(MSG_LVL_HIGH, "PSM time:%u, Randomization time:%u, Adjusted PSM time:%u", uint32_t(before),
            uint32_t(g.randomization), uint32_t(adjusted));
    // Checks both ends before the cast: a negative randomization would lengthen the sleep and
    // could push it past 32 bits.
    if (adjusted <= 0 || adjusted > int64_t(UINT32_MAX)) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to adjust psm randomization time");
        return;
    }
    psm_core_shutdown_device(uint32_t(adjusted), wakeup);
}

zvrt_pipe psm_core_request_pipe(void) { return g.request_pipe; }
zvrt_pipe psm_core_status_pipe(void) { return g.status_pipe; }
zvrt_pipe psm_core_event_pipe(void) { return g.event_pipe; }

// Reports success when the pipe exists already, and does not replace it.
int psm_core_event_pipe_create(void) {
    return g.event_pipe != nullptr ? 0 : psm_os_pipe_create(&g.event_pipe, PSM_PIPE_DEPTH, sizeof(psm_event));
}

extern "C" {

void psm_core_task_entry(uint32_t) {
    // The pipes are made before the handshake, so that they are there by the time startup moves
    // on.
    if (psm_core_server_init() != PSM_ERR_NONE) MSG_LOG(MSG_LVL_ERROR, "Failed to create socket");
    rcinit_task_handshake();
    psm_core_init();
    for (;;) {
        psm_client_req req{};
        // The pause keeps a missing pipe or a failing receive from turning this into a busy loop.
        if (g.request_pipe == nullptr || psm_os_pipe_receive(g.request_pipe, &req) != 0) {
            psm_os_sleep_ms(100);
            continue;
        }
        psm_core_process_request_from_client(req);
    }
}

void psm_event_task_entry(uint32_t) {
    rcinit_task_handshake();
    if (psm_core_event_pipe_create() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Error creating pipe");
        // Without its pipe the task ends, and no event is worked off.
        return;
    }
    for (;;) {
        psm_event e{};
        if (psm_os_pipe_receive(g.event_pipe, &e) != 0) continue;
        psm_core_process_event(e);
        // Frees the copy made by psm_queue_event. Events without data carry null, for which free
        // does nothing.
        free(e.payload);
    }
}

// Passing null puts the real system monitor back. psm_testing_reset does not touch this choice.
void psm_testing_set_power_ops(const psm_testing_power_ops *ops) { g_power = ops != nullptr ? ops : &kSystemMonitor; }

void psm_testing_reset(void) {
    psm_testing_reset_client();
    psm_testing_reset_zvmi();
    psm_list_clear();
    // The timers are deleted while their objects are still intact; the assignment below overwrites
    // them and also sets the pipe handles back to null.
    for (timer_client *t : {&g.active_timer, &g.inactivity_timer, &g.server_hc_timer}) psm_os_timer_delete(t);
    g = CoreState{};
}

}  // extern "C"

void psm_testing_reset_core(void) { psm_testing_reset(); }
