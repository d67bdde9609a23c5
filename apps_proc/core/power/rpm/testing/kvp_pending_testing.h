/*
 * What tests can ask the stand-in for the power-processor client: the room
 * a stream was made with, the requests posted and the answers (until the
 * client exists).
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
/* Acknowledgements and errors the power processor answered, and the
 * message id of the last answer. */
void rpm_pending_answers(uint32_t *acks, uint32_t *errors, uint32_t *last_msg_id);
/* Forgets everything, also the channel (the next test's chip is new). */
void rpm_pending_reset(void);

#ifdef __cplusplus
}
#endif
