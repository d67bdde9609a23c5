/*
 * Message-framework client: how every component uses a service of the
 * modem. A caller opens a client handle on one instance of a service,
 * sends requests synchronously or asynchronously (responses are matched by
 * transaction id), receives indications through a callback, learns of the
 * service's arrival and loss, and releases the handle.
 *
 * Messages are C structures described by the service's static object
 * (zvmi_idl.h); the engine encodes and decodes them. The client drives up
 * to four registered transports (zvmi_cci_xport.h) and does not know how
 * bytes move.
 *
 * Callbacks (indication, response, error, notify, release) run on the
 * thread that delivers the transport's event, never the caller's;
 * synchronous requests block the caller, with an optional time-out in
 * milliseconds (0: for ever).
 */
#pragma once

#include <stdint.h>

#include "zvmi_idl.h"
#include "zvrt.h"
#include "zvrt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every call; the engine's -41 to -51 pass through. */
typedef int32_t zvmi_client_error;
enum {
    ZVMI_NO_ERR = 0,
    ZVMI_INTERNAL_ERR = -1,
    ZVMI_SERVICE_ERR = -2,          /* no such service or instance, or the server went away */
    ZVMI_TIMEOUT_ERR = -3,
    ZVMI_INVALID_TXN = -14,
    ZVMI_CLIENT_ALLOC_FAILURE = -15,
    ZVMI_XPORT_ERR = -16,           /* no transport could be opened */
    ZVMI_PARAM_ERR = -17,
    ZVMI_INVALID_CLNT = -18,        /* unknown handle, or a handle in the wrong state */
    ZVMI_CLIENT_FW_NOT_UP = -19,
    ZVMI_CLIENT_INVALID_SIG = -20,  /* the OS-parameters record could not be prepared */
    ZVMI_XPORT_BUSY_ERR = -21,      /* a transport's send: flow controlled, try after the resume */
};

/* A client handle: from 1, never 0. */
typedef uint32_t zvmi_client_type;
/* An asynchronous transaction. */
typedef struct zvmi_txn *zvmi_txn_handle;

#define ZVMI_ADDR_LEN 16u
#define ZVMI_ANY_INSTANCE 0xFFFFu

/* One reachable instance of a service, as a transport's lookup fills it. */
typedef struct zvmi_service_info {
    uint8_t xport;                   /* transport id */
    uint8_t version;                 /* the service's IDL major version as announced */
    uint8_t instance;                /* instance id */
    uint8_t reserved;
    uint8_t addr[ZVMI_ADDR_LEN];     /* the server's transport address */
} zvmi_service_info;
#ifdef __cplusplus
static_assert(sizeof(zvmi_service_info) == 20, "zvmi_service_info is 20 bytes");
#endif

/* What lets the framework wake a caller: the caller fills the first three
 * fields; the rest belongs to the framework. */
typedef struct zvmi_client_os_params {
    zvrt_signal *signal;             /* null: own_signal */
    uint32_t reply_mask;             /* one bit */
    uint32_t timeout_mask;           /* one bit, 0: no timer */
    zvrt_signal own_signal;
    uint8_t timer_defined;
    zvrt_timer timer;                /* sets timeout_mask on the signal */
    uint8_t timed_out;
    uint8_t initialised;
    int32_t complete;                /* release: -3 until the release callback ran, then 0 */
} zvmi_client_os_params;

/* Notify events. */
#define ZVMI_SERVICE_ARRIVED 0u
#define ZVMI_SERVICE_REMOVED 1u

/* Message-trace kinds. */
#define ZVMI_LOG_REQUEST_SENT 0u
#define ZVMI_LOG_RESPONSE_RECEIVED 1u
#define ZVMI_LOG_INDICATION_OR_FAILURE 2u

typedef void (*zvmi_client_ind_cb)(zvmi_client_type handle, uint32_t msg_id, const void *payload,
                                   uint32_t payload_len, void *data);
typedef void (*zvmi_client_recv_msg_async_cb)(zvmi_client_type handle, uint32_t msg_id, void *resp,
                                              uint32_t resp_len, void *data, zvmi_client_error result);
typedef void (*zvmi_client_error_cb)(zvmi_client_type handle, zvmi_client_error error, void *data);
typedef void (*zvmi_client_notify_cb)(zvmi_client_type handle, const zvmi_idl_service_object *svc,
                                      uint32_t event, void *data);
typedef void (*zvmi_client_release_cb)(void *data);
typedef void (*zvmi_client_log_cb)(zvmi_client_type handle, uint32_t kind, uint32_t msg_id, uint32_t txn_id,
                                   const void *payload, uint32_t payload_len, zvmi_client_error error,
                                   void *data);

/* ---- the framework ---------------------------------------------------------- */

/* Once: the client-table and transport-table mutexes; later calls do
 * nothing. */
void zvmi_client_framework_init(void);
void zvmi_client_framework_deinit(void);

/* ---- service discovery ---------------------------------------------------------- */

/* Asks every transport in turn; fills up to *count (written back with the
 * number filled) and *total with the number found. -17 without total; -2
 * when none. array may be null or *count 0 (only the total). */
zvmi_client_error zvmi_client_get_service_list(const zvmi_idl_service_object *svc, zvmi_service_info *array,
                                               uint32_t *count, uint32_t *total);
/* ZVMI_ANY_INSTANCE: the first one listed. -2 none; -17; -15. */
zvmi_client_error zvmi_client_get_service_instance(const zvmi_idl_service_object *svc, uint32_t instance,
                                                   zvmi_service_info *out);
zvmi_client_error zvmi_client_get_instance_id(const zvmi_service_info *info, uint32_t *out);

/* ---- clients -------------------------------------------------------------------- */

/* A service client on the instance the service info names. os_params is
 * not used by a service client. */
zvmi_client_error zvmi_client_init(const zvmi_service_info *info, const zvmi_idl_service_object *svc,
                                   zvmi_client_ind_cb ind_cb, void *ind_data, zvmi_client_os_params *os_params,
                                   zvmi_client_type *out);
/* As init, for an instance id (ZVMI_ANY_INSTANCE: the first); when none is
 * there yet it waits for the service to arrive, at most timeout_ms (0: for
 * ever; -3 when it ran out). */
zvmi_client_error zvmi_client_init_instance(const zvmi_idl_service_object *svc, uint32_t instance,
                                            zvmi_client_ind_cb ind_cb, void *ind_data,
                                            zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                            zvmi_client_type *out);
/* A notifier: its os params' reply bit is set and its notify callback run
 * when the service arrives or goes. The record is prepared in place and
 * must outlive the notifier. */
zvmi_client_error zvmi_client_notifier_init(const zvmi_idl_service_object *svc, zvmi_client_os_params *os_params,
                                            zvmi_client_type *out);
zvmi_client_error zvmi_client_register_notify_cb(zvmi_client_type handle, zvmi_client_notify_cb cb, void *data);
/* Service clients; when the server is already gone, cb runs at once with -2
 * and the call returns -2. */
zvmi_client_error zvmi_client_register_error_cb(zvmi_client_type handle, zvmi_client_error_cb cb, void *data);
zvmi_client_error zvmi_client_register_log_cb(zvmi_client_type handle, zvmi_client_log_cb cb, void *data);
/* Fails what is outstanding with -1, closes the transports and waits until
 * the client is gone. */
zvmi_client_error zvmi_client_release(zvmi_client_type handle);
/* The same without waiting: cb(data) runs once the client is gone. */
zvmi_client_error zvmi_client_release_async(zvmi_client_type handle, zvmi_client_release_cb cb, void *data);

/* ---- messages -------------------------------------------------------------------- */

/* The response decoded into resp (resp_len: its C size). The result is 0,
 * -3, an error delivered to the transaction (-2, -14, -16 ...) or the
 * engine's decode result; the service's own result is in the response. */
zvmi_client_error zvmi_client_send_msg_sync(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                            uint32_t req_len, void *resp, uint32_t resp_len,
                                            uint32_t timeout_ms);
zvmi_client_error zvmi_client_send_msg_async(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                             uint32_t req_len, void *resp, uint32_t resp_len,
                                             zvmi_client_recv_msg_async_cb cb, void *data,
                                             zvmi_txn_handle *txn);
/* Raw forms: the request bytes go out behind the header unencoded; the
 * response bytes are copied (up to resp_size). */
zvmi_client_error zvmi_client_send_raw_msg_sync(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                                uint32_t req_len, void *resp, uint32_t resp_size,
                                                uint32_t *resp_len, uint32_t timeout_ms);
zvmi_client_error zvmi_client_send_raw_msg_async(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                                 uint32_t req_len, void *resp, uint32_t resp_size,
                                                 zvmi_client_recv_msg_async_cb cb, void *data,
                                                 zvmi_txn_handle *txn);
zvmi_client_error zvmi_client_delete_async_txn(zvmi_client_type handle, zvmi_txn_handle txn);
zvmi_client_error zvmi_client_get_async_txn_id(zvmi_client_type handle, zvmi_txn_handle txn, uint32_t *id);
zvmi_client_error zvmi_client_message_encode(zvmi_client_type handle, uint32_t msg_type, uint32_t msg_id,
                                             const void *c_struct, uint32_t c_len, void *buf, uint32_t buf_len,
                                             uint32_t *encoded_len);
zvmi_client_error zvmi_client_message_decode(zvmi_client_type handle, uint32_t msg_type, uint32_t msg_id,
                                             const void *buf, uint32_t buf_len, void *c_struct,
                                             uint32_t c_len);

/* ---- OS signals (also for callers' own records) --------------------------------- */

/* Prepares a caller's record in place: a reply mask of more than one bit
 * leaves it unprepared; a time-out mask of more than one bit becomes 0. */
void zvmi_cci_os_signal_prepare(zvmi_client_os_params *p);
/* Own signal, reply bit 1, time-out bit 2, timer defined. */
void zvmi_cci_os_signal_init(zvmi_client_os_params *p);
void zvmi_cci_os_signal_set_defaults(zvmi_client_os_params *p);
void zvmi_cci_os_signal_deinit(zvmi_client_os_params *p);
void zvmi_cci_os_signal_clear(zvmi_client_os_params *p);
void zvmi_cci_os_signal_set(zvmi_client_os_params *p);
/* Waits for the reply or time-out bit; never clears them. */
void zvmi_cci_os_signal_wait(zvmi_client_os_params *p, uint32_t timeout_ms);

/* Records a framework error: event 0xE0003 in the shared-memory event log
 * with the first 20 characters of the file name and the line, and an F3
 * message. */
void zvmi_cci_log_error(const char *file, uint32_t line);

#ifdef __cplusplus
}
#endif
