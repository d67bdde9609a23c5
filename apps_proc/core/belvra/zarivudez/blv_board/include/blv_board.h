/*
 * The boot and modem slot selections and the upgrade state, as the device
 * application reads them from the firmware environment. The selections in
 * force are read once at start-up and cached; the "_read" forms read the
 * environment every time.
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

#ifdef __cplusplus
}
#endif
