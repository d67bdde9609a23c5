/*
 * Small services of the device application: named ADC readings, the
 * free-memory probe and the memory monitor, and wakelocks (timers that
 * keep the processor out of its deepest sleep while they run).
 *
 *   int32_t mv;
 *   if (blv_adc_read_locked("BLV_VOLT_BATT", &mv) == 0) ...
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ADC ---- */
/* The converted value of an ADC input by name: 0, or -1 (printed). */
int blv_adc_read(const char *input, int32_t *value);
/* The same under "adc mutex": 0, or -1 (also when the mutex cannot be
 * made; no reading is taken then). */
int blv_adc_read_locked(const char *input, int32_t *value);
/* Index 0 ("BLV_VOLT_EXTERNAL") or 1 ("BLV_VOLT_BATT"): reads it and posts
 * OEM_ADC_READ_RSP {index, 0, value low 16 bits (LE), 0, 0}; the posting
 * result, -1 for a failed read; another index: nonzero, nothing read. */
int at_GetAdcValue(uint32_t index);
/* The power-amplifier and battery/ambient temperatures; -274 unreadable. */
int16_t at_read_rf_pa_temperature(void);
int16_t at_read_ambient_temperature(void);

/* ---- memory ---- */
/* Bytes obtainable in blocks from 4 MB halving to 64 KB (at most 20): kind
 * 0 the heap, 1 the default physical pool; every block is released again.
 * verbose prints each step. */
uint32_t malloc_left_info(uint32_t kind, int verbose);
/* Starts "blv_memory_monitor", which prints the heap's use every
 * "memory_monitor_interval" seconds: 0, or -1. */
int blv_memory_monitor_start(void);

/* ---- wakelocks ---- */
typedef struct blv_wakelock {
    uint8_t active;
    uint8_t armed;
    void *timer;   /* the lock's timer */
} blv_wakelock;
/* Starts a lock, its timer running for duration_ms again and again (0: not
 * set): 0, or -1. */
int blv_wakelock_start(blv_wakelock *lock, uint64_t duration_ms);
/* A nonzero duration sets an active lock's timer again; 0 stops it: 0, or
 * -1 for an inactive or null lock. */
int blv_wakelock_config(blv_wakelock *lock, uint64_t duration_ms);
/* Ends a lock (an inactive one: 0): 0, or -1. */
int blv_wakelock_stop(blv_wakelock *lock);

#ifdef __cplusplus
}
#endif
