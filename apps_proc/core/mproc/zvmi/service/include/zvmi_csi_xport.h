/*
 * What a service transport gives the message-framework service side, and
 * what it tells the service side back. A transport registers an operation
 * table (at most ten are); each registered service opens a handle on every
 * transport and has its server registered there. The transport delivers the
 * requests it receives, clients that go away, resumes after flow control
 * and the close of each handle as events, from the service's own thread
 * (the transport raises the service's signal, the service calls
 * zvmi_csi_handle_event).
 */
#pragma once

#include <stdint.h>

#include "zvmi_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The framework's record of one service on one transport: passed to every
 * event the transport delivers for that service. */
typedef struct zvmi_csi_xport zvmi_csi_xport;

/* The service's option values a transport may use. */
typedef struct zvmi_csi_xport_options {
    uint32_t max_outstanding_inds;     /* indications queued per client before 2 */
    uint32_t raw_words[2];
    uint8_t raw_words_valid;
} zvmi_csi_xport_options;

/* Send flags. */
#define ZVMI_CSI_SEND_INDICATION 0x1u

/* Send results beyond 0 (other values: the transport failed). */
#define ZVMI_CSI_XPORT_NO_CLIENT 1   /* the destination is gone */
#define ZVMI_CSI_XPORT_FLOW_CONTROLLED 2  /* the client is deferred until its resume */

/* In slot order; a table needs a send and an open (either form), the plain
 * forms are used when present. Slots 1 and 4 stay empty in the router's
 * table (older forms). */
typedef struct zvmi_csi_xport_ops {
    void *(*open)(void *xport_data, zvmi_csi_xport *xport, uint32_t max_rx_len, zvmi_csi_os_params *os_params);
    /* 0, or 8. */
    int32_t (*reg)(void *handle, uint32_t service_id, uint32_t version);
    int32_t (*unreg)(void *handle, uint32_t service_id, uint32_t version);
    int32_t (*send)(void *handle, const void *addr, const uint8_t *msg, uint32_t len, void **flow);
    void (*handle_event)(void *handle, zvmi_csi_os_params *os_params);
    /* Completes later with zvmi_csi_xport_closed. */
    void (*close)(void *handle);
    uint32_t (*addr_len)(void);
    void *(*open_ex)(void *xport_data, zvmi_csi_xport *xport, uint32_t max_rx_len, zvmi_csi_os_params *os_params,
                     const zvmi_csi_xport_options *options);
    int32_t (*send_ex)(void *handle, const void *addr, const uint8_t *msg, uint32_t len, uint32_t flags,
                       void **flow);
    /* Deferred connect: the held request is offered again (accept) or
     * answered with an error. */
    void (*client_decision)(void *handle, uint8_t accept);
} zvmi_csi_xport_ops;

/* Adds a transport: the new number of transports, 0 when the table lacks a
 * send or an open, or ten are registered. */
uint32_t zvmi_csi_xport_register(const zvmi_csi_xport_ops *ops, void *xport_data);

/* ---- events of a transport ------------------------------------------------ */

/* A message from a client. 10 asks the transport to keep it and offer it
 * again (a deferred connect). */
zvmi_csi_error zvmi_csi_xport_recv(zvmi_csi_xport *xport, const void *addr, const uint8_t *msg, uint32_t len);
/* A flow-controlled client can take indications again. */
zvmi_csi_error zvmi_csi_xport_resume(zvmi_csi_xport *xport, const void *addr);
/* The client at addr went away. */
zvmi_csi_error zvmi_csi_xport_disconnect(zvmi_csi_xport *xport, const void *addr);
/* The handle is closed: the framework forgets the record. */
void zvmi_csi_xport_closed(zvmi_csi_xport *xport);
/* A request the transport had to drop (header bytes): answered with the
 * error result. */
zvmi_csi_error zvmi_csi_xport_error(zvmi_csi_xport *xport, const void *addr, const uint8_t *header, uint32_t len,
                                    zvmi_csi_error result);
/* 1 when a client with that address exists. */
uint32_t zvmi_csi_xport_client_known(zvmi_csi_xport *xport, const void *addr);

#ifdef __cplusplus
}
#endif
