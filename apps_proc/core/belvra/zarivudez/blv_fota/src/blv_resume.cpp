// Finishing a boot-chain upgrade that a reset interrupted.
#include <string.h>

#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "fw_env.h"
#include "sys_m.h"
#include "zvrt.h"

extern "C" void blv_upgrade_resume(void *) {
    zvrt_sleep(100 * 19200);    // 100 ms of the 19.2 MHz counter
    blv_printf("Incomplete image upgrade found...\r\n");
    char kind[33];
    fw_getenv("image_upgrading", kind, sizeof kind);
    if (kind[0] != '\0') {
        blv_printf("try to upgrade %s...\r\n", kind);
        if (strcmp(kind, "llos") == 0) {
            // The kept bundle: every part is written again, whatever the
            // stored versions say, since the cut may have left any of them
            // half written.
            const bool kept = blv_fota::File("/belvra_fw/full_multi", ZVAPI_FS_O_RDONLY).ok();
            if (kept) blv_upgrade_llos(nullptr, "/belvra_fw/full_multi");
        }
    }
    fw_setenv("image_upgrading", "");
    blv_printf("Reboot the deviece...\r\n");
    sys_m_request_restart();
}

// Also known as blv_image_upgrade_start.
extern "C" int blv_upgrade_resume_thread_start(void) {
    zvrt_sleep(100 * 19200);
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "Image Upgrade Thread");
    zvrt_thread_attr_set_priority(&attr, 152);
    zvrt_thread_attr_set_stack_size(&attr, 16384);
    zvrt_thread t = nullptr;
    if (zvrt_thread_create(&t, &attr, blv_upgrade_resume, nullptr) != 0) {
        // Without the thread the boot chain stays half written: a restart
        // tries again.
        blv_printf("Failed to start image upgrade thread.\r\n");
        sys_m_request_restart();
        return -1;
    }
    return 0;
}
