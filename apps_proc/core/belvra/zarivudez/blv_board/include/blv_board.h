/*
 * The board profile and the boot selections the device application reads
 * at start-up: which apps and modem slots run, the upgrade state, the
 * board's version and features. The selections in force are read once at
 * start-up and cached; the "_read" forms read the environment every time.
 *
 *   if (blv_fota_cookie_get() > 0) ...   // a delta modem upgrade is pending
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when "boot_select" / "modem_select" read "1", else 0. */
int blv_boot_select_get(void);      /* cached */
int blv_modem_select_get(void);     /* cached */
int blv_boot_select_read(void);
int blv_modem_select_read(void);
/* The integer "fota_cookie" (default 0, negative values give 0). */
int blv_fota_cookie_get(void);      /* cached */
int blv_fota_cookie_read(void);
/* 1 when "image_upgrading" is not empty (read every time). */
int blv_image_upgrading_get(void);
int blv_image_upgrading_pending(void);
/* 100, 200, or -1 when it cannot be told. */
int blv_board_version_get(void);
/* 1 when the board carries the feature. */
int blv_board_ble_get(void);
int blv_board_can_get(void);
/* The device-information handle: 0, or -1. */
int init_device_info2(void);

#ifdef __cplusplus
}
#endif
