/*
 * Observation and notification: which server observes which object,
 * instance or resource with which Write-Attributes, the notifications that
 * are due, the notifications queued while a server is disabled or the
 * client sleeps, and the persisted copy of the observed list.
 */
#pragma once

#include <stdint.h>

#include "coap_message.h"
#include "coap_session.h"
#include "lwm2m_data.h"
#include "lwm2m_link.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_server_t lwm2m_server_t;
typedef struct lwm2m_watcher_t lwm2m_watcher_t;
typedef struct lwm2m_observed_t lwm2m_observed_t;

/* The file the observed list is kept in across restarts: one 96-byte
 * record per watcher. */
#define LWM2M_OBSERVATION_FILE "/datatx/lwm2m/observation_pr"
#define LWM2M_OBSERVATION_RECORD_SIZE 96

/* The attributes of the last watcher of the URI's observed entry whose
 * server is the context's active server, or null. */
lwm2m_attributes_t *observe_findAttributes(lwm2m_context_t *context, const lwm2m_uri_t *uri);

/* A GET with an Observe option (absent counts as 0): 0 registers, 1
 * cancels. values (count) is what was read for the response. Answers a
 * CoAP code: 69 (2.05), 128 (4.00), 134 (4.06) or 160 (5.00). */
int observe_handleRequest(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server, int count,
                          lwm2m_data_t *values, zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response);
/* With mid 0xFFFF and a URI: the watcher on exactly that URI of the
 * session's server stops observing; with no URI: the watcher whose last
 * notification had message id mid (a reset to a notification). */
void observe_cancel(lwm2m_context_t *context, uint16_t mid, zvapi_Coap_Session_Hdl_t session, lwm2m_uri_t *uri);
/* Write-Attributes: 68 (2.04), 128, 132, 133 (4.05) or 160. */
int observe_setParameters(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                          lwm2m_attributes_t *attributes);
/* Removes every observation of the URI's object, or of its instance when
 * it names one. */
void observe_delete(lwm2m_context_t *context, lwm2m_uri_t *uri);
/* A resource's value changed: its active watchers are marked. */
void lwm2m_resource_value_changed(lwm2m_context_t *context, lwm2m_uri_t *uri);
/* The observed entry with exactly this URI, or null. */
lwm2m_observed_t *observe_findByUri(lwm2m_context_t *context, const lwm2m_uri_t *uri);

/* The server's watcher on exactly this URI and its effective periods (a
 * maximum below the minimum counts as 0): 0, or -1 when there is none. */
int observe_watcher_periods(lwm2m_context_t *context, uint16_t short_server_id, const lwm2m_uri_t *uri,
                            lwm2m_watcher_t **watcher, uint32_t *min_period, uint32_t *max_period);

/* Sends due notifications and lowers *timeout (seconds). */
void observe_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout);
/* Queues a notification of the watcher: 0, or -1. */
int observer_add_notify_to_pending_list(lwm2m_context_t *context, lwm2m_watcher_t *watcher, uint16_t format,
                                        const uint8_t *buffer, size_t length);
/* Forgets the queued notifications of a watcher about to be freed. */
void observe_forget_watcher(lwm2m_watcher_t *watcher);

/* 1 while a location tracking session runs (the location object's). */
int lwm2m_location_tracking_running(void);

/* Writes the observed list to its file; 0 or -1. */
int sync_observations_to_persistence(lwm2m_context_t *context);
/* Restores the observed list from its file (records of unknown servers
 * and damaged records are skipped); 0 or -1. */
int sync_observations_from_persistence(lwm2m_context_t *context);

#ifdef __cplusplus
}
#endif
