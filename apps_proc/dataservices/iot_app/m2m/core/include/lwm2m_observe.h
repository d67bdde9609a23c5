/*
 * Observation as the rest of the engine asks it: which notification
 * attributes a server set on a URI, the notifications that are due, and
 * the persisted copy of the observed list.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_link.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The attributes of the last watcher of the URI's observed entry whose
 * server is the context's active server, or null. */
lwm2m_attributes_t *observe_findAttributes(lwm2m_context_t *context, const lwm2m_uri_t *uri);

/* Sends due notifications and lowers *timeout. */
void observe_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout);
/* Writes the observed list to its persistence file. */
void sync_observations_to_persistence(lwm2m_context_t *context);

#ifdef __cplusplus
}
#endif
