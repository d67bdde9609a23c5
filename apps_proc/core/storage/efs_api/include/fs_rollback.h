/*
 * Rollback files: a change of an existing file, or the making of a new one,
 * all or nothing across a reset. A transaction begins before the first
 * change; before each overwrite the old bytes are copied into its rollback
 * file under "/.efs_private/.rollback"; ending it deletes that file. At
 * start-up every rollback file still there belongs to an interrupted
 * transaction and is replayed: the old bytes go back, the file is cut to
 * its old size, and a file the transaction made is deleted.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_ROLLBACK_DIR "/.efs_private/.rollback"
#define FS_ROLLBACK_HEADER_SIZE 40u
#define FS_ROLLBACK_RECORD_SIZE 12u

typedef struct fs_rollback_handle {
    uint32_t number;   /* the transaction's number */
    int32_t fd;        /* the open rollback file; -1 for a new target (or none) */
} fs_rollback_handle;

/* 0, or -1 when the transaction cannot start. */
int fs_rollback_begin(const char *target, fs_rollback_handle *out);
/* Before length bytes of the target are written at offset: 0, or -1 on a
 * short read or write. */
int fs_rollback_save(int32_t rollback_fd, int target_fd, uint32_t length, uint32_t offset);
/* Closes and deletes the rollback file. */
void fs_rollback_end(fs_rollback_handle *h);
/* Replays every interrupted transaction (efs_initialize): 0 or the
 * failing error number. */
int fs_rollback_replay(void);

#ifdef __cplusplus
}
#endif
