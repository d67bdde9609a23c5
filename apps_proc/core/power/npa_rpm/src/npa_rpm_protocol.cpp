// The power-processor protocol: remote resources' votes into the client's
// sets, with the requester waiting for the active acknowledgement.
#include <string.h>

#include "core_pool.h"
#include "err.h"
#include "kvp.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "rpm.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace {

// Turns the states the graph aggregates for remote resources into key-value posts to the active,
// next-active and sleep sets. A resource's first driver call goes to protocol_driver, which builds
// its RemoteData, installs request_driver for later calls and posts the initial votes. Next-active
// votes past the budget, and sleep votes caused by next-awake requests, queue on two lists in the
// shared State until npa_rpm_flush_deferred sends them. The protocol's own node must be
// initialised before a remote resource, because its first call sets up the pool.
constexpr uint32_t kNasBudget = 800;
constexpr uint32_t kScalarStream = 24;
constexpr uint32_t kKeyMax = RPM_RESOURCE_TYPE('m', 'a', 'x', 0);
// A request with either attribute returns without waiting; its message id is kept in pending
// instead.
constexpr uint32_t kNoCompletionWait = NPA_REQUEST_DROP_VOTE | NPA_REQUEST_FIRE_AND_FORGET;

// One per remote resource, reached through node->data. The two flags mirror membership of the
// deferred lists, so a resource is queued at most once on each.
struct RemoteData {
    uint32_t type;
    uint32_t id;
    uint32_t key;
    kvp_t *kvp;
    uint32_t pending;      // sent without waiting, 0 when none
    bool deferred_nas;     // on the deferred next-active list
    bool deferred_sleep;
};

using WaitFn = void (*)(uint32_t);

struct State {
    bool pool_ready;
    CorePool pool;
    // How a requester waits for a message, for all resources alike; polling_driver switches it.
    WaitFn wait;
    uint32_t nas_size;
    uint32_t deferred_count;
    npa_list_header deferred_nas;
    npa_list_header deferred_sleep;
};
State g = {false, {}, rpm_barrier, 0, 0, {}, {}};

template <typename... A>
void log(npa_resource *r, const char *fmt, A... args) {
    if (r != nullptr && r->log != nullptr) ulog_realtime_printf(r->log, sizeof...(A), fmt, uint32_t(uintptr_t(args))...);
}

RemoteData *data_of(npa_resource *r) { return static_cast<RemoteData *>(r->node->data); }
bool is_vector(npa_resource *r) { return npa_resource_has_attribute(r, NPA_RESOURCE_VECTOR_STATE) != 0; }

uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The state the sleep set takes: what required clients ask.
uint32_t sleep_state(npa_resource *r) { return min_u(r->internal_state.aggregate[0], r->active_max); }

// Whether the next-active payload has room; otherwise the resource waits
// for the flush.
bool nas_room(npa_resource *r, RemoteData *d, uint32_t need) {
    // What the resource already has in the set is taken off first, because its new post replaces
    // it. With 780 bytes counted, 40 of them its own, a need of 40 gives 740 + 40 = 780, which
    // fits in 800.
    const uint32_t now = rpm_get_request_size(RPM_NEXT_ACTIVE_SET, d->type, d->id);
    g.nas_size = g.nas_size > now ? g.nas_size - now : 0;
    if (g.nas_size + need <= kNasBudget) return true;
    if (!d->deferred_nas) {
        d->deferred_nas = true;
        npa_list_push_back(&g.deferred_nas, r);
        ++g.deferred_count;
    }
    return false;
}

// Adds the size the set reports after the post, not the estimate nas_room was given. It relies on
// nas_room having taken off the old size just before.
void nas_grow(RemoteData *d) {
    g.nas_size += rpm_get_request_size(RPM_NEXT_ACTIVE_SET, d->type, d->id);
}

// Returns the message id, or 0 when the vote was put off and nothing was posted.
uint32_t post_scalar(npa_resource *r, rpm_set_type set, npa_resource_state state) {
    RemoteData *d = data_of(r);
    if (set == RPM_NEXT_ACTIVE_SET && !nas_room(r, d, 40)) return 0;
    // The buffer is reused for every post, so the previous keys have to go first.
    kvp_clear(d->kvp);
    kvp_put(d->kvp, d->key, 4, &state);
    // The active set alone is also told the resource's current maximum.
    if (set == RPM_ACTIVE_SET) kvp_put(d->kvp, kKeyMax, 4, &r->active_max);
    const uint32_t msg = rpm_post_request(set, d->type, d->id, d->kvp);
    if (set == RPM_NEXT_ACTIVE_SET) {
        nas_grow(d);
        log(r, "Bytes in NAS payload: %d", g.nas_size);
    }
    log(r, "npa_rpm_post_request (set: %d) (resource: \"%s\") (handle: 0x%08x) (state: %u) (max: %u) (msg_id: 0x%08x)",
        uint32_t(set), r->definition->name, r, state, r->active_max, msg);
    return msg;
}

uint32_t post_vector(npa_resource *r, rpm_set_type set, npa_resource_state *vector) {
    RemoteData *d = data_of(r);
    // For a vector resource active_max counts 4-byte elements: 3 elements make 12 bytes.
    const uint32_t size = r->active_max * 4;
    if (set == RPM_NEXT_ACTIVE_SET && !nas_room(r, d, size + 28)) return 0;
    // A null vector is posted with size 0.
    kvp_adopt(d->kvp, vector != nullptr ? size : 0, vector);
    const uint32_t msg = rpm_post_request(set, d->type, d->id, d->kvp);
    if (set == RPM_NEXT_ACTIVE_SET) {
        nas_grow(d);
        log(r, "Bytes in NAS payload: %d", g.nas_size);
    }
    log(r, "npa_rpm_post_request (set: %d) (resource: \"%s\") (handle: 0x%08x) (vector: 0x%08x) (size: %d) (msg_id: 0x%08x)",
        uint32_t(set), r->definition->name, r, vector, size, msg);
    return msg;
}

void defer_sleep(npa_resource *r) {
    RemoteData *d = data_of(r);
    if (d->deferred_sleep) return;
    d->deferred_sleep = true;
    npa_list_push_back(&g.deferred_sleep, r);
}

// Hands the state back unchanged; the work lies in what is posted and whether the caller waits. A
// scalar equal to the active state is not posted again, while a vector is posted on every call.
npa_resource_state request_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
    RemoteData *d = data_of(r);
    const bool next_wake = (c->request_attr & NPA_REQUEST_NEXT_AWAKE) != 0;
    const rpm_set_type set = next_wake ? RPM_NEXT_ACTIVE_SET : RPM_ACTIVE_SET;
    const bool suppressible = npa_resource_has_attribute(r, NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE) != 0;
    uint32_t msg = 0;
    if (!is_vector(r)) {
        if (state != r->active_state) msg = post_scalar(r, set, state);
        // The sleep vote follows required clients, so a request of another type leaves it alone.
        // Its message id is dropped: the requester waits for the active or next-active message.
        if (suppressible && c->type == NPA_CLIENT_REQUIRED) {
            if (next_wake) defer_sleep(r);
            else post_scalar(r, RPM_SLEEP_SET, sleep_state(r));
        }
    } else {
        msg = post_vector(r, set, r->state_vector);
        if (suppressible && c->type == NPA_CLIENT_VECTOR) {
            if (next_wake) defer_sleep(r);
            else post_vector(r, RPM_SLEEP_SET, r->required_state_vector);
        }
    }
    // With nothing new posted, an earlier unawaited message is still owed. If message 7 was left
    // pending, an unchanged ordinary request waits for 7 and then clears it.
    if (msg == 0) msg = d->pending;
    if (msg == 0) return state;
    if (c->request_attr & kNoCompletionWait) {
        d->pending = msg;
        return state;
    }
    log(r, "npa_rpm_resource_driver_barrier (msg_id: 0x%08x)", msg);
    g.wait(msg);
    d->pending = 0;
    return state;
}

uint32_t pack_key(const char *units) {
    uint32_t key = 0;
    for (uint32_t i = 0; units != nullptr && i < 4 && units[i] != '\0'; ++i) key |= uint32_t(uint8_t(units[i])) << (8 * i);
    return key;
}

// The first call on each resource: its data, then its initial votes.
npa_resource_state protocol_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
    // A client of type NPA_CLIENT_RESERVED1 marks the initial call; other types go straight to the
    // request path.
    if (c->type != NPA_CLIENT_RESERVED1) return request_driver(r, c, state);
    const uint32_t no_init = npa_resource_has_attribute(r, NPA_RESOURCE_REMOTE_NO_INIT);
    log(r, "npa_rpm_resource_driver_initial (resource: \"%s\") (handle: 0x%08x) (no_init: %d)", r->definition->name,
        r, no_init != 0 ? 1u : 0u);
    if (strcmp(r->definition->name, "/protocol/rpm/rpm") == 0) {
        if (!g.pool_ready) {
            static const CorePoolConfig kPool = {sizeof(RemoteData), 20, 10};
            core_pool_init(&g.pool, &kPool);
            g.pool_ready = true;
        }
        return state;
    }
    auto *d = static_cast<RemoteData *>(core_pool_alloc(&g.pool));
    if (d == nullptr) ERR_FATAL(0, 0, 0);
    *d = RemoteData{};
    // The node's name is not text here but the raw bytes of an npa_rpm_remote_name.
    const auto *name = reinterpret_cast<const uint8_t *>(r->node->name);
    for (int i = 0; i < 4; ++i) d->type |= uint32_t(name[i]) << (8 * i);
    // The id follows the four characters; a name ending early has id 0.
    const bool whole = name[0] != 0 && name[1] != 0 && name[2] != 0 && name[3] != 0;
    // The last four bytes are read only when the first four are nonzero, so a shorter string is
    // not read past its end. Bytes 1, 0, 0, 0 give id 1.
    d->id = whole ? uint32_t(name[4]) | uint32_t(name[5]) << 8 | uint32_t(name[6]) << 16 | uint32_t(name[7]) << 24 : 0;
    d->key = pack_key(r->definition->units);
    // A vector's buffer starts empty because post_vector hands it the vector itself.
    d->kvp = kvp_create(is_vector(r) ? 0 : kScalarStream);
    if (d->kvp == nullptr) ERR_FATAL(0, 0, 1);
    r->node->data = d;
    // Comes after the data is attached, because request_driver reads it on every call.
    r->node->driver_fcn = request_driver;
    if (no_init != 0) return state;
    uint32_t msg;
    if (!is_vector(r)) {
        // Posts directly, since request_driver would skip a state equal to the active one.
        msg = post_scalar(r, RPM_ACTIVE_SET, state);
        post_scalar(r, RPM_SLEEP_SET, sleep_state(r));
    } else {
        msg = post_vector(r, RPM_ACTIVE_SET, r->state_vector);
        post_vector(r, RPM_SLEEP_SET, r->required_state_vector);
    }
    if (msg != 0) g.wait(msg);
    return state;
}

// Remote nodes are defined through this query: the continuation passed by reference names the node
// and its initial state, and comes back as the context of npa_remote_resource_created.
npa_query_status protocol_query(npa_resource *, unsigned int id, npa_query_type *result) {
    if (id != NPA_QUERY_NODE_ATTRIBUTES || result == nullptr || result->type != NPA_QUERY_TYPE_REFERENCE)
        return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    auto *c = static_cast<npa_remote_continuation *>(result->data.reference);
    npa_define_node(c->node, &c->initial_state, npa_remote_resource_created, c);
    return NPA_QUERY_SUCCESS;
}

// Affects later waits of every remote resource, not just those of the client that asked.
npa_resource_state polling_driver(npa_resource *, npa_client *, npa_resource_state state) {
    g.wait = state != 0 ? rpm_churn_queue : rpm_barrier;
    return state;
}

npa_resource_definition g_protocol = {"/protocol/rpm/rpm", "na", 0, &npa_no_client_plugin, 0, nullptr,
                                      protocol_query, nullptr, nullptr};
npa_node_definition g_protocol_node = {"/protocol/rpm/rpm", protocol_driver, NPA_NODE_NO_LOCK, nullptr, 0, nullptr,
                                       1, &g_protocol};
npa_resource_definition g_polling = {"/protocol/rpm/polling_mode", "toggle", 1, &npa_identity_plugin, 0, nullptr,
                                     nullptr, nullptr, nullptr};
// Makes the polling node depend on the protocol node without a client to vote through.
npa_node_dependency g_polling_deps[] = {{"/protocol/rpm/rpm", NPA_NO_CLIENT, nullptr}};
npa_node_definition g_polling_node = {"/protocol/rpm/polling_mode", polling_driver, NPA_NODE_NO_LOCK, nullptr, 1,
                                      g_polling_deps, 1, &g_polling};

void define_nodes(void *, unsigned int, void *, unsigned int) {
    static const npa_resource_state zero = 0;
    npa_define_node(&g_protocol_node, &zero, nullptr, nullptr);
    npa_define_node(&g_polling_node, &zero, nullptr, nullptr);
}

// Clears the flag once the resource is off the list, so a later next-active vote can queue it
// again.
void flush_nas(void *p) {
    auto *r = static_cast<npa_resource *>(p);
    data_of(r)->deferred_nas = false;
}

}  // namespace

extern "C" {

void npa_rpm_protocol_init(void) {
    // A rebuilt graph (a test's new chip) starts the protocol afresh.
    g = State{false, {}, rpm_barrier, 0, 0, {}, {}};
    // The nodes are defined from the callback, once "/init/rpm" is available.
    npa_resource_available_cb("/init/rpm", define_nodes, nullptr);
}

void npa_rpm_flush_deferred(void) {
    uint32_t last = 0;
    while (auto *r = static_cast<npa_resource *>(npa_list_pop_front(&g.deferred_nas))) {
        flush_nas(r);
        npa_resource_lock(r);
        // The state is read now, under the node's lock, not when the vote was put off, so several
        // changes in between end as one vote.
        last = is_vector(r) ? post_vector(r, RPM_ACTIVE_SET, r->state_vector)
                            : post_scalar(r, RPM_ACTIVE_SET, r->active_state);
        npa_resource_unlock(r);
        if (last == 0) last = data_of(r)->pending;
    }
    // Goes to rpm_churn_queue directly, whichever wait function polling mode has chosen.
    if (last != 0) rpm_churn_queue(last);
    g.nas_size = 0;
    g.deferred_count = 0;
    while (auto *r = static_cast<npa_resource *>(npa_list_pop_front(&g.deferred_sleep))) {
        // Cleared before the post, so a next-awake request after this point can queue the resource
        // again.
        data_of(r)->deferred_sleep = false;
        npa_resource_lock(r);
        if (is_vector(r)) post_vector(r, RPM_SLEEP_SET, r->required_state_vector);
        else post_scalar(r, RPM_SLEEP_SET, sleep_state(r));
        npa_resource_unlock(r);
    }
}

}  // extern "C"
