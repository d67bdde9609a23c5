/*
 * The resource side of NPA: nodes and their resources, the aggregation
 * plugins, driver-side operations, queries through links, remote resources,
 * resource logs, dynamic nodes and NPA's list.
 *
 * A node owns one or more resources, one driver function and one lock, and
 * depends on other resources; it is created once all of them exist, so
 * definitions may come in any order. The driver runs under the node lock and
 * returns the state the resource takes.
 */
#pragma once

#include <stdint.h>

#include "core_mutex.h"
#include "npa.h"
#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct npa_resource npa_resource;
typedef struct npa_client npa_client;
typedef struct npa_link npa_link;

/* Resource attributes. */
#define NPA_RESOURCE_DRIVER_UNCONDITIONAL 0x1u
#define NPA_RESOURCE_SINGLE_CLIENT 0x2u
#define NPA_RESOURCE_VECTOR_STATE 0x4u
#define NPA_RESOURCE_INTERPROCESS_ACCESS_ALLOWED 0x8u
#define NPA_RESOURCE_REMOTE 0x10u
#define NPA_RESOURCE_REMOTE_NO_INIT 0x40u
#define NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE 0x80u
#define NPA_RESOURCE_FORCE_DRIVER_ONCE 0x200u
#define NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE 0x800u
#define NPA_RESOURCE_ENABLE_PREPOST_CHANGE_EVENTS 0x1000u
#define NPA_RESOURCE_IMPULSE_UNCONDITIONAL 0x2000u

/* Node attributes. */
#define NPA_NODE_NO_LOCK 0x1u
#define NPA_NODE_DISABLEABLE 0x2u

/* A dependency that only delays creation: no client is made on it. */
#define NPA_NO_CLIENT 0x7FFFFFFFu

typedef npa_resource_state (*npa_resource_driver_fcn)(npa_resource *resource, npa_client *client,
                                                      npa_resource_state state);
typedef npa_resource_state (*npa_resource_update_fcn)(npa_resource *resource, npa_client *client);
typedef npa_query_status (*npa_resource_query_fcn)(npa_resource *resource, unsigned int id,
                                                   npa_query_type *result);
typedef npa_query_status (*npa_link_query_fcn)(npa_link *link, unsigned int id,
                                               npa_query_type *result);

typedef struct npa_resource_plugin {
    npa_resource_update_fcn update_fcn;
    uint32_t supported_clients;
    void (*create_client_fcn)(npa_client *client);
    void (*destroy_client_fcn)(npa_client *client);
    unsigned int (*create_client_ex_fcn)(npa_client *client, unsigned int value, void *pointer);
    void (*cancel_client_fcn)(npa_client *client);
} npa_resource_plugin;

typedef struct npa_resource_definition {
    const char *name;
    const char *units;
    npa_resource_state max;
    const npa_resource_plugin *plugin;
    unsigned int attributes;
    void *data;
    npa_resource_query_fcn query_fcn;
    npa_link_query_fcn link_query_fcn;
    npa_resource *handle;
} npa_resource_definition;

typedef struct npa_node_dependency {
    const char *name;
    npa_client_type client_type;
    npa_client_handle handle;
} npa_node_dependency;

typedef struct npa_node_definition {
    const char *name;
    npa_resource_driver_fcn driver_fcn;
    unsigned int attributes;
    void *data;
    unsigned int dependency_count;
    npa_node_dependency *dependencies;
    unsigned int resource_count;
    npa_resource_definition *resources;
} npa_node_definition;

/* Class aggregates: 0 required, 1 suppressible, 2 suppressible2. */
typedef struct npa_resource_internal_state {
    npa_resource_state aggregate[3];
    npa_resource_state combined;     /* classes 0 and 1 folded */
    uint32_t nonzero[3];             /* binary plugin: clients with a nonzero request */
} npa_resource_internal_state;

struct npa_event_header;
struct npa_resource_internal_data;

struct npa_resource {
    npa_resource_definition *definition;   /* null while a placeholder */
    npa_node_definition *node;
    unsigned int index;
    npa_client *clients;                   /* newest first */
    struct npa_event_header *events;
    struct npa_event *waiting;             /* placeholder: callbacks, newest first */
    const npa_resource_plugin *active_plugin;
    npa_resource_state request_state;
    npa_resource_state active_state;
    npa_resource_internal_state internal_state;
    npa_resource_state *state_vector;
    npa_resource_state *required_state_vector;
    npa_resource_state *suppressible_state_vector;
    npa_resource_state *suppressible2_state_vector;
    npa_resource_state *overall_state_vector;
    npa_resource_state active_max;
    npa_resource_state_delta active_headroom;
    CoreMutex *node_lock;
    CoreMutex *event_lock;
    struct npa_resource_internal_data *internal;
    uint32_t sequence;                     /* +256 per processed request; 0x2 disabled */
    ulog_handle log;
};

typedef struct npa_work_request {
    npa_resource_state state;              /* a vector's element count */
    npa_resource_state *pointer;           /* a vector's elements */
} npa_work_request;

struct npa_async_data;

struct npa_client {
    npa_client *prev, *next;
    const char *name;
    const char *resource_name;             /* as created: an alias stays the alias */
    npa_resource *resource;
    void *resource_data;
    npa_client_type type;
    npa_work_request work[2];
    npa_work_request pending_request;
    unsigned int index;                    /* the active work slot */
    uint32_t sequence;                     /* bit 0: the last request was unchanged */
    struct npa_async_data *async;
    ulog_handle log;
    unsigned int request_attr;
    void (*issue_request)(npa_client *client, int changed);
    uint32_t issued;                       /* requests issued, for diagnosis */
};

/* The client's active request and the slot its next one goes to. */
#define NPA_ACTIVE_REQUEST(c) ((c)->work[(c)->index])
#define NPA_PENDING_REQUEST(c) ((c)->work[(c)->index ^ 1u])

/* ---- nodes and names ------------------------------------------------------- */

/* Defines every resource of the node with its initial state (0 without an
 * array), creates it at once or once its dependencies exist, then calls
 * callback(context, 0, node name, length). */
void npa_define_node(npa_node_definition *node, const npa_resource_state *initial_states,
                     npa_callback callback, void *context);
void npa_alias_resource(const char *resource_name, const char *alias_name, npa_callback callback,
                        void *context);
npa_link *npa_find_link(const char *name);
npa_resource *npa_find_resource(const char *name);
npa_resource *npa_find_created_resource(const char *name);
npa_link *npa_find_created_link(const char *name);
npa_resource *npa_link_resource(npa_link *link);
const char *npa_link_name(const npa_link *link);

void npa_assign_resource_state(npa_resource *resource, npa_resource_state state);
void npa_resource_lock(npa_resource *resource);
int npa_resource_trylock(npa_resource *resource);
void npa_resource_unlock(npa_resource *resource);
unsigned int npa_resource_has_attribute(const npa_resource *resource, unsigned int mask);
void npa_resource_add_attribute(npa_resource *resource, unsigned int mask);

/* A driver's votes on a dependency reached through a required and a
 * suppressible client of one resource, with one driver call there. */
void npa_issue_dependency_request(npa_client_handle current, npa_client_handle dependency[2],
                                  npa_resource_state required, npa_resource_state suppressible);
void npa_issue_dependency_vector_request(npa_client_handle current,
                                         npa_client_handle dependency[2], unsigned int num_elems,
                                         npa_resource_state *required,
                                         npa_resource_state *suppressible);

/* ---- dynamic nodes and plugin changes ---------------------------------------- */

void npa_enable_node(npa_node_definition *node, const npa_resource_state *initial_states);
void npa_disable_node(npa_node_definition *node);
void npa_change_resource_plugin(const char *resource_name, const npa_resource_plugin *plugin);

/* ---- plugins ----------------------------------------------------------------- */

#define NPA_STANDARD_PLUGINS 10u
/* binary, min, max, sum, identity, always max, impulse, or, and, no clients */
extern const npa_resource_plugin npa_standard_plugins[NPA_STANDARD_PLUGINS];
extern const npa_resource_plugin npa_binary_plugin;
extern const npa_resource_plugin npa_min_plugin;
extern const npa_resource_plugin npa_max_plugin;
extern const npa_resource_plugin npa_sum_plugin;
extern const npa_resource_plugin npa_identity_plugin;
extern const npa_resource_plugin npa_always_on_plugin;
extern const npa_resource_plugin npa_impulse_plugin;
extern const npa_resource_plugin npa_or_plugin;
extern const npa_resource_plugin npa_and_plugin;
extern const npa_resource_plugin npa_no_client_plugin;
#define NPA_CLIENT_STANDARD_TYPES 0x8B42u

/* ---- events and queries ---------------------------------------------------------- */

void npa_dispatch_custom_events(npa_resource *resource, unsigned int type_bits, void *payload);
void npa_post_custom_events(npa_resource *resource, unsigned int type_bits, void *payload);
void npa_post_custom_event(npa_event_handle event, unsigned int type_bits, void *payload);
void npa_trigger_custom_event(npa_event_handle event, unsigned int type, void *payload);
npa_event_handle npa_find_event(npa_resource *resource, unsigned int trigger_mask);
npa_event_handle npa_next_event(npa_event_handle event, unsigned int trigger_mask);
npa_query_status npa_query_resource(npa_resource *resource, uint32_t id, npa_query_type *result);
npa_query_status npa_query_link(npa_link *link, uint32_t id, npa_query_type *result);
npa_query_status npa_query_client_resource(npa_client_handle client, uint32_t id,
                                           npa_query_type *result);

/* ---- remote resources ------------------------------------------------------------- */

typedef struct npa_remote_resource_definition {
    const char *local_resource_name;
    const char *remote_resource_name;
    const char *protocol_type;
    const npa_resource_plugin *plugin;
    npa_resource_driver_fcn driver_fcn;     /* one of the three below */
    const char *units;
    npa_resource_state max;
    unsigned int attributes;
    void *data;
    npa_resource *handle;
} npa_remote_resource_definition;

/* The three remote kinds: plain; no initial vote; every request passed on
 * through the identity plugin. Each returns the requested state. */
npa_resource_state npa_remote_driver(npa_resource *resource, npa_client *client,
                                     npa_resource_state state);
npa_resource_state npa_remote_no_initial_request_driver(npa_resource *resource, npa_client *client,
                                                        npa_resource_state state);
npa_resource_state npa_remote_passthrough_driver(npa_resource *resource, npa_client *client,
                                                 npa_resource_state state);

/* What a protocol resource gets, as a reference, with query id 1025: it
 * defines `node` with `initial_state` and npa_remote_resource_created as
 * the callback, passing this record as the context. */
typedef struct npa_remote_continuation {
    npa_node_definition *node;
    npa_resource_state initial_state;
    npa_callback callback;
    void *context;
    npa_remote_resource_definition *definition;
} npa_remote_continuation;

void npa_remote_define_resource_cb(npa_remote_resource_definition *definition,
                                   npa_resource_state initial_state, npa_callback callback,
                                   void *context);
void npa_remote_resource_created(void *continuation, unsigned int event_type, void *data,
                                 unsigned int data_size);

/* ---- resource logs ------------------------------------------------------------------ */

/* A pattern is one full name, or a prefix ending in a slash or a backslash
 * and then "...". 0, or -1. "NPA Log" cannot be removed. */
int npa_add_resource_log(const char *log_name, const char *resource_pattern);
int npa_remove_resource_log(const char *log_name, const char *resource_pattern);
/* A log attached to one resource and taken off it (the npa_log module's
 * npa_log_attach and npa_log_detach). */
int npa_add_resource_log_handle(const char *log_name, npa_resource *resource);
int npa_remove_resource_log_handle(const char *log_name, npa_resource *resource);

/* ---- start-up ---------------------------------------------------------------------- */

/* The start-up function "npa": runs once. */
void npa_init(void);
/* Defines the marker "/init/timer". */
void npa_timer_init(void);

/* ---- NPA's list ---------------------------------------------------------------------- */

typedef struct npa_list_elem {
    struct npa_list_elem *next;
    void *data;
} npa_list_elem;

typedef struct npa_list_header {
    npa_list_elem *head;
    npa_list_elem *tail;
} npa_list_header;

void npa_list_init(void);
void *npa_list_push_front(npa_list_header *list, void *data);  /* the old first element's data */
void *npa_list_pop_front(npa_list_header *list);
void npa_list_push_back(npa_list_header *list, void *data);
void *npa_list_find(const npa_list_header *list, const void *data);
void npa_list_remove(npa_list_header *list, const void *data);
void npa_list_for_each(const npa_list_header *list, void (*fn)(void *data));
void npa_list_for_each_ctx(const npa_list_header *list, void (*fn)(void *data, void *context),
                           void *context);
void npa_list_clear(npa_list_header *list);
void npa_list_clear_with(npa_list_header *list, void (*fn)(void *data));

#ifdef __cplusplus
}

#include <string>

/* apps.ctl "npa": one line per created name (units, active state, active
 * max, request state, clients); with a name, that resource's clients and
 * events. */
std::string npa_report(const char *name);
#endif
