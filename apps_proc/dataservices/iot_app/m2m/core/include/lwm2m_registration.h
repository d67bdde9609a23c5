/*
 * Registration with the LwM2M servers as the engine's core drives it.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_ext_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;

/* Starts registration with every server that needs it; 0 or the CoAP code
 * of the first failure. */
int registration_start(lwm2m_context_t *context, int flags, uint32_t *timeout);
/* Drives registrations, updates and retries; lowers *timeout. 0 or a
 * failure. */
int registration_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout);
/* STATE_REGISTERED, STATE_REG_FAILED, STATE_DEREGISTERED or a pending
 * lwm2m_server_status. */
int registration_getStatus(lwm2m_context_t *context);
/* Sends a DELETE on a registered (or updating) server's location. */
void registration_deregister(lwm2m_context_t *context, lwm2m_server_t *server);
/* Marks an update as due (short id 0: every server); with_objects makes it
 * carry the object list. */
int lwm2m_update_registration(lwm2m_context_t *context, uint16_t short_server_id, int with_objects);

#ifdef __cplusplus
}
#endif
