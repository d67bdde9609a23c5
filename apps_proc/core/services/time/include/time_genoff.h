/*
 * Time bases: the time of day (base 1) and the other offsets kept over the
 * system's up-time, read and set through one request record.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TIME_GENOFF_BASE_RTC = 0,
    TIME_GENOFF_BASE_TOD = 1,    /* the time of day */
    TIME_GENOFF_BASE_COUNT = 13,
};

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

typedef struct time_genoff_args {
    uint32_t base;
    void *value;            /* 64-bit value or time_julian, by unit */
    uint8_t unit;
    uint16_t operation;
    uint8_t time_source;    /* 1: read the counter directly */
    void *held_base;        /* a base the caller holds */
    uint32_t key;           /* TIME_GENOFF_KEY_AT_COUNTER: at counter below */
    uint64_t counter;
} time_genoff_args;

/* Gets or sets a base. A base not initialised reads 0; setting base 0 is
 * ignored. */
void time_genoff_operation(time_genoff_args *args);

#ifdef __cplusplus
}
#endif
