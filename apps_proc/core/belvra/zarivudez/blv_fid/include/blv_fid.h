/*
 * The device application's function-id dispatcher for its own module:
 * module requests 0x20000 to 0x2FFFF reach it with the id unchanged and the
 * three request words.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_FID_FIRST 0x20000u
#define BLV_FID_LAST 0x2FFFFu

int32_t blv_fid_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);

#ifdef __cplusplus
}
#endif
