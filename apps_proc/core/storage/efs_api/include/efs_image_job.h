/*
 * Golden copy and image jobs on the file-system task: a caller requests a
 * job, the task "fs" runs it (signal 0x10) with every file-system lock
 * held, the caller polls for its result. Kinds: 1 golden copy of the root,
 * 2-4 an image of file list 0-2. The image facility is off in this system
 * (kinds 2-4 end with EFS_EPERM) and EFS2 refuses the golden copy
 * (EFS_EPERM), so every job ends with error 1001; the protocol is the same
 * for a file system that has them.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_IMAGE_JOB_GOLDEN 1u
#define EFS_IMAGE_JOB_LIST0 2u
#define EFS_IMAGE_JOB_LIST1 3u
#define EFS_IMAGE_JOB_LIST2 4u

#define EFS_IMAGE_JOB_RUNNING 1u
#define EFS_IMAGE_JOB_DONE 2u

/* 0, or -1: EFS_EINVAL (path, kind not 1-4), EFS_EALREADY (one pending). */
int efs_image_job_request(const char *path, uint32_t kind);
/* state: 1 while pending; 2 once done, and then the call returns the last
 * job's result (0, or -1 with its error number). -1 EFS_EINVAL for a bad
 * path or a null state. */
int efs_image_job_status(const char *path, uint32_t *state);

/* The file lists: rows 0-2 registered (-1 for a row above 2, a count of 0
 * or a null array); looked up in rows 0-3 (1 when path is listed). */
int efs_file_list_register(uint32_t row, uint32_t count, const char *const *paths);
int efs_file_list_contains(const char *path, uint32_t row);

/* The restore step's two limits; set once (a second call is fatal). */
void efs_image_limits_set(uint32_t first, uint32_t second);

/* The image region of the file system at path and writing an image into
 * it (node operations 45 and 46; a failed lookup is fatal). */
int efs_image_region_get(const char *path, void **buffer, uint32_t *size, uint32_t *offset);
int efs_image_write(const char *path, const void *buffer, uint32_t length, uint32_t kind);

/* The restore of listed files from the image (the task on signal 0x20). */
void efs_startup_restore(void);

/* The image's layout. */
#define EFS_IMAGE_HEADER_SIZE 512u
#define EFS_IMAGE_VERSION 1u
/* Builds an image of row's files into region + offset (size bytes in
 * all): the image length (a multiple of 512), 0 when it does not fit. */
uint32_t efs_image_build(uint8_t *region, uint32_t size, uint32_t offset, uint32_t row, uint32_t generation);

#ifdef __cplusplus
}
#endif
