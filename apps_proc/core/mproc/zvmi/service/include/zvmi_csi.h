/*
 * Message-framework service side: how this processor offers a service to
 * the other processors' clients.
 *
 * A service registers its service object (zvmi_idl.h) with callbacks on
 * every registered service transport (zvmi_csi_xport.h); a remote client
 * connects with its first request. Requests are decoded by the engine and
 * handed to the service, which answers each once (now or later, by its
 * request handle) and may send indications to one client or to all.
 *
 * Callbacks (connect, request, disconnect, resume) run in the thread that
 * lets the service's transports process their events
 * (zvmi_csi_handle_event), never under the framework's locks.
 */
#pragma once

#include <stdint.h>

#include "zvmi_idl.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the service side. */
typedef int32_t zvmi_csi_error;
enum {
    ZVMI_CSI_NO_ERR = 0,
    ZVMI_CSI_CONN_REFUSED = 1,
    ZVMI_CSI_INVALID_HANDLE = 3,
    ZVMI_CSI_INVALID_ARGS = 4,
    ZVMI_CSI_ENCODE_ERR = 5,
    ZVMI_CSI_NO_MEM = 7,
    ZVMI_CSI_INTERNAL_ERR = 8,
    ZVMI_CSI_OPTIONS_ERR = 9,
    ZVMI_CSI_DEFERRED = 10,     /* the transport keeps the message and offers it again */
};

/* What the service's callbacks answer (a request handler's result is taken
 * modulo 256). */
typedef int32_t zvmi_csi_cb_error;
enum {
    ZVMI_CSI_CB_NO_ERR = 0,         /* accepted; for a request: its response follows */
    ZVMI_CSI_CB_CONN_REFUSED = 1,
    ZVMI_CSI_CB_NO_MEM = 2,
    ZVMI_CSI_CB_INTERNAL_ERR = 3,
    ZVMI_CSI_CB_UNSUPPORTED_ERR = 4,
    ZVMI_CSI_CB_REQ_HANDLED = 5,    /* pre-request filter: it took the request */
    ZVMI_CSI_CB_ACCEPTED = 6,       /* as 0: its response follows */
};

/* Protocol error codes of the result TLV that the service side sends. */
#define ZVMI_ERR_NONE 0u
#define ZVMI_ERR_MALFORMED_MSG 1u
#define ZVMI_ERR_NO_MEMORY 2u
#define ZVMI_ERR_INTERNAL 3u
#define ZVMI_ERR_CONNECTION_REFUSED 5u
#define ZVMI_ERR_MISSING_ARG 17u
#define ZVMI_ERR_ARG_TOO_LONG 19u
#define ZVMI_ERR_OPERATION_REFUSED 57u
#define ZVMI_ERR_ENCODING 58u
#define ZVMI_ERR_NOT_SUPPORTED 94u

/* Handles: from counters starting at 1, never 0. */
typedef uint32_t zvmi_csi_service_handle;
typedef uint32_t zvmi_csi_client_handle;
typedef uint32_t zvmi_csi_req_handle;

/* The signal a transport raises when its service has events to process. */
typedef struct zvmi_csi_os_params {
    zvrt_signal *signal;
    uint32_t mask;
} zvmi_csi_os_params;

typedef zvmi_csi_cb_error (*zvmi_csi_connect_cb)(zvmi_csi_client_handle client, void *service_cookie,
                                                 void **connection_cookie);
typedef void (*zvmi_csi_disconnect_cb)(void *connection_cookie, void *service_cookie);
/* c_struct: the decoded request, or the raw TLV bytes (request tables with
 * decode flag 0); null when the message has no C structure. */
typedef zvmi_csi_cb_error (*zvmi_csi_process_req_cb)(void *connection_cookie, zvmi_csi_req_handle req,
                                                     uint32_t msg_id, void *c_struct, uint32_t c_len,
                                                     void *service_cookie);
typedef void (*zvmi_csi_resume_ind_cb)(zvmi_csi_client_handle client, void *connection_cookie,
                                       void *service_cookie);
/* kind: 0 request, 1 response, 2 indication. */
typedef void (*zvmi_csi_log_msg_cb)(const zvmi_idl_service_object *svc, uint32_t kind, uint32_t msg_id,
                                    const void *payload, uint32_t len, uint32_t txn_id);
/* Messages every service answers alike (ids 0..31); 0 when it handled the
 * request. */
typedef zvmi_csi_cb_error (*zvmi_csi_common_hook)(const zvmi_idl_service_object *svc, uint32_t instance_id,
                                                  uint32_t msg_id, zvmi_csi_req_handle req, void *c_struct,
                                                  uint32_t c_len);

/* A request table entry: decode 1 hands the handler the decoded structure,
 * 0 the raw TLV bytes. */
typedef struct zvmi_csi_req_entry {
    uint16_t msg_id;
    uint8_t decode;
    zvmi_csi_process_req_cb handler;
} zvmi_csi_req_entry;

/* Options (the mask says which values are given). */
#define ZVMI_CSI_OPT_INSTANCE_ID 0x01u
#define ZVMI_CSI_OPT_MAX_OUTSTANDING_INDS 0x02u
#define ZVMI_CSI_OPT_RAW_WORDS 0x04u        /* two words for the transport, stored and passed on */
#define ZVMI_CSI_OPT_NOT_SUPPORTED 0x08u
#define ZVMI_CSI_OPT_PRE_REQUEST_FILTER 0x10u
#define ZVMI_CSI_OPT_RESUME_IND 0x20u
#define ZVMI_CSI_OPT_REQ_TABLE 0x40u
#define ZVMI_CSI_OPT_LOG_MSG 0x80u
#define ZVMI_CSI_OPT_DEFERRED_CONNECT 0x100u

#define ZVMI_CSI_DEFAULT_MAX_OUTSTANDING_INDS 30u

typedef struct zvmi_csi_options {
    uint16_t mask;
    uint8_t instance_id;
    uint32_t max_outstanding_inds;          /* 0 keeps the default */
    uint32_t raw_words[2];
    zvmi_csi_process_req_cb pre_request_filter;
    zvmi_csi_resume_ind_cb resume_ind;
    const zvmi_csi_req_entry *req_table;
    uint16_t req_table_count;
    zvmi_csi_log_msg_cb log_msg;
} zvmi_csi_options;

/* Once: the service, client and request list mutexes (the first transport
 * registration calls it). */
void zvmi_csi_init(void);

/* Messages 0..31 of every service: 8 for a null handler or an id above 31,
 * 7 without memory. A later registration of an id replaces the handler. */
zvmi_csi_error zvmi_csi_register_common_hook(uint32_t msg_id, zvmi_csi_common_hook handler);

/* 4: null service object, connect, disconnect or output, or neither a
 * request callback nor a request table; 9: option 0x08, or deferred connect
 * on a transport without the client decision; 7: no memory; 8: the service
 * object unreadable, or no transport took the server. */
zvmi_csi_error zvmi_csi_register(const zvmi_idl_service_object *svc, zvmi_csi_connect_cb connect,
                                 zvmi_csi_disconnect_cb disconnect, zvmi_csi_process_req_cb process_req,
                                 void *service_cookie, zvmi_csi_os_params *os_params,
                                 zvmi_csi_service_handle *out);
zvmi_csi_error zvmi_csi_register_with_options(const zvmi_idl_service_object *svc, zvmi_csi_connect_cb connect,
                                              zvmi_csi_disconnect_cb disconnect,
                                              zvmi_csi_process_req_cb process_req, void *service_cookie,
                                              zvmi_csi_os_params *os_params, const zvmi_csi_options *options,
                                              zvmi_csi_service_handle *out);

/* Lets every transport of the service process its events (the service's
 * thread, on its signal): 3 for an unknown service. */
zvmi_csi_error zvmi_csi_handle_event(zvmi_csi_service_handle service, zvmi_csi_os_params *os_params);

/* Closes the service's transports; the service is freed once they report
 * their close. 3 when unknown. */
zvmi_csi_error zvmi_csi_unregister(zvmi_csi_service_handle service);

/* The answer to a request (encoded from its C structure, or raw TLV bytes):
 * 4 for length 0 with a structure; 3 for an unknown request, another
 * message id, or a client without service or transport (the request is then
 * kept); otherwise the request is released whatever the send gives. */
zvmi_csi_error zvmi_csi_send_resp(zvmi_csi_req_handle req, uint32_t msg_id, const void *c_struct, uint32_t c_len);
zvmi_csi_error zvmi_csi_send_resp_raw(zvmi_csi_req_handle req, uint32_t msg_id, const void *payload,
                                      uint32_t len);
/* An indication to one client: 3 when the client is unknown. */
zvmi_csi_error zvmi_csi_send_ind(zvmi_csi_client_handle client, uint32_t msg_id, const void *c_struct,
                                 uint32_t c_len);
zvmi_csi_error zvmi_csi_send_ind_raw(zvmi_csi_client_handle client, uint32_t msg_id, const void *payload,
                                     uint32_t len);
/* To every client of the service: 3 for an unknown service, otherwise 0
 * whatever the transports answer. */
zvmi_csi_error zvmi_csi_send_broadcast_ind(zvmi_csi_service_handle service, uint32_t msg_id,
                                           const void *c_struct, uint32_t c_len);
zvmi_csi_error zvmi_csi_send_broadcast_ind_raw(zvmi_csi_service_handle service, uint32_t msg_id,
                                               const void *payload, uint32_t len);

/* The request's transaction id: 8 for a null output, 3 when unknown. */
zvmi_csi_error zvmi_csi_get_txn_id(zvmi_csi_req_handle req, uint32_t *out);

/* Deferred-connect services: accepts or refuses the client whose first
 * request waits. */
zvmi_csi_error zvmi_csi_conn_complete(zvmi_csi_client_handle client, uint8_t accept);

#ifdef __cplusplus
}
#endif
