/*
 * The module requests that reached the function-id dispatcher, for tests of
 * the module request path.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct blv_fid_call {
    uint32_t id, word0, word1, word2;
} blv_fid_call;
/* Requests so far, with the last one in *last (when given). */
uint32_t blv_fid_testing_calls(blv_fid_call *last);
/* Messages the loop had for the module's handler that could not be handed
 * to it (no area in its memory, or too long for it). */
uint32_t blv_fid_testing_undelivered(void);

#ifdef __cplusplus
}
#endif
