/*
 * Firmware environment: named text variables kept outside the file system,
 * as a block of "name=value" records with a CRC-32, stored twice in the
 * raw flash partition "env". Writes alternate between the two copies so a
 * power cut during one leaves the other valid.
 *
 * Block (little-endian): CRC-32 of bytes 5..size-1 at 0, a write counter
 * at 4, then the records, each ended by a zero byte; an empty record ends
 * the list.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_ENV_SIZE 2048u
#define FW_ENV_MIN_SIZE 256u
#define FW_ENV_HEADER 5u
#define FW_ENV_PARTITION "env"

/* What the environment core is given to work with. */
typedef struct fw_env_ops {
    uint32_t env_size;
    const char *default_env;           /* records and the list end */
    uint32_t default_env_len;
    void *(*env_malloc)(size_t size);
    void (*env_free)(void *ptr);
    void *lock;
    int (*lock_init)(void *lock);      /* 0 */
    int (*lock_take)(void *lock);      /* 0 */
    int (*lock_give)(void *lock);      /* 0 */
    /* Bytes transferred of copy idx (0 or 1); 0 on a failure. */
    uint32_t (*read)(int idx, void *buffer, uint32_t size);
    uint32_t (*write)(int idx, const void *buffer, uint32_t size);
    uint32_t (*crc32)(const void *data, uint32_t length);
    int (*print)(const char *fmt, ...);
} fw_env_ops;

/* CRC-32 of IEEE 802.3: reflected 0xEDB88320, initial ~0, final inversion. */
uint32_t fw_env_crc32(const void *data, uint32_t length);

/* Starts the core over ops (checked, and kept by pointer): reads both
 * copies and keeps the newer valid one, or writes the defaults as copy 0
 * when neither is valid. 0, or -1 (the environment then stays not ready). */
int fw_env_core_init(const fw_env_ops *ops);
/* Frees the block and forgets the core (a fresh start). */
void fw_env_core_deinit(void);
/* The copy in use (0 or 1), -1 when not ready. */
int fw_env_current_index(void);

/* Starts the environment over the "env" partition and writes "factory=1",
 * "boot_select=0" and "modem_select=0" where they read empty. */
int fw_env_init(void);

/* The value (cut to size, always terminated), or an empty text; output. */
char *fw_getenv(const char *name, char *output, size_t size);
/* At most 15 characters with automatic base ("0x" hexadecimal, "0" octal);
 * the default when empty or without digits. */
int fw_getenv_int(const char *name, int default_value);
unsigned fw_getenv_uint(const char *name, unsigned default_value);
/* 0 or -1; a null or empty value deletes the variable. Setting the value
 * a variable already has writes nothing. */
int fw_setenv(const char *name, const char *value);
int fw_setenv_int(const char *name, int value);
int fw_setenv_uint(const char *name, unsigned value);
/* Prints every record, one a line. */
void fw_printenv(void);
/* Calls out(line, context) for every record; for the control commands. */
void fw_env_each(void (*out)(const char *record, void *context), void *context);
/* Replaces every variable with the defaults; 0 or -1. */
int fw_resetenv(void);

#ifdef __cplusplus
}
#endif
