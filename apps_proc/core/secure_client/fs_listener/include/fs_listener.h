/*
 * The file-system listeners of the secure world: while a secure application
 * runs, the secure world sends file requests to two listeners of this side,
 * which do them on the application file interface (zvapi_fs.h) and answer
 * in the listener's shared buffer:
 *
 *  - the file listener (id 10, thread "fs_thread"): a POSIX-like command
 *    set (514 open ... 541 end);
 *  - the storage listener (id 0x7000, thread "gpfs_thread"): storage objects
 *    read and written at an offset, with an optional ".bak" copy of the old
 *    file.
 *
 * Descriptors and directory iterators handed to the secure world are
 * tokens of the listener's own tables, so a request can reach only what the
 * secure world itself opened. What it leaves open is closed when the
 * listener stops.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_LISTENER_FILE_ID 10u
#define FS_LISTENER_STORAGE_ID 0x7000u

/* Starts the file listener, then the storage listener (a listener id
 * already registered elsewhere counts as started); if either fails both are
 * stopped and the failure returned. 0 otherwise. */
int32_t fs_listener_start(void);
/* Stops both: their registrations end, their threads end after closing
 * what the secure world left open. */
void fs_listener_stop(void);

/* Start-up record "zvseecom_init": the secure environment's driver
 * (zvseecom_driver_init), then the listeners. */
void zvseecom_init(void);

#ifdef __cplusplus
}
#endif
