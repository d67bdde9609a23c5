/*
 * The engine's view of the client's objects: server records built from the
 * security and server objects, device-management requests on objects, and
 * the Bootstrap-Discover payload.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coap_message.h"
#include "coap_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;
typedef struct lwm2m_uri_t lwm2m_uri_t;

/* Adds a record for every security instance not yet listed; 0 or -1. */
int object_getServers(lwm2m_context_t *context);
/* The version last stored for the server: 0, or 1 when none (or no file). */
int get_persisted_lwm2m_server_version(uint16_t short_server_id, float *version);
/* Appends the version that worked with the server: 0 or 1. */
int persist_lwm2m_server_version(uint16_t short_server_id, float version);
/* The registration payload, NUL-terminated, into buffer: its length, 0
 * when it does not fit. */
int object_getRegisterPayload(lwm2m_context_t *context, lwm2m_server_t *server, char *buffer, size_t length);
/* 69 with a link-format payload in a new buffer (lwm2m_free). */
int object_bs_discover(lwm2m_context_t *context, uint16_t object_id, uint8_t **buffer, size_t *length);

/* A device-management request on a standard or an extensible object;
 * fills the response and answers its CoAP code. */
int dm_handleRequest(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                     zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response);
int dm_handleRequest_ExObj(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                           zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response);
/* A RST from a server. */
void handle_reset(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message);

#ifdef __cplusplus
}
#endif
