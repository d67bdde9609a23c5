/*
 * For the unit tests of components below the file system, which run over a
 * file store in RAM (efs_testing): its files are forgotten between tests,
 * as a fresh flash would be.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every file and closes every descriptor; writes take any count
 * again. */
void efs_pending_reset(void);
/* One write call takes at most this many bytes (0: any count), as the flash
 * file system's calls move at most 16 pages. */
void efs_pending_set_write_most(uint32_t bytes);

#ifdef __cplusplus
}
#endif
