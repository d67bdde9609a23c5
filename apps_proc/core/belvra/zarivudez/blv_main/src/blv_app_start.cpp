// Hooks 6 and 7 start the application: hook 6 brings its services up in a
// fixed order; hook 7 (the application main) reads the environment once and
// decides the whole boot from it: a pending modem delta, the finish of an
// interrupted image upgrade, or a factory, certification or user boot.
// No failure stops the start-up: each step prints its own and the next ones
// still run.
#include "blv_main.h"

#include <cstdlib>

#include "blv_atc.h"
#include "blv_board.h"
#include "blv_console.h"
#include "blv_dam.h"
#include "blv_devinfo.h"
#include "blv_fid.h"
#include "blv_fota.h"
#include "blv_gpio.h"
#include "blv_http_form.h"
#include "blv_i2c.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_modfile.h"
#include "blv_power_debug.h"
#include "blv_print.h"
#include "blv_reset.h"
#include "blv_reset_calls.h"
#include "blv_sleep.h"
#include "blv_sms.h"
#include "blv_socket.h"
#include "blv_sys.h"
#include "blv_uart.h"
#include "blv_uart2.h"
#include "blv_wpn.h"
#include "cm_request.h"
#include "fw_env.h"
#include "lte_cm.h"
#include "lwm2m_client.h"
#include "zv_rtos.h"

namespace {

constexpr uint32_t kCertificationSettleTicks = 200;   // 2 s for the modem after the AT centre starts

// The location glue has nothing to set up at this point.
int blv_location_glue_init() { return 0; }

const char *board_text(int version) {
    if (version == 100) return "TX1.0";
    if (version == 200) return "TX2.0";
    return "TX UNKNOWN";
}

constexpr uint32_t kExternalWatchdogPeriodSeconds = 600;

// The external watchdog of a board with the radio companion: once, and on a
// period when asked.
void external_watchdog(bool periodic) {
    if (!blv_board_ble_get()) return;
    blv_external_watchdog_kick();
    if (periodic) blv_autokick_external_watchdog(kExternalWatchdogPeriodSeconds);
}

}  // namespace

extern "C" {

int blv_rcinit_6(void) {
    // The customer module's function ids reach the application from now on.
    blv_fid_init();
    blv_fid_wpn_get_set(at_WpnGet);
    pmic_wdog_init();
    fw_env_init();
    blv_uart_port_give();
    blv_uart_start();
    blv_memory_monitor_start();
    config_reset_type();
    // The selections in force until the next reset.
    blv_boot_select_get();
    blv_modem_select_get();
    blv_cfg_dirs_init();
    blv_debug_level_load();
    blv_ipc_init();
    blv_gpio_monitor_init();
    blv_location_glue_init();
    blv_power_debug_init();
    blv_sbl_sync(0);
    blv_loop_init();
    // A pending delta modem upgrade gets the whole boot: none of the socket
    // and HTTP services start beside it.
    if (blv_fota_cookie_get() == 0) {
        init_device_info2();
        blv_udp_resend_init();
        blv_InitHttpFormReceiver();
    }
    blv_MonDeepSleep_init();
    return 0;
}

int blv_rcinit_7(void) {
    char value[64];
    const bool factory = std::strtol(fw_getenv("factory", value, sizeof value), nullptr, 10) != 0;
    blv_printf("System is in %s mode for %s\n\r", factory ? "Factory" : "User", board_text(blv_board_version_get()));
    blv_image_signing_notice();

    // A pending modem delta (the cookie) owns the boot it is tried in; the
    // version records wait for a boot without one.
    const int cookie = blv_fota_cookie_get();
    if (cookie >= 1) {
        fw_setenv_int("fota_cookie", cookie - 1);
        blv_delta_modem_thread();
        return 0;
    }
    blv_apps_version_sync();
    blv_llos_version_sync();
    blv_modem_version_sync();
    // A boot-chain upgrade cut short: finished from the kept bundle before
    // anything else of the application starts, then the device restarts.
    if (blv_image_upgrading_pending()) {
        blv_upgrade_resume_thread_start();
        return 0;
    }

    blv_nas_manual_search_fix();
    if (blv_location_wpn_env_fix_nv(1, 1) != 0) blv_printf("Error: WPN - failed to fix nv item 65733 to 4\r\n");
    if (blv_location_files_init(0) != 0) blv_printf("Error: fail to generate location file\r\n");

    if (factory) {
        const int wakelock_ms = fw_getenv_int("cpu_wakelock_ms", 1000);
        static blv_wakelock wakelock;
        if (wakelock_ms > 0) blv_wakelock_start(&wakelock, uint64_t(wakelock_ms));
        atc_center_start();
        external_watchdog(true);
        at_WatchdogKill();
        blv_printf("Factory mode: skip loading the customer application\r\n");
    } else if (fw_getenv("profile_certification", value, sizeof value)[0] != '\0') {
        atc_center_start();
        tx_thread_sleep(kCertificationSettleTicks);
        at_VirtualATCmd("at+cfun=1");
        sms_app_init();
        blv_uart_owner_set(0);
        external_watchdog(true);
        lwm2m_client_release_start();
    } else {
        // The connection manager's cell requests keep off the radio while
        // the customer application gives it to the GNSS engine.
        zvz7k_request_set_priority_query(at_gps_get_priority);
        lte_cm_init();
        atc_center_start();
        sms_app_init();
        if (blv_customer_app_load() != 0) {
            blv_uart_owner_set(0);
            external_watchdog(false);
        }
    }

    blv_console_thread_start();
    if (blv_rootfs_check_ssl_libraries() != 0) blv_printf("Error: fail to check SSL libraries\n\r");
    return 0;
}

}  // extern "C"
