/*
 * Profiling of the file system's public calls: a per-call record on the
 * caller's stack that the calls fill in, the per-operation-class API
 * counters (savable to two files), and a compact binary log of profiled
 * calls written to rotating files under "/.efs_private/profile/".
 *
 * Every switch is off in this system (the settings record is reset so at
 * start-up): a profiled call then costs only the record's bookkeeping.
 *
 * All of it runs under the file system's global lock.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- settings -------------------------------------------------------------- */
typedef struct fs_profile_settings {
    uint8_t histogram;          /* durations per operation */
    uint8_t call_counters;      /* the API counters */
    uint8_t log;                /* the profile log */
    uint8_t thread_name;        /* log records carry the caller's thread name */
    uint8_t log_count;          /* log files (5) */
    uint8_t longest_string;     /* characters kept of a string (50) */
} fs_profile_settings;

/* The switches off, 5 files, 50 characters. */
void fs_profile_settings_reset(void);
fs_profile_settings *fs_profile_settings_get(void);

/* ---- per-call records -------------------------------------------------------- */
enum {
    EFS_PROFILE_OPEN = 0,
    EFS_PROFILE_READ = 1,
    EFS_PROFILE_WRITE = 2,
    EFS_PROFILE_CLOSE = 3,
    EFS_PROFILE_PUT = 4,
    EFS_PROFILE_GET = 5,
    EFS_PROFILE_MKDIR = 6,
    EFS_PROFILE_SYNC = 7,
    EFS_PROFILE_SYNC_NO_WAIT = 129,
    EFS_PROFILE_STARTUP = 130,
};

struct fs_profile_log_record;

typedef struct efs_profile_record {
    uint64_t start_time;
    uint32_t opcode;
    struct fs_profile_log_record *log_record;
    uint8_t in_use;
} efs_profile_record;

/* Reads the settings (none: fatal), resets the API counters and starts the
 * log when it is on. */
void efs_profile_init(void);
void efs_profile_begin(efs_profile_record *r, uint32_t opcode);
/* A null record, or one not begun, is fatal. */
void efs_profile_start(efs_profile_record *r);
void efs_profile_stop(efs_profile_record *r);
void efs_profile_add_number(efs_profile_record *r, uint32_t value);
void efs_profile_add_string(efs_profile_record *r, const char *text);
void efs_profile_end(efs_profile_record *r);
void efs_profile_flush(void);
void efs_profile_pause(void);
void efs_profile_resume(void);

/* ---- API counters -------------------------------------------------------------- */
#define FS_API_COUNTER_SETS 8u
#define FS_API_COUNTERS_FILE "/.efs_private/profile/fs_api_counters"
#define FS_API_ADV_COUNTERS_FILE "/.efs_private/profile/fs_api_adv_counters"
#define FS_API_COUNTERS_BYTES 96u
#define FS_API_ADV_COUNTERS_BYTES 448u

typedef struct fs_api_counter_ext {
    uint32_t deltas[6];         /* flash operations during the set's calls, by kind */
    uint32_t at_start[6];       /* the totals when the current call began */
    uint64_t bytes;
} fs_api_counter_ext;

typedef struct fs_api_counter_set {
    uint8_t index;
    uint32_t calls;
    fs_api_counter_ext *ext;
} fs_api_counter_set;

void fs_api_counters_reset(void);
void fs_api_counters_begin(uint32_t set);     /* snapshots the flash totals */
void fs_api_counters_end(uint32_t set);       /* adds what happened since */
void fs_api_counters_count(uint32_t set);
void fs_api_counters_add_bytes(uint32_t set, uint64_t bytes);
const fs_api_counter_set *fs_api_counters_get(uint32_t set);
/* Writes both files whole: 0, or -1. */
int fs_api_counters_save(void);

/* ---- the profile log ------------------------------------------------------------
 * A 1024-byte buffer of blocks: each starts with the time in milliseconds
 * since 1970 (u64) and holds records
 *   operation code: 0..127 one byte, 128..32767 two (high byte | 0x80, low)
 *   header: bits 0..3 numbers, bit 5 thread name, bits 6..7 strings
 *   duration (u32, ms), value (u32, 0xFFFFFFFF when absent)
 *   thread name (NUL-terminated, when present)
 *   numbers: groups of up to four behind a size byte (bits 2k..2k+1: the
 *            byte length - 1 of number k), each in the fewest bytes
 *   strings: up to two, the last longest-string characters, NUL-terminated
 * A full buffer is written to "/.efs_private/profile/fs_profile_log_%03d.epl"
 * and the next file of the rotation begins. */
#define FS_PROFILE_LOG_BUFFER 1024u
#define FS_PROFILE_LOG_NUMBERS 15u
#define FS_PROFILE_LOG_STRINGS 2u
#define FS_PROFILE_META_FILE "/.efs_private/profile/fs_profile_meta"

void fs_profile_log_start(uint32_t longest_string, uint32_t log_count);
/* Null while the profiler writes its own files. */
struct fs_profile_log_record *fs_profile_log_begin(uint32_t opcode, uint32_t value, int value_absent,
                                                   int with_thread_name);
/* The numbers (strings) recorded so far; a 16th number (3rd string) is not. */
uint32_t fs_profile_log_add_number(struct fs_profile_log_record *r, uint32_t value);
uint32_t fs_profile_log_add_string(struct fs_profile_log_record *r, const char *text);
/* Writes the header byte and the duration. */
void fs_profile_log_end(struct fs_profile_log_record *r, uint32_t duration_ms);
void fs_profile_log_flush(void);
void fs_profile_log_set_file_writes(int on);
/* The buffer as filled so far (for checks). */
const uint8_t *fs_profile_log_buffer(uint32_t *used);
uint32_t fs_profile_log_index(void);

#ifdef __cplusplus
}
#endif
