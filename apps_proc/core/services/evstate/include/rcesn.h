/*
 * Named event states: a named node holds a 32-bit value and the value
 * before its last change. Setting a new value wakes every registered signal
 * object whose condition now holds. Registrations stay after firing.
 */
#pragma once

#include <stdint.h>

#include "rcnode.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rc_node *rcesn_handle;

/* A registration: signal object, bits to set and the condition that must
 * hold (kind RCESN_SIGEX_TYPE_SIGZVRT). */
typedef struct rcesn_sigex {
    zvrt_signal *signal;
    uint32_t mask;
    rcesn_condition condition;
} rcesn_sigex;

#define RCESN_BUDGET_DEFAULT_MS 100u

void rcesn_init(void);

rcesn_handle rcesn_create_by_name(const char *name);
int rcesn_exists(const char *name);

/* 0 for a null handle. */
uint32_t rcesn_get_value(rcesn_handle handle);
uint32_t rcesn_get_value_by_name(const char *name);
uint32_t rcesn_get_previous(rcesn_handle handle);
uint32_t rcesn_get_previous_by_name(const char *name);
/* Replace without notifying anyone; the old value. */
uint32_t rcesn_set_value(rcesn_handle handle, uint32_t value);
uint32_t rcesn_set_previous(rcesn_handle handle, uint32_t previous);

uint32_t rcesn_count_registrants(rcesn_handle handle);
uint32_t rcesn_count_registrants_by_name(const char *name);

/* Registers {signal, mask, condition}, replacing the mask and condition of
 * the same signal object; the node, or null (other kinds, no condition). */
rcesn_handle rcesn_register_signal(rcesn_handle handle, uint32_t kind, const rcesn_sigex *sigex);
rcesn_handle rcesn_register_signal_by_name(const char *name, uint32_t kind,
                                           const rcesn_sigex *sigex);
rcesn_handle rcesn_unregister_signal(rcesn_handle handle, uint32_t kind, const rcesn_sigex *sigex);
rcesn_handle rcesn_unregister_signal_by_name(const char *name, uint32_t kind,
                                             const rcesn_sigex *sigex);

/* previous := value, value := new value, then wakes the registrations whose
 * condition holds; conditions that run past the budget (milliseconds, null
 * or 0: none) are a fatal error. The node, or null. */
rcesn_handle rcesn_signal_budget(rcesn_handle handle, uint32_t value, uint32_t *budget_ms);
rcesn_handle rcesn_signal_by_name_budget(const char *name, uint32_t value, uint32_t *budget_ms);
rcesn_handle rcesn_signal(rcesn_handle handle, uint32_t value);
rcesn_handle rcesn_signal_by_name(const char *name, uint32_t value);

/* Returns at once when the condition already holds; otherwise registers and
 * waits for the bits (and clears them). The registration stays. */
rcesn_handle rcesn_wait_signal_budget(rcesn_handle handle, uint32_t kind, const rcesn_sigex *sigex,
                                      uint32_t *budget_ms);
rcesn_handle rcesn_wait_signal(rcesn_handle handle, uint32_t kind, const rcesn_sigex *sigex);
rcesn_handle rcesn_wait_signal_by_name(const char *name, uint32_t kind, const rcesn_sigex *sigex);

/* Conditions: 1 when they hold, 0 otherwise and for a null node. */
int rcesn_cond_lt_zero(rc_node *node);    /* value < 0 (signed) */
int rcesn_cond_gt_zero(rc_node *node);    /* value > 0 (signed) */
int rcesn_cond_eq_zero(rc_node *node);
int rcesn_cond_ne_zero(rc_node *node);
int rcesn_cond_lt_prev(rc_node *node);    /* unsigned */
int rcesn_cond_eq_prev(rc_node *node);
int rcesn_cond_ne_prev(rc_node *node);
int rcesn_cond_gt_prev(rc_node *node);    /* unsigned */
int rcesn_cond_odd(rc_node *node);
int rcesn_cond_even(rc_node *node);

#ifdef __cplusplus
}
#endif
