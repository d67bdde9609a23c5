/*
 * Observation as the rest of the engine asks it: which notification
 * attributes a server set on a URI.
 */
#pragma once

#include "lwm2m_link.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The attributes of the last watcher of the URI's observed entry whose
 * server is the context's active server, or null. */
lwm2m_attributes_t *observe_findAttributes(lwm2m_context_t *context, const lwm2m_uri_t *uri);

#ifdef __cplusplus
}
#endif
