/*
 * Requests to the power processor: key-value streams posted to one of its
 * resources for one of three sets. The client keeps, per resource and set,
 * the requested and the last sent value of every key and sends only what
 * changed; active-set messages are numbered and acknowledged, so a caller
 * can wait for its vote to hold.
 */
#pragma once

#include <stdint.h>

#include "kvp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rpm_set_type {
    RPM_ACTIVE_SET = 0,
    RPM_SLEEP_SET = 1,
    RPM_NEXT_ACTIVE_SET = 2,
} rpm_set_type;

/* Resource types and keys are four characters as a little-endian word. */
#define RPM_RESOURCE_TYPE(a, b, c, d) \
    ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)

/* Start-up entry "rpm": once the link to the power processor is up, opens
 * the channel "rpm_requests" to it and waits until it connects; then
 * defines the marker "/init/rpm". */
void rpm_init(void);

/* Takes the changed keys of the stream (null withdraws every key of the
 * resource for the set). Active-set changes are sent at once (or held while
 * two active messages wait for their acknowledgements): the message id;
 * 0 when nothing was sent. Sleep and next-active changes wait for
 * rpm_force_sync (0). Sets above 2 are ignored (0). */
uint32_t rpm_post_request(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *kvp);

/* Waits until the message and every earlier one are answered; at once for
 * 0 or a retired id. */
void rpm_barrier(uint32_t msg_id);
/* The same wait by polling the channel on the caller's thread. */
void rpm_churn_queue(uint32_t msg_id);
/* Sends every resource dirty for the set (the next-active set in one
 * transmission): the id of the last message sent, 0 for none. */
uint32_t rpm_force_sync(rpm_set_type set);

/* Whether the channel to the power processor is connected. */
int rpm_is_up(void);

/* Bytes the resource's pending data for the set would take: the sum of
 * (value length + 8) over its keys, plus 28 when nonzero; 0 for an unknown
 * resource or one not dirty for the set. */
uint32_t rpm_get_request_size(rpm_set_type set, uint32_t resource_type, uint32_t id);

/* Makes the key's buffers hold size bytes without reallocation, creating
 * the resource and key when needed. */
void rpm_reserve_key(uint32_t resource_type, uint32_t id, uint32_t key, uint32_t size);

/* Version-0 messages: handler(context, the service's key-value stream). */
typedef void (*rpm_service_cb)(void *context, kvp_t *data);
void rpm_register_service(uint32_t service, rpm_service_cb handler, void *context);

/* Asks the power processor to stop ("misc" 0, key "abrt", the guard). */
void rpm_msg_to_misc_resource_to_abort(void);

/* No message in flight or held. */
int rpm_is_mq_empty(void);

/* The guard value of the abort request. */
#define RPM_ABORT_GUARD 0xDEADBEEFu

#ifdef __cplusplus
}
#endif
