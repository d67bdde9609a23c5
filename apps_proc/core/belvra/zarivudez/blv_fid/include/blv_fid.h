/*
 * The device application's function-id dispatcher for its own module:
 * module requests 0x20000 to 0x2FFFF reach it with the id unchanged and the
 * three request words (word1, word2 and the address of further words).
 * Function id N is request 0x20000 + N.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_FID_FIRST 0x20000u
#define BLV_FID_LAST 0x2FFFFu

int32_t blv_fid_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);
/* Gives the kernel's module dispatcher this dispatcher for the ids
 * 0x20000..0x2FFFF (the device application's start does). */
void blv_fid_init(void);
/* The module's positioning request (id 601) is served above the
 * dispatcher: its owner gives it at start-up. Until then the call answers
 * 1, as when the network is unavailable. */
void blv_fid_wpn_get_set(int (*wpn_get)(uint32_t timeout_ms));

/* One row of the table with its use so far (the "fid" listing). */
typedef struct blv_fid_row_info {
    uint32_t id;            /* function id */
    const char *name;       /* the service's name */
    uint32_t available;     /* 0: the service is not in this build */
    uint32_t calls;
    int32_t last_result;
} blv_fid_row_info;
/* Row index (0 ..): 0 with *out filled, -1 past the last row. */
int blv_fid_row(uint32_t index, blv_fid_row_info *out);

#ifdef __cplusplus
}
#endif
