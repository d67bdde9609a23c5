/* Print and log engine of the device application: printf-style output to
 * the debug UART, per-module debug switches, uptime, and a self-contained
 * formatter for the fatal-error and reset paths. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum blv_log_module {
    BLV_LOG_KERNEL = 0,
    BLV_LOG_USER = 1,
    BLV_LOG_MODEM = 2,
    BLV_LOG_GNSS = 3,
    BLV_LOG_SMS = 4,
    BLV_LOG_NETWORK = 5,
    BLV_LOG_OMADM = 6,
    BLV_LOG_AT_ENGINE = 7,
    BLV_LOG_CM = 8,
    BLV_LOG_POWER = 9,
    BLV_LOG_WPN = 10,
    BLV_LOG_MODULE_COUNT = 11,
} blv_log_module;

/* Names printed in lines ("KERNEL") and used in configuration keys ("kernel"). */
extern const char *const blv_log_module_names[BLV_LOG_MODULE_COUNT];
extern const char *const blv_log_module_keys[BLV_LOG_MODULE_COUNT];

#define BLV_DEBUG_CONF "/belvra_cfg/debug.conf"

/* Formats and writes to the debug UART; the formatted length, or -1 when
 * formatting fails or a needed buffer cannot be had. */
int blv_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int blv_vprintf(const char *fmt, va_list ap);

int get_uptime_secs(void);
/* Low 32 bits of the milliseconds since boot. */
uint32_t get_uptime_msecs(void);

/* Reloads every module's switch from debug.conf ("dbg_" + key name); 0. */
int blv_debug_level_load(void);
/* Switches a module on or off and stores the choice in debug.conf. */
void blv_debug_level_set(uint32_t module, int on);
/* A module's switch word (0 off); 0 for an unknown module. */
uint32_t blv_debug_level_get(uint32_t module);

/* Self-contained formatter: flags '0' or '-', a width, 'l'/'L' ignored,
 * conversions b d u o x c s (any case; upper-case letters for all but 'x');
 * every numeric argument is 32 bits. A null string prints "(null)".
 * Returns the bytes stored including the terminator, or size when the
 * output was cut (the last byte then holds the terminator); 0 without
 * writing when dst, size or fmt is null or 0. */
int blv_vsnprintf(char *dst, size_t size, const char *fmt, va_list ap);
int blv_snprintf(char *dst, size_t size, const char *fmt, ...);

/* The part of the path after its last '/'. */
const char *blv_path_basename(const char *path);

#ifdef __cplusplus
}
#endif
