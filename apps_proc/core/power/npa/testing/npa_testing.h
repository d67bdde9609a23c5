/*
 * NPA support for tests: forgetting the graph of a rebuilt chip (its records
 * live in the system heap, which a new chip replaces), and reading a
 * client's vote from the graph.
 */
#pragma once

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct npa_testing_client {
    const char *resource;
    const char *name;
    npa_client_type type;
    npa_resource_state state;   /* its active request */
    int active;                 /* the active request is nonzero */
    uint32_t requests;          /* requests issued (completions not counted) */
} npa_testing_client;

/* The live client of that name on that resource (newest first): 0, or -1
 * when none. */
int npa_testing_find(const char *resource, const char *client, npa_testing_client *out);
/* Forgets every node, client and event without freeing them. */
void npa_testing_forget_all(void);
/* Free elements of NPA's pools: resources, internal data, clients, events,
 * links (0..4). */
uint32_t npa_testing_pool_free(uint32_t pool);

#ifdef __cplusplus
}
#endif
