// Clients and requests: creation, the issue operations, request processing
// under the node lock, asynchronous requests and dependency requests.
#include <cstring>

#include "core_heap.h"
#include "npa_internal.h"
#include "zvrt_timer.h"

namespace npa {

namespace {

// One request on its way from async_issue to async_handler. It holds its own copy of the request,
// so the client can issue again before this one is processed. For a vector only the pointer is
// copied, so the caller's array must stay valid until then.
struct AsyncRecord {
    npa_client *client;
    npa_work_request pending;
    unsigned int attributes;
};

// Accepts exactly one bit out of kClientTypes. For 0x40, 0x40 & 0x3F is 0 and passes; for 0x42,
// 0x42 & 0x41 leaves 0x40 and is rejected. Zero would pass the bit test, so it is tested first.
bool is_client_type(npa_client_type type) {
    return type != 0 && (type & (type - 1)) == 0 && (type & kClientTypes) != 0;
}

// npa_destroy_client zeroes the client before returning it to the pool, so a stale handle stops
// here while its memory still holds those zeros.
npa_client *checked(npa_client_handle c) {
    if (c == nullptr || c->resource == nullptr || c->issue_request == nullptr) NPA_FATAL(0, 0, 0);
    return c;
}

void async_issue(npa_client *client, int);
void forced_sync_issue(npa_client *client, int changed);
void forced_async_issue(npa_client *client, int changed);

const char *request_kind(npa_client_type type) {
    switch (type) {
    case NPA_CLIENT_REQUIRED:
    case NPA_CLIENT_VECTOR: return "required";
    case NPA_CLIENT_SUPPRESSIBLE:
    case NPA_CLIENT_SUPPRESSIBLE_VECTOR: return "suppressible";
    case NPA_CLIENT_SUPPRESSIBLE2:
    case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: return "suppressible2";
    default: return "custom";
    }
}

// The arguments are passed in one fixed order (kind, handle, name, value, resource, attributes),
// so a format given here must use the same order and types. extra_attr shows in the log but is not
// stored in the client.
void log_request(npa_client *c, const char *fmt, npa_resource_state value, unsigned int extra_attr = 0) {
    log(c->log, fmt, request_kind(c->type), word(c), c->name, value, c->resource_name,
        c->request_attr | extra_attr);
}

uint64_t now() {
    const uint64_t t = zvrt_timer_get_ticks();
    return t == ~uint64_t(0) ? 0 : t;
}

npa_resource_state clip(npa_resource_state v, npa_resource_state max) { return v < max ? v : max; }

// Lets process_request leave a forced function in place. Without this test a client on
// forced_async_issue would be switched to forced_sync_issue, as the choice there looks for
// async_issue alone.
bool is_forced(void (*f)(npa_client *, int)) { return f == forced_sync_issue || f == forced_async_issue; }

}  // namespace

// Matches whole values, so a mask with several type bits gives the default text.
const char *client_type_name(npa_client_type type) {
    switch (type) {
    case NPA_CLIENT_RESERVED1: return "NPA_CLIENT_RESERVED1";
    case NPA_CLIENT_RESERVED2: return "NPA_CLIENT_RESERVED2";
    case NPA_CLIENT_CUSTOM1: return "NPA_CLIENT_CUSTOM1";
    case NPA_CLIENT_CUSTOM2: return "NPA_CLIENT_CUSTOM2";
    case NPA_CLIENT_CUSTOM3: return "NPA_CLIENT_CUSTOM3";
    case NPA_CLIENT_CUSTOM4: return "NPA_CLIENT_CUSTOM4";
    case NPA_CLIENT_REQUIRED: return "NPA_CLIENT_REQUIRED";
    case NPA_CLIENT_ISOCHRONOUS: return "NPA_CLIENT_ISOCHRONOUS";
    case NPA_CLIENT_IMPULSE: return "NPA_CLIENT_IMPULSE";
    case NPA_CLIENT_LIMIT_MAX: return "NPA_CLIENT_LIMIT_MAX";
    case NPA_CLIENT_VECTOR: return "NPA_CLIENT_VECTOR";
    case NPA_CLIENT_SUPPRESSIBLE: return "NPA_CLIENT_SUPPRESSIBLE";
    case NPA_CLIENT_SUPPRESSIBLE_VECTOR: return "NPA_CLIENT_SUPPRESSIBLE_VECTOR";
    case NPA_CLIENT_CUSTOM5: return "NPA_CLIENT_CUSTOM5";
    case NPA_CLIENT_CUSTOM6: return "NPA_CLIENT_CUSTOM6";
    case NPA_CLIENT_SUPPRESSIBLE2: return "NPA_CLIENT_SUPPRESSIBLE2";
    case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: return "NPA_CLIENT_SUPPRESSIBLE2_VECTOR";
    default: return "unknown client type";
    }
}

// Returns null for a bad type, a resource that is not created, an unsupported type, a second
// single client or a refusal by the plugin. Null names and an exhausted pool are fatal instead.
npa_client *new_client(const char *resource_name, const char *client_name, npa_client_type type,
                       unsigned int value, void *ref, npa_async_data *async) {
    check_name(client_name);
    if (resource_name == nullptr) NPA_FATAL(0, 0, 0);
    if (!is_client_type(type)) return nullptr;
    ready();
    Graph &g = graph();
    npa_link *link = npa_find_created_link(resource_name);
    if (link == nullptr) {
        log(g.log, "\tFAILED npa_new_client \"%s\": resource \"%s\" does not exist", client_name, resource_name);
        return nullptr;
    }
    // An alias and the real name lead to the same resource through the link, while the client
    // keeps the name it was created with for its log lines.
    npa_resource *r = link->resource;
    if ((r->active_plugin->supported_clients & type) == 0) {
        log(g.log, "\tFAILED npa_new_client \"%s\": resource %s does not support client type %s", client_name,
            resource_name, client_type_name(type));
        return nullptr;
    }
    auto *c = static_cast<npa_client *>(pool_alloc(kPoolClients));
    if (c == nullptr) NPA_FATAL(0, 0, 1);
    *c = npa_client{};
    // Both names are kept as pointers, so the strings must outlive the client.
    c->name = client_name;
    c->resource_name = resource_name;
    c->resource = r;
    c->type = type;
    c->log = r->log;
    c->async = async;
    c->issue_request = async != nullptr ? async_issue : sync_issue;
    // The lock is held from the single-client test until the client is linked in. Otherwise two
    // threads could both find no client of the type and both add one.
    core_mutex_lock(r->node_lock);
    bool ok = true;
    // The limit is per type: one required and one suppressible client can exist side by side.
    if (r->definition->attributes & NPA_RESOURCE_SINGLE_CLIENT) {
        for (npa_client *o = r->clients; o != nullptr; o = o->next) {
            if (o->type != type) continue;
            log(g.log,
                "\tFAILED npa_new_client \"%s\": resource \"%s\" only supports a SINGLE client of each type and "
                "already has one of type %s",
                client_name, resource_name, client_type_name(type));
            ok = false;
            break;
        }
    }
    // The extended function takes precedence over the plain one and can refuse the client with a
    // nonzero code. Either runs before the client is linked, so a plugin walking r->clients does
    // not meet the new client yet.
    if (ok && r->active_plugin->create_client_ex_fcn != nullptr) {
        const unsigned int rc = r->active_plugin->create_client_ex_fcn(c, value, ref);
        if (rc != 0) {
            log(g.log, "\tFAILED npa_new_client \"%s\": resource \"%s\" failed client create (error: %d)",
                client_name, resource_name, rc);
            ok = false;
        }
    } else if (ok && r->active_plugin->create_client_fcn != nullptr) {
        r->active_plugin->create_client_fcn(c);
    }
    if (ok) {
        // Inserted at the head; prev stays null from the zeroing above, which npa_destroy_client
        // relies on to recognise the first client.
        c->next = r->clients;
        if (r->clients != nullptr) r->clients->prev = c;
        r->clients = c;
    }
    core_mutex_unlock(r->node_lock);
    if (!ok) {
        if (async != nullptr) core_free(async);
        pool_free(kPoolClients, c);
        return nullptr;
    }
    return c;
}

// Callers set request_state and active_max first, because the headroom is worked out from them,
// and hold the node lock.
void assign_state(npa_resource *r, npa_resource_state state) {
    const npa_resource_state old_state = r->active_state;
    const npa_resource_state_delta old_headroom = r->active_headroom;
    r->active_state = state;
    // Negative while there is room left: a request of 300 under a maximum of 1000 gives -700. If
    // the maximum drops to 800 it becomes -500, which posts a change even though the active state
    // is still 300.
    r->active_headroom = npa_resource_state_delta(r->request_state - r->active_max);
    if (r->events != nullptr && r->events->state_events.load() != 0 &&
        (old_state != state || old_headroom != r->active_headroom))
        post_state_change(r, old_state, state, old_headroom, r->active_headroom);
}

// Ends a request, whether it was processed or skipped as unchanged. Attributes are cleared here
// because they apply to one request; a driver must read them before this point.
void finish_request(npa_client *c) {
    c->request_attr = 0;
    npa_resource *r = c->resource;
    log(c->log, "\trequest processed (client: 0x%08x) (sequence: 0x%08x) (request state: %d) (active state: %d)",
        word(c), c->sequence, r->request_state, r->active_state);
    if (c->async != nullptr && c->async->callback != nullptr) c->async->callback(c->async->context, 0, c, 4);
}

// Under the node lock: aggregate the client's new request (in its inactive
// slot), call the driver when the result may matter, assign the state.
void aggregate_and_drive(npa_resource *r, npa_client *c) {
    npa_resource_definition *d = r->definition;
    npa_node_definition *node = r->node;
    npa_resource_state active;
    // A vector request goes to the driver each time and is not clipped to active_max, so the
    // comparisons below are for scalars.
    if (d->attributes & NPA_RESOURCE_VECTOR_STATE) {
        const npa_resource_state req = r->active_plugin->update_fcn(r, c);
        r->request_state = req;
        active = node->driver_fcn(r, c, req);
    } else {
        // An impulse may leave the aggregate as it was, so the comparisons below could skip the
        // driver. The one-time flag makes sure this request reaches it.
        if ((d->attributes & NPA_RESOURCE_IMPULSE_UNCONDITIONAL) && c->type == NPA_CLIENT_IMPULSE)
            d->attributes |= NPA_RESOURCE_FORCE_DRIVER_ONCE;
        // A copy, not a reference: update_fcn overwrites internal_state, and the old totals are
        // needed for the comparison. now_state below is a reference and so shows the new ones.
        const npa_resource_internal_state old = r->internal_state;
        const npa_resource_state old_max = r->active_max;
        const npa_resource_state req = r->active_plugin->update_fcn(r, c);
        r->request_state = req;
        const npa_resource_state max = r->active_max;
        const npa_resource_state clipped = clip(req, max);
        const npa_resource_internal_state &now_state = r->internal_state;
        const uint32_t flags = r->internal->flags;
        // Compares what the driver could see after clipping. With a maximum of 1000, a total going
        // from 1200 to 1500 counts as unchanged, since both clip to 1000.
        auto changed = [&](int k) { return clip(old.aggregate[k], old_max) != clip(now_state.aggregate[k], max); };
        // A limit set by npa_issue_limit_max_request has already moved active_max by now, so it
        // shows as clipped differing from active_state: 900 under a new limit of 800 clips to 800
        // and calls the driver. The suppressible totals count on their own only when the
        // resource's flags say they are forwarded.
        const bool call = (d->attributes & (NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_FORCE_DRIVER_ONCE)) ||
                          clipped != r->active_state || changed(0) ||
                          clip(old.combined, old_max) != clip(now_state.combined, max) ||
                          (changed(1) && (flags & kForwardsSuppressible)) ||
                          (changed(2) && (flags & kForwardsSuppressible2));
        if (call) {
            const bool prepost = (d->attributes & NPA_RESOURCE_ENABLE_PREPOST_CHANGE_EVENTS) != 0;
            const npa_resource_state before = r->active_state;
            // The event before the change carries the clipped request, the one after it the state
            // the driver returned; the two can differ.
            if (prepost) dispatch_prepost(r, NPA_EVENT_PRE_CHANGE, before, clipped);
            active = node->driver_fcn(r, c, clipped);
            if (prepost) dispatch_prepost(r, NPA_EVENT_POST_CHANGE, before, active);
            // Cleared after the driver has run, so the flag survives requests until one has used
            // it.
            d->attributes &= ~NPA_RESOURCE_FORCE_DRIVER_ONCE;
        } else {
            // Reached only when clipped equals the active state, so this keeps the state as it is.
            active = clipped;
        }
    }
    assign_state(r, active);
}

// Expects the new request in the client's inactive slot. sync_issue and async_handler put it there
// first.
void process_request(npa_client *c) {
    npa_resource *r = c->resource;
    core_mutex_lock(r->node_lock);
    const uint64_t start = now();
    aggregate_and_drive(r, c);
    const uint64_t took = now() - start;
    if (took > r->internal->longest_request) r->internal->longest_request = took;
    ++r->internal->requests;
    // The step leaves the low bits of the sequence for flags. Copying the value to the client also
    // removes the unchanged mark of an earlier skipped request.
    r->sequence += kSequenceStep;
    c->sequence = r->sequence;
    // The slots swap after the driver has run. Until then NPA_ACTIVE_REQUEST is the client's
    // previous request and NPA_PENDING_REQUEST the one being processed.
    c->index ^= 1u;
    // Two measures make the next request count: the resource flag gets past the comparisons in
    // aggregate_and_drive, and the forced issue function gets past the check for an unchanged
    // value in sync_issue.
    if (c->request_attr & NPA_REQUEST_FIRE_AND_FORGET) {
        r->definition->attributes |= NPA_RESOURCE_FORCE_DRIVER_ONCE;
        if (!is_forced(c->issue_request))
            c->issue_request = c->issue_request == async_issue ? forced_async_issue : forced_sync_issue;
    }
    core_mutex_unlock(r->node_lock);
    // Called after unlocking, so an asynchronous client's callback does not run inside this
    // function's hold on the node lock.
    finish_request(c);
}

// An unchanged request takes no lock and touches no aggregate, but it still ends through
// finish_request, which clears its attributes.
void sync_issue(npa_client *c, int changed) {
    if (changed) {
        NPA_PENDING_REQUEST(c) = c->pending_request;
        process_request(c);
    } else {
        c->sequence |= kSequenceUnchanged;
        finish_request(c);
    }
}

namespace {

// Ignores the changed argument, because the caller compared with the active slot, which does not
// reflect requests still queued. With 100 active and 200 queued, a new request for 100 looks
// unchanged yet has to follow the 200.
void async_issue(npa_client *c, int) {
    auto *rec = static_cast<AsyncRecord *>(core_malloc(sizeof(AsyncRecord)));
    if (rec == nullptr) NPA_FATAL(0, 0, 0);
    *rec = AsyncRecord{c, c->pending_request, c->async->request_attr | c->request_attr};
    // The attributes now travel in the record. They are cleared before posting, because
    // async_handler writes the client's request_attr and a later clear could wipe that.
    c->async->request_attr = 0;
    c->request_attr = 0;
    if (core_object_queue_post(graph().async_queue, rec) != 0) NPA_FATAL(0, 0, 1);
}

// The request after a do-not-wait request always reaches the driver.
void forced(npa_client *c, int changed, void (*normal)(npa_client *, int)) {
    const unsigned attrs = c->request_attr | (c->async != nullptr ? c->async->request_attr : 0);
    // A further do-not-wait request keeps the forced function installed and the caller's changed
    // value. The first request without the attribute is the one turned into a change.
    if ((attrs & NPA_REQUEST_FIRE_AND_FORGET) && c->sequence != 0) {
        normal(c, changed);
        return;
    }
    // Restored before the call, so that if processing installs the forced function again, this
    // line does not undo it.
    c->issue_request = normal;
    normal(c, 1);
}
void forced_sync_issue(npa_client *c, int changed) { forced(c, changed, sync_issue); }
void forced_async_issue(npa_client *c, int changed) { forced(c, changed, async_issue); }

void issue(npa_client *c, int changed) {
    ++c->issued;
    c->issue_request(c, changed);
}

// A scalar request carries a null element pointer, so it must not reach a vector client.
void check_scalar(npa_client *c) {
    if (c->type & kVectorTypes) NPA_FATAL(c->type, 0, 0);
}

void scalar_request(npa_client *c, npa_resource_state state, int changed, const char *fmt) {
    check_scalar(c);
    log_request(c, fmt, state);
    // The issue functions take the request from pending_request, so it has to be filled in before
    // issue runs.
    c->pending_request = npa_work_request{state, nullptr};
    issue(c, changed);
}

// Withdraws the client's vote by issuing a zero request marked as a drop; cancelling also runs the
// plugin's cancel function.
void drop(npa_client_handle client, bool cancel) {
    npa_client *c = checked(client);
    log(c->log, cancel ? "npa_cancel_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") "
                         "(request_attr: 0x%08x)"
                       : "npa_complete_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") "
                         "(request_attr: 0x%08x)",
        word(c), c->name, c->resource_name, c->request_attr | NPA_REQUEST_DROP_VOTE);
    // For an asynchronous client the mark waits in the async data, where async_issue picks it up,
    // rather than in request_attr, which may belong to a request being processed.
    if (c->async != nullptr) c->async->request_attr |= NPA_REQUEST_DROP_VOTE;
    else c->request_attr |= NPA_REQUEST_DROP_VOTE;
    if (c->type == NPA_CLIENT_LIMIT_MAX) {
        --c->issued;   // the limit's own call counts it
        npa_issue_limit_max_request(c, 0);
    } else {
        c->pending_request = npa_work_request{0, nullptr};
        // Called directly and not through issue, so a drop does not add to the count. A vote that
        // is already zero is passed as unchanged; for a vector the state is its element count.
        c->issue_request(c, NPA_ACTIVE_REQUEST(c).state != 0);
    }
    if (cancel) {
        npa_resource *r = c->resource;
        // For an asynchronous client the zero request may still be queued when the plugin's cancel
        // function runs.
        core_mutex_lock(r->node_lock);
        if (r->active_plugin->cancel_client_fcn != nullptr) r->active_plugin->cancel_client_fcn(c);
        core_mutex_unlock(r->node_lock);
    }
}

// Moves a client between the required class and the suppressible class, scalar to scalar and
// vector to vector. Other types are fatal, and so is a client that already has the wanted class.
void change_type(npa_client_handle client, bool to_required) {
    npa_client *c = checked(client);
    npa_resource *r = c->resource;
    if (!(r->definition->attributes & NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE)) NPA_FATAL(c->type, 0, 0);
    npa_client_type to;
    if (to_required) {
        if (c->type == NPA_CLIENT_SUPPRESSIBLE) to = NPA_CLIENT_REQUIRED;
        else if (c->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR) to = NPA_CLIENT_VECTOR;
        else NPA_FATAL(c->type, 0, 1);
    } else {
        if (c->type == NPA_CLIENT_REQUIRED) to = NPA_CLIENT_SUPPRESSIBLE;
        else if (c->type == NPA_CLIENT_VECTOR) to = NPA_CLIENT_SUPPRESSIBLE_VECTOR;
        else NPA_FATAL(c->type, 0, 1);
    }
    if ((r->active_plugin->supported_clients & to) == 0) NPA_FATAL(to, 0, 2);
    core_mutex_lock(r->node_lock);
    // The single-client rule has to hold for the new type as well, so it is checked again under
    // the lock.
    if (r->definition->attributes & NPA_RESOURCE_SINGLE_CLIENT)
        for (npa_client *o = r->clients; o != nullptr; o = o->next)
            if (o != c && o->type == to) NPA_FATAL(to, 0, 3);
    c->type = to;
    // The same value in another class can leave the clipped result equal, so the driver is forced
    // to run and learn of the move.
    r->definition->attributes |= NPA_RESOURCE_FORCE_DRIVER_ONCE;
    core_mutex_unlock(r->node_lock);
    // select_pair looks for this mark to update both dependency clients of the driver.
    if (c->async != nullptr) c->async->request_attr |= NPA_REQUEST_CHANGED_TYPE;
    else c->request_attr |= NPA_REQUEST_CHANGED_TYPE;
    // Sends the current request again under the new type. For a vector this reuses the earlier
    // pointer, so that array must still be valid.
    c->pending_request = NPA_ACTIVE_REQUEST(c);
    issue(c, 1);
}

}  // namespace

int32_t async_handler(void *item) {
    auto *rec = static_cast<AsyncRecord *>(item);
    npa_client *c = rec->client;
    // The slot is chosen now rather than at issue time, because each processed request swaps the
    // slots.
    NPA_PENDING_REQUEST(c) = rec->pending;
    // Puts the record's attributes where the driver reads them, through npa_request_has_attribute;
    // finish_request clears them afterwards.
    c->request_attr = rec->attributes;
    process_request(c);
    return 0;
}

}  // namespace npa

using namespace npa;

extern "C" {

npa_client_handle npa_create_sync_client(const char *resource_name, const char *client_name,
                                         npa_client_type type, unsigned int value, void *ref) {
    ready();
    log(graph().log, "npa_create_sync_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)",
        resource_name, client_name, client_type_name(type));
    npa_client *c = new_client(resource_name, client_name, type, value, ref, nullptr);
    log(graph().log, c != nullptr ? "\tend npa_create_sync_client (handle: 0x%08x)"
                                  : "\tFAILED npa_create_sync_client (handle: 0x%08x)",
        word(c));
    return c;
}

npa_client_handle npa_create_async_client(const char *resource_name, const char *client_name,
                                          npa_client_type type, npa_callback callback, void *context,
                                          unsigned int value, void *ref) {
    ready();
    Graph &g = graph();
    log(g.log, "npa_create_async_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)",
        resource_name, client_name, client_type_name(type));
    // Without a queue there is nowhere to post requests, so creation fails with null.
    if (g.async_queue == nullptr) {
        log(g.log,
            "FAILED npa_create_async_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s):Target "
            "configuration does not support async clients",
            resource_name, client_name, client_type_name(type));
        return nullptr;
    }
    // The same test as is_client_type, made before the async data is allocated.
    if (!(type != 0 && (type & (type - 1)) == 0 && (type & kClientTypes) != 0)) return nullptr;
    auto *async = static_cast<npa_async_data *>(core_malloc(sizeof(npa_async_data)));
    if (async == nullptr) NPA_FATAL(0, 0, 0);
    *async = npa_async_data{callback, context, 0};
    npa_client *c = new_client(resource_name, client_name, type, value, ref, async);
    log(g.log, c != nullptr ? "\tend npa_create_async_client (handle: 0x%08x)"
                            : "\tFAILED npa_create_async_client (handle: 0x%08x)",
        word(c));
    return c;
}

// Null is accepted and ignored. The vote is withdrawn first, then the client is unlinked, and its
// memory is returned last.
void npa_destroy_client(npa_client_handle client) {
    if (client == nullptr) return;
    npa_client *c = checked(client);
    npa_resource *r = c->resource;
    log(c->log, "npa_destroy_client (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")", word(c),
        c->name, c->resource_name);
    // Clearing the callback keeps the closing request from calling back into the owner.
    if (c->async != nullptr) {
        c->request_attr |= c->async->request_attr;
        c->async->callback = nullptr;
    }
    // The closing request must finish before the client is freed. Through the queue it would be
    // handled later, with a client that no longer exists.
    c->issue_request = sync_issue;
    npa_complete_request(c);
    core_mutex_lock(r->node_lock);
    if (c->prev != nullptr) c->prev->next = c->next;
    else r->clients = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (c->async != nullptr) core_free(c->async);
    // Runs before the client is zeroed, so the plugin can still read its type and resource_data.
    if (r->active_plugin->destroy_client_fcn != nullptr) r->active_plugin->destroy_client_fcn(c);
    *c = npa_client{};
    core_mutex_unlock(r->node_lock);
    // Uses the graph's log because the client's own log handle has just been zeroed; the handle is
    // printed as a number and not followed.
    log(graph().log, "\tend npa_destroy_client (client: 0x%08x)", word(c));
    pool_free(kPoolClients, c);
}

void npa_set_client_type_required(npa_client_handle client) { change_type(client, true); }
void npa_set_client_type_suppressible(npa_client_handle client) { change_type(client, false); }

void npa_issue_scalar_request(npa_client_handle client, npa_resource_state state) {
    npa_client *c = checked(client);
    // The comparison is with the last processed request, so repeating that value on a synchronous
    // client normally skips the lock and the driver.
    scalar_request(c, state, state != NPA_ACTIVE_REQUEST(c).state,
                   "npa_issue_%s_request (client: 0x%08x) (client_name: \"%s\") (request: %u) (resource_name: \"%s\") "
                   "(request_attr: 0x%08x)");
}

void npa_issue_scalar_request_unconditional(npa_client_handle client, npa_resource_state state) {
    scalar_request(checked(client), state, 1,
                   "npa_issue_%s_request_unconditional (client: 0x%08x) (client_name: \"%s\") (request: %u) "
                   "(resource_name: \"%s\") (request_attr: 0x%08x)");
}

void npa_modify_request(npa_client_handle client, npa_resource_state_delta delta) {
    npa_client *c = checked(client);
    check_scalar(c);
    // Worked out in 64 bits and then held within the state's range: 100 with a delta of -300 gives
    // 0, and 0xFFFFFFFF with a delta of 1 stays 0xFFFFFFFF. The base is the last processed
    // request, not one still queued.
    int64_t v = int64_t(NPA_ACTIVE_REQUEST(c).state) + delta;
    if (v < 0) v = 0;
    if (v > int64_t(0xFFFFFFFFu)) v = 0xFFFFFFFFu;
    log(c->log,
        "npa_modify_request (client: 0x%08x) (client_name: \"%s\") (delta: %d) (resource_name: \"%s\") "
        "(request_attr: 0x%08x)",
        word(c), c->name, delta, c->resource_name, c->request_attr);
    c->pending_request = npa_work_request{npa_resource_state(v), nullptr};
    // A nonzero delta counts as a change even if the limits above bring back the same value, such
    // as 0 with a delta of -5.
    issue(c, delta != 0);
}

void npa_issue_impulse_request(npa_client_handle client) {
    npa_client *c = checked(client);
    log(c->log,
        "npa_issue_impulse_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") "
        "(request_attr: 0x%08x)",
        word(c), c->name, c->resource_name, c->request_attr);
    // Repeats the active request, so that the slot swap in process_request leaves the client's
    // value as it was.
    c->pending_request = NPA_ACTIVE_REQUEST(c);
    issue(c, 1);
}

void npa_issue_vector_request(npa_client_handle client, unsigned int num_elems, npa_resource_state *vector) {
    npa_client *c = checked(client);
    if ((c->type & kVectorTypes) == 0 || vector == nullptr) NPA_FATAL(c->type, num_elems, 0);
    log_request(c,
                "npa_issue_%s_vector_request (client: 0x%08x) (client_name: \"%s\") (num_elems: %u) "
                "(resource_name: \"%s\") (request_attr: 0x%08x)",
                num_elems);
    // Keeps the caller's pointer and copies no elements here. As the array may have been altered
    // in place, the request is issued as changed without a comparison.
    c->pending_request = npa_work_request{num_elems, vector};
    issue(c, 1);
}

void npa_issue_internal_request(npa_client_handle client) {
    npa_client *c = checked(client);
    log(c->log, "npa_issue_internal_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")", word(c),
        c->name, c->resource_name);
    // Sends whatever pending_request still holds from the previous issue, as a change.
    issue(c, 1);
}

// Adjusts active_max first and then issues the request, so that the aggregation already clips to
// the new maximum. A max of 0 means no limit.
void npa_issue_limit_max_request(npa_client_handle client, npa_resource_state max) {
    npa_client *c = checked(client);
    if (c->type != NPA_CLIENT_LIMIT_MAX) NPA_FATAL(c->type, 0, 0);
    npa_resource *r = c->resource;
    core_mutex_lock(r->node_lock);
    if (max != 0 && max < r->active_max) {
        r->active_max = max;
    } else if (r->active_max == NPA_ACTIVE_REQUEST(c).state) {
        npa_resource_state m = r->definition->max;
        for (npa_client *o = r->clients; o != nullptr; o = o->next) {
            if (o->type != NPA_CLIENT_LIMIT_MAX) continue;
            // This client's slot still holds the old limit, as its request is issued further down,
            // so the new value is used in its place.
            const npa_resource_state limit = o == c ? max : NPA_ACTIVE_REQUEST(o).state;
            if (limit != 0 && limit < m) m = limit;
        }
        r->active_max = m;
    }
    log(c->log,
        "npa_issue_limit_max_request (client: 0x%08x) (client_name: \"%s\") (max: %d) (resource_name: \"%s\") "
        "(active_max: %d)",
        word(c), c->name, max, c->resource_name, r->active_max);
    core_mutex_unlock(r->node_lock);
    c->pending_request = npa_work_request{max, nullptr};
    issue(c, max != NPA_ACTIVE_REQUEST(c).state);
}

void npa_complete_request(npa_client_handle client) { drop(client, false); }
void npa_cancel_request(npa_client_handle client) { drop(client, true); }

// Attributes add up until the next request takes them. For an asynchronous client they wait in the
// async data until async_issue moves them into the record.
void npa_set_request_attribute(npa_client_handle client, unsigned int attributes) {
    npa_client *c = checked(client);
    if (c->async != nullptr) c->async->request_attr |= attributes;
    else c->request_attr |= attributes;
}

// Reads the attributes of the request being processed. Those set on an asynchronous client but not
// yet issued do not appear here.
unsigned int npa_request_has_attribute(npa_client_handle client, unsigned int attributes) {
    return checked(client)->request_attr & attributes;
}

unsigned int npa_get_request_attributes(npa_client_handle client) { return checked(client)->request_attr; }

// Passes on just the two attributes that describe timing. The drop and changed-type marks concern
// the current client's own vote and stay behind.
void npa_pass_request_attributes(npa_client_handle current, npa_client_handle dependency) {
    npa_set_request_attribute(dependency, checked(current)->request_attr & (NPA_REQUEST_FIRE_AND_FORGET |
                                                                            NPA_REQUEST_NEXT_AWAKE));
}

void npa_clear_request_attributes(npa_client_handle client, unsigned int attributes) {
    checked(client)->request_attr &= ~attributes;
}

void npa_assign_resource_state(npa_resource *resource, npa_resource_state state) {
    if (resource == nullptr || resource->definition == nullptr) NPA_FATAL(0, 0, 0);
    log(resource->log, "npa_assign_resource_state (resource: \"%s\") (new state: %d)", resource->definition->name,
        state);
    core_mutex_lock(resource->node_lock);
    // A scalar state above active_max is fatal rather than clipped. request_state is not touched,
    // so the aggregated request stays as it was.
    if (!(resource->definition->attributes & NPA_RESOURCE_VECTOR_STATE) && state > resource->active_max)
        NPA_FATAL(state, resource->active_max, 0);
    assign_state(resource, state);
    core_mutex_unlock(resource->node_lock);
}

namespace {

// Selects the dependency clients a driver's client of this type updates.
void select_pair(npa_client *current, npa_client_handle pair[2], bool sel[2]) {
    sel[0] = sel[1] = false;
    // A type change moves a vote from one class to the other, so both clients need their new
    // values. They must share a resource, because the caller takes one lock and makes one driver
    // call for both.
    if (current->request_attr & NPA_REQUEST_CHANGED_TYPE) {
        if (pair[0] == nullptr || pair[1] == nullptr || pair[0]->resource != pair[1]->resource) NPA_FATAL(0, 0, 0);
        sel[0] = sel[1] = true;
    } else if (current->type & (NPA_CLIENT_REQUIRED | NPA_CLIENT_VECTOR | NPA_CLIENT_RESERVED1)) {
        sel[0] = true;
    } else {
        sel[1] = true;
    }
    // A missing client is fatal only if it is selected, so a driver that serves one class may
    // leave the other entry null.
    for (int i = 0; i < 2; ++i)
        if (sel[i] && pair[i] == nullptr) NPA_FATAL(i, 0, 1);
}

// Updates one or both clients of the pair with a single driver call. It bypasses issue_request, so
// the work is done before this returns and issued is not counted up.
void dependency_request(npa_client *current, npa_client_handle pair[2], const npa_work_request req[2], bool vector) {
    bool sel[2];
    select_pair(current, pair, sel);
    bool changed[2] = {false, false};
    npa_resource *r = nullptr;
    for (int i = 0; i < 2; ++i) {
        if (!sel[i]) continue;
        npa_client *c = checked(pair[i]);
        r = c->resource;
        NPA_PENDING_REQUEST(c) = req[i];
        // Vectors count as changed without looking at their elements.
        changed[i] = vector || req[i].state != NPA_ACTIVE_REQUEST(c).state;
        if (!changed[i]) c->sequence |= kSequenceUnchanged;
    }
    if (changed[0] || changed[1]) {
        core_mutex_lock(r->node_lock);
        // One step for the whole call, so both clients end up with the same sequence.
        r->sequence += kSequenceStep;
        const npa_resource_internal_state old = r->internal_state;
        const npa_resource_state old_max = r->active_max;
        npa_resource_state req_state = r->request_state;
        npa_client *last = nullptr;
        for (int i = 0; i < 2; ++i) {
            if (!changed[i]) continue;
            npa_client *c = pair[i];
            // The second update already includes the first, so the last result is the request for
            // the resource.
            req_state = r->active_plugin->update_fcn(r, c);
            // Swapped right after the update, so here the dependency's driver finds the new value
            // in NPA_ACTIVE_REQUEST, unlike in process_request.
            c->index ^= 1u;
            c->sequence = r->sequence;
            last = c;
        }
        r->request_state = req_state;
        npa_resource_definition *d = r->definition;
        npa_resource_state active;
        if (vector) {
            active = r->node->driver_fcn(r, last, req_state);
        } else {
            const npa_resource_state max = r->active_max;
            const npa_resource_state clipped = clip(req_state, max);
            const npa_resource_internal_state &n = r->internal_state;
            auto diff = [&](npa_resource_state a, npa_resource_state b) { return clip(a, old_max) != clip(b, max); };
            const bool call = (d->attributes & (NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_FORCE_DRIVER_ONCE)) ||
                              clipped != r->active_state || diff(old.aggregate[0], n.aggregate[0]) ||
                              diff(old.aggregate[1], n.aggregate[1]) || diff(old.combined, n.combined);
            if (call) {
                // The driver is given the last client updated, which is the suppressible one when
                // both have changed.
                active = r->node->driver_fcn(r, last, clipped);
                d->attributes &= ~NPA_RESOURCE_FORCE_DRIVER_ONCE;
            } else {
                active = clipped;
            }
        }
        assign_state(r, active);
        core_mutex_unlock(r->node_lock);
    }
    // Runs after unlocking, and also for a selected client whose value was unchanged, so its
    // attributes are cleared too.
    for (int i = 0; i < 2; ++i)
        if (sel[i]) finish_request(pair[i]);
}

}  // namespace

void npa_issue_dependency_request(npa_client_handle current, npa_client_handle dependency[2],
                                  npa_resource_state required, npa_resource_state suppressible) {
    const npa_work_request req[2] = {{required, nullptr}, {suppressible, nullptr}};
    dependency_request(checked(current), dependency, req, false);
}

void npa_issue_dependency_vector_request(npa_client_handle current, npa_client_handle dependency[2],
                                         unsigned int num_elems, npa_resource_state *required,
                                         npa_resource_state *suppressible) {
    // Both vectors share one element count, so each array must have num_elems elements if its
    // client is selected.
    const npa_work_request req[2] = {{num_elems, required}, {num_elems, suppressible}};
    dependency_request(checked(current), dependency, req, true);
}

}  // extern "C"
