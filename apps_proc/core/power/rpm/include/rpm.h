/*
 * Requests to the power processor: key-value streams posted to one of its
 * resources for one of three sets.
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

/* Resource types are four characters as a little-endian word. */
#define RPM_RESOURCE_TYPE(a, b, c, d) \
    ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)

/* Start-up entry "rpm": once the link to the power processor is up, opens
 * the channel "rpm_requests" to it. */
void rpm_init(void);

/* Sends the stream (null withdraws every key of the resource for the set):
 * the request's message id for the active set; 0 for other sets, and for
 * sets above 2, which are ignored. */
uint32_t rpm_post_request(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *kvp);

/* Whether the channel to the power processor is connected. */
int rpm_is_up(void);

#ifdef __cplusplus
}
#endif
