/*
 * Delivery of data-call events to the clients of the network manager: one
 * event to one client, through its event callback, or through its non-IP
 * callback for downlink data. A client in a user module gets the payload
 * in its module's own memory.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZVAPI_DSS_EVT_NET_IS_CONN_E = 1,
    ZVAPI_DSS_EVT_NET_NO_NET_E = 2,
    ZVAPI_DSS_EVT_NET_RECONFIGURED_E = 3,
    ZVAPI_DSS_EVT_NET_NEWADDR_E = 4,
    ZVAPI_DSS_EVT_NET_DELADDR_E = 5,
    ZVAPI_DSS_EVT_NIPD_DL_DATA_E = 6,   /* non-IP downlink data */
} dss_net_evt;

/* What comes with an event: only non-IP downlink data has bytes. */
typedef struct dss_evt_payload {
    void *buffer;
    uint32_t length;
} dss_evt_payload;

typedef void (*dss_net_cb)(uint32_t handle, void *user_data, int event, dss_evt_payload *payload);

/* The data-call interface's client record as the delivery reads it. */
typedef struct dss_netctrl_client {
    uint32_t handle;
    dss_net_cb event_cb;
    void *user_data;
    dss_net_cb nipd_cb;     /* non-IP data */
    void *nipd_user_data;
} dss_netctrl_client;

typedef struct dss_netctrl_event_info {
    int link_id;
    dss_netctrl_client *client;
    dss_evt_payload payload;   /* the buffer (from the heap) passes to the client */
} dss_netctrl_event_info;

/* Results. */
#define DSS_NETCTRL_OK 0
#define DSS_NETCTRL_NO_CALLBACK -3
#define DSS_NETCTRL_INVALID -4
#define DSS_NETCTRL_NO_MEMORY -5
#define DSS_NETCTRL_NO_POOL -6

/* Delivers one event (1..6) to the client of info: 0, or -4 for another
 * event, a missing record or client, -3 for a client without event
 * callback, -6 for a module client without pool, -5 when the module's
 * pool has no room (the kernel buffer is then left to the caller). */
int dss_netctrl_notify(int event, dss_netctrl_event_info *info);

void *dss_netctrl_malloc(size_t size, int line);
void dss_netctrl_free(void *ptr, int line);

#ifdef __cplusplus
}
#endif
