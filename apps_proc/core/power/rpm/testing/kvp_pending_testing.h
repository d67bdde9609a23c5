/*
 * What tests can ask the stand-in for the power-processor client: the room
 * a stream was made with, and the requests posted (until the client exists).
 */
#pragma once

#include <stdint.h>

#include "kvp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The room a stream has. */
uint32_t kvp_pending_capacity(const kvp_t *kvp);

typedef struct rpm_pending_post {
    uint32_t set;
    uint32_t resource_type;
    uint32_t id;
    uint32_t length;       /* of the stream, up to 64 bytes kept */
    uint8_t bytes[64];
} rpm_pending_post;

/* Posts made so far; the n-th one (0: -1 when it is no longer kept). */
uint32_t rpm_pending_post_count(void);
int rpm_pending_post_get(uint32_t n, rpm_pending_post *out);
void rpm_pending_reset(void);

#ifdef __cplusplus
}
#endif
