/*
 * The application interface as the engine asks it: what an application
 * stored for URIs of the objects it owns, and the client events it hears.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_link.h"
#include "lwm2m_uri.h"
#include "zvapi_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client events told to the applications. */
#define LWM2M_CLIENT_EVENT_BS_REQUIRED 1
#define LWM2M_CLIENT_EVENT_BS_COMPLETED 2
#define LWM2M_CLIENT_EVENT_REG_COMPLETED 4
#define LWM2M_CLIENT_EVENT_REG_FAILED 5
#define LWM2M_CLIENT_EVENT_REBOOTSTRAPPING 8

/* Tells every registered application the client event. */
void lwm2m_notify_client_state(uint8_t event);

/* Calls visit for every object of every registered application, with the
 * instance ids the application created. */
typedef void (*lwm2m_app_object_visit)(void *arg, uint16_t object_id, const uint16_t *instances, uint16_t count);
void lwm2m_app_visit_objects(lwm2m_app_object_visit visit, void *arg);

/* 0 and *request the application re-bootstrap request stored in
 * "/datatx/lwm2m/application_rebootstrap_pr" (a missing file reads 0), or
 * -1 on a short read. */
int lwm2m_app_rebootstrap_load(uint32_t *request);
/* Whether the client has no bootstrap server (set at its start). */
void lwm2m_app_set_no_bootstrap_server(int value);

/* The attributes an application stored for the URI, or null. */
lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *uri);

/* Observe-notification kind of the client's objects (object, instance and
 * resource set); lwm2m_notify_app_observe is in zvapi_lwm2m.h. */
#define LWM2M_NOTIFY_OBSERVE 7

/* lwm2m_notify_app_observe with the applications' answer told apart from
 * their absence: 1 an application took the notice, 0 every application
 * that observes the resource refused it (or could not be given it), -1 no
 * application observes it (or the interface is not open). */
int lwm2m_app_observe_answer(uint8_t flags, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
                             zvapi_Net_LWM2M_Object_Info_v2_t *info);

#ifdef __cplusplus
}
#endif
