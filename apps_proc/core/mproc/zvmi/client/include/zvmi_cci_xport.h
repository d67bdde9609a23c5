/*
 * What a transport gives the message-framework client, and what it tells
 * the client back. A transport registers an operation table (at most four
 * are registered); the client opens a transport handle per client and
 * sends through it; the transport reports every received message, servers
 * coming and going, a resume after a flow-controlled send, and the close of
 * each handle.
 */
#pragma once

#include <stdint.h>

#include "zvmi_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The client record a transport handle belongs to. */
typedef struct zvmi_cci_client zvmi_cci_client;

typedef struct zvmi_cci_xport_ops {
    /* A handle for this client (null on failure); addr: where the client
     * keeps its server address, or null. */
    void *(*open)(void *xport_data, zvmi_cci_client *client, uint32_t service_id, uint32_t idl_version,
                  void *addr, uint32_t max_rx_len);
    /* 0, -21 flow controlled (a resume follows), -2 no such server, -16. */
    int32_t (*send)(void *handle, const void *addr, const uint8_t *msg, uint32_t len);
    /* The close completes later with zvmi_cci_xport_closed. */
    void (*close)(void *handle);
    /* The instances present (filling at most *count records and writing
     * back how many it filled; count and info may be null). */
    uint32_t (*lookup)(void *xport_data, uint8_t xport_id, uint32_t service_id, uint32_t idl_version,
                       uint32_t *count, zvmi_service_info *info);
    uint32_t (*addr_len)(void);
} zvmi_cci_xport_ops;

/* Adds a transport (nothing when the table is null, already registered,
 * four are, or the framework is not up). */
void zvmi_cci_xport_register(const zvmi_cci_xport_ops *ops, void *xport_data);
void zvmi_cci_xport_unregister(const zvmi_cci_xport_ops *ops, void *xport_data);

/* Events of a transport. */
zvmi_client_error zvmi_cci_xport_recv(zvmi_cci_client *client, const void *addr, const uint8_t *msg, uint32_t len);
void zvmi_cci_xport_event_new_server(zvmi_cci_client *client, const void *addr);
void zvmi_cci_xport_event_remove_server(zvmi_cci_client *client, const void *addr);
void zvmi_cci_xport_event_resume(zvmi_cci_client *client);
void zvmi_cci_xport_closed(zvmi_cci_client *client);

#ifdef __cplusplus
}
#endif
