/*
 * The firmware environment: named text variables kept across resets, and
 * the slot selections the device application reads once at start-up.
 *
 *   char v[16];
 *   if (fw_getenv("boot_select", v, sizeof v) == 0) ...
 *   fw_setenv("boot_select", "1");
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The variable's text, cut to size - 1 characters and NUL-terminated: 0;
 * non-zero when it is not set (out then holds an empty text). */
int fw_getenv(const char *name, char *out, size_t size);
/* The variable read as a decimal integer; def when absent or not a number. */
int fw_getenv_int(const char *name, int def);
/* Sets the variable, or deletes it when value is null: 0 on success. */
int fw_setenv(const char *name, const char *value);
int fw_setenv_int(const char *name, int value);

/* 1 when "boot_select" / "modem_select" read "1" at start-up (cached). */
int blv_boot_select_get(void);
int blv_modem_select_get(void);
/* 1 when "image_upgrading" is not empty. */
int blv_image_upgrading_pending(void);

#ifdef __cplusplus
}
#endif
