/*
 * Raw flash partitions as file-like streams: firmware images are written
 * into whole partitions ("apps", "apps_1", the modem partitions ...) page by
 * page. A partition has no file length of its own, so each has a length
 * record, "/belvra_cfg/<partition>" holding "offset=<bytes>\n", which
 * appending resumes from.
 *
 *   FFILE *f = ffopen("app1", "w");      // aliases: see ffopen
 *   ffwrite(image, 1, length, f);
 *   ffclose(f);                          // length record := bytes written
 *
 * A stream belongs to one thread; the flash-partition interface allows at
 * most three open partitions, so at most three streams at a time.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvapi_ftl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_FFILE_NAME_MAX 20u

typedef struct FFILE {
    zvapi_FTL_handle handle;
    zvapi_FTL_info info;
    char name[BLV_FFILE_NAME_MAX + 1];   /* the partition's name */
    int mode;                            /* 0 read, 1 write */
    int32_t position;                    /* bytes */
    int32_t page;                        /* the buffered page, -1 none */
    int32_t block;                       /* the erase block written in, -1 none */
    int recover;                         /* rebuild the partial page's block first */
    uint8_t *raw;                        /* two pages */
    uint8_t *buf;                        /* raw aligned up to the page size */
    uint32_t page_size;                  /* bytes */
    uint32_t page_offset;                /* within the buffered page */
} FFILE;

/* name: a partition or its alias ("app0"/"apps0" -> "apps", "app1"/"apps1"
 * -> "apps_1", "modem0"/"zvdsp0" -> "zvdsp", "modem1"/"zvdsp1" -> "zvdsp_1",
 * "zvdsp_paging0"/"zvdsp_paging1", "sbl", "tz", "rpm", "tz_devcfg").
 * mode with "w": write from 0; else "r": read; else "a": write from the
 * recorded length. Null on any failure (printed). */
FFILE *ffopen(const char *name, const char *mode);
/* Bytes read (read mode only; past the recorded length it reads what the
 * flash holds). */
size_t ffread(void *buffer, size_t size, size_t count, FFILE *stream);
/* Bytes written (write mode only): the first write into an erase block
 * erases it; stops at the partition's end with a message. */
size_t ffwrite(const void *data, size_t size, size_t count, FFILE *stream);
/* whence 0 start, 1 position, 2 the partition's end (offset ignored); in
 * write mode only to an erase-block boundary. The position, or -1. */
long ffseek(FFILE *stream, long offset, int whence);
/* The recorded length (not the position); -1 for a null stream. */
long fftell(FFILE *stream);
/* Page count x page size; 0 for a null stream. */
long ffsize(FFILE *stream);
/* Writes the buffered page and the length record (write mode), closes the
 * partition: 0 or -1. */
int ffclose(FFILE *stream);
/* Erases the whole partition and records length 0: 0 or -1. */
int fferase(const char *name);

/* 0; -3 null name, unknown alias or negative length; -4 path too long;
 * -5 the temporary record cannot be created; -6 write failed; -7 rename
 * failed. */
int blv_ftl_partition_record_set(const char *name, int32_t length);
/* The recorded length; -1 null or unknown name; -2 path too long. A
 * missing or unreadable record is created with 0 (the result is then that
 * of blv_ftl_partition_record_set). */
int32_t blv_ftl_partition_record_get(const char *name);

/* The partition an alias names, or null. */
const char *blv_ffile_partition(const char *alias);

#ifdef __cplusplus
}
#endif
