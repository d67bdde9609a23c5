/*
 * The engine's power-saving votes: one wake-up node per registration and
 * per observation, the window in which each next needs the device awake,
 * and the vote for the optimal interval over all of them that the engine
 * casts as a client of the power-saving daemon.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_uri_t lwm2m_uri_t;

/* Node kinds. */
#define LWM2M_PSM_NODE_REGISTRATION 1
#define LWM2M_PSM_NODE_OBSERVATION 2

/* Operations: 1 refreshes a node's window, 2 withdraws the vote and marks
 * the node changed, 4 does so for every node after activity. */
#define LWM2M_PSM_OP_REFRESH 1
#define LWM2M_PSM_OP_CHANGED 2
#define LWM2M_PSM_OP_ACTIVITY 4

/* The defaults of the power-saving settings. */
#define LWM2M_PSM_ACK_TIMEOUT 60          /* seconds of inactivity before the client is idle */
#define LWM2M_PSM_BOOT_UP_SLEEP_TIME 5    /* seconds */

/* Creates the context's power-saving record (0; again 0 when it exists);
 * -1 no context, -3 no memory. */
int lwm2m_psm_init(lwm2m_context_t *context);
void lwm2m_psm_deinit(lwm2m_context_t *context);
/* Registers the engine with the power-saving client library: 0 or -1. */
int lwm2m_psm_register(lwm2m_context_t *context);

/* a and b are unused. 0; -2 no power-saving record; -3 no memory. */
int lwm2m_psm_add_node(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int kind);
/* 0; -1 operation 4 without nodes; -2 no record; -7 no such node. */
int lwm2m_psm_operation(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int a, int b,
                        int kind, int operation);
/* 0; -2 no record; -7 no such node. */
int lwm2m_psm_remove_node(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int a, int b,
                          int kind);
/* 1 when the node exists (active or not), else 0. */
int lwm2m_psm_find_node(lwm2m_context_t *context, uint16_t short_server_id, const lwm2m_uri_t *uri, int kind);
/* A node's window: 0 and the values, or -7. */
int lwm2m_psm_node_window(lwm2m_context_t *context, uint16_t short_server_id, const lwm2m_uri_t *uri, int kind,
                          uint8_t *active, uint32_t *base, uint32_t *start, uint32_t *end);
/* Withdraws a vote in force: 0, or the client library's error. */
int lwm2m_cancel_vote_for_psm(lwm2m_context_t *context);
/* 1 while a vote is in force. */
int lwm2m_psm_voted(lwm2m_context_t *context);
/* 1 while the daemon reports the modem loaded. */
int lwm2m_psm_modem_loaded(lwm2m_context_t *context);
/* 1 while voting is on. */
int lwm2m_psm_enabled(lwm2m_context_t *context);

/* One pass: votes when every window is known; lowers *timeout. */
void psm_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout);
/* A power-saving status record handed over by the packet task (freed). */
void lwm2m_psm_event_handle(void *event);

#ifdef __cplusplus
}
#endif
