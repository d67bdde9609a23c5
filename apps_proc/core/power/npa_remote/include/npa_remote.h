/*
 * Remote request records: what a power resource served by the power
 * processor sends with each request, built over the few resource fields
 * they need.
 */
#pragma once

#include <stdint.h>

#include "kvp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resource flag: its requests carry no key-value buffer. */
#define NPA_REMOTE_NO_KVP 0x4u
/* Bytes of a request's key-value buffer. */
#define NPA_REMOTE_KVP_SIZE 24u

typedef struct npa_remote_request {
    uint32_t words[2];          /* the resource's, as they were */
    uint32_t resource_type;     /* up to four characters, first in the low byte */
    kvp_t *kvp;                 /* null with NPA_REMOTE_NO_KVP */
} npa_remote_request;

/* The fields of a resource the record is built from. */
typedef struct npa_remote_resource {
    uint32_t words[2];          /* handed to every request */
    const char *type_name;      /* its first four characters name the resource type */
    uint32_t flags;             /* NPA_REMOTE_* */
    npa_remote_request *request; /* attached by npa_remote_request_attach */
} npa_remote_resource;

/* The pool of the records; once, before the first attach. */
void npa_remote_init(void);
/* Takes a record from the pool, fills it from the resource and attaches it;
 * the record. A null resource, no record and no key-value buffer are
 * fatal, as is an attach before npa_remote_init. */
npa_remote_request *npa_remote_request_attach(npa_remote_resource *resource);

#ifdef __cplusplus
}
#endif
