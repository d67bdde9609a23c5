/*
 * The clock driver seen by tests: a clock's counts and hardware state, a
 * clock that stays off or whose enables fail, the driver's own tables in
 * place of the board's, and its corner votes.
 */
#pragma once

#include <stdint.h>

#include "clock_bsp.h"
#include "clock_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clock_testing_state {
    uint32_t refs;         /* enables not yet undone */
    uint32_t enables;      /* calls */
    uint32_t disables;
    uint32_t frequency;    /* Hz, of its domain's configuration */
    uint32_t divider;      /* the branch's divider (1: none) */
    uint32_t in_reset;     /* 1 while reset is asserted */
} clock_testing_state;

/* 0, or -1 for a clock the driver does not know. */
int clock_testing_get(const char *name, clock_testing_state *out);
/* From now on the clock stays off in the controller when enabled
 * (stays_off), and its enables answer enable_result (DAL_SUCCESS: enables
 * work). -1 for an unknown clock. */
int clock_testing_refuse(const char *name, int stays_off, dal_result enable_result);
/* Enables of the clock answer result instead of enabling it. */
int clock_testing_fail_enables(const char *name, dal_result result);
/* The controller's branch index of a clock, -1 when unknown. */
int clock_testing_branch(const char *name);
/* The driver forgets everything and starts again from the hardware (a new
 * chip, a new graph). */
void clock_testing_reset(void);
/* The driver forgets everything and waits for its next attach (as before
 * start-up). */
void clock_testing_forget(void);
/* The driver starts again on these tables (null: the board's). */
void clock_testing_use_bsp(const ClockBSP *bsp);
/* The results of the normal and suspendable corner votes. */
void clock_testing_corners(uint8_t *normal, uint8_t *suspendable);

/* Start-up ("clk_regime") on a graph without the power processor (its
 * protocol never comes, so the driver's remote clocks would never be made):
 * "/clk/pcnoc", "/clk/ddrbus", "/clk/zvpic", "/clk/zvdss" and
 * "/clk/dcvs.ena" are local resources that keep each vote. Once per
 * graph. */
void clock_testing_local_clocks(void);

#ifdef __cplusplus
}
#endif
