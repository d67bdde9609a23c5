/*
 * Link format (content format 40) answers to Discover requests, and the
 * Write-Attributes record that the notification attributes of a URI are
 * kept in.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coap_message.h"
#include "lwm2m_data.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;

/* Attribute bits of set_bits and clear_bits. */
#define LWM2M_ATTR_FLAG_MIN_PERIOD 0x01u
#define LWM2M_ATTR_FLAG_MAX_PERIOD 0x02u
#define LWM2M_ATTR_FLAG_GREATER_THAN 0x04u
#define LWM2M_ATTR_FLAG_LESS_THAN 0x08u
#define LWM2M_ATTR_FLAG_STEP 0x10u

/* What a server set (set_bits) or cleared (clear_bits) on a URI. */
typedef struct lwm2m_attributes_t {
    uint8_t set_bits;
    uint8_t clear_bits;
    uint32_t min_period;   /* seconds */
    uint32_t max_period;   /* seconds */
    double greater_than;
    double less_than;
    double step;
} lwm2m_attributes_t;

/* A Discover answer is built in a buffer of this size. */
#define LWM2M_LINK_MAX_OUTPUT 1024
/* Longest URI text in a link. */
#define LWM2M_LINK_MAX_URI 26

/* A Write-Attributes query (the Uri-Query list: "pmin=10", "gt=-3.5",
 * "st" ...) into *attributes (zeroed first): 0, or -1 on an unknown
 * attribute, a repeated one, a bad number, a negative period or step, or a
 * period beyond 32 bits. */
int prv_readAttributes(const coap_multi_option *query, lwm2m_attributes_t *attributes);

/* The attributes the active server set on exactly this URI, or null. */
lwm2m_attributes_t *prv_findAttributes(lwm2m_context_t *context, const lwm2m_uri_t *uri);

/* The Discover answer for uri from the object's records (instances for an
 * object, resources for an instance, the resource for a resource) in a new
 * buffer (*buffer, lwm2m_free, not terminated): its length, 0 when nothing
 * was written, -1 when a link does not fit or memory ran out. */
int lwm2m_discover_serialize(lwm2m_context_t *context, const lwm2m_uri_t *uri, int count,
                             const lwm2m_data_t *records, uint8_t **buffer);

/* The answer for an object without instances: its link and attributes. */
int lwm2m_object_discover_serialize(lwm2m_context_t *context, const lwm2m_uri_t *uri, uint8_t **buffer);

#ifdef __cplusplus
}
#endif
