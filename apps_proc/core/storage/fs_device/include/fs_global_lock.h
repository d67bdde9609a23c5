/*
 * The file system's global lock: one recursive, priority-inheriting mutex
 * that serialises every file-system operation. Taking it and releasing it
 * also run the device layer's lock hooks, which is why it lives with the
 * device layer.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the lock (once; later calls do nothing). */
void fs_global_lock_init(void);
void fs_global_lock(void);
/* Forgets the lock, so that the next init makes it anew (tests that run
 * several chips in one process). */
void fs_global_lock_forget(void);
void fs_global_unlock(void);

#ifdef __cplusplus
}
#endif
