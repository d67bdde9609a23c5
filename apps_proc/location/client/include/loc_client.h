/*
 * The client of the modem's location service (loc_service_msgs.h): opens a
 * connection to any instance of the service, registers for event
 * indications, sends requests with a 1000 ms response wait, decodes
 * indications and hands them to the owner's callbacks, and lets up to
 * eight callers each send a request and block until its indication.
 *
 * Callbacks run on the message framework's indication thread; the payload
 * they get is valid only during the call.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results; the numbers are the interface. */
typedef int32_t locClientStatusEnumType;
enum {
    LOC_CLIENT_SUCCESS = 0,
    LOC_CLIENT_ERR_UNSUPPORTED = 2,        /* the service refused: not supported (error 94) */
    LOC_CLIENT_ERR_INVALID_PARAMETER = 3,  /* a bad argument, or the service refused one (errors 1, 48) */
    LOC_CLIENT_ERR_NO_EFFECT = 4,          /* the service refused: no effect (error 23) */
    LOC_CLIENT_ERR_SEND = 5,               /* the service is gone */
    LOC_CLIENT_ERR_TIMEOUT = 6,            /* no indication within the wait */
    LOC_CLIENT_ERR_INVALID_HANDLE = 10,
    LOC_CLIENT_ERR_GENERAL = 11,
};

/* The one error the error callback reports: the service went away (the
 * modem restarted). */
#define LOC_CLIENT_ERROR_SERVICE_GONE 1

/* Instance id meaning "any instance". */
#define LOC_CLIENT_ANY_INSTANCE (-1)

/* Milliseconds a request waits for its response. */
#define LOC_CLIENT_RESPONSE_WAIT_MS 1000u
/* Callers that can wait for an indication at once. */
#define LOC_CLIENT_SYNC_SLOTS 8u

typedef struct locClientHandle *locClientHandleType;

typedef void (*locClientEventIndCbType)(locClientHandleType handle, uint32_t indId, const void *payload,
                                        void *clientData);
typedef void (*locClientRespIndCbType)(locClientHandleType handle, uint32_t indId, const void *payload,
                                       void *clientData);
typedef void (*locClientErrorCbType)(locClientHandleType handle, int32_t error, void *clientData);

/* The size field holds LOC_CLIENT_CALLBACKS_SIZE, the size the record has
 * on the module; a caller that fills another value is refused. */
#define LOC_CLIENT_CALLBACKS_SIZE 16u
typedef struct locClientCallbacksType {
    uint32_t size;
    locClientEventIndCbType eventIndCb;
    locClientRespIndCbType respIndCb;    /* required */
    locClientErrorCbType errorCb;
} locClientCallbacksType;

/* Opens a client on the instance (LOC_CLIENT_ANY_INSTANCE: any), waiting
 * for as long as the service is not there, and registers the event mask.
 * On any failure *handle is null. */
locClientStatusEnumType locClientOpen(uint64_t eventRegMask, int32_t instanceId,
                                      const locClientCallbacksType *callbacks, locClientHandleType *handle,
                                      void *clientData);
/* locClientOpen on any instance, up to 21 attempts 1 ms apart; the last
 * result. */
locClientStatusEnumType loc_client_open_retry(uint64_t eventRegMask, const locClientCallbacksType *callbacks,
                                              locClientHandleType *handle, void *clientData);
/* A request (its record from loc_service_msgs.h; ignored for the requests
 * that carry none); 0 once the service accepted it. */
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId, const void *payload);
/* Releases the client, nulls *handle. */
locClientStatusEnumType locClientClose(locClientHandleType *handle);

/* The decoded sizes of requests, events and response indications; false
 * for an id not in the table. */
bool loc_client_req_size(uint32_t reqId, uint32_t *size);
bool loc_client_event_size(uint32_t indId, uint32_t *size, uint64_t *maskBit);
bool loc_client_resp_ind_size(uint32_t indId, uint32_t *size);

/* Synchronous requests: once per system. */
void loc_sync_req_init(void);
/* Sends the request and waits up to timeout ms (whole seconds) for the
 * response indication indId of this handle, copied into indBuffer. 6 when
 * it did not come; 11 without sending when all eight waits are taken. */
locClientStatusEnumType loc_sync_send_req(locClientHandleType handle, uint32_t reqId, const void *reqPayload,
                                          uint32_t timeoutMs, uint32_t indId, void *indBuffer);
/* Delivers a response indication to the first caller waiting for it. */
void loc_sync_process_ind(locClientHandleType handle, uint32_t indId, const void *payload);
/* For test programs, at a chip's end: the synchronous requests' state
 * forgotten (loc_client_testing.h). */
void loc_client_testing_reset(void);

#ifdef __cplusplus
}
#endif
