/*
 * The file-system task "fs" and its start-up and shutdown entries.
 *
 * The start-up table starts the task in group 0 (priority 145, 8192 bytes
 * of stack) and calls efs_rcinit_group_3_func in group 3. The task takes
 * the file system's locks before its start-up hand-shake and brings the
 * file system up (efs_initialize: the flash image is formatted at the
 * first start and mounted at every later one), so that the file calls of
 * other tasks wait for it; then it keeps the optional heartbeat
 * ("/fs_heartbeat.cfg": 4 bytes, the interval in milliseconds) and serves
 * its signals. Termination group 7 stops syncs; group 0 syncs a last time.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The signal bits of the task (it waits for 0xF9). */
#define FS_TASK_SIG_HEARTBEAT 0x01u
#define FS_TASK_SIG_SYNC 0x08u
#define FS_TASK_SIG_IMAGE_JOB 0x10u
#define FS_TASK_SIG_STARTUP_RESTORE 0x20u
#define FS_TASK_SIG_SPARE_HOOK 0x40u
#define FS_TASK_SIG_SPARE 0x80u
#define FS_TASK_SIG_MASK 0xF9u

#define FS_HEARTBEAT_FILE "/fs_heartbeat.cfg"
#define FS_SHUTDOWN_LOG_FILE "/efs_shutdown_log.cfg"
#define FS_SHUTDOWN_FROM_RCINIT_FILE "/efs_shutdown_from_rcinit"
#define FS_SHUTDOWN_FROM_CM_FILE "/efs_shutdown_from_cm"
#define FS_FORCE_SHUTDOWN_SYNC_FILE "/.efs/config/efs_force_shutdown_sync"

/* The task's entry (the start-up table's record "fs"); never returns. */
void fs_task(uint32_t arg);

/* Brings the file system up (the task calls it once): 0, or the root
 * mount's error. */
int efs_initialize(void);

/* Group 3: asks the task for its start-up restore step. Fatal before the
 * task is recorded. The signal service's result. */
int efs_rcinit_group_3_func(void);

/* Termination group 7: syncs fail with EFS_EPERM from here on. */
void efs_rcinit_term_group_7_func(void);
/* Termination group 0: the shutdown sync. */
int efs_rcinit_term_group_0_func(void);
/* A shutdown the connection manager starts. */
int efs_shutdown_from_cm(void);
/* The shutdown sync of "/" (origin EFS_SYNC_KIND_RCINIT or _CM). */
int efs_shutdown_sync(int origin);

/* The heartbeat's interval in milliseconds, 0 when off. */
uint32_t fs_heartbeat_interval(void);

/* The six flash-operation totals efs_initialize recorded at its end
 * (all ones while it runs). */
const uint32_t *efs_startup_record(void);

/* The locks of operations that span calls: taken in the order sync lock,
 * operation lock, global lock, and released in reverse. */
void fs_sync_lock(void);
void fs_sync_unlock(void);
void fs_op_lock(void);
void fs_op_unlock(void);

/* Forgets the task's state and locks, for a test that runs the task again
 * on a new chip in the same process. */
void efs_task_forget(void);

/* The private-access flag of "/.efs_private" and "/safe" (0: refused). */
void efs_private_access_set(uint32_t value);

#ifdef __cplusplus
}
#endif
