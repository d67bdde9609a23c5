/*
 * Named callback lists: functions registered under a name are called in one
 * pass, newest first, when the name is signalled. The pass runs on the
 * signalling thread under the node's lock and under a time budget; a list
 * that runs past its budget is a fatal error. A callback must not signal or
 * register on its own name.
 */
#pragma once

#include <stdint.h>

#include "rcnode.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rc_node *rcecb_handle;

#define RCECB_BUDGET_DEFAULT_MS 10000u

void rcecb_init(void);

rcecb_handle rcecb_create_by_name(const char *name);
int rcecb_exists(const char *name);

/* Adds the callback unless the same one (same function, same arguments) is
 * registered; the node, or null. */
rcecb_handle rcecb_register(rcecb_handle handle, rcecb_fn fn);
rcecb_handle rcecb_register_by_name(const char *name, rcecb_fn fn);
rcecb_handle rcecb_register_arg1(rcecb_handle handle, rcecb_fn_arg1 fn, void *arg1);
rcecb_handle rcecb_register_arg1_by_name(const char *name, rcecb_fn_arg1 fn, void *arg1);
rcecb_handle rcecb_register_arg2(rcecb_handle handle, rcecb_fn_arg2 fn, void *arg1, void *arg2);
rcecb_handle rcecb_register_arg2_by_name(const char *name, rcecb_fn_arg2 fn, void *arg1,
                                         void *arg2);

/* Removes the matching entry; the node, or null when none matched. */
rcecb_handle rcecb_unregister(rcecb_handle handle, rcecb_fn fn);
rcecb_handle rcecb_unregister_by_name(const char *name, rcecb_fn fn);
rcecb_handle rcecb_unregister_arg1(rcecb_handle handle, rcecb_fn_arg1 fn, void *arg1);
rcecb_handle rcecb_unregister_arg1_by_name(const char *name, rcecb_fn_arg1 fn, void *arg1);
rcecb_handle rcecb_unregister_arg2(rcecb_handle handle, rcecb_fn_arg2 fn, void *arg1, void *arg2);
rcecb_handle rcecb_unregister_arg2_by_name(const char *name, rcecb_fn_arg2 fn, void *arg1,
                                           void *arg2);

/* 1 if fn is registered without argument. */
int rcecb_is_registered(rcecb_handle handle, rcecb_fn fn);
int rcecb_is_registered_by_name(const char *name, rcecb_fn fn);
/* Number of callbacks without argument. */
uint32_t rcecb_count(rcecb_handle handle);
uint32_t rcecb_count_by_name(const char *name);

/* Calls every callback under a budget in milliseconds (null or 0: no
 * budget); *budget_ms is replaced by the time left. The node when at least
 * one callback was called, else null. */
rcecb_handle rcecb_signal_budget(rcecb_handle handle, uint32_t *budget_ms);
rcecb_handle rcecb_signal_by_name_budget(const char *name, uint32_t *budget_ms);
/* The same with a budget of 10,000 ms. */
rcecb_handle rcecb_signal(rcecb_handle handle);
rcecb_handle rcecb_signal_by_name(const char *name);
/* Every callback without budget and without the node lock; the by-name
 * form does not create a missing name. */
rcecb_handle rcecb_signal_nolock(rcecb_handle handle);
rcecb_handle rcecb_signal_by_name_nolock(const char *name);

#ifdef __cplusplus
}
#endif
