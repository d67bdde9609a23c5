// The start-up entries of the file system's other interfaces, which
// efs_initialize and the task call by name: the diagnostic file access,
// the rollback replay, the buffered streams and the image jobs (the
// application file interface's lock is zvapi_fs_lock.h's).
#pragma once

#include <stdint.h>

#include "fs_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the diagnostic file-access command tables. */
void fs_diag_init(void);
/* Replays interrupted rollback transactions: 0 or the failing error. */
int fs_rollback_replay(void);
/* The two buffered-stream layers, over the file system's block size. */
void efs_fs_streams_init(uint32_t block_size);
/* The image-job state, with the task's identity; the built-in lists. */
void efs_image_job_init(fs_os_thread task, fs_os_signal *signal);
/* The task's work on signal 0x10 and 0x20. */
void efs_image_job_run(void);
void efs_startup_restore_step(void);

#ifdef __cplusplus
}
#endif
