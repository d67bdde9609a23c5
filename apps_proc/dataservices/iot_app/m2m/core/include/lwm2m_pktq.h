/*
 * The LwM2M packet queue and "lwm2m_cmdq_task", which serves it: server
 * requests and session events from the engine's CoAP callbacks, and
 * deferred work of the client application, one packet at a time.
 */
#pragma once

#include <stdint.h>

#include "coap_session.h"
#include "queue.h"
#include "zvapi_coap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;

/* Packet kinds. */
#define LWM2M_PKT_COAP_MESSAGE 0
#define LWM2M_PKT_PROFILE_ACTION 3
#define LWM2M_PKT_PSM_EVENT 4
#define LWM2M_PKT_COAP_EVENT 5

/* Producers queue nothing while more than this many wait. */
#define LWM2M_PKTQ_MAX_WAITING 50
/* Bit 1 of the task's signal: packets wait. */
#define LWM2M_PKTQ_SIGNAL 0x2u

/* CoAP session event: the session's socket failed. */
#define LWM2M_COAP_EVENT_SOCKET_FAILED 3

typedef struct lwm2m_pkt_t {
    q_link link;
    uint8_t kind;
    zvapi_Coap_Session_Hdl_t session;
    zvapi_Coap_Packet_t *message;    /* kind 0 */
    void *arg;                       /* context, action, event or event record */
} lwm2m_pkt_t;

/* Argument of a kind-5 packet. */
typedef struct lwm2m_coap_event_t {
    uint8_t event;
    lwm2m_context_t *context;
} lwm2m_coap_event_t;

/* The task's record. */
typedef struct lwm2m_pkt_task_t {
    zvrt_signal signal;
    zvrt_mutex mutex;
    q_head *queue;
} lwm2m_pkt_task_t;

/* The start-up init "lwm2m_cmdq" and the task "lwm2m_cmdq_task". */
void lwm2m_pkt_task_init(void);
void lwm2m_pktq_init(lwm2m_pkt_task_t *task);
void lwm2m_cmdq_task_entry(uint32_t arg);
/* The task's loop without the start-up handshake (tests run it on a thread
 * of their own); ends once lwm2m_cmdq_task_stop was called. */
void lwm2m_cmdq_task_loop(void);
void lwm2m_cmdq_task_stop(void);

/* A packet record (fields not cleared), or null (no memory, or the queue
 * not initialised). */
lwm2m_pkt_t *lwm2m_get_pkt_buffer(void);
void lwm2m_pktq_put(lwm2m_pkt_t *packet);
lwm2m_pkt_t *lwm2m_pktq_get(void);
int lwm2m_pktq_count(void);
/* 1 when no packet waits and the task serves none (an answer its handler
 * asked for has been sent), else 0. */
int lwm2m_pktq_idle(void);
/* Wakes the task; producers call it after lwm2m_pktq_put. */
void lwm2m_pktq_signal(void);
/* Serves every waiting packet in arrival order. */
void lwm2m_process_pkt(void);

/* The engine's CoAP callbacks of its server sessions. The request callback
 * answers 1 when the queue is full, 192 without a packet record, else 0
 * (the packet queued). */
int32_t lwm2m_handle_request_cb(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, void *context);
void lwm2m_handle_event_cb(zvapi_Coap_Session_Hdl_t session, uint32_t zero, int32_t event, void *context);

/* The most recent device-management request's fixed part (up to the
 * option order count; no lists, no payload), the server being served and
 * the time of the last request. */
extern zvapi_Coap_Packet_t *lwm2m_last_dm_request;
extern uint16_t lwm2m_current_server_id;
extern uint32_t lwm2m_last_activity_time;

#ifdef __cplusplus
}
#endif
