/*
 * The application interface as the engine asks it: what an application
 * stored for URIs of the objects it owns.
 */
#pragma once

#include "lwm2m_link.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The attributes an application stored for the URI, or null. */
lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *uri);

#ifdef __cplusplus
}
#endif
