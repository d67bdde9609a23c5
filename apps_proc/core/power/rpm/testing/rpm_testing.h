/*
 * What tests can ask the power-processor client: the requests posted (every
 * call, sent or not), the answers, its queues; a packet fed to its receive
 * path; forgetting the client of a rebuilt chip.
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
/* Acknowledgements and errors the power processor answered, and the
 * message id of the last answer. */
void rpm_testing_answers(uint32_t *acks, uint32_t *errors, uint32_t *last_msg_id);
/* Messages in flight, held, answered out of order. */
void rpm_testing_queues(uint32_t *in_flight, uint32_t *held, uint32_t *out_of_order);
/* A packet as the channel would hand it, in pieces of `piece` bytes (0:
 * one piece). */
void rpm_testing_receive(const uint8_t *data, size_t size, size_t piece);
/* Marks the channel up or down without a channel (the receive path alone). */
void rpm_testing_set_up(int up);
/* The client without G-Link: up, every message sent nowhere, answers only
 * through rpm_testing_receive. */
void rpm_testing_init_detached(void);
/* Forgets the posts made so far. */
void rpm_testing_forget_posts(void);
/* Forgets everything, also the channel and the posts (the next test's chip
 * is new). */
void rpm_testing_reset(void);

#ifdef __cplusplus
}
#endif
