/*
 * HTTP file transfers of the device application: a download from an
 * HTTP(S) URL into a file (size query, staged writes in 2,048-byte
 * multiples, resumable through a session file) or an upload of a file as
 * a multipart body, run by "HTTP File Thread" with one result through the
 * module's callback.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_FILE_PATH_MAX 192u
#define BLV_FILE_CHUNK_BYTES 8350u
#define BLV_FILE_STAGING_BYTES 25050u
#define BLV_FILE_WRITE_UNIT 2048u

/* Result codes. */
#define BLV_FILE_OK 0
#define BLV_FILE_SIZE_FAILED 1   /* also: the upload's file is missing */
#define BLV_FILE_BUSY 8
#define BLV_FILE_BAD_MODE 10
#define BLV_FILE_FAILED 11

/* "http_event" bits. */
#define EVENT_HTTP_LOCK 0x1u
#define EVENT_HTTP_ERROR 0x2u
#define EVENT_HTTP_INTERRUPT 0x4u
#define EVENT_HTTP_DONE 0x8u

typedef void (*blv_file_callback)(int32_t result);

/* mode 0 download, 1 upload. */
void at_startFileTransfer(blv_file_callback cb, const char *local, const char *remote, uint8_t mode);
void at_stopFileTransfer(void);
void at_queryTransfer(uint8_t *progress);

int http_download(const char *remote, const char *local);
/* The HTTP client's callbacks of the body and of the size query. */
void http_cb(void *ctx, int32_t state, void *response);
void http_cb_header(void *ctx, int32_t state, void *response);
int http_upload_zvapi(const char *remote, const char *local, int32_t length);

#ifdef __cplusplus
}
#endif
