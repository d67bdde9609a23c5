// NPA's records and the graph-wide state shared by its files.
#pragma once

#include <atomic>
#include <cstdint>

#include "core_mutex.h"
#include "core_object_queue.h"
#include "core_pool.h"
#include "err.h"
#include "npa.h"
#include "npa_resource.h"
#include "ulog.h"
#include "ulog_front.h"

// Internal data flags.
constexpr uint32_t kForwardsSuppressible = 0x1;
constexpr uint32_t kForwardsSuppressible2 = 0x2;
constexpr uint32_t kAcceptsSuppressible2 = 0x4;

// Sequence bit of a disabled resource; client sequence bit of a skipped request.
constexpr uint32_t kSequenceDisabled = 0x2;
constexpr uint32_t kSequenceUnchanged = 0x1;
constexpr uint32_t kSequenceStep = 256;

// Event trigger word bits.
constexpr uint32_t kEventDestroying = 0x80000000u;
constexpr uint32_t kEventNoValidMarks = 0x40000000u;
constexpr uint32_t kTriggerMask = 0x3FFFFFFFu;
constexpr uint32_t kCustomEventMin = 16;

constexpr uint32_t kClientTypes = 0x1FFFFu;
constexpr uint32_t kVectorTypes =
    NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR | NPA_CLIENT_SUPPRESSIBLE2_VECTOR;

struct npa_resource_internal_data {
    uint32_t flags;
    uint64_t longest_request;
    uint64_t requests;
};

struct npa_event {
    npa_event *prev, *next;
    uint32_t trigger;
    const char *name;
    npa_resource *resource;
    npa_resource_state_delta lo, hi;
    npa_callback callback;
    void *context;
    void *extra;
    void *dispatch;
};

struct npa_event_header {
    npa_event *list;
    npa_event *observers;
    std::atomic<uint32_t> state_events;
    uint32_t observer_count;
    uint32_t reserved2;
    std::atomic<uint32_t> custom_events;
};

struct npa_link {
    npa_link *next, *prev;
    const char *name;
    npa_resource *resource;
};

struct npa_async_data {
    npa_callback callback;
    void *context;
    unsigned int request_attr;
};

namespace npa {

enum PoolKind { kPoolResources, kPoolInternal, kPoolClients, kPoolEvents, kPoolLinks, kPoolCount };

// A node definition's walk over its dependencies.
struct Continuation {
    npa_callback callback;
    void *context;
    npa_node_definition *node;
    unsigned int index;
};

struct Graph {
    bool ready;        // locks, log and pools made
    bool started;      // npa_init ran
    ulog_handle log;
    CoreObjectQueue *event_queue;
    CoreObjectQueue *async_queue;
    npa_resource *in_stm;
    CoreMutex *graph_lock;
    CoreMutex *event_lock;   // shared by resources without events of their own
    npa_link *names;
    npa_link *replaced;      // links whose placeholder was just replaced
    npa_list_header listeners;
    CorePool pools[kPoolCount];
};

Graph &graph();
// Makes the graph's locks, log and pools on first use.
void ready();

void *pool_alloc(PoolKind kind);
void pool_free(PoolKind kind, void *p);
uint32_t pool_free_count(PoolKind kind);

// The records every marker shares.
npa_resource *marker_resource(bool global);
bool is_marker(const npa_resource *r);
bool is_created(const npa_resource *r);

// Name checks (fatal).
void check_name(const char *name);
bool name_equal(const char *a, const char *b);

// Under the graph lock.
npa_link *find_link_locked(const char *name);

// Drain the queue of replaced placeholders.
void drain_placeholders();

// The request path.
void process_request(npa_client *client);
void assign_state(npa_resource *r, npa_resource_state state);
void finish_request(npa_client *client);
npa_client *new_client(const char *resource_name, const char *client_name, npa_client_type type,
                       unsigned int value, void *ref, npa_async_data *async);
void sync_issue(npa_client *client, int changed);
// The async-client queue's handler: one asynchronous request.
int32_t async_handler(void *item);
const char *client_type_name(npa_client_type type);

// Events.
npa_event *new_event(const char *name, npa_resource *r, uint32_t trigger, npa_callback cb, void *ctx);
void post_state_change(npa_resource *r, npa_resource_state old_state, npa_resource_state new_state,
                       npa_resource_state_delta old_headroom, npa_resource_state_delta new_headroom);
void ensure_event_header(npa_resource *r);
void dispatch_prepost(npa_resource *r, uint32_t type, npa_resource_state from,
                      npa_resource_state to);

// Plugins.
uint32_t client_class(npa_client_type type);

// Takes "NPA Log" out of a resource's log set (refused to everyone else).
int remove_npa_log(const char *resource_name);

// Node locks that another thread may release (dynamic nodes).
CoreMutex *node_lock_create();
void node_lock_force_release(CoreMutex *m);

// Logging into "NPA Log" (or a resource's set).
// Log arguments are 32-bit words: a string goes as its address's word.
inline uint32_t word(const void *p) { return uint32_t(uintptr_t(p)); }
inline uint32_t log_word(const void *p) { return word(p); }
inline uint32_t log_word(uint32_t v) { return v; }
inline uint32_t log_word(int32_t v) { return uint32_t(v); }
inline uint32_t log_word(uint64_t v) { return uint32_t(v); }
inline uint32_t log_word(int64_t v) { return uint32_t(v); }
template <typename... A>
inline void log(ulog_handle h, const char *fmt, A... args) {
    if (h != nullptr) ulog_realtime_printf(h, sizeof...(A), fmt, log_word(args)...);
}

// A fatal misuse of NPA.
#define NPA_FATAL(a, b, c) ERR_FATAL(a, b, c)

}  // namespace npa
