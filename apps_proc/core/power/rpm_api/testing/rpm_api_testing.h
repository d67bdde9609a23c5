/*
 * What tests can ask the drivers' interface to the power-processor client:
 * the requests posted (every call, sent or not) and a stream's room.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rpm_testing_post {
    uint32_t set;
    uint32_t resource_type;
    uint32_t id;
    uint32_t length;       /* of the stream, up to 64 bytes kept */
    uint8_t bytes[64];
} rpm_testing_post;

/* The room a stream has. */
uint32_t rpm_testing_kvp_capacity(const kvp_t *kvp);

/* Posts made so far; the n-th one (-1 when it is no longer kept). */
uint32_t rpm_testing_post_count(void);
int rpm_testing_post_get(uint32_t n, rpm_testing_post *out);
/* Forgets the posts made so far. */
void rpm_testing_forget_posts(void);

#ifdef __cplusplus
}
#endif
