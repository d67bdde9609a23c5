/*
 * The engine's view of the client's objects: server records built from the
 * security and server objects, device-management requests on objects, and
 * the Bootstrap-Discover payload.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coap_message.h"
#include "coap_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;
typedef struct lwm2m_uri_t lwm2m_uri_t;

/* Adds a record for every security instance not yet listed; 0 or -1. */
int object_getServers(lwm2m_context_t *context);
/* Takes the Server object's values and pending changes of the server last
 * changed into the record of the given server (the same one): 0, or -1
 * when the record, the object or a read is missing. */
int object_UpdateServerList(lwm2m_context_t *context, uint16_t short_server_id);
/* The version last stored for the server: 0, or 1 when none (or no file). */
int get_persisted_lwm2m_server_version(uint16_t short_server_id, float *version);
/* Appends the version that worked with the server: 0 or 1. */
int persist_lwm2m_server_version(uint16_t short_server_id, float version);
/* The registration payload, NUL-terminated, into buffer: its length, 0
 * when it does not fit. */
int object_getRegisterPayload(lwm2m_context_t *context, lwm2m_server_t *server, char *buffer, size_t length);
/* 69 with a link-format payload in a new buffer (lwm2m_free). */
int object_bs_discover(lwm2m_context_t *context, uint16_t object_id, uint8_t **buffer, size_t *length);

/* ---- object operations under access control ---------------------------- */
typedef struct lwm2m_data_t lwm2m_data_t;
typedef struct lwm2m_object_t lwm2m_object_t;
typedef struct lwm2m_acl_instance_t lwm2m_acl_instance_t;
typedef struct lwm2m_acl_entry_t lwm2m_acl_entry_t;
typedef struct lwm2m_attributes_t lwm2m_attributes_t;

/* Create permission bit of an access-control entry. */
#define LWM2M_ACL_CREATE 16u
/* Write kinds. */
#define LWM2M_WRITE_PARTIAL_UPDATE 2
#define LWM2M_WRITE_REPLACE 3

/* What an object's plain operation is told of the request it serves: the
 * resource instance (255 none), the write kind, the Block1 bookkeeping and
 * the requesting server. Outside a request: 255, 0, no block, null. */
typedef struct lwm2m_request_call_t {
    uint16_t resource_instance_id;
    uint8_t method;
    uint8_t block1_more;
    uint32_t block1_num;
    uint16_t block1_size;
    uint32_t block1_offset;
    lwm2m_server_t *server;
} lwm2m_request_call_t;
const lwm2m_request_call_t *lwm2m_request_call(void);
/* The Block1 bookkeeping of the request about to be written; the write
 * hands it to the object and forgets it. */
void lwm2m_request_call_block1(uint32_t num, uint8_t more, uint16_t size, uint32_t offset);

/* The access-control instance of the URI's object instance; null when
 * none or the URI names no instance. */
lwm2m_acl_instance_t *get_acc_cl_objectinst(lwm2m_context_t *context, const lwm2m_uri_t *uri);
/* The object-level instance (owner 65535) of the URI's object, or null. */
lwm2m_acl_instance_t *get_acc_cl_object(lwm2m_context_t *context, const lwm2m_uri_t *uri);
/* The active server's entry, else the default entry (id 0) when first. */
lwm2m_acl_entry_t *get_acc_cl_resourceinst(lwm2m_context_t *context, lwm2m_acl_instance_t *instance);
/* 68 allowed, 129 refused, 128 null arguments. */
int checkAuthForRead(lwm2m_context_t *context, const lwm2m_uri_t *uri);
/* By request type (1, 8, 9 read; 2, 3 write; 6 execute; 7 delete; 12
 * create): 0 allowed, 129 refused, 128 any other type. */
int validate_ex_object_permissions(lwm2m_context_t *context, const lwm2m_uri_t *uri, int request_type);

/* Each answers the CoAP code of the operation. */
int object_readData(lwm2m_context_t *context, lwm2m_uri_t *uri, int *count, lwm2m_data_t **values,
                    lwm2m_server_t *server);
/* Reads and serialises in *format (which may become JSON); the values stay
 * the caller's (lwm2m_data_free) when values is given, else are freed. */
int object_read(lwm2m_context_t *context, lwm2m_uri_t *uri, uint16_t *format, uint8_t **buffer, size_t *length,
                lwm2m_data_t **values, int *count, lwm2m_server_t *server);
int object_write(lwm2m_context_t *context, lwm2m_uri_t *uri, uint16_t format, const uint8_t *payload, size_t length,
                 uint8_t kind);
int object_execute(lwm2m_context_t *context, lwm2m_uri_t *uri, const uint8_t *buffer, size_t length);
/* On 65 the URI carries the new instance. */
int object_create(lwm2m_context_t *context, lwm2m_uri_t *uri, uint16_t format, const uint8_t *payload, size_t length);
int object_delete(lwm2m_context_t *context, lwm2m_uri_t *uri);
int object_discover(lwm2m_context_t *context, lwm2m_uri_t *uri, uint8_t **buffer, size_t *length,
                    lwm2m_server_t *server);
int object_checkReadable(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_attributes_t *attributes);
int object_checkNumeric(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_attributes_t *attributes);
/* Bootstrap: no access control. */
int object_delete_bootstrap(lwm2m_context_t *context, lwm2m_uri_t *uri);
int object_createInstance(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_data_t *instance);
int object_writeInstance(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_data_t *instance, uint8_t kind);
/* 1 when the object or the instance is absent (or no context), else 0. */
int object_isInstanceNew(lwm2m_context_t *context, uint16_t object_id, uint16_t instance_id);

/* A device-management request on a standard or an extensible object;
 * fills the response and answers its CoAP code. */
int dm_handleRequest(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                     zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response);
int dm_handleRequest_ExObj(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                           zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response);
/* A RST from a server. */
void handle_reset(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message);

#ifdef __cplusplus
}
#endif
