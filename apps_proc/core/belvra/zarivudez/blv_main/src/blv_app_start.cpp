// Hooks 6 and 7 start what of the application is built so far: the
// firmware environment, the slot selections, the boot loader's copies, the
// version records and the finish of an interrupted image upgrade.
#include "blv_board.h"
#include "blv_fota.h"
#include "blv_main.h"
#include "fw_env.h"

extern "C" {

int blv_rcinit_6(void) {
    // Each step prints its own failure; the next ones still run.
    fw_env_init();
    // The selections in force until the next reset.
    blv_boot_select_get();
    blv_modem_select_get();
    blv_fota_cookie_get();
    blv_sbl_sync(0);
    return 0;
}

int blv_rcinit_7(void) {
    // A pending modem delta (the cookie) owns the boot it is tried in; the
    // version records wait for a boot without one.
    if (blv_fota_cookie_get() == 0) {
        blv_apps_version_sync();
        blv_llos_version_sync();
        blv_modem_version_sync();
    }
    // A boot-chain upgrade cut short: finished from the kept bundle before
    // anything else of the application starts, then the device restarts.
    if (blv_image_upgrading_pending()) blv_upgrade_resume_thread_start();
    return 0;
}

}  // extern "C"
