/*
 * For the unit tests of components below the file system, which run over a
 * file store in RAM (efs_testing): its files are forgotten between tests,
 * as a fresh flash would be.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every file and closes every descriptor. */
void efs_pending_reset(void);

#ifdef __cplusplus
}
#endif
