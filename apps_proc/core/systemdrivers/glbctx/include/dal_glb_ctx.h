/*
 * The driver framework's global context: named records in a 4 KB area of
 * shared memory, guarded by a lock shared with the other processors, for
 * driver state that the processors share.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_GLB_CTX_SMEM_ID 404u
#define DAL_GLB_CTX_SMEM_SIZE 8192u
#define DAL_GLB_CTX_AREA_SIZE 4096u
#define DAL_GLB_CTX_NAME_LEN 12u

/* Header of every record; the record's data follows it. */
typedef struct dal_glb_ctx_header {
    uint32_t size;                      /* whole record, a multiple of 16; 0 ends the used part */
    char name[DAL_GLB_CTX_NAME_LEN];    /* NUL-padded */
    uint32_t lock;
    uint32_t reserved[3];
} dal_glb_ctx_header;

int32_t dal_glb_ctx_init(void);
/* The record named name, created with size bytes (header included) when
 * absent. 0 or -1. */
int32_t dal_glb_ctx_alloc(const char *name, uint32_t size, uint32_t flags,
                          dal_glb_ctx_header **out);
/* dal_glbctxt_find_ctxt */
int32_t dal_glb_ctx_find(const char *name, dal_glb_ctx_header **out);
int32_t dal_glb_ctx_lock(void);
void dal_glb_ctx_unlock(void);

#ifdef __cplusplus
}
#endif
