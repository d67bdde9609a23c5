// The client state machine: bootstrap, registration and the re-bootstrap
// after a registration failure, one pass per call of the client thread.
#include <cstdint>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_client_lock.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_replies.h"

namespace {

constexpr const char *kBootstrapStatusFile = "/datatx/lwm2m/m2m_bststus";

// This is a reference into the app record, not a copy, so every use reads the settings as they
// stand at that moment.
const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

// The machine itself runs on the context's state. This copy in the app record is written under the
// client mutex, and the steps here update it only on reaching bootstrap required, register
// required and ready, so in between it keeps the last of those.
void set_state_copy(uint8_t state) {
    lwm2m_under_client_mutex([state] { lwm2m_client_app()->state = state; });
}

// The timeout is only ever shortened, so the earliest deadline of the pass wins: 60 with a wait of
// 20 becomes 20, while 60 with a wait of 90 stays 60.
void lower_timeout(uint32_t *timeout, uint32_t wait) {
    if (wait < *timeout) *timeout = wait;
}

// Stores an absolute time, not a duration, and replaces the previous value. A failure is logged
// and otherwise ignored, so the caller goes on without a stored limit.
void write_bootstrap_status(uint32_t not_before) {
    const int fd = efs_open(kBootstrapStatusFile, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open bs status reg file");
        return;
    }
    // The bytes are laid out by hand, lowest first, so the file does not depend on the byte order
    // of the processor: 0x01020304 is stored as 04 03 02 01.
    const uint8_t le[4] = {uint8_t(not_before), uint8_t(not_before >> 8), uint8_t(not_before >> 16),
                           uint8_t(not_before >> 24)};
    // A short write counts as a failure too. The size is cast to signed so that a negative return
    // compares correctly.
    if (efs_write(fd, le, sizeof le) != int32_t(sizeof le))
        LWM2M_LOG_ERROR("failed to store persistent value of bs status file");
    efs_close(fd);
}

// The client thread resets the client on the signal; the status file keeps
// the next bootstrap from starting before the next registration cycle.
void rebootstrap(uint32_t now, const char *reason) {
    const uint32_t wait = cfg().wait_time_to_trigger_next_reg_cycle;
    // The context's state is not touched here. Callers finish their pass as usual, and the reset
    // follows from the signal.
    lwm2m_client_signal(LWM2M_CLIENT_SIG_FACTORY_RESET);
    LWM2M_LOG_INFO("Rebootstrapping after %u sec (%s)", unsigned(wait), reason);
    lwm2m_notify_client_state(LWM2M_CLIENT_EVENT_REG_FAILED);
    // Both flags change in one critical section, so a reader that holds the mutex never sees one
    // without the other.
    lwm2m_under_client_mutex([] {
        lwm2m_client_app()->bootstrap_started = 0;
        lwm2m_client_app()->app_persistence = 1;
    });
    lwm2m_notify_client_state(LWM2M_CLIENT_EVENT_REBOOTSTRAPPING);
    // The limit is on the same clock as the pass: with now at 1000 and a wait of 300, the file
    // holds 1300.
    write_bootstrap_status(now + wait);
}

// Registrations restored from persistence get their connection back.
int reconnect_registered(lwm2m_context_t *c, uint32_t now) {
    lwm2m_object_t *server_object =
        reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_SERVER_OBJECT_ID));
    if (server_object == nullptr) LWM2M_LOG_ERROR("No server object found");
    for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next) {
        // Only a server that counts as registered but has no connection needs this. The others
        // connect in the course of a normal registration.
        if (s->status == STATE_REGISTERED && s->connection == nullptr) {
            char address[LWM2M_ADDRESS_TEXT_MAX] = {};
            // The address is not used afterwards; the call serves as a test of whether the server
            // has an address to connect from. Without one the server is skipped and the loop goes
            // on.
            if (get_ip_for_carrier_apn_cfg(c->carrier_apn_cfg_list, s, address) == LWM2M_RESULT_BAD_REQUEST) {
                LWM2M_LOG_INFO("No IP address for Server id so not connecting %d", s->shortID);
            } else {
                s->connection = lwm2m_connect_server(s, c);
                if (s->connection == nullptr) {
                    // A failed connection schedules a retry for this server and ends the whole
                    // pass, because step_initial hands the error on through fail().
                    trigger_retry(s);
                    return LWM2M_RESULT_INTERNAL_ERROR;
                }
                // The restarted client speaks from a new address: the server
                // hears of it at once, not when the lifetime runs out.
                lwm2m_update_registration(c, s->shortID, 0);
            }
        }
        // This applies to each server the loop reaches, registered or not. The end is kept as an
        // absolute time: now 1000 and a hold-off of 30 give 1030.
        if (cfg().carrier_type != 0) {
            const uint32_t hold_off = get_serverobj_hold_off_time(server_object, s->shortID);
            s->hold_off_end = now + hold_off;
            LWM2M_LOG_INFO("Intial delay time %u for short server id %d", unsigned(hold_off), s->shortID);
        }
    }
    return LWM2M_RESULT_OK;
}

// The outcome of handling one state: go on with the new state, end the
// pass (the tail runs), or return a result at once.
struct Outcome {
    bool go_on;
    int result;   // with !go_on: < 0 ends normally, else returned as is
};
constexpr Outcome kGoOn{true, 0};
constexpr Outcome kEnd{false, -1};
// The code must not be negative, since lwm2m_step takes a negative result as a normal end and
// would run the tail instead of returning it.
constexpr Outcome fail(int result) { return {false, result}; }

// Starts the data calls of a kind and hands over to the state that uses
// them. Calls that do not start leave the client in STATE_INITIAL, so the
// next step starts them again instead of going on without them.
bool start_calls(lwm2m_context_t *c, int kind, uint8_t next_state) {
    if (lwm2m_datacall_start(c, kind, LWM2M_ANY_SERVER, 1) == -1) {
        LWM2M_LOG_ERROR("Starting the data calls of kind %d failed", kind);
        return false;
    }
    c->state = next_state;
    return true;
}

// Chooses between registration and bootstrap. The loop over the bootstrap servers settles
// bootstrap_done, and the second half acts on it: with the flag set and servers known it hands
// over to registration, otherwise to bootstrap. Every failure before a hand-over leaves
// STATE_INITIAL in place, so the next pass decides afresh from refreshed lists.
Outcome step_initial(lwm2m_context_t *c, uint32_t now, uint32_t *timeout) {
    lwm2m_client_app_t *app = lwm2m_client_app();
    if (prv_refreshServerList(c) != 0) return fail(LWM2M_RESULT_UNAVAILABLE);
    if (c->bootstrap_server_list != nullptr) {
        for (lwm2m_server_t *s = c->bootstrap_server_list; s != nullptr; s = s->next) {
            // One server that is not bootstrapped is enough to require the procedure. With two
            // servers of which only the first is done, the flag goes to 1 and then to 0, and the
            // loop stops there.
            if (!s->isBootstrapped) {
                app->bootstrap_done = 0;
                LWM2M_LOG_INFO("LWm2M_LOG: [BOOT STRAP] Bootstrap procedure required");
                break;
            }
            if (cfg().enable_psm) lwm2m_psm_remove_node(c, s->shortID, nullptr, 0, 0, 1);
            app->bootstrap_done = 1;
            LWM2M_LOG_INFO("Bootstrap procedure already completed");
        }
    } else if (now < c->rebootstrap_time) {
        // The subtraction cannot wrap, because this branch is taken only while now is below the
        // limit. The pass ends normally, so the tail still runs while the client waits.
        lower_timeout(timeout, c->rebootstrap_time - now);
        LWM2M_LOG_INFO("wait time for Rebootstrapping %u sec", unsigned(c->rebootstrap_time - now));
        return kEnd;
    } else {
        app->bootstrap_done = 1;
        LWM2M_LOG_INFO("As Bootstrap server list is NULL , so going with normal servers");
    }

    if (lwm2m_populate_endpoint_names(c) != LWM2M_RESULT_OK) return fail(LWM2M_RESULT_UNAVAILABLE);

    if (app->bootstrap_done) {
        LWM2M_LOG_INFO("BS completed, Registration starts");
        lwm2m_update_security_credentials(c);
        if (c->server_list != nullptr) {
            // The order matters: the bootstrap calls go down, the registration calls come up, and
            // only then are connections reopened over them. start_calls has already moved the
            // state on, so after a failed reconnect the next pass continues at
            // STATE_REGISTER_REQUIRED, not here.
            lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_BOOTSTRAP, LWM2M_ANY_SERVER, 1);
            if (!start_calls(c, LWM2M_DATACALL_START_REGISTRATION, STATE_REGISTER_REQUIRED))
                return fail(LWM2M_RESULT_UNAVAILABLE);
            const int rc = reconnect_registered(c, now);
            if (rc != LWM2M_RESULT_OK) return fail(rc);
            return kGoOn;
        }
        LWM2M_LOG_INFO("ServerList is NULL");
        // Bootstrap counts as done but has left no server to register with, so the flag is
        // withdrawn and the client goes to bootstrap after all.
        app->bootstrap_done = 0;
        lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_BOOTSTRAP, LWM2M_ANY_SERVER, 0);
        lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_REGISTRATION, LWM2M_ANY_SERVER, 0);
        return start_calls(c, LWM2M_DATACALL_START_BOOTSTRAP, STATE_BOOTSTRAP_REQUIRED) ? kGoOn
                                                                                      : fail(LWM2M_RESULT_UNAVAILABLE);
    }

    if (c->bootstrap_server_list == nullptr) {
        LWM2M_LOG_ERROR("[BOOTSTRAP]  BOOT Servere list is NULL %s", "");
        return fail(LWM2M_RESULT_BAD_REQUEST);
    }
    // Bootstrap is needed but its earliest time has not come. The state stays STATE_INITIAL and
    // the shortened timeout brings the client back when the wait is over.
    if (now < c->rebootstrap_time) {
        lower_timeout(timeout, c->rebootstrap_time - now);
        if (cfg().enable_psm) {
            const int rc = lwm2m_psm_operation(c, c->bootstrap_server_list->shortID, nullptr, 0, 0, 1, 1);
            LWM2M_LOG_INFO("PSM result %d", rc);
        }
        return kEnd;
    }
    lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_REGISTRATION, LWM2M_ANY_SERVER, 0);
    return start_calls(c, LWM2M_DATACALL_START_BOOTSTRAP, STATE_BOOTSTRAP_REQUIRED) ? kGoOn
                                                                                  : fail(LWM2M_RESULT_UNAVAILABLE);
}

// While bootstrap runs, each pass drives it one step further. Once it has finished, the sessions
// are closed and control returns to step_initial within the same pass.
Outcome step_bootstrapping(lwm2m_context_t *c, uint32_t now, uint32_t *timeout) {
    if (bootstrap_get_status(c) != STATE_BS_FINISHED) {
        LWM2M_LOG_INFO("default case, bootstrapping");
        bootstrap_step(c, now, timeout);
        return kEnd;
    }
    // Bootstrap can change the set of servers, so the machine starts over: step_initial refreshes
    // the lists and decides from the new contents.
    c->state = STATE_INITIAL;
    for (lwm2m_server_t *s = c->bootstrap_server_list; s != nullptr; s = s->next) {
        if (s->connection == nullptr) continue;
        LWM2M_LOG_INFO("Closing BS session");
        zvapi_Coap_Close_Connection(s->sessionH);
        if (cfg().enable_psm) lwm2m_psm_remove_node(c, s->shortID, nullptr, 0, 0, 1);
        // Cleared after closing, so that the null check above skips this server the next time and
        // the session is not closed twice.
        s->connection = nullptr;
    }
    lwm2m_notify_client_state(LWM2M_CLIENT_EVENT_BS_COMPLETED);
    return kGoOn;
}

void step_registering(lwm2m_context_t *c, uint32_t now) {
    lwm2m_client_app_t *app = lwm2m_client_app();
    switch (registration_getStatus(c)) {
    case STATE_REGISTERED:
        app->carrier_a_reg_retry = 0;
        // The state and its copy are both set before the notification, so a listener that reads
        // the copy already finds STATE_READY.
        c->state = STATE_READY;
        app->sleeping = 0;
        set_state_copy(STATE_READY);
        lwm2m_notify_client_state(LWM2M_CLIENT_EVENT_REG_COMPLETED);
        break;
    case STATE_REG_FAILED:
        rebootstrap(now, "registration failed");
        break;
    case STATE_DEREGISTERED:
        if (app->carrier_kind != 1 || app->carrier_a_reg_retry == 0) break;
        // first_bootstrap lets a lost registration trigger this only once: the first loss sets it,
        // and a later one is just logged. Nothing in these steps clears it again.
        if (app->first_bootstrap == 1) {
            LWM2M_LOG_INFO("In STATE_REGISTERING , server is STATE_DEREGISTERED , Will Retry after reboot");
        } else {
            app->first_bootstrap = 1;
            rebootstrap(now, "registration lost");
        }
        break;
    // Registration is still under way. The state stays as it is and the next pass asks again.
    default:
        break;
    }
}

void step_ready(lwm2m_context_t *c, uint32_t now) {
    for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next) {
        // Zero means that no version has been determined yet. Once one is set the server is passed
        // over, so storage is not read on each pass.
        if (s->version != 0) continue;
        s->version = lwm2m_client_default_version();
        float persisted = 0;
        get_persisted_lwm2m_server_version(s->shortID, &persisted);
        // The default is already in place, and a stored version replaces it. The local starts at
        // zero so that a lookup which finds nothing leaves the default standing.
        if (persisted != 0) s->version = persisted;
    }
    if (registration_getStatus(c) == STATE_REG_FAILED) rebootstrap(now, "registration failed");
}

const char *state_name(uint8_t state) {
    switch (state) {
    case STATE_INITIAL: return "STATE_INITIAL";
    case STATE_BOOTSTRAP_REQUIRED: return "STATE_BOOTSTRAP_REQUIRED";
    case STATE_BOOTSTRAPPING: return "STATE_BOOTSTRAPPING";
    case STATE_REGISTER_REQUIRED: return "STATE_REGISTER_REQUIRED";
    case STATE_REGISTERING: return "STATE_REGISTERING";
    case STATE_READY: return "STATE_READY";
    default: return "Unknown";
    }
}

Outcome handle_state(lwm2m_context_t *c, uint32_t now, uint32_t *timeout) {
    LWM2M_LOG_INFO("State: %s", state_name(c->state));
    switch (c->state) {
    case STATE_INITIAL:
        return step_initial(c, now, timeout);
    case STATE_BOOTSTRAP_REQUIRED:
        if (c->bootstrap_server_list == nullptr) {
            LWM2M_LOG_ERROR("STATE_BOOTSTRAP_REQUIRED returning 503");
            return fail(LWM2M_RESULT_UNAVAILABLE);
        }
        set_state_copy(STATE_BOOTSTRAP_REQUIRED);
        lwm2m_notify_client_state(LWM2M_CLIENT_EVENT_BS_REQUIRED);
        // The start and the first step happen in one pass. The state changes between them, so the
        // next pass goes straight to step_bootstrapping and does not start the procedure again.
        bootstrap_start(c);
        c->state = STATE_BOOTSTRAPPING;
        bootstrap_step(c, now, timeout);
        return kEnd;
    case STATE_BOOTSTRAPPING:
        return step_bootstrapping(c, now, timeout);
    case STATE_REGISTER_REQUIRED: {
        set_state_copy(STATE_REGISTER_REQUIRED);
        // The state is left unchanged, so every pass tests the window again and registration
        // starts on the first one after it closes.
        if (IsInExtObjCreateWindow()) {
            LWM2M_LOG_INFO("Timer is running to wait ExtObj create, no register action now");
            return kEnd;
        }
        const int code = registration_start(c, 0, timeout);
        if (code != 0) {
            // A CoAP code holds its class in the upper three bits and the detail in the lower
            // five: 0xA3 is printed as 5.03.
            LWM2M_LOG_ERROR("Response %u.%02u recieved for initial registration req", unsigned(code) >> 5,
                            unsigned(code) & 0x1Fu);
            LWM2M_LOG_ERROR("Received the error for registration - re-trying");
        }
        // The state moves on even after an error code. From here step_registering judges by the
        // registration status, not by this return value.
        c->state = STATE_REGISTERING;
        return kEnd;
    }
    case STATE_REGISTERING:
        step_registering(c, now);
        return kEnd;
    case STATE_READY:
        step_ready(c, now);
        return kEnd;
    default:
        return kEnd;
    }
}

}  // namespace

extern "C" {
// Optional callback. While it is null, lwm2m_step skips it; once set, it runs on every pass, after
// the waiting replies are applied and before the state is handled.
void (*lwm2m_step_hook)(void) = nullptr;
}

// Runs one pass: replies, the state machine until a handler ends it, then the registration,
// observation and power-saving steps. The caller puts its longest acceptable wait into timeout
// beforehand, and the steps may shorten it.
extern "C" int lwm2m_step(lwm2m_context_t *context, uint32_t *timeout) {
    if (context == nullptr || timeout == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_RESULT_BAD_REQUEST;
    }
    // Taken once, so that all state handlers and registration_step compare their deadlines with
    // the same time.
    const uint32_t now = lwm2m_gettime();
    LWM2M_LOG_INFO("lwm2m_step State: %d", context->state);
    // Replies that came since the last pass first; those that come during
    // this pass are applied at its end.
    lwm2m_replies_apply(context);
    if (lwm2m_step_hook != nullptr) lwm2m_step_hook();
    // Each hand-over moves forward through the states (or back to
    // STATE_INITIAL once, after bootstrap), so this ends.
    Outcome o = kGoOn;
    while (o.go_on) o = handle_state(context, now, timeout);
    // A handler that failed ends the call here, and none of the tail runs, including the second
    // round of replies.
    if (o.result >= 0) return o.result;

    // While the window is open the pass ends successfully but without the registration,
    // observation and power-saving steps.
    if (IsInExtObjCreateWindow()) {
        LWM2M_LOG_INFO("Timer is running to wait ExtObj create. Return.");
        return LWM2M_RESULT_OK;
    }
    const int rc = registration_step(context, now, timeout);
    if (rc != 0) return rc;
    // The clock is read again for this step and the next, because the work before them may have
    // taken noticeable time.
    observe_step(context, lwm2m_gettime(), timeout);
    if (cfg().enable_psm) psm_step(context, lwm2m_gettime(), timeout);
    lwm2m_replies_apply(context);
    LWM2M_LOG_INFO("Exiting lwm2m_step with timeoutP: %d", int(*timeout));
    return LWM2M_RESULT_OK;
}
