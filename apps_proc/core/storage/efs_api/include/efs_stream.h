/*
 * Buffered streams over the file descriptors, in two layers.
 *
 * Table streams (efs_ef*: 32 slots, each with its own mutex): a classic
 * buffered stream, unbuffered until efs_esetvbuf gives it a buffer. Modes
 * "r", "w", "a" with "+" (read and write) and "u" (rollback protection:
 * if the system stops before the stream is closed, the file comes back as
 * it was at open); "b" is ignored; only the first four characters count.
 *
 *   EFS_EFILE *f = efs_efopen("/log", "r+u");
 *   efs_efwrite(data, 1, n, f);
 *   efs_efclose(f);     // the change is kept from here on
 *
 * Ring streams (efs_fs_*): writes buffered in a ring of 16 file-system
 * blocks, written to flash by the producer itself or, with a writer
 * hand-off, by a consumer thread the caller runs: the consumer waits on
 * efs_fs_stream_signal() for its bits and calls efs_fs_drain(stream).
 * Modes "r", "w", with "+" and "u"/"U".
 *
 * Opens return null with the error number set; read and write return whole
 * items. Errors: EFS_EINVAL (bad mode, stream, size), EFS_EBADF (an
 * operation the stream does not allow; sticky on a table stream until it
 * is closed), EFS_EMFILE (no free slot), EFS_ENOMEM, 304 (the rollback
 * transaction failed).
 */
#pragma once

#include <stdint.h>

#include "fs_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_EROLLBACK 304
#define EFS_EFILE_MAX 32u
#define EFS_EF_FLUSH_FAILED 0x8000

typedef struct efs_efile EFS_EFILE;
typedef struct efs_fs_stream EFS_FS_STREAM;

/* ---- table streams ----------------------------------------------------- */
EFS_EFILE *efs_efopen(const char *path, const char *mode);
/* An open descriptor as a stream ("u" is refused). */
EFS_EFILE *efs_efdopen(int fd, const char *mode);
uint32_t efs_efread(void *buffer, uint32_t size, uint32_t count, EFS_EFILE *stream);
uint32_t efs_efwrite(const void *buffer, uint32_t size, uint32_t count, EFS_EFILE *stream);
/* 0, or 0x8000 when pending bytes could not be written; null: every
 * open write stream. */
int efs_efflush(EFS_EFILE *stream);
int efs_efclose(EFS_EFILE *stream);
int efs_efseek(EFS_EFILE *stream, int32_t offset, int whence);
int efs_efseek64(EFS_EFILE *stream, int64_t offset, int whence);
int32_t efs_eftell(EFS_EFILE *stream);
int64_t efs_eftell64(EFS_EFILE *stream);
#define EFS_IOFBF 0   /* buffered with the given buffer */
#define EFS_IOLBF 1
#define EFS_IONBF 2
int efs_esetvbuf(EFS_EFILE *stream, char *buffer, int mode, uint32_t size);
int efs_efileno(EFS_EFILE *stream);

/* ---- ring streams ------------------------------------------------------- */
EFS_FS_STREAM *efs_fs_fopen(const char *path, const char *mode);
EFS_FS_STREAM *efs_fs_fdopen(int fd, const char *mode);
uint32_t efs_fs_fread(void *buffer, uint32_t size, uint32_t count, EFS_FS_STREAM *stream);
uint32_t efs_fs_fwrite(const void *buffer, uint32_t size, uint32_t count, EFS_FS_STREAM *stream);
int efs_fs_fclose(EFS_FS_STREAM *stream);
int efs_fs_fseek(EFS_FS_STREAM *stream, int32_t offset, int whence);
int32_t efs_fs_ftell(EFS_FS_STREAM *stream);
uint32_t efs_fs_free_space(EFS_FS_STREAM *stream);
/* mode must be 0 and buffer null; size a power of two from the block size
 * to 0x100000. */
int efs_fs_setvbuf(EFS_FS_STREAM *stream, int mode, char *buffer, uint32_t size);
/* -1 while another stream has a hand-off. */
int efs_fs_set_writer(EFS_FS_STREAM *stream, fs_os_thread producer, uint32_t producer_bits,
                      fs_os_thread consumer, uint32_t consumer_bits);
int efs_fs_clear_writer(EFS_FS_STREAM *stream);
/* The consumer's work: writes what the ring holds. */
void efs_fs_drain(EFS_FS_STREAM *stream);
int efs_fs_fileno(EFS_FS_STREAM *stream);
/* The one signal object of every hand-off. */
fs_os_signal *efs_fs_stream_signal(void);

#ifdef __cplusplus
}
#endif
