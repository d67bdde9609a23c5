/*
 * Configuration store of the device application: files of "KEY=VALUE"
 * lines (the settings in "/belvra_cfg" and other key=value files such as
 * the saved GNSS position), read, set and deleted one key at a time under
 * one store-wide mutex, and the factory reset of "/belvra_cfg".
 *
 * A key's line is a line that starts with the key immediately followed by
 * '='; its value runs to the end of the line (a trailing '\r' included).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_CFG_DIR "/belvra_cfg"
/* The working file of every set and delete, whatever the file's directory. */
#define CMS_TEMP_FILE "/belvra_cfg/temp.conf"

/* Value forms of cms_get_value / cms_set_value. */
#define CMS_TYPE_INT 0
#define CMS_TYPE_STR 1

/* A string value's buffer: at most 511 characters and the terminator. */
#define CMS_VALUE_MAX 512

/* Makes the store's mutex once; every other call begins with it. */
void cms_init(void);
/* Releases the store's mutex. */
void cms_unlock(void);

/* 0 when a line of the key was found (the first one gives the value), -1
 * otherwise or when an argument is null. CMS_TYPE_INT: output is an int
 * (the value's leading decimal digits, 0 when there are none);
 * CMS_TYPE_STR: output holds CMS_VALUE_MAX bytes. */
int cms_get_value(const char *path, const char *key, int type, void *output);
int cms_get_str(const char *path, const char *key, char *output);
int cms_get_int(const char *path, const char *key, int *value);

/* Replaces every line of the key with "KEY=VALUE", or appends that line
 * when there was none; empty lines are dropped in the rewrite. A missing
 * file is not created (result 0, nothing written). Non-zero when an
 * argument is null, and -1 when the rewrite could not be written (the
 * file then stays as it was). */
int cms_set_value(const char *path, const char *key, int type, const void *value);
int cms_set_str(const char *path, const char *key, const char *value);
int cms_set_int(const char *path, const char *key, int value);

/* Removes every line of the key; the file is rewritten only when one was
 * found. 0, or -1 on a null argument or a failed rewrite. */
int cms_del_value(const char *path, const char *key);

/* 0 when it created the empty file, 1 when it existed or could not be made. */
int cms_file_create_new(const char *path);

/* Empties and recreates "/belvra_cfg" with the eight built-in files. */
void blv_cfg_reset_default(void);

/* The built-in files, for the start-up checks and the tests: count, and
 * the name and text of one (null past the end). */
unsigned blv_cfg_default_count(void);
const char *blv_cfg_default_name(unsigned index);
const char *blv_cfg_default_text(unsigned index);

#ifdef __cplusplus
}
#endif
