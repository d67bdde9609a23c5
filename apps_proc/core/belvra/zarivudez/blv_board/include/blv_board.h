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
/* 100 ("TX1.0", an "apps" partition of 31 erase blocks), 200 ("TX2.0",
 * 29 blocks), or -1 when it cannot be told (read again next time). */
int blv_board_version_get(void);

/* Features of the board profile named by "bid" (an empty "bid": the
 * standalone board, with CAN when "profile_can" is not 0). */
#define BLV_BOARD_CAN 1
#define BLV_BOARD_BLE 2
#define BLV_BOARD_STANDALONE 3
/* 1 when the profile has the feature, else 0 (read every time). */
int blv_board_profile_get(int feature);
/* The same, cached at the first call. */
int blv_board_ble_get(void);
int blv_board_can_get(void);
int blv_board_standalone_get(void);
/* The "profile_certification" text (empty on ordinary builds). */
void blv_profile_certification_get(char text[16]);
/* Module calls: 1 for a feature present (1 CAN, 2 BLE, 1001 standalone
 * board), else 0; the other three only return 0 or their argument. */
int at_HwSupport(int feature);
int at_HFANeedStart(void);
int at_HFARTN(int value);
int at_DisableInterrupts(int value);

#ifdef __cplusplus
}
#endif
