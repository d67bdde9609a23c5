/*
 * The bootstrap procedure as the engine's core drives it.
 */
#pragma once

#include <stdint.h>

#include "coap_message.h"
#include "coap_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;
typedef struct lwm2m_uri_t lwm2m_uri_t;

void bootstrap_start(lwm2m_context_t *context);
void bootstrap_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout);
/* STATE_BS_FINISHED when complete, another lwm2m_server_status otherwise. */
int bootstrap_get_status(lwm2m_context_t *context);
/* CoAP codes. */
int bootstrap_handleCommand(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                            zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response);
/* 2.04, or 4.06 when no usable server account exists. */
int bootstrap_handleFinish(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session);
/* The bootstrap server's socket failed: its request is made again after
 * the retry wait. */
void bootstrap_socket_failed(lwm2m_context_t *context, lwm2m_server_t *server, uint32_t now);
int bootstrap_handleDeleteAll(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session);

#ifdef __cplusplus
}
#endif
