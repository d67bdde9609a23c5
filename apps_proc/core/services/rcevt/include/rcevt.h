/*
 * Named events: a point of the system's life found by its text name
 * ("initgroups", "ssr:shutdown", "rci:term:3"). A node holds a count;
 * signalling raises it and sets the bits of every registered signal object
 * whose threshold the count has reached. Registrations stay after firing.
 */
#pragma once

#include <stdint.h>

#include "rcnode.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rc_node *rcevt_handle;

/* A signal registration: the OS layer's signal object and the bits to set. */
typedef struct rcevt_sigex {
    zvrt_signal *signal;
    uint32_t mask;
} rcevt_sigex;

/* Sets the node store up (the first family initialiser does the work). */
void rcevt_init(void);

/* Finds or creates the name; null when nodes or heap run out. */
rcevt_handle rcevt_create_by_name(const char *name);
/* 1 if the name has a node. */
int rcevt_exists(const char *name);

/* The count; 0 for a null handle. */
uint32_t rcevt_get_count(rcevt_handle handle);
uint32_t rcevt_get_count_by_name(const char *name);
/* Signal registrations on the node. */
uint32_t rcevt_count_registrants(rcevt_handle handle);
uint32_t rcevt_count_registrants_by_name(const char *name);

/* Registers {signal, mask} with threshold 1 (replacing the mask and
 * threshold of the same signal object); only kind
 * RCEVT_SIGEX_TYPE_SIGZVRT is accepted. The node, or null. */
rcevt_handle rcevt_register_signal(rcevt_handle handle, uint32_t kind, const rcevt_sigex *sigex);
rcevt_handle rcevt_register_signal_by_name(const char *name, uint32_t kind,
                                           const rcevt_sigex *sigex);
/* Removes the registration of that signal object; the node, or null when
 * it had none. */
rcevt_handle rcevt_unregister_signal(rcevt_handle handle, uint32_t kind, const rcevt_sigex *sigex);
rcevt_handle rcevt_unregister_signal_by_name(const char *name, uint32_t kind,
                                             const rcevt_sigex *sigex);

/* Count + 1, then sets the bits of every registration whose threshold the
 * count has reached. The node, or null. */
rcevt_handle rcevt_signal(rcevt_handle handle);
rcevt_handle rcevt_signal_by_name(const char *name);

/* Blocks until the count reaches count (at once when it has). */
rcevt_handle rcevt_wait_count(rcevt_handle handle, uint32_t count);
rcevt_handle rcevt_wait_count_by_name(const char *name, uint32_t count);
rcevt_handle rcevt_wait(rcevt_handle handle);
rcevt_handle rcevt_wait_by_name(const char *name);
/* The same with the caller's own signal object and mask; the registration
 * stays in place (threshold count) after the wait. */
rcevt_handle rcevt_wait_count_signal(rcevt_handle handle, uint32_t count, uint32_t kind,
                                     const rcevt_sigex *sigex);
rcevt_handle rcevt_wait_count_signal_by_name(const char *name, uint32_t count, uint32_t kind,
                                             const rcevt_sigex *sigex);

#ifdef __cplusplus
}
#endif
