/*
 * What tests can ask the power-processor client: the answers, its queues; a
 * packet fed to its receive path; forgetting the client of a rebuilt chip.
 * The requests posted are the drivers' interface's (rpm_api_testing.h).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rpm_api_testing.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* Forgets everything, also the channel and the posts (the next test's chip
 * is new). */
void rpm_testing_reset(void);

#ifdef __cplusplus
}
#endif
