/*
 * What the stand-in for the power votes recorded, for tests of the drivers
 * that vote (until the power framework exists).
 */
#pragma once

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct npa_pending_client {
    const char *resource;
    const char *name;
    npa_client_type type;
    npa_resource_state state;   /* the request in force */
    int active;                 /* a request is in force */
    uint32_t requests;          /* requests issued */
} npa_pending_client;

/* The live client of that name on that resource: 0, or -1 when none. */
int npa_pending_find(const char *resource, const char *client, npa_pending_client *out);
/* 1 when the marker was defined. */
int npa_pending_marker_defined(const char *marker_name);
/* Forgets every client and marker. */
void npa_pending_reset(void);

#ifdef __cplusplus
}
#endif
