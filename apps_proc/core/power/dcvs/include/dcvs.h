/*
 * CPU frequency scaling: the resource "/core/cpu" (MIPS) that drivers and
 * applications vote on, and the algorithm that turns those votes and the
 * CPU's measured load into the CPU clock level ("/clk/cpu") and the CPU's
 * bus bandwidth ("/core/cpu/bus").
 *
 * Algorithms: "Disabled" (always the top level), "Classic" (load sampling
 * with hysteresis), "Fixed" (a configured MIPS value), "Requests" (the sum
 * of the required votes). The one used is read once per boot from
 * /nv/item_files/apps_dcvs/CoreCpu/<Core0|CoreAll|Default>/Startup/Algorithm.txt.
 */
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Start-up (group 6): "core_cpu" defines "/core/cpu/bus" and "/core/cpu";
 * "dcvs" defines the marker "/init/dcvs/startup" that starts the algorithm. */
void core_cpu(void);
void dcvs(void);

/* The chip family as the thermal engine numbers it: 1..6, else 0. */
uint32_t dcvs_get_chip_family_index(void);

/* qsort comparisons of uint32_t values. */
int dcvs_compare_ascending(const void *a, const void *b);
int dcvs_compare_descending(const void *a, const void *b);

/* Sampling-timer slots (system timers in milliseconds): 1..4, 0 when all
 * are taken. The callback runs on the timer task with the object. */
typedef void (*dcvs_timer_callback)(void *object);
uint32_t dcvs_timer_register(dcvs_timer_callback callback, void *object);
void dcvs_timer_start(uint32_t slot, uint32_t ms);
/* Stops the slot's timer: the milliseconds that were left (0: not running). */
uint32_t dcvs_timer_stop(uint32_t slot);
void dcvs_timer_release(uint32_t slot);

/* apps.ctl cpu: the algorithm, the level with its MIPS and kHz, the active
 * floor and the other inputs; the length written (cut to size - 1). */
uint32_t dcvs_report(char *out, uint32_t size);

#ifdef __cplusplus
}
#endif
