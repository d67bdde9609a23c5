/*
 * Power votes: a client is one voter on one named resource; it issues
 * requests (a scalar state here) and completes or cancels them when it no
 * longer needs the resource.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t npa_resource_state;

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

struct npa_client;
typedef struct npa_client *npa_client_handle;

/* Called with (context, 0, resource name, name length) once the resource
 * exists. */
typedef void (*npa_callback)(void *context, unsigned int event_type, void *data,
                             unsigned int data_size);

/* A client of the named resource, or null (no such resource, or not a client
 * type). The client name is kept, not copied. value and ref go to the
 * resource's plugin (0 for the standard ones). */
npa_client_handle npa_create_sync_client_ex(const char *resource_name, const char *client_name,
                                            npa_client_type type, unsigned int value, void *ref);
static inline npa_client_handle npa_create_sync_client(const char *resource_name,
                                                       const char *client_name,
                                                       npa_client_type type) {
    return npa_create_sync_client_ex(resource_name, client_name, type, 0, NULL);
}
void npa_destroy_client(npa_client_handle client);

void npa_issue_scalar_request(npa_client_handle client, npa_resource_state state);
/* Drops the client's request. */
void npa_complete_request(npa_client_handle client);
void npa_cancel_request(npa_client_handle client);

/* Publishes a name that carries no state, as a start-up milestone others
 * wait for. A null name or one longer than 63 characters is fatal. */
#define NPA_MAX_MARKER_NAME 63u
void npa_define_marker(const char *marker_name);

/* Calls back once the resource exists: at once, on the caller's thread,
 * when it exists already. */
void npa_resource_available_cb(const char *resource_name, npa_callback callback, void *context);

#ifdef __cplusplus
}
#endif
