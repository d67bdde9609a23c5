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

#ifdef __cplusplus
}
#endif
