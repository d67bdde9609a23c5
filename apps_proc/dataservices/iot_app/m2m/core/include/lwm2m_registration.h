/*
 * Registration with the LwM2M servers as the engine's core drives it.
 */
#pragma once

#include <stddef.h>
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
/* The Register query ("?ep=...") and the Update query ("?" with flag 1
 * the lifetime, flag 2 the binding) into buffer: the text length, 0 when
 * it does not fit. */
int prv_getRegistrationQuery(lwm2m_context_t *context, lwm2m_server_t *server, char *buffer, size_t length);
int prv_getRegistrationUpdateQuery(lwm2m_context_t *context, lwm2m_server_t *server, char *buffer, size_t length,
                                   int flags);
/* Sends an Update with the query of flags to a registered server: 0 (also
 * when not registered), 0x84 not found, 0xA0 failure. */
int lwm2m_update_registration_for_write_on_server(lwm2m_context_t *context, uint16_t short_server_id, int flags);
/* The status (2 or 4) of the first registered or updating server, else 3. */
int get_current_regstatus(lwm2m_context_t *context);
/* Closes the create window and de-registers every server. */
void prv_deregister(lwm2m_context_t *context);
/* Marks an update as due (short id 0: every server); with_objects makes it
 * carry the object list. */
int lwm2m_update_registration(lwm2m_context_t *context, uint16_t short_server_id, int with_objects);

#ifdef __cplusplus
}
#endif
