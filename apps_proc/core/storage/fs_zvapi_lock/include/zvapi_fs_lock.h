/*
 * The application file interface's lock and its suspend switch: one
 * component stops all modifying file access for a while (the device
 * application around firmware work) while reads and status calls go on.
 *
 * Modifying calls of the interface run between zvapi_FS_enter and
 * zvapi_FS_leave; while access is suspended they are refused at once and
 * never queue. zvapi_FS_suspend waits for a modifying call already under
 * way and then holds the lock until zvapi_FS_resume (from the same thread).
 * The lock is taken before the file system's own locks.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the lock (a kernel mutex "zvapi_FS_lock" with priority
 * inheritance); the file-system task's start-up calls it once. Until then
 * every modifying call is refused. */
void zvapi_FS_lock_init(void);

/* 0 holding the lock; 1 refused (suspended, before or while waiting, or
 * the lock failed). */
uint32_t zvapi_FS_enter(void);
void zvapi_FS_leave(void);

/* Suspends: 0 when it was suspended already (nothing waits), otherwise the
 * result of taking the lock (0). */
uint32_t zvapi_FS_suspend(void);
/* Resumes: the result of releasing the lock, or 0 when not suspended. */
uint32_t zvapi_FS_resume(void);
/* 1 while suspended. */
uint32_t zvapi_FS_is_suspended(void);

#ifdef __cplusplus
}
#endif
