/*
 * Time bases: 13 signed millisecond offsets over the uptime, numbered 0 to
 * 12, read and set through one request record. Base 0 comes from the
 * battery-backed clock; bases 1 to 12 ("ats_1" ...) are relative to it, kept
 * in files and synchronised with the modem by the time bases' start-up
 * (time_init_conf), which installs what reaches those through the hooks and
 * platform operations below. Base 1 is the time set by the user or the
 * network.
 *
 * Reads take no lock; sets are serialised by the time lock.
 */
#pragma once

#include <stdint.h>

#include "time_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TIME_GENOFF_BASE_RTC = 0,
    TIME_GENOFF_BASE_TOD = 1,    /* the time of day */
    TIME_GENOFF_BASE_COUNT = 13,
};

/* Id of a base held by a caller; the "no mirror" value. */
#define TIME_GENOFF_HELD_BASE_ID 0x1000000u
#define TIME_GENOFF_NO_MIRROR 0x10000000u

/* Units of the value. */
enum {
    TIME_GENOFF_UNIT_STAMP = 0,  /* time_timestamp */
    TIME_GENOFF_UNIT_MS = 1,     /* 64-bit milliseconds */
    TIME_GENOFF_UNIT_SECS = 2,
    TIME_GENOFF_UNIT_JULIAN = 3, /* time_julian */
    TIME_GENOFF_UNIT_FRAMES = 4, /* 20-ms frames */
};

/* Operation flags. */
#define TIME_GENOFF_OP_SET 0x01u
#define TIME_GENOFF_OP_GET 0x02u
#define TIME_GENOFF_OP_SET_HELD 0x10u
#define TIME_GENOFF_OP_GET_HELD 0x20u
#define TIME_GENOFF_OP_INIT_HELD 0x100u

#define TIME_GENOFF_KEY_AT_COUNTER 0x5E15E15Eu

/* Called with the change of a base's offset (milliseconds). */
typedef void (*time_genoff_change_cb)(int64_t change, void *context);

#define TIME_GENOFF_MAX_CB 16u
#define TIME_GENOFF_NAME_MAX 20u

/* A time base. The table's 13 are the service's; a caller may hold its own
 * (TIME_GENOFF_OP_INIT_HELD). */
typedef struct time_genoff_base {
    int64_t offset;              /* own offset, ms */
    int64_t effective;           /* own plus the reference chain's */
    uint8_t initialised;
    uint8_t updated;             /* 1 after the first set */
    uint32_t base_id;            /* 0..12, or TIME_GENOFF_HELD_BASE_ID */
    void (*init_hook)(void);
    uint8_t has_reference;
    uint32_t reference;
    struct {
        time_genoff_change_cb fn;
        void *context;
    } change_cbs[TIME_GENOFF_MAX_CB];
    uint8_t change_cb_count;
    uint8_t persistent;          /* kept in a file */
    char file_name[TIME_GENOFF_NAME_MAX];
    uint64_t threshold_ms;       /* a change above it is written */
    uint32_t mirror;             /* takes the same offset; TIME_GENOFF_NO_MIRROR */
} time_genoff_base;

typedef struct time_genoff_args {
    uint32_t base;
    void *value;            /* 64-bit value or time_julian, by unit */
    uint8_t unit;
    uint16_t operation;
    uint8_t time_source;    /* 1: read the counter directly */
    void *held_base;        /* a time_genoff_base the caller holds */
    uint32_t key;           /* TIME_GENOFF_KEY_AT_COUNTER: at counter below */
    uint64_t counter;
} time_genoff_args;

/* Gets or sets a base. A base not initialised reads 0; setting base 0 is
 * ignored, as is a request for a base above 12, a null value or an unknown
 * unit (reported). */
void time_genoff_operation(time_genoff_args *args);

/* ---- what the start-up configures -------------------------------------- */

/* Platform operations, filled by time_init_conf; an operation that is not
 * installed makes its caller report and carry on. */
typedef struct time_platform_ops {
    uint32_t (*rtc_set_display_mode)(uint32_t mode);
    uint32_t (*rtc_get_display_mode)(uint8_t *mode);
    uint32_t (*rtc_rw_cmd)(uint32_t cmd, time_julian *julian);      /* 1 read, 0 write */
    uint32_t (*rtc_julian_check)(uint32_t mode, const time_julian *julian);
    int (*file_read)(const char *path, void *buffer, uint32_t length);
    int (*file_write)(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t mode);
} time_platform_ops;

time_platform_ops *time_platform_ops_get(void);

/* What a set does beyond the table: the time-of-day change log, writing a
 * base's file, telling the modem. Any may be null. */
typedef struct time_genoff_hooks {
    /* Base 1 moved by more than 10 ms (old and new values, |change|). */
    void (*log_change)(uint64_t old_ms, uint64_t new_ms, uint64_t change_ms);
    /* A persistent base changed by more than its threshold. */
    void (*persist)(uint32_t base);
    /* A base changed by more than 10 ms: its new offset. */
    void (*report)(uint32_t base, int64_t offset);
} time_genoff_hooks;

void time_genoff_hooks_set(const time_genoff_hooks *hooks);

/* Sets up a table base: reference base (or none), file name (null: not
 * persistent), threshold, mirror. Offset 0. */
void time_genoff_base_init(uint32_t base, int has_reference, uint32_t reference, const char *file_name,
                           uint64_t threshold_ms, uint32_t mirror);
/* Gives a base an offset as it stands (its file, the modem's indication):
 * change callbacks run, nothing is logged, written or reported. */
void time_genoff_offset_take(uint32_t base, int64_t offset);
int64_t time_genoff_offset_get(uint32_t base);
/* The base's record (null above 12). */
const time_genoff_base *time_genoff_base_get(uint32_t base);
/* 0; -1 when the base is unknown or its 16 callbacks are taken. */
int time_genoff_change_cb_add(uint32_t base, time_genoff_change_cb fn, void *context);

/* Leap seconds learned from the modem. */
void time_genoff_leap_seconds_set(uint8_t count);
/* 1 with the count when known. */
int time_genoff_leap_seconds_get(uint8_t *count);
/* Set once base 8 was set. */
int time_genoff_base8_was_set(void);

/* Test support: every base forgotten, hooks and operations removed. */
void time_genoff_reset(void);

#ifdef __cplusplus
}
#endif
