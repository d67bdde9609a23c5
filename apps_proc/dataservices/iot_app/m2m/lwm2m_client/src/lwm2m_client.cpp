// The LwM2M client application's thread "LWM2M": released once by the
// device application, it lives in client lives (configuration, objects,
// engine context, a loop of engine steps between waits on its signal set)
// and handles reboot, restart and factory reset between two steps.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efs.h"
#include "fw_env.h"
#include "iotapp_zvmi.h"
#include "lwm2m_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_connection.h"
#include "lwm2m_data.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_location.h"
#include "zvapi_location.h"
#include "lwm2m_log.h"
#include "lwm2m_observe.h"
#include "lwm2m_pktq.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_security_object.h"
#include "lwm2m_std_objects.h"
#include "sys_m.h"
#include "zvapi_device_info.h"

namespace {

// Runs the client on its own thread. lwm2m_main waits at a start gate and then calls life() until
// it returns false; each life reads the configuration, builds objects and context, waits for a
// start command and network service where needed, and alternates lwm2m_step with process_signal in
// step_loop. Other code acts on the thread by setting signal bits or the request flags in the
// shared globals, which the loop tests between steps. ClientLock guards the context while it is
// stepped, closed or read for the status text. Reboot ends the thread, while restart and factory
// reset lead into a new life.
constexpr const char *kAutostartPath = "/datatx/lwm2m_app_autostart";
constexpr const char *kBootstrapStatusPath = "/datatx/lwm2m/m2m_bststus";
constexpr const char *kRegisteredExtObjPath = "/datatx/lwm2m/registed_ext_obj_pr";
// In seconds. It goes into lwm2m_step through the timeout argument and is put back after every
// wait, so a value changed by one step does not carry over to the next.
constexpr uint32_t kStepTimeout = 5;
// Cleared when a life begins, so that data-call events of the life before are not taken for events
// of the new one.
constexpr uint32_t kDataCallBits = 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x8000;
// A restart or factory reset is never lost behind a wait.
constexpr uint32_t kStartWaitBits = 0x61400000u;
constexpr uint32_t kServiceWaitBits = 0x60C00000u;

lwm2m_client_app_t g_app{};
lwm2m_client::Globals lwm2m_client_globals;
lwm2m_client_pending_test::Record g_record;

lwm2m_client::Globals &st() { return lwm2m_client_globals; }
lwm2m_client_cfg_t &cfg() { return g_app.cfg_info; }

// Counts 100 ticks to the second: seconds(5) is 500 ticks, scaled to the clock's unit. The cast
// comes first so that the multiplication is done in xo_ticks.
xo_ticks seconds(uint32_t s) { return xo_ticks(s) * 100u * ZVRT_XO_PER_TICK; }

// The record with its defaults (what it held belonged to the previous
// chip's heap, which is gone).
void set_defaults() {
    g_app = {};
    g_app.carrier_kind = 0xFF;
    process_cfg_utility_load_default(&g_app.cfg_info);
    g_app.cfg_info.version_value = 1.0f;
}

// Its constructor runs during static initialisation, after g_app because that is defined earlier
// in this file, so lwm2m_client_app() shows defaults before the thread exists.
struct Defaults {
    Defaults() { set_defaults(); }
} g_defaults;

void set_phase(lwm2m_client_phase p) { st().phase = p; }

// Waits for any of the bits, clearing those returned: the bits, 0 on a
// time-out or failure (timeout_s 0: for ever).
uint32_t wait_bits(uint32_t mask, uint32_t timeout_s, zvrt_result *result = nullptr) {
    uint32_t bits = 0;
    zvrt_result r = ZVRT_EOK;
    if (timeout_s == 0) bits = zvrt_signal_wait(&st().signal, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    else
        r = zvrt_signal_wait_timed_nodefer(&st().signal, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK, &bits,
                                   seconds(timeout_s));
    if (result != nullptr) *result = r;
    return r == ZVRT_EOK ? bits : 0;
}

// The restart and factory-reset bits of a wait: true when either asks to
// leave the life.
bool take_restart_bits(uint32_t bits) {
    // Both flags are assigned on every call, not only set, so bits with neither request leave both
    // at 0.
    st().factory_reset_requested = (bits & LWM2M_CLIENT_SIG_FACTORY_RESET) != 0;
    st().restart_requested = (bits & LWM2M_CLIENT_SIG_RESTART) != 0;
    if (st().factory_reset_requested || st().restart_requested) {
        LWM2M_LOG_INFO("Get restart request, exit ");
        return true;
    }
    return false;
}

void read_bootstrap_status(lwm2m_context_t *ctx) {
    const int fd = efs_open(kBootstrapStatusPath, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_INFO("Failed to open BS persistence file");
        return;
    }
    uint8_t b[4];
    if (efs_read(fd, b, 4) != 4) LWM2M_LOG_INFO("Failed to read BS persistence file");
    else {
        uint32_t t;
        std::memcpy(&t, b, 4);
        // A stored 0 counts as nothing stored and leaves the value the context already has. The
        // four bytes are taken in the processor's own byte order.
        if (t != 0) ctx->rebootstrap_time = t;
    }
    efs_close(fd);
}

void device_info_cb(zvapi_Device_Info_Hndl_t, const zvapi_Device_Info_t *info);

// Opened once and kept over all lives; 0 means not open. A failed open puts it back to 0, so the
// next registration tries again.
zvapi_Device_Info_Hndl_t g_device_info = 0;

void device_info_register(uint8_t id) {
    if (g_device_info == 0 && zvapi_Device_Info_Init2(&g_device_info) != 0) {
        g_device_info = 0;
        LWM2M_LOG_ERROR("device information is not available");
        return;
    }
    if (zvapi_Device_Info_Set_Callback2(g_device_info, id, device_info_cb) != 0)
        LWM2M_LOG_ERROR("device information callback %d not registered", id);
}

void device_info_cb(zvapi_Device_Info_Hndl_t, const zvapi_Device_Info_t *info) {
    if (info == nullptr) return;
    char text[ZVAPI_DEVICE_INFO_TEXT_MAX + 1];
    if (info->type == ZVAPI_DEVICE_INFO_TYPE_TEXT) {
        // Text is cut to ZVAPI_DEVICE_INFO_TEXT_MAX bytes, which leaves the last byte of the array
        // for the terminator.
        const uint32_t n = info->u.valuebuf.len < ZVAPI_DEVICE_INFO_TEXT_MAX ? info->u.valuebuf.len
                                                                            : ZVAPI_DEVICE_INFO_TEXT_MAX;
        std::memcpy(text, info->u.valuebuf.buf, n);
        text[n] = '\0';
    } else {
        // Joins the halves into one signed 64-bit number: high 1 and low 2 print as 4294967298.
        const int64_t v = int64_t(uint64_t(info->u.valueint.high) << 32 | info->u.valueint.low);
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    }
    // The indication points at the local text, so it is valid only during the callback below.
    const lwm2m_device_info_ind_t ind{info->id, text};
    lwm2m_device_info_callback(&ind);
}

// One life's initialisation: the context, or null.
lwm2m_context_t *prv_initialize_lwm2m() {
    // The release has to come before the memset, which would wipe the only pointer to the retry
    // list.
    lwm2m_cfg_release(&cfg());
    std::memset(&cfg(), 0, sizeof cfg());
    if (iotapp_zvmi_dms_init() != 0) LWM2M_LOG_ERROR("device management client not opened");
    if (iotapp_zvmi_nas_init() != 0) LWM2M_LOG_ERROR("network access client not opened");
    if (iotapp_zvmi_dsd_init() != 0) LWM2M_LOG_ERROR("data-system determination client not opened");
    if (iotapp_zvmi_uim_init() != 0) LWM2M_LOG_ERROR("SIM client not opened");
    // The objects' persistence files live here; a fresh flash has no such
    // directory, and without it no instance or status would survive.
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    if (process_lwm2m_cfg() != 0) {
        LWM2M_LOG_ERROR("Failed to fetch configuration from lwm2m_cfg config");
        return nullptr;
    }
    const lwm2m_client_cfg_t &c = cfg();
    LWM2M_LOG_INFO("STARTUP_MODE=%d CARRIER_TYPE=%d ACK_TIMEOUT=%u BOOT_UP_SLEEP_TIME=%u SESSION_TIMEOUT=%u "
                   "REBOOTSTRAP_REG_FAILS_MAX_NO_ATTEMPTS=%u",
                   c.startup_mode, c.carrier_type, unsigned(c.ack_timeout), unsigned(c.boot_up_sleep_time),
                   unsigned(c.session_timeout), unsigned(c.rebootstrap_reg_fails_max_attempts));
    // The acknowledge timeout doubles as the idle time after which step_loop declares the client
    // asleep.
    st().sleep_timeout = c.ack_timeout;
    zvrt_sleep_basic(seconds(c.boot_up_sleep_time));
    LWM2M_LOG_INFO("LWM2M Thread was in sleep for %d seconds", int(c.boot_up_sleep_time));
    LWM2M_LOG_INFO("carrier config value = [%d]", c.carrier_type);
    lwm2m_location_pending_clear();
    // Otherwise the handler starts once the network reports service.
    if (c.enable_location && !c.enable_location_after_lte) location_init();
    lwm2m_object_t *holder = nullptr;
    // Here 0 is the failure value, unlike lwm2m_configure and the other calls below, where 0 is
    // success.
    if (prv_initialise_objects(&holder, st().objects) == 0) {
        LWM2M_LOG_ERROR("Failed to initialize objects");
        return nullptr;
    }
    lwm2m_context_t *ctx = lwm2m_init(&g_app);
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR("lwm2m_init() failed");
        return nullptr;
    }
    // Published before the set-up is finished, so code called from here on can reach it through
    // lwm2m_get_context. That is why fail has to withdraw it again.
    g_app.context = ctx;
    // Closes the context and clears the shared pointer together, so release_life(nullptr, ...)
    // afterwards neither closes it again nor finds a stale one.
    const auto fail = [&](const char *why) -> lwm2m_context_t * {
        LWM2M_LOG_ERROR("%s", why);
        lwm2m_close(ctx);
        g_app.context = nullptr;
        return nullptr;
    };
    // Not fatal: step_loop checks psm_context before it tries to register for power saving.
    if (c.enable_psm && lwm2m_psm_init(ctx) != 0) LWM2M_LOG_ERROR("power-saving context not made");
    const int rc = lwm2m_configure(ctx, nullptr, LWM2M_CLIENT_OBJECT_COUNT, st().objects);
    if (rc != 0) {
        LWM2M_LOG_ERROR("lwm2m_configure() failed: 0x%X", rc);
        return fail("lwm2m_configure() failed");
    }
    lwm2m_location_thread_start();
    if (prv_refreshServerList(ctx) != 0) return fail("prv_refreshServerList() failed");
    // A second entry in the bootstrap list refuses the whole configuration.
    if (ctx->bootstrap_server_list != nullptr && ctx->bootstrap_server_list->next != nullptr)
        return fail("Multi-bootstrap server configuration not supported");
    if (c.per_regstatus_feat) {
        // The extended objects are reloaded only when the registration status was restored;
        // otherwise their file is deleted, so that it does not outlast the status it belongs to.
        if (lwm2m_carrier_init_regstatus(ctx) != 0) {
            LWM2M_LOG_ERROR("Failed to initialize registration status from cfg");
            efs_unlink(kRegisteredExtObjPath);
        } else {
            loadRegisterdExtObj(ctx);
        }
    }
    // Has to run before the APN names are published below. With carrier_type 0 the persistence
    // load is skipped and the names are always populated; with another type they are populated
    // only if that load fails.
    if (process_carrier_apn_cfg(ctx) != 0) return fail("Failed to initialize carrier apn from cfg");
    // The connectivity monitoring object lists the APNs in use; in carrier
    // mode the names a server wrote before the restart come back first.
    if (c.carrier_type != 0 && load_conn_mon_persistent_info(ctx) == 0)
        LWM2M_LOG_INFO("APN values are restored from persistence file");
    else if (populate_carrier_apn_info_to_conn_m_obj(ctx) != 0)
        LWM2M_LOG_ERROR("FAILED TO UPDATE THE APN CFG TO CONNECTION MONITORING OBJ ");
    // A client that has never stored an observation (its first start) has
    // none to restore: no file is no failure.
    efs_stat_info observations{};
    if (c.per_regstatus_feat && efs_stat(LWM2M_OBSERVATION_FILE, &observations) == 0) {
        if (sync_observations_from_persistence(ctx) != 0) LWM2M_LOG_ERROR("Failed to restore observations");
        else {
            LWM2M_LOG_INFO("Restored observations from persistence");
            // The bit stays set until the thread waits for it; process_signal then runs
            // lwm2m_handle_location_pmin_update for the restored observations.
            lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
        }
    }
    if (conn_mon_refresh_network_bearer(ctx) != 0) LWM2M_LOG_AT("DEBUG", "Failed to set network bearer value");
    st().initialised = 1;
    return ctx;
}

// Takes down what prv_initialize_lwm2m built. The context part goes first, because deregistration,
// the data calls and both APN lists need a live context, and it is skipped when ctx is null after
// a failed start. It still reads cfg(), so the configuration may be cleared only afterwards.
void release_life(lwm2m_context_t *ctx, bool deregister) {
    if (ctx != nullptr) {
        if (deregister) lwm2m_deregister(ctx);
        lwm2m_datacall_stop(ctx, LWM2M_DATACALL_STOP_BOOTSTRAP, LWM2M_ANY_SERVER, 0);
        lwm2m_datacall_stop(ctx, LWM2M_DATACALL_STOP_REGISTRATION, LWM2M_ANY_SERVER, 0);
        lwm2m_carrier_apn_free(&ctx->carrier_apn_cfg_list);
        lwm2m_carrier_apn_free(&ctx->factory_apn_cfg_list);
        {
            // Closing and clearing happen under one lock, so lwm2m_client_status_text, which takes
            // the same lock, sees either a complete context or null.
            lwm2m_client::ClientLock lock;
            lwm2m_close(ctx);
            g_app.context = nullptr;
        }
    }
    // Their servers' sessions are gone.
    lwm2m_location_pending_clear();
    prv_destroy_objects(st().objects);
    iotapp_zvmi_dms_release();
    iotapp_zvmi_nas_release();
    if (cfg().enable_location && location_initialised()) location_deinit();
    iotapp_zvmi_dsd_release();
    iotapp_zvmi_uim_release();
}

// The stepping loop of a life (runs while exit is not requested).
void step_loop(lwm2m_context_t *ctx) {
    uint32_t timeout = kStepTimeout;
    st().last_activity = lwm2m_gettime();
    set_phase(LWM2M_PHASE_STEPPING);
    while (st().exit_requested == 0) {
        // Tried again on every turn until it succeeds once in this life; shutdown clears the flag
        // for the next life.
        if (cfg().enable_psm && ctx->psm_context != nullptr && !st().psm_client_registered) {
            if (lwm2m_psm_register(ctx) == 0) {
                st().psm_client_registered = 1;
                LWM2M_LOG_INFO("LWM2M registered with PSM client id is %d", 1);
            }
        }
        int r;
        {
            // Held for the step alone. Keeping it through process_signal would block readers of
            // the status text for the whole wait.
            lwm2m_client::ClientLock lock;
            r = lwm2m_step(ctx, &timeout);
        }
        if (r == LWM2M_RESULT_UNAVAILABLE) {
            LWM2M_LOG_ERROR("503 No service availbale - exiting LwM2M");
            st().exit_requested = 1;
            break;
        }
        lwm2m_print_status(ctx);
        const uint32_t now = lwm2m_gettime();
        const int status = get_current_regstatus(ctx);
        // Any signal refreshes last_activity. With last_activity 100 and sleep_timeout 60 the
        // client goes to sleep at 160, if it is registered or has an update pending. The sleeping
        // flag keeps the notification from repeating on each turn.
        if ((status == STATE_REGISTERED || status == STATE_REG_UPDATE_PENDING) && g_app.sleeping == 0 &&
            now - st().last_activity >= st().sleep_timeout) {
            LWM2M_LOG_INFO("Current time - %u, last active time - %u, sleepAckTimeout - %u ", unsigned(now),
                           unsigned(st().last_activity), unsigned(st().sleep_timeout));
            LWM2M_LOG_INFO("Entering sleep state due to inactivity ");
            g_app.sleeping = 1;
            lwm2m_notify_client_state(11);
        }
        // To wait_bits 0 means wait for ever, so a step that wants to run again at once gets a
        // one-second wait.
        if (timeout == 0) timeout = 1;
        process_signal(ctx, timeout);
        timeout = kStepTimeout;
        // Sets the exit flag without a break, so a factory reset requested at the same time is
        // still handled below.
        if (st().reboot_requested || st().restart_requested) {
            LWM2M_LOG_INFO("lwm2m handling Reboot/Restart.......... ");
            st().exit_requested = 1;
        }
        if (st().factory_reset_requested) {
            // The reset deregisters here, while the context is still open, and purges the files
            // after that; life() therefore does not ask release_life to deregister again.
            lwm2m_delete_server_security_credentials(ctx);
            {
                lwm2m_client::ClientLock lock;
                lwm2m_deregister(ctx);
            }
            lwm2m_purge_persistence();
            st().exit_requested = 1;
            LWM2M_LOG_INFO("lwm2m handling the factory reset");
            break;
        }
        LWM2M_LOG_INFO("Current registration status %d and LWM2M sleep state %d ", status, g_app.sleeping);
    }
}

// What ends a life: false when the thread ends with it.
bool end_of_life() {
    const bool again = st().factory_reset_requested || st().restart_requested || cfg().startup_mode == 1;
    if (!again) {
        g_app.context = nullptr;
        st().app_interface_ready = 0;
        return false;
    }
    if (!st().factory_reset_requested && !st().restart_requested) LWM2M_LOG_INFO("restarting LWM2M");
    else LWM2M_LOG_INFO("Factory reset or Restart was recevied, restarting LWM2M");
    // Repeats the purge of step_loop for a reset that arrived during the start or service wait,
    // when the loop never ran.
    if (st().factory_reset_requested) lwm2m_purge_persistence();
    lwm2m_notify_client_state(st().factory_reset_requested ? 7 : 13);
    g_app.context = nullptr;
    const uint8_t mode = cfg().startup_mode;
    // Same order as at the start of a life: free the retry list, then clear. Only startup_mode is
    // carried over the clearing.
    lwm2m_cfg_release(&cfg());
    std::memset(&cfg(), 0, sizeof cfg());
    cfg().startup_mode = mode;
    lwm2m_server_object_forget_context();
    return true;
}

// One life from its start; false when the thread ends.
bool life() {
    st().factory_reset_requested = 0;
    st().restart_requested = 0;
    // exit_requested still set means an earlier life was left through the stepping loop; it is
    // cleared, and a two-second pause replaces the autostart check. take_restart_bits does not set
    // it, so a life left in one of the waits is by itself followed by one that looks for the file
    // again.
    if (st().exit_requested == 0) {
        const int fd = efs_open(kAutostartPath, EFS_O_RDONLY, 0);
        if (fd < 0) {
            LWM2M_LOG_ERROR("lwm2m client is not enabled through config file");
            return false;
        }
        LWM2M_LOG_INFO("lwm2m client is enabled through config file");
        efs_close(fd);
    } else {
        st().exit_requested = 0;
        g_app.sleeping = 0;
        zvrt_sleep_basic(seconds(2));
    }
    st().started = 0;
    // Done before initialisation, so that events raised while the new life is being set up are
    // kept.
    zvrt_signal_clear(&st().signal, kDataCallBits);
    set_phase(LWM2M_PHASE_INITIALISING);
    lwm2m_context_t *ctx = prv_initialize_lwm2m();
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR("Failed to initialize lwm2m ");
        LWM2M_LOG_ERROR("purge all persisent files for next restart");
        // The initialiser has already closed any context, hence null. The purge makes the next
        // start begin without the stored state, and the thread ends.
        release_life(nullptr, false);
        lwm2m_purge_persistence();
        return false;
    }
    st().app_default_value = 100;
    read_bootstrap_status(ctx);
    set_bootstrap_context(0);
    // Opened before the wait below, because in startup mode 1 an application has to be able to
    // give the start command.
    st().app_interface_ready = 1;
    lwm2m_notify_client_state(0);
    lwm2m_notify_client_state(12);
    lwm2m_update_security_credentials(ctx);
    device_info_register(ZVAPI_DEVICE_INFO_NETWORK_IND_E);
    device_info_register(ZVAPI_DEVICE_INFO_ROAMING_E);

    bool leave = false;
    // Mode 1 holds the client here until a start, restart or factory-reset bit arrives; other
    // modes go straight to the service check.
    if (cfg().startup_mode == 1) {
        set_phase(LWM2M_PHASE_WAITING_START);
        bool first = true;
        for (;;) {
            LWM2M_LOG_INFO("Waiting Client Config command");
            uint32_t bits;
            // Only the first wait can be limited. If it times out and lwm2m_start_byApp returns 0,
            // the start bit is added by hand and the code below treats it like a real command; if
            // it returns anything else, the following waits have no limit.
            if (first && cfg().startup_wait_time_for_byapp != 0) {
                zvrt_result r;
                bits = wait_bits(kStartWaitBits, cfg().startup_wait_time_for_byapp, &r);
                if (r == ZVRT_ETIMEDOUT) {
                    LWM2M_LOG_INFO("wait application start lwm2m -- time out! start lwm2m auto now");
                    if (lwm2m_start_byApp() == 0) bits |= LWM2M_CLIENT_SIG_START;
                } else if (r != ZVRT_EOK) {
                    LWM2M_LOG_ERROR("Signal wait timeout out failed");
                    continue;
                }
            } else {
                bits = wait_bits(kStartWaitBits, 0);
            }
            first = false;
            if (take_restart_bits(bits)) {
                leave = true;
                break;
            }
            if (bits & LWM2M_CLIENT_SIG_START) {
                LWM2M_LOG_INFO("Get Start command, begin LwM2M ");
                break;
            }
            // A reattach is served without ending the wait; the loop then goes round again.
            if (bits & LWM2M_CLIENT_SIG_REATTACH) lwm2m_packet_service_attach();
        }
    }
    // Skipped when the life is being left already. Only status 1 counts as service; otherwise the
    // thread waits without limit for the service-up bit or a request to leave.
    if (!leave && iotapp_zvmi_get_service_status() != 1) {
        set_phase(LWM2M_PHASE_WAITING_SERVICE);
        LWM2M_LOG_INFO("Network service is not available, wait for service up signal");
        for (;;) {
            const uint32_t bits = wait_bits(kServiceWaitBits, 0);
            if (take_restart_bits(bits)) {
                leave = true;
                break;
            }
            if (bits & LWM2M_CLIENT_SIG_REATTACH) lwm2m_packet_service_attach();
            if (bits & LWM2M_CLIENT_SIG_SERVICE_UP) break;
        }
        if (!leave) LWM2M_LOG_INFO("LWM2M_LOG : Network service is available...");
    }
    if (!leave) {
        check_roaming_status();
        if (cfg().startup_mode == 0) StartExtObjCreateWindow(ctx);
        step_loop(ctx);
    }
    set_phase(LWM2M_PHASE_SHUTDOWN);
    // The power-saving context is taken down before release_life closes the engine context it was
    // made with.
    if (cfg().enable_psm) {
        if (st().psm_client_registered) LWM2M_LOG_INFO("LWM2M client de-registered.");
        st().psm_client_registered = 0;
        lwm2m_psm_deinit(ctx);
    }
    // Tested before restart and factory reset, so a reboot wins when several are requested
    // together.
    if (st().reboot_requested) {
        LWM2M_LOG_INFO("Rebooting the device...");
        // The server's Execute that asked for the reboot is answered by the
        // command-queue task after its handler set the signal; nothing
        // orders that task before this thread, so its answer (and whatever
        // it still has queued) goes out before the calls stop, bounded.
        for (int i = 0; i < 200 && lwm2m_pktq_idle() == 0; ++i) zvrt_sleep_basic(xo_ticks(1) * ZVRT_XO_PER_TICK);
        // The loop above sleeps at most 200 times for one tick, about two seconds at the 100 ticks
        // a second used by seconds().
        lwm2m_notify_client_state(6);
        // Leaves without deregistering at the server; the thread then ends and the restart request
        // takes over.
        release_life(ctx, false);
        sys_m_request_restart();
        return false;
    }
    LWM2M_LOG_INFO("Shutting down LWM2M...");
    lwm2m_location_thread_stop();
    // Deregisters only on a plain exit. A life left during a wait never stepped, a restart keeps
    // its registration, and a factory reset has deregistered in step_loop.
    release_life(ctx, !leave && st().restart_requested != 1 && !st().factory_reset_requested);
    LWM2M_LOG_INFO("LWM2M Shutdown complete");
    return end_of_life();
}

void lwm2m_main(void *) {
    lwm2m_client::os_objects_up();
    // User modules reach the application interface from now on (bound
    // once: a later life finds the numbers bound already).
    if (!st().modules_bound) st().modules_bound = lwm2m_app_module_bind() == 0;
    // The file is the permission that life() looks for. It is removed first and made again only
    // once the gate has opened, so one left from an earlier run does not count.
    efs_unlink(kAutostartPath);
    set_phase(LWM2M_PHASE_GATED);
    if (zvrt_signal_wait(&st().lwm2m_start_gate, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK) != 0) {
        const int fd = efs_open(kAutostartPath, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_WRONLY, 0600);
        if (fd >= 0) efs_close(fd);
    }
    g_app.carrier_a_reg_retry = 0;
    g_app.first_bootstrap = 0;
    char profile[32];
    fw_getenv("profile_certification", profile, sizeof profile);
    // 1 and 0 mark the two named profiles, 0xFF every other text.
    g_app.carrier_kind = !std::strcmp(profile, "carrier_a") ? 1 : !std::strcmp(profile, "carrier_b") ? 0 : 0xFF;
    while (life()) {
    }
    set_phase(LWM2M_PHASE_ENDED);
    // Clears the handle behind lwm2m_get_thread_handle, so a null value there shows that no thread
    // is running.
    st().thread = nullptr;
}

}  // namespace

namespace lwm2m_client {

Globals &globals() { return lwm2m_client_globals; }

// Called from the start, the release and the thread itself, whichever comes first. The os_ready
// test matters: a second initialisation would lose bits already set, such as a gate opened before
// the thread waits on it.
void os_objects_up() {
    if (lwm2m_client_globals.os_ready) return;
    zvrt_mutex_init(&lwm2m_client_globals.mutex);
    zvrt_signal_init_default(&lwm2m_client_globals.signal);
    zvrt_signal_init_default(&lwm2m_client_globals.lwm2m_start_gate);
    g_app.mutex = &lwm2m_client_globals.mutex;
    g_app.signals = &lwm2m_client_globals.signal;
    lwm2m_client_globals.os_ready = true;
}

// Before os_objects_up the pointer is null and the lock does nothing. The pointer is kept in m_,
// so the destructor unlocks the mutex that was locked even if g_app.mutex has changed since.
ClientLock::ClientLock() : m_(g_app.mutex) {
    if (m_ != nullptr) zvrt_mutex_lock(m_);
}
ClientLock::~ClientLock() {
    if (m_ != nullptr) zvrt_mutex_unlock(m_);
}

}  // namespace lwm2m_client

namespace lwm2m_client_pending_test {

Record &record() { return g_record; }

// Wipes the state without freeing or stopping anything. os_ready falls back to false with the
// rest, so the next os_objects_up makes the mutex and signals anew and sets the pointers that
// set_defaults cleared.
void reset() {
    g_record = Record{};
    set_defaults();
    // The OS objects belong to the chip the client made them on.
    lwm2m_client_globals = lwm2m_client::Globals{};
}

void set_initialised(bool on) { lwm2m_client_globals.initialised = on ? 1 : 0; }

lwm2m_object_t **objects() { return lwm2m_client_globals.objects; }

}  // namespace lwm2m_client_pending_test

extern "C" {

lwm2m_client_app_t *lwm2m_client_app(void) { return &g_app; }

// Records the bits and runs the hook before the thread can be woken. Without a signal set, that is
// before os_objects_up, the bits are recorded but reach no thread.
void lwm2m_client_signal(uint32_t bits) {
    g_record.signals |= bits;
    if (g_record.on_signal) g_record.on_signal(bits);
    if (g_app.signals != nullptr && bits != 0) zvrt_signal_set(g_app.signals, bits);
}

void lwm2m_server_object_forget_context(void) { g_record.context_forgotten++; }

// May come before lwm2m_client_start: the signal objects are made here if needed, and the gate bit
// stays set until the thread waits for it.
void lwm2m_client_release_start(void) {
    g_record.releases++;
    lwm2m_client::os_objects_up();
    zvrt_signal_set(&lwm2m_client_globals.lwm2m_start_gate, 1);
}

// Reads the version text instead of the computed version_value, by the same rule as derive, so it
// also works before a configuration has been applied.
float lwm2m_client_default_version(void) {
    const float v = std::strtof(g_app.cfg_info.version, nullptr);
    return v == 1.1f ? 1.1f : 1.0f;
}

// Returns 0 in either case; a failed creation shows in the log and as a null thread handle.
int lwm2m_client_start(void) {
    lwm2m_client::os_objects_up();
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "LWM2M");
    zvrt_thread_attr_set_priority(&attr, 180);
    zvrt_thread_attr_set_stack_size(&attr, 16384);
    if (zvrt_thread_create(&lwm2m_client_globals.thread, &attr, lwm2m_main, nullptr) != ZVRT_EOK) {
        lwm2m_client_globals.thread = nullptr;
        LWM2M_LOG_ERROR(" Thread failed");
    }
    return 0;
}

lwm2m_context_t *lwm2m_get_context(void) { return g_app.context; }

int lwm2m_get_client_state(void) { return g_app.context != nullptr ? g_app.context->state : 0; }

// A factory reset closes the interface as soon as it is requested, before the life has ended.
int lwm2m_app_interface_ready(void) {
    return lwm2m_client_globals.app_interface_ready == 1 && lwm2m_client_globals.factory_reset_requested == 0;
}

// Also known as lwm2m_thread_handle_get.
zvrt_thread *lwm2m_get_thread_handle(void) { return &lwm2m_client_globals.thread; }

const char *lwm2m_client_state_name(int state) {
    static const char *const names[] = {"STATE_INITIAL",     "STATE_BOOTSTRAP_REQUIRED", "STATE_BOOTSTRAPPING",
                                        "STATE_REGISTER_REQUIRED", "STATE_REGISTERING", "STATE_READY"};
    return state >= 0 && state <= 5 ? names[state] : "Unknown...";
}

void lwm2m_print_status(lwm2m_context_t *ctx) {
    if (ctx == nullptr) return;
    if (ctx->state <= 5) LWM2M_LOG_INFO("State: %s", lwm2m_client_state_name(ctx->state));
    else LWM2M_LOG_INFO("Unknown...");
}

lwm2m_client_phase lwm2m_client_phase_get(void) { return lwm2m_client_globals.phase; }

uint8_t lwm2m_client_initialised(void) { return lwm2m_client_globals.initialised; }

const char *lwm2m_client_phase_name(lwm2m_client_phase phase) {
    switch (phase) {
    case LWM2M_PHASE_GATED: return "gated";
    case LWM2M_PHASE_INITIALISING: return "initialising";
    case LWM2M_PHASE_WAITING_START: return "waiting-start";
    case LWM2M_PHASE_WAITING_SERVICE: return "waiting-service";
    case LWM2M_PHASE_STEPPING: return "stepping";
    case LWM2M_PHASE_SHUTDOWN: return "shutdown";
    case LWM2M_PHASE_ENDED: return "ended";
    }
    return "unknown";
}

// Returns the length without the terminator, and the text is always terminated. Without a context
// it holds the phase line only.
size_t lwm2m_client_status_text(char *out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    size_t n = 0;
    const auto add = [&](const char *fmt, auto... args) {
        if (n >= size) return;
        const int w = std::snprintf(out + n, size - n, fmt, args...);
        // snprintf returns the length it wanted to write, so n is capped. With size 10, "client
        // gated\n" wants 13, 9 characters are stored and n becomes min(9, 13) = 9; later calls
        // have one byte left and add nothing.
        if (w > 0) n = std::min(size - 1, n + size_t(w));
    };
    add("client %s\n", lwm2m_client_phase_name(lwm2m_client_globals.phase));
    // Held to the end of the function, so the context and its server list cannot be closed while
    // they are walked.
    lwm2m_client::ClientLock lock;
    const lwm2m_context_t *ctx = g_app.context;
    if (ctx == nullptr) return n;
    add("state %s\n", lwm2m_client_state_name(ctx->state));
    for (const lwm2m_server_t *s = ctx->server_list; s != nullptr; s = s->next) {
        char binding[8];
        size_t b = 0;
        static const char letters[] = "USQNT";
        // Bit i selects letter i: a binding of 5 has bits 0 and 2 set and prints "UQ". Five
        // letters and the terminator fit the eight bytes.
        for (int i = 0; i < 5; i++)
            if (s->binding & (1u << i)) binding[b++] = letters[i];
        binding[b] = '\0';
        add("server %u status %u lifetime %u binding %s location %s\n", unsigned(s->shortID), unsigned(s->status),
            unsigned(s->lifetime), b != 0 ? binding : "-", s->location != nullptr ? s->location : "-");
    }
    return n;
}

// Waits once and handles what arrived. The wait clears the bits it returns, so an early return
// drops the others of the same batch: a reboot that comes with a battery bit leaves the battery
// bit unhandled. Reboot is tested first, then restart, then factory reset; these only set flags,
// and step_loop acts on them.
void process_signal(lwm2m_context_t *ctx, uint32_t timeout_s) {
    if (ctx == nullptr) return;
    zvrt_result r;
    const uint32_t bits = wait_bits(LWM2M_CLIENT_SIG_STEP_MASK, timeout_s, &r);
    // A time-out is the normal idle case and leaves last_activity alone, which lets the idle time
    // in step_loop build up.
    if (r == ZVRT_ETIMEDOUT) return;
    if (r != ZVRT_EOK) {
        LWM2M_LOG_ERROR("Signal wait timeout out failed...");
        return;
    }
    st().last_activity = lwm2m_gettime();
    if (bits & LWM2M_CLIENT_SIG_REBOOT) {
        LWM2M_LOG_INFO("lwm2m processing Reboot signal");
        st().reboot_requested = 1;
        return;
    }
    if (bits & LWM2M_CLIENT_SIG_RESTART) {
        LWM2M_LOG_INFO("lwm2m processing Restart signal");
        st().restart_requested = 1;
        return;
    }
    if (bits & LWM2M_CLIENT_SIG_FACTORY_RESET) {
        LWM2M_LOG_INFO("lwm2m processing factory reset signal");
        st().factory_reset_requested = 1;
        reset_global_flags(0);
        return;
    }
    if (bits & LWM2M_CLIENT_SIG_PAUSE) {
        zvrt_sleep_basic(seconds(1));
        LWM2M_LOG_INFO("disable signal processing done , cleared the signal");
    }
    // A zero from lwm2m_sms_handle ends the handling of this batch, the data-call bits included.
    if ((bits & LWM2M_CLIENT_SIG_SMS) && !lwm2m_sms_handle()) return;
    if (bits & LWM2M_CLIENT_SIG_IN_ROAMING) {
        if (cfg().roaming_feat) {
            LWM2M_LOG_INFO("Roaming signal handling");
            lwm2m_handle_in_roaming_signal(ctx);
        } else {
            LWM2M_LOG_INFO("Roaming feature is not enabled");
        }
        // Returns even with the feature off, so bits that came together with the roaming bit are
        // not looked at.
        return;
    }
    if (cfg().carrier_type != 0) lwm2m_datacall_handle_apn_change(ctx, bits);
    if (bits & LWM2M_CLIENT_SIG_BATTERY) {
        LWM2M_LOG_ERROR("battery_level fetch failed");
        LWM2M_LOG_INFO("battery_level: %d", 0);
        lwm2m_update_value_by_uri("/3/0/9", "0");
    }
    if (bits & LWM2M_CLIENT_SIG_LOCATION_READ) {
        LWM2M_LOG_INFO("process pending location read");
        lwm2m_process_pending_location_read_observe();
    }
    if (bits & LWM2M_CLIENT_SIG_LOCATION_FETCH) {
        LWM2M_LOG_INFO("LOCATION_FETCH");
        lwm2m_location_fetch();
    }
    if (bits & LWM2M_CLIENT_SIG_OBSERVE_CHANGE) {
        LWM2M_LOG_INFO("LOCATION PMIN UPDATED");
        lwm2m_handle_location_pmin_update();
    }
    if (bits & LWM2M_CLIENT_SIG_RADIO_OFF) lwm2m_packet_service_radio_off(ctx);
    if (bits & LWM2M_CLIENT_SIG_REATTACH) lwm2m_packet_service_attach();
    lwm2m_datacall_handle_signals(ctx, bits);
}

// Sets flags and raises no signal, so a waiting loop notices only when its current wait ends. Any
// other reason is a plain exit, after which life() deregisters.
void lwm2m_client_end_life(int why) {
    st().exit_requested = 1;
    if (why == LWM2M_CLIENT_END_RESTART) st().restart_requested = 1;
    if (why == LWM2M_CLIENT_END_FACTORY_RESET) st().factory_reset_requested = 1;
}

}  // extern "C"
