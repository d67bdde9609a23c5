/*
 * The engine's power-saving nodes and timing.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_uri_t lwm2m_uri_t;

/* Operation 4 refreshes every node after activity. */
int lwm2m_psm_operation(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int a, int b,
                        int c, int operation);
int lwm2m_psm_remove_node(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int a, int b,
                          int c);
void psm_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout);
/* A power-saving event record handed over by the packet task (freed). */
void lwm2m_psm_event_handle(void *event);

#ifdef __cplusplus
}
#endif
