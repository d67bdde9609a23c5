/*
 * What the stand-in for the secure calls recorded, for tests of their
 * callers (until the secure-call client exists).
 */
#pragma once

#include <stdint.h>

#include "scm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The download-mode magic as last written (0x10 set, 0 cleared). */
uint32_t scm_pending_dload_magic(void);
/* The last register-based call's id (0: none yet) and its arguments. */
uint32_t scm_pending_last_call(scm_call_args *args);
/* The ids of the register-based calls so far, oldest first (at most max
 * into ids; the log keeps the last 32); the number logged. */
uint32_t scm_pending_calls(uint32_t *ids, uint32_t max);
void scm_pending_calls_clear(void);
/* The secure world refuses this call id (-1) from now on; 0: none. */
void scm_pending_refuse(uint32_t call_id);

#ifdef __cplusplus
}
#endif
