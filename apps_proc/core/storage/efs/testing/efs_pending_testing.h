/*
 * For tests of the file system's users, until the file system exists: the
 * stand-in's files are forgotten between tests, as a fresh flash would be.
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
