/*
 * Power votes: a client is one voter on one named resource; it issues
 * requests (a scalar state, a vector, an impulse, a limit on the maximum)
 * and completes or cancels them when it no longer needs the resource.
 * Events tell code about a resource without voting on it; queries read its
 * numbers.
 *
 * Misuse (a null or dead handle, a wrong client type for an operation, a
 * name longer than 63 characters) is fatal; only client creation reports
 * failure, by returning null.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t npa_resource_state;
typedef int32_t npa_resource_state_delta;

/* Client types (bit values). Any other value is not a client type. */
typedef uint32_t npa_client_type;
#define NPA_CLIENT_RESERVED1 0x1u
#define NPA_CLIENT_RESERVED2 0x2u
#define NPA_CLIENT_CUSTOM1 0x4u
#define NPA_CLIENT_CUSTOM2 0x8u
#define NPA_CLIENT_CUSTOM3 0x10u
#define NPA_CLIENT_CUSTOM4 0x20u
#define NPA_CLIENT_REQUIRED 0x40u
#define NPA_CLIENT_ISOCHRONOUS 0x80u
#define NPA_CLIENT_IMPULSE 0x100u
#define NPA_CLIENT_LIMIT_MAX 0x200u
#define NPA_CLIENT_VECTOR 0x400u
#define NPA_CLIENT_SUPPRESSIBLE 0x800u
#define NPA_CLIENT_SUPPRESSIBLE_VECTOR 0x1000u
#define NPA_CLIENT_CUSTOM5 0x2000u
#define NPA_CLIENT_CUSTOM6 0x4000u
#define NPA_CLIENT_SUPPRESSIBLE2 0x8000u
#define NPA_CLIENT_SUPPRESSIBLE2_VECTOR 0x10000u

/* Names are paths of at most this many characters. */
#define NPA_MAX_NAME 63u
#define NPA_MAX_MARKER_NAME NPA_MAX_NAME
/* A request of this state stands for the resource's maximum. */
#define NPA_MAX_STATE 0xFFFFFFFFu

/* Request attributes, for the next request only. */
#define NPA_REQUEST_FIRE_AND_FORGET 0x1u   /* do not wait for the effect */
#define NPA_REQUEST_NEXT_AWAKE 0x2u        /* power-processor votes go to the next-active set */
#define NPA_REQUEST_CHANGED_TYPE 0x4u      /* set by NPA: moved between required and suppressible */
#define NPA_REQUEST_DROP_VOTE 0x10u        /* set by NPA: a completion or cancellation */

struct npa_client;
typedef struct npa_client *npa_client_handle;
struct npa_resource;
struct npa_link;
struct npa_event;
typedef struct npa_event *npa_event_handle;

/* callback(context, event type, data, data size). Event type 0: the name
 * (size: its length) exists. */
typedef void (*npa_callback)(void *context, unsigned int event_type, void *data,
                             unsigned int data_size);

/* ---- clients -------------------------------------------------------------- */

/* A client of the named, created resource, or null (no such resource, not a
 * client type, a type the resource refuses, a second client of a type on a
 * single-client resource, the plugin refused it). The client name is kept,
 * not copied. value and ref go to the plugin's extended create function (0
 * for the standard ones; the three-argument form below passes those). */
npa_client_handle npa_create_sync_client(const char *resource_name, const char *client_name,
                                         npa_client_type type, unsigned int value, void *ref);
/* The same, with requests processed on NPA's worker; callback(context, 0,
 * client, 4) after each. */
npa_client_handle npa_create_async_client(const char *resource_name, const char *client_name,
                                          npa_client_type type, npa_callback callback,
                                          void *context, unsigned int value, void *ref);
/* Completes the request and frees the client; null is ignored. */
void npa_destroy_client(npa_client_handle client);
void npa_set_client_type_required(npa_client_handle client);
void npa_set_client_type_suppressible(npa_client_handle client);

/* ---- requests ------------------------------------------------------------- */

void npa_issue_scalar_request(npa_client_handle client, npa_resource_state state);
void npa_issue_scalar_request_unconditional(npa_client_handle client, npa_resource_state state);
void npa_modify_request(npa_client_handle client, npa_resource_state_delta delta);
void npa_issue_impulse_request(npa_client_handle client);
void npa_issue_vector_request(npa_client_handle client, unsigned int num_elems,
                              npa_resource_state *vector);
void npa_issue_internal_request(npa_client_handle client);
void npa_issue_limit_max_request(npa_client_handle client, npa_resource_state max);
/* Drops the client's request. */
void npa_complete_request(npa_client_handle client);
void npa_cancel_request(npa_client_handle client);

void npa_set_request_attribute(npa_client_handle client, unsigned int attributes);
unsigned int npa_request_has_attribute(npa_client_handle client, unsigned int attributes);
unsigned int npa_get_request_attributes(npa_client_handle client);
void npa_pass_request_attributes(npa_client_handle current, npa_client_handle dependency);
void npa_clear_request_attributes(npa_client_handle client, unsigned int attributes);

/* ---- names ------------------------------------------------------------------ */

/* Publishes a name that carries no state, as a start-up milestone others
 * wait for. A null name or one longer than 63 characters is fatal. */
void npa_define_marker(const char *marker_name);
/* Only attribute 8 is allowed. */
void npa_define_marker_with_attributes(const char *marker_name, unsigned int attributes);

/* Calls back once the name exists: at once, on the caller's thread, when it
 * exists already. */
void npa_resource_available_cb(const char *resource_name, npa_callback callback, void *context);
/* callback(context, 0, names, count) once all of them exist. */
void npa_resources_available(const char *const *names, unsigned int count, npa_callback callback,
                             void *context);
/* Called for every created name, now and later. */
void npa_add_resource_listener(npa_callback callback, void *context);
/* 0 when the name is created (a resource, an alias or a marker), else 2. */
int npa_resource_exists(const char *resource_name);

/* ---- events ------------------------------------------------------------------ */

/* Triggers; values of 16 and above are a mask of custom event types. */
#define NPA_TRIGGER_RESERVED_EVENT_0 0u
#define NPA_TRIGGER_RESERVED_EVENT_1 1u
#define NPA_TRIGGER_RESERVED_EVENT_2 2u
#define NPA_TRIGGER_CHANGE_EVENT 3u
#define NPA_TRIGGER_WATERMARK_EVENT 4u
#define NPA_TRIGGER_THRESHOLD_EVENT 5u

/* Event types a callback receives. */
#define NPA_EVENT_RESOURCE_AVAILABLE 0u
#define NPA_EVENT_OBSERVER 1u
#define NPA_EVENT_RESERVED2 2u
#define NPA_EVENT_HI_WATERMARK 3u
#define NPA_EVENT_LO_WATERMARK 4u
#define NPA_EVENT_CHANGE 5u
#define NPA_EVENT_THRESHOLD_LO 6u
#define NPA_EVENT_THRESHOLD_NOMINAL 7u
#define NPA_EVENT_THRESHOLD_HI 8u
#define NPA_EVENT_PRE_CHANGE 256u
#define NPA_EVENT_POST_CHANGE 512u

/* Data of events 3 to 8. */
typedef struct npa_event_data {
    const char *resource_name;
    npa_resource_state state;
    npa_resource_state_delta headroom;
} npa_event_data;

/* Data of events 256 and 512. */
typedef struct npa_prepost_change_data {
    const char *resource_name;
    npa_resource_state from_state;
    npa_resource_state to_state;
    void *data;
} npa_prepost_change_data;

npa_event_handle npa_create_event_cb(const char *resource_name, const char *event_name,
                                     unsigned int trigger_type, npa_callback callback,
                                     void *context);
/* A null resource name makes a free-standing custom event. */
npa_event_handle npa_create_custom_event(const char *resource_name, const char *event_name,
                                         unsigned int mask, void *extra, npa_callback callback,
                                         void *context);
void npa_destroy_event_handle(npa_event_handle event);
void npa_destroy_custom_event(npa_event_handle event);
void npa_set_event_watermarks(npa_event_handle event, npa_resource_state_delta hi,
                              npa_resource_state_delta lo);
void npa_set_event_thresholds(npa_event_handle event, npa_resource_state lo, npa_resource_state hi);
int npa_add_event_observer(const char *resource_name, npa_callback callback, void *context);
int npa_remove_event_observer(const char *resource_name, npa_callback callback, void *context);
void npa_post_reserved_event(npa_event_handle event, int has_value, uint32_t value);

/* ---- queries ----------------------------------------------------------------- */

#define NPA_QUERY_CURRENT_STATE 0u
#define NPA_QUERY_CLIENT_ACTIVE_REQUEST 1u
#define NPA_QUERY_ACTIVE_MAX 2u
#define NPA_QUERY_RESOURCE_MAX 3u
#define NPA_QUERY_RESOURCE_DISABLED 4u
#define NPA_QUERY_REQUEST_STATE 6u
#define NPA_QUERY_RESOURCE_ATTRIBUTES 1024u
#define NPA_QUERY_NODE_ATTRIBUTES 1025u

#define NPA_QUERY_TYPE_STATE 0u
#define NPA_QUERY_TYPE_VALUE 1u
#define NPA_QUERY_TYPE_REFERENCE 3u
#define NPA_QUERY_TYPE_VECTOR 5u

typedef unsigned int npa_query_status;
#define NPA_QUERY_SUCCESS 0u
#define NPA_QUERY_UNSUPPORTED_QUERY_ID 1u
#define NPA_QUERY_UNKNOWN_RESOURCE 2u
#define NPA_QUERY_NULL_POINTER 3u

typedef struct npa_query_type {
    uint32_t type;
    union {
        npa_resource_state state;
        uint32_t value;
        void *reference;
        npa_resource_state *vector;
    } data;
} npa_query_type;

npa_query_status npa_query_by_name(const char *resource_name, uint32_t id, npa_query_type *result);
npa_query_status npa_query_by_client(npa_client_handle client, uint32_t id, npa_query_type *result);

#ifdef __cplusplus
}

/* The shorthands without plugin arguments. */
inline npa_client_handle npa_create_sync_client(const char *resource_name, const char *client_name,
                                                npa_client_type type) {
    return npa_create_sync_client(resource_name, client_name, type, 0, nullptr);
}
inline npa_client_handle npa_create_async_client(const char *resource_name,
                                                 const char *client_name, npa_client_type type,
                                                 npa_callback callback, void *context) {
    return npa_create_async_client(resource_name, client_name, type, callback, context, 0, nullptr);
}
#endif
