// The power-saving-mode test applications: the automated test's cycles
// against the PSM daemon and the modem's network access service, and the
// test module started in its place when one is in the file system.
#include "psm_test.h"

#include "psm_test_testing.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "msg.h"
#include "nas_v01.h"
#include "psm_client.h"
#include "psm_os.h"
#include "rcinit.h"
#include "txm_module.h"
#include "txm_module_load.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvmi_client.h"
#include "zvmi_idl.h"

extern "C" {
// Runs power-saving test cycles on a start-up task, or loads and starts a test module in their
// place, depending on which files exist. A cycle registers with the PSM client, opens the network
// access client, waits for full service and casts its vote; psm_test_run then sleeps, withdraws
// the vote and begins the next cycle. The network side reports through g_state.full_service under
// service_mu, and the vote through psm_complete under psm_mu, each with a signal for the waiting
// cycle. The log, the defaults, the mutexes and the signals must be set up before the first cycle.
void psm_test_status_cb(psm_status_msg *msg);
void psm_test_nas_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *buffer, uint32_t length,
                         void *data);
}

namespace {

constexpr char kAutoTest[] = "/ril/psm/enable_auto_test";
constexpr char kLegacyTest[] = "/ril/psm/enable_legacy_test";
constexpr char kModuleImage[] = "/ril/psm/dam_psmtest.bin";
constexpr char kModuleImageLlvm[] = "/ril/psm/dam_psmtest_llvm.bin";
constexpr char kModuleName[] = "PSM DAM TEST";

// Serves twice: as the default and as the replacement when the settings give a time below 1
// second.
constexpr int32_t kDefaultPsmTime = 150;
constexpr uint32_t kSyncTimeoutMs = 5000;
constexpr uint32_t kRegisterRetryMs = 10;
constexpr uint32_t kNasRetryMs = 1000;
// Includes the terminating zero, so at most 99 characters of a message are sent.
constexpr uint32_t kDiagBytes = 100;
constexpr uint32_t kLogBytes = 16384;
constexpr uint32_t kLogMemory = 0x10301;
constexpr uint32_t kLogLock = 1;

// While read is 0 the cycle looks for a settings file again, so the values are those of
// psm_test_set_defaults until a file has been found.
struct psm_test_settings {
    uint32_t read;   // 1 once the settings file has been read
    // Negative means not given; the vote then carries 0.
    int32_t active_timer;
    int32_t time_in_psm;
    int32_t modem_required;
    // Seconds to pause after registering, ahead of the first vote; 0 means no pause.
    int32_t gps_debug;
};

struct psm_test_state {
    // Below 0 means not registered, which is what makes a cycle register.
    int32_t client_id = -1;
    uint32_t psm_complete = 0;
    // Goes from 0 to 1 under service_mu and is not cleared when service is lost, so later cycles
    // do not wait for it again.
    uint32_t full_service = 0;
    // Set after the first cycle has opened the network access client; later cycles just ask for
    // the system information.
    uint32_t nas_ready = 0;
    // Completed cycles, counted after the vote is withdrawn; messages therefore show cycles + 1,
    // starting at 1.
    uint32_t cycles = 0;
    ulog_handle log = nullptr;
    zvmi_client_type nas = 0;
    zvmi_client_os_params nas_os{};
    zvrt_mutex service_mu{};
    zvrt_signal service_signal{};
    zvrt_mutex psm_mu{};
    zvrt_signal psm_signal{};
    psm_info last_vote{};   // for tests: what the last cycle voted
    uint32_t votes = 0;
};

psm_test_settings g_settings;
psm_test_state g_state;
// Static, because a started module keeps running on this instance after start_test_module has
// returned.
txm_module_instance g_module;

// One diagnostic message, formatted here (cut to 100 bytes) and sent with
// this file's name as its source.
void diag(const char *format, ...) __attribute__((format(printf, 1, 2)));
void diag(const char *format, ...) {
    char text[kDiagBytes];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The descriptor is static so that its address stays valid after the return. __LINE__ is that
    // of this statement, so all messages carry the same line number and are told apart by their
    // text.
    static const msg_const_type desc = {{uint16_t(__LINE__), MSG_SSID_PSM, MSG_LVL_HIGH}, "%s: %s", "psm_test.c"};
    msg_sprintf(&desc, "psm_test.c", text);
}

// A start-up task that returns counts as one that failed: once its work
// is over the task stays, waiting for nothing.
[[noreturn]] void stay() {
    zvrt_signal idle;
    zvrt_signal_init_default(&idle);
    // The loop keeps the function from returning even if a wait ends, which [[noreturn]] demands.
    for (;;) zvrt_signal_wait(&idle, 1u, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

// A file counts as present when it opens for reading; the descriptor stays
// open for the caller to close (-1 absent).
int open_if_present(const char *path) { return efs_open(path, EFS_O_RDONLY, 0); }

// Takes the -1 of an absent file as well, so callers can pass on any result of open_if_present
// unchecked; 0 counts as a valid descriptor.
void close_if_open(int fd) {
    if (fd >= 0) efs_close(fd);
}

// The service state of the three radios' entries: LTE, else WCDMA, else
// GSM in service sets the full-service flag (under the service mutex).
template <typename Info>
void evaluate_service(const Info &info) {
    // A radio counts when its entry is present and its status is full service. With LTE present
    // but limited and WCDMA full, the first test fails and WCDMA sets the flag. Both the response
    // and the indication type fit, as they share these field names.
    if (info.lte_srv_valid != 0 && info.lte_srv.status == ZVMI_NAS_SRV_FULL) {
        diag("LTE IN-SERVICE");
        g_state.full_service = 1;
    } else if (info.wcdma_srv_valid != 0 && info.wcdma_srv.status == ZVMI_NAS_SRV_FULL) {
        diag("WCDMA IN-SERVICE");
        g_state.full_service = 1;
    } else if (info.gsm_srv_valid != 0 && info.gsm_srv.status == ZVMI_NAS_SRV_FULL) {
        diag("GSM IN-SERVICE");
        g_state.full_service = 1;
    } else {
        // Only reported: a flag set earlier stays set.
        diag("NO-SERVICE");
    }
}

// Loads the test module, checks it, maps it and starts it; every failure
// ends here after its log record.
void start_test_module(const char *path) {
    // Starts from an empty instance, so that a secure pointer still null after the load means the
    // image brought no such record.
    memset(static_cast<void *>(&g_module), 0, sizeof g_module);
    int32_t rc = txm_module_manager_file_load(&g_module, kModuleName, 0, path);
    if (rc != 0) {
        psm_test_log(1, "Exiting since module load return: %d", rc);
        return;
    }
    psm_test_log(1, "return value for DAM load: %d", rc);
    // Only a module whose image the secure world accepted runs; an image
    // without the record it checks (not ELF) cannot be accepted.
    if (g_module.secure == nullptr || (rc = zvrt_txm_module_secure_release(&g_module)) != 0) {
        psm_test_log(1, "Exiting. Module integrity check failed: %d", g_module.secure == nullptr ? -1 : rc);
        // From here on the module is loaded, so a refusal has to unload it; the failed load above
        // had nothing to undo.
        txm_module_manager_unload(&g_module);
        return;
    }
    // The module's address space with its region mapped there and into the
    // kernel's space.
    if ((rc = zvrt_txm_module_map_memory(&g_module)) != 0) {
        psm_test_log(1, "Exiting. Unable to setup MMU: %d", rc);
        txm_module_manager_unload(&g_module);
        return;
    }
    psm_test_log(0, "Executing start module");
    const uint32_t started = txm_module_manager_start(&g_module);
    if (started != 0) {
        psm_test_log(1, "Exiting since module start return: %d", int(started));
        return;
    }
    psm_test_log(1, "Return value for start: %d", int(started));
}

}  // namespace

extern "C" {

// arg_count must match the words that follow the format. Pass string literals as the format,
// because the log holds on to the address and not the text.
void psm_test_log(uint32_t arg_count, const char *format, ...) {
    // Records written before psm_test_log_init are dropped without notice.
    if (g_state.log == nullptr) return;
    va_list ap;
    va_start(ap, format);
    ulog_realtime_vprintf(g_state.log, arg_count, format, ap);
    va_end(ap);
}

void psm_test_log_init(void) {
    if (g_state.log != nullptr) return;
    ulog_handle h = nullptr;
    // Gives up only when the call failed and also left no handle; with a handle in hand the log is
    // used despite the error.
    if (ulog_realtime_init(&h, "PSM_TEST", kLogBytes, kLogMemory, kLogLock) != 0 && h == nullptr) return;
    ulog_core_enable(h);
    // Stored after enabling, because psm_test_log writes as soon as the handle is set.
    g_state.log = h;
}

// In field order: read, active_timer, time_in_psm, modem_required, gps_debug. Setting read to 0
// makes the next cycle look for the file again.
void psm_test_set_defaults(void) { g_settings = {0, -1, kDefaultPsmTime, 1, 0}; }

void psm_test_read_settings(void) {
    const char *path = nullptr;
    // The legacy file wins: the automated one is tried only if this one is absent. The descriptors
    // merely show presence and are closed before the loader opens the file by its path.
    const int legacy = open_if_present(kLegacyTest);
    if (legacy >= 0) {
        path = kLegacyTest;
    } else {
        const int autotest = open_if_present(kAutoTest);
        if (autotest >= 0) path = kAutoTest;
        close_if_open(autotest);
    }
    close_if_open(legacy);
    // Without a file the values stay as they are and read stays 0.
    if (path == nullptr) return;
    psm_kv_list *list = psm_os_config_load(path);
    psm_os_config_get(list, "ACTIVE_TIMER", 0, &g_settings.active_timer);
    psm_os_config_get(list, "TIME_IN_PSM", 0, &g_settings.time_in_psm);
    psm_os_config_get(list, "MODEM_REQUIRED", 0, &g_settings.modem_required);
    psm_os_config_get(list, "GPS_DEBUG", 0, &g_settings.gps_debug);
    diag("Active Timer from Config file is %d", int(g_settings.active_timer));
    diag("GPS Debug Sleep from Config file is %d", int(g_settings.gps_debug));
    psm_os_config_free(list);
    // Marks the values as final, so edits to the file take effect only after the task's next
    // start.
    g_settings.read = 1;
}

int32_t psm_test_register(void) {
    psm_err rc;
    // Blocks the task until the client accepts, so the code returned is PSM_ERR_NONE in all cases.
    // Status messages can arrive at psm_test_status_cb from then on.
    while ((rc = psm_client_register(&g_state.client_id, psm_test_status_cb)) != PSM_ERR_NONE)
        psm_os_sleep_ms(kRegisterRetryMs);
    diag("Result: %s", "SUCCESS");
    diag("Application Id: %d", int(g_state.client_id));
    return rc;
}

void psm_test_get_sys_info(void) {
    nas_empty_msg_v01 req{};
    // Zeroed, so the valid flags are 0 unless the response sets them, and an unanswered request is
    // evaluated as no service.
    nas_get_sys_info_resp_msg_v01 resp{};
    const zvmi_client_error rc = zvmi_client_send_msg_sync(g_state.nas, ZVMI_NAS_GET_SYS_INFO_REQ, &req, sizeof req,
                                                           &resp, sizeof resp, kSyncTimeoutMs);
    if (rc != ZVMI_NO_ERR) {
        diag("Failed to get sys info - %d", int(rc));
    } else {
        diag("get sys info response: error - result: %d, error: %d", int(resp.resp.result), int(resp.resp.error));
    }
    // Taken only after the request, which can last up to 5 seconds; holding it longer would block
    // the indication callback.
    psm_os_mutex_lock(&g_state.service_mu);
    evaluate_service(resp);
    if (g_state.full_service == 1) {
        psm_os_cond_signal(&g_state.service_signal);
        psm_test_log(1, "Network Full Service: %d", int(g_state.full_service));
    }
    psm_os_mutex_unlock(&g_state.service_mu);
}

void psm_test_nas_init(void) {
    const zvmi_idl_service_object *svc = nas_get_service_object_v01(1, 317, 6);
    g_state.nas_os = zvmi_client_os_params{};
    // Retries once a second for as long as it takes, so everything after this loop can rely on an
    // open client.
    while (zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, psm_test_nas_ind_cb, nullptr, &g_state.nas_os, 0,
                                     &g_state.nas) != ZVMI_NO_ERR) {
        diag("Failed to connect to ZVMI NAS.. retrying");
        psm_os_sleep_ms(kNasRetryMs);
    }
    nas_indication_register_req_msg_v01 req{};
    // An optional field is sent only when its valid flag is set; without it the request would ask
    // for no indication.
    req.sys_info_valid = 1;
    req.sys_info = 1;
    nas_result_resp_msg_v01 resp{};
    const zvmi_client_error rc = zvmi_client_send_msg_sync(g_state.nas, ZVMI_NAS_INDICATION_REGISTER_REQ, &req,
                                                           sizeof req, &resp, sizeof resp, kSyncTimeoutMs);
    if (rc != ZVMI_NO_ERR) {
        diag("Failed to register for nas indications - %d", int(rc));
    } else {
        diag("register nas indication response: error - result: %d, error: %d", int(resp.resp.result),
             int(resp.resp.error));
    }
    // Asked after registering for indications, so that service gained before the registration is
    // seen here and a later change arrives as an indication, with no gap between the two.
    psm_test_get_sys_info();
}

void psm_test_nas_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *buffer, uint32_t length, void *) {
    const zvmi_idl_service_object *svc = nas_get_service_object_v01(1, 317, 6);
    uint32_t size = 0;
    // Looks up the size of the decoded message first, so that the decoder is not asked to write a
    // structure larger than ind.
    const bool sized = zvmi_idl_get_message_c_struct_len(svc, ZVMI_IDL_INDICATION, uint16_t(msg_id), &size) == 0;
    nas_sys_info_ind_msg_v01 ind{};
    const bool decoded = msg_id == ZVMI_NAS_SYS_INFO_IND && sized && size > 0 && size <= sizeof ind &&
                         zvmi_client_message_decode(handle, ZVMI_IDL_INDICATION, msg_id, buffer, length, &ind,
                                                    sizeof ind) == ZVMI_NO_ERR;
    // Decoding is finished before the lock is taken, so the mutex is held just for the flag and
    // the signal.
    psm_os_mutex_lock(&g_state.service_mu);
    // Other message types and undecodable ones change nothing, though the waiting task is
    // signalled again if the flag is already set.
    if (decoded) evaluate_service(ind);
    if (g_state.full_service == 1) psm_os_cond_signal(&g_state.service_signal);
    psm_os_mutex_unlock(&g_state.service_mu);
}

void psm_test_wait_for_service(void) {
    diag("Wait for service: Entry");
    psm_test_log(0, "Wait for service: Entry");
    // The flag is tested and set under this mutex, so a signal cannot slip in between the test and
    // the wait. The loop tests it again after each wakeup, and if service was seen before, the
    // wait is skipped.
    psm_os_mutex_lock(&g_state.service_mu);
    while (g_state.full_service != 1) psm_os_cond_wait(&g_state.service_signal, &g_state.service_mu);
    psm_os_mutex_unlock(&g_state.service_mu);
    diag("Wait for service: Exit");
    psm_test_log(0, "Wait for service: Exit");
}

int32_t psm_test_enter_psm(void) {
    psm_test_log(0, "Enter PSM process executing. Test app work is done.");
    psm_info vote{};
    // The default of -1 becomes 0, while a configured 30 is passed as 30.
    vote.active_time_in_secs = g_settings.active_timer >= 0 ? g_settings.active_timer : 0;
    // Any non-zero MODEM_REQUIRED counts as 1.
    vote.wakeup_type = g_settings.modem_required == 0 ? 0 : 1;
    vote.time_format_flag = 1;
    vote.psm_time_in_secs = uint32_t(g_settings.time_in_psm);
    diag("PSM Voting for this cycle: %d", 1);
    psm_test_log(1, "PSM Voting for this cycle: %d", 1);
    diag("Enter into Power save Mode");
    // Recorded before the client is asked, so last_vote and votes include votes that are refused.
    g_state.last_vote = vote;
    ++g_state.votes;
    const psm_err rc = psm_client_enter_power_save(g_state.client_id, &vote);
    diag("Result: %s", rc == PSM_ERR_NONE ? "SUCCESS" : "FAIL");
    if (rc != PSM_ERR_NONE) diag("Reason: %s", psm_err_text(rc));
    psm_os_mutex_lock(&g_state.psm_mu);
    // Set whatever the client answered, so a refused vote does not hold up the cycle; the refusal
    // shows in the messages alone, as the function returns 0 either way.
    g_state.psm_complete = 1;
    psm_os_cond_signal(&g_state.psm_signal);
    psm_os_mutex_unlock(&g_state.psm_mu);
    return 0;
}

int32_t psm_test_cycle(void) {
    // Stays -1 in cycles that find the client registered already.
    int32_t result = -1;
    diag("\n\n========= Automated Test Application =========");
    psm_test_log(0, "Auto test app entered");
    diag("Cycle Number: %d ", int(g_state.cycles + 1));
    psm_test_log(1, "Cycle Number: %d ", int(g_state.cycles + 1));
    if (g_settings.read == 0) psm_test_read_settings();
    if (g_state.client_id < 0) {
        result = psm_test_register();
        // The pause sits in the registration branch, so it happens once and not in each cycle. A
        // GPS_DEBUG of 20 sleeps 20 * 1000 = 20000 ms.
        if (g_settings.gps_debug != 0) {
            diag("GPS Debug Sleep bootup delay before start of PSM Application");
            diag("===GPS Debug Sleep start===");
            psm_os_sleep_ms(uint32_t(g_settings.gps_debug) * 1000u);
            diag("===GPS Debug Sleep end===");
        }
        diag("Register application: %d", int(result));
        psm_test_log(0, "Auto test app registered");
    }
    diag("Check and Perform PSM_Test Initialization");
    // psm_test_nas_init ends by reading the system information itself, so both branches leave a
    // fresh service state behind.
    if (g_state.nas_ready == 0) {
        psm_test_nas_init();
        g_state.nas_ready = 1;
    } else {
        psm_test_get_sys_info();
    }
    diag("Wait for Device to acquire LTE service");
    // Must follow the branch above: the flag it waits for is set by the query or by the
    // indications registered there.
    psm_test_wait_for_service();
    diag("Not a Data event cycle. No Data call");
    psm_test_enter_psm();
    psm_os_mutex_lock(&g_state.psm_mu);
    while (g_state.psm_complete != 1) psm_os_cond_wait(&g_state.psm_signal, &g_state.psm_mu);
    psm_os_mutex_unlock(&g_state.psm_mu);
    diag("Exiting as PSM is complete");
    return result;
}

void psm_test_status_cb(psm_status_msg *msg) {
    if (msg == nullptr) return;
    // Health checks are left out of the printed status and answered below instead.
    if (msg->status != PSM_STATUS_NONE && msg->status != PSM_STATUS_HEALTH_CHECK) {
        diag("PSM STATUS:    %s", psm_status_text(msg->status));
        diag("REJECT REASON: %s\n", psm_reject_reason_text(msg->reason));
    }
    // Only a message: the flag the cycle waits on is set by psm_test_enter_psm, not here.
    if (msg->status == PSM_STATUS_COMPLETE) diag("Received PSM complete");
    if (msg->status == PSM_STATUS_HEALTH_CHECK) psm_client_health_check_ack(g_state.client_id);
}

// The test's work on the task; returns when it ends.
static void psm_test_run() {
    // First, since records are lost until the log exists.
    psm_test_log_init();
    psm_test_set_defaults();
    // Must come before any cycle, as the network callback locks service_mu as soon as the client
    // is open.
    psm_os_mutex_init(&g_state.service_mu);
    psm_os_mutex_init(&g_state.psm_mu);
    psm_os_cond_init(&g_state.service_signal);
    psm_os_cond_init(&g_state.psm_signal);

    // The four files decide the course. Without a marker the test ends, with or without an image;
    // a marker alone runs the cycles; a marker with either image starts the module.
    const int image = open_if_present(kModuleImage);
    const int image_llvm = open_if_present(kModuleImageLlvm);
    const int autotest = open_if_present(kAutoTest);
    const int legacy = open_if_present(kLegacyTest);
    const bool marker = autotest >= 0 || legacy >= 0;
    const int opened[] = {image, image_llvm, autotest, legacy};
    // Call it exactly once on a path: a second call would close the same descriptor numbers again,
    // which may belong to another file by then.
    const auto close_all = [&] {
        for (int fd : opened) close_if_open(fd);
    };
    if (image < 0 && image_llvm < 0) {
        // Closed before the choice because the cycles below do not end, and would otherwise keep
        // the descriptors open for good.
        close_all();
        if (!marker) {
            psm_test_log(0, "PSM Test application is not enabled in EFS. Exiting");
            return;
        }
        psm_test_log(0, "Auto test app enabled");
        for (;;) {
            psm_test_cycle();
            // The replacement is stored, so later votes use it too: a time of 0 becomes 150 and
            // the sleep 150 * 1000 = 150000 ms.
            if (g_settings.time_in_psm < 1) g_settings.time_in_psm = kDefaultPsmTime;
            psm_os_sleep_ms(uint32_t(g_settings.time_in_psm) * 1000u);
            // The vote stands during the sleep and is withdrawn before the next cycle casts a new
            // one.
            psm_cancel_power_save(g_state.client_id);
            ++g_state.cycles;
        }
    }
    if (!marker) {
        close_all();
        diag("PSM Test application is not enabled in EFS. Exiting");
        psm_test_log(0, "PSM Test application is not enabled in EFS. Exiting");
        return;
    }
    diag("Auto damtest app enabled");
    psm_test_log(0, "Auto damtest app enabled");
    // When both images exist, dam_psmtest.bin is taken.
    const bool first = image >= 0;
    close_all();
    psm_test_log(0, "Starting DAM PSMTEST");
    // The log keeps its format's address, so each path has its own text.
    if (first) {
        diag("Dam bin path %s", kModuleImage);
        psm_test_log(0, "Dam bin path /ril/psm/dam_psmtest.bin");
    } else {
        diag("Dam bin path %s", kModuleImageLlvm);
        psm_test_log(0, "Dam bin path /ril/psm/dam_psmtest_llvm.bin");
    }
    start_test_module(first ? kModuleImage : kModuleImageLlvm);
}

void psm_test_app(uint32_t) {
    // Comes first because psm_test_run may loop for ever, and a handshake placed after it would
    // then not be reached.
    rcinit_task_handshake();
    psm_test_run();
    stay();
}

void psm_data_test_task(uint32_t) {
    rcinit_task_handshake();
    stay();
}

// Also returns the mutexes, the signals and the log handle to their initial values, so call it
// only while no test task is using them. psm_test_run sets them up again.
void psm_test_testing_reset(void) {
    g_state = psm_test_state{};
    psm_test_set_defaults();
}

ulog_handle psm_test_testing_log(void) { return g_state.log; }
uint32_t psm_test_testing_cycles(void) { return g_state.cycles; }
int32_t psm_test_testing_client_id(void) { return g_state.client_id; }
// Copies without a lock, as the other accessors do, so read it when no cycle is just voting.
void psm_test_testing_last_vote(psm_info *vote, uint32_t *votes) {
    *vote = g_state.last_vote;
    *votes = g_state.votes;
}
void psm_test_testing_settings(int32_t *active_timer, int32_t *time_in_psm, int32_t *modem_required,
                               int32_t *gps_debug) {
    *active_timer = g_settings.active_timer;
    *time_in_psm = g_settings.time_in_psm;
    *modem_required = g_settings.modem_required;
    *gps_debug = g_settings.gps_debug;
}

}  // extern "C"
