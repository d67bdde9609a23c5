// The name graph: placeholders, node definition and creation, aliases,
// markers, waiting for names, the built-in nodes and NPA's start-up.
#include <cstring>

#include "core_heap.h"
#include "npa_internal.h"
#include "ulog_core.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace npa {

namespace {

constexpr uint32_t kLogSize = 16384;

// Element counts {initial, growth} of the pools.
struct PoolShape {
    uint32_t size, initial, growth;
};
// Rows must stay in PoolKind order, since ready() sets up pool k from row k. The event pool also
// supplies Continuation records for node definitions, so a Continuation has to fit in
// sizeof(npa_event).
constexpr PoolShape kPoolShapes[kPoolCount] = {
    {sizeof(npa_resource), 10, 10},
    {sizeof(npa_resource_internal_data), 10, 10},
    {sizeof(npa_client), 20, 10},
    {sizeof(npa_event), 10, 10},
    {sizeof(npa_link), 10, 10},
};

// The state shared by all functions here. graph_lock guards the names list, what each link points
// to, and the replaced list; event_lock guards the waiting lists. Where both are needed,
// graph_lock is taken first, as add_waiter does through push_waiter.
Graph g_graph;

// A node lock that may be released by another thread than the one that took
// it (a disabled node is enabled from anywhere), which the recursive OS
// mutex does not allow; it nests for its holder.
struct NodeLock {
    zvrt_mutex mutex;
    zvrt_cond cond;
    // Means something only while depth is not zero; a depth of 0 is what marks the lock as free.
    zvrt_thread owner;
    uint32_t depth;
};

// The inner mutex is held only while the fields change, not for as long as the node lock is held.
// A holder that locks again skips the wait and just raises depth, so two locks give depth 2 and
// need two unlocks before another thread gets in.
int32_t node_lock(CoreMutex *m) {
    auto *l = static_cast<NodeLock *>(m->impl);
    const zvrt_thread self = zvrt_thread_get_id();
    zvrt::MutexGuard guard(&l->mutex);
    while (l->depth != 0 && l->owner != self) zvrt_cond_wait(&l->cond, &l->mutex);
    l->owner = self;
    ++l->depth;
    return 0;
}
// Returns 1 without waiting when another thread holds the lock and 0 when it was taken. The holder
// itself succeeds and nests one level deeper, so that success also needs its own unlock.
int32_t node_try_lock(CoreMutex *m) {
    auto *l = static_cast<NodeLock *>(m->impl);
    const zvrt_thread self = zvrt_thread_get_id();
    zvrt::MutexGuard guard(&l->mutex);
    if (l->depth != 0 && l->owner != self) return 1;
    l->owner = self;
    ++l->depth;
    return 0;
}
// Does not compare the caller with owner, because releasing from another thread is allowed.
// Unlocking a free lock returns -1 and leaves depth at 0 instead of wrapping it round.
int32_t node_unlock(CoreMutex *m) {
    auto *l = static_cast<NodeLock *>(m->impl);
    zvrt::MutexGuard guard(&l->mutex);
    if (l->depth == 0) return -1;
    if (--l->depth == 0) {
        l->owner = nullptr;
        // Waiters sleep until depth is 0, so only the outermost unlock wakes them; going from 2 to
        // 1 wakes nobody.
        zvrt_cond_broadcast(&l->cond);
    }
    return 0;
}
// Frees both blocks that node_lock_create allocated. No thread may hold the lock or wait on it by
// then.
void node_destroy(CoreMutex *m) {
    auto *l = static_cast<NodeLock *>(m->impl);
    zvrt_cond_destroy(&l->cond);
    zvrt_mutex_destroy(&l->mutex);
    core_free(l);
    core_free(m);
}
// The address of this table also serves as the type tag by which node_lock_force_release
// recognises a node lock.
constexpr CoreMutexVtable kNodeLockOps = {node_lock, node_try_lock, node_unlock, node_destroy};

// The two records markers link to.
npa_resource_definition g_marker_defs[2] = {
    {"marker resource", "none", 0, &npa_no_client_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"global marker resource", "none", 0, &npa_no_client_plugin, NPA_RESOURCE_INTERPROCESS_ACCESS_ALLOWED,
     nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_marker_nodes[2] = {
    {"marker resource", nullptr, NPA_NODE_NO_LOCK, nullptr, 0, nullptr, 1, &g_marker_defs[0]},
    {"global marker resource", nullptr, NPA_NODE_NO_LOCK, nullptr, 0, nullptr, 1, &g_marker_defs[1]},
};
// Static records, not pool elements, so they must not be handed to pool_free. Any number of marker
// names can link to the same one.
npa_resource g_markers[2];

// What an alias placeholder's node is.
npa_node_definition g_aliased_node = {"npa_aliased_node_def", nullptr, 0, nullptr, 0, nullptr, 0, nullptr};

// Gives both marker records a definition, which makes is_created() true for them at once, without
// a driver call or a creation step.
void reset_markers() {
    for (int i = 0; i < 2; ++i) {
        g_markers[i] = npa_resource{};
        g_markers[i].definition = &g_marker_defs[i];
        g_markers[i].node = &g_marker_nodes[i];
        g_markers[i].active_plugin = &npa_no_client_plugin;
        g_marker_defs[i].handle = &g_markers[i];
    }
}

// A name nobody has claimed yet. A record moves from here to defined, when define_node sets its
// node, and the name becomes created when link_name swaps in a record that has a definition.
bool is_placeholder(const npa_resource *r) {
    return r != nullptr && r->definition == nullptr && r->node == nullptr;
}
// Claimed by a node that is not created yet. An alias reservation also has a node but no
// definition, so it is excluded by address; otherwise a node walk could take it for its own
// resource.
bool is_defined(const npa_resource *r) {
    return r != nullptr && r->definition == nullptr && r->node != nullptr && r->node != &g_aliased_node;
}

npa_resource *new_placeholder() {
    auto *r = static_cast<npa_resource *>(pool_alloc(kPoolResources));
    if (r == nullptr) NPA_FATAL(0, 0, 0);
    *r = npa_resource{};
    // This mutex belongs to the placeholder alone and is destroyed with it in drain_placeholders.
    // The event lock below is shared by the whole graph and must not be destroyed there.
    r->node_lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    r->event_lock = g_graph.event_lock;
    r->log = g_graph.log;
    return r;
}

// Stores the name pointer itself, so the caller's string must stay valid for as long as the link
// is in use.
npa_link *new_link(const char *name, npa_resource *r) {
    auto *l = static_cast<npa_link *>(pool_alloc(kPoolLinks));
    if (l == nullptr) NPA_FATAL(0, 0, 0);
    *l = npa_link{nullptr, nullptr, name, r};
    return l;
}

// The caller holds the graph lock. Inserting only at the head leaves the next pointers of older
// links unchanged, which npa_add_resource_listener relies on when it walks the list without the
// lock.
void push_name(npa_link *l) {
    l->prev = nullptr;
    l->next = g_graph.names;
    if (g_graph.names != nullptr) g_graph.names->prev = l;
    g_graph.names = l;
}

// The placeholder of a name, made and linked when the name has no record.
// Under the graph lock.
npa_resource *placeholder_locked(const char *name) {
    // The record returned can be in any state, including defined or created, so callers that need
    // an unclaimed name test it with is_placeholder().
    npa_link *l = find_link_locked(name);
    if (l != nullptr && l->resource != nullptr) return l->resource;
    npa_resource *r = new_placeholder();
    if (l != nullptr) l->resource = r;
    else push_name(new_link(name, r));
    return r;
}

// Links a name to a resource record (step 5 of creation, aliases, markers).
void link_name(const char *name, npa_resource *r) {
    // Allocated before the graph lock is taken. It ends up as a new name, as the carrier of a
    // replaced placeholder, or back in the pool.
    npa_link *fresh = new_link(name, r);
    core_mutex_lock(g_graph.graph_lock);
    npa_link *old = find_link_locked(name);
    // Only a created record blocks the name. Placeholders, defined records and alias reservations
    // are replaced, so linking the same marker or alias twice ends here.
    if (old != nullptr && is_created(old->resource)) {
        log(g_graph.log, "\tFAILED resource \"%s\" already exists.Defined by node %s", name,
            old->resource->node != nullptr ? old->resource->node->name : "");
        NPA_FATAL(0, 0, 0);
    }
    if (old != nullptr && old->resource != nullptr) {
        fresh->resource = old->resource;   // the placeholder, to drain
        // The existing link stays in the names list and only its target changes, so npa_link
        // pointers handed out earlier now lead to the created record. The old placeholder moves to
        // the replaced list with its waiters, which run only when drain_placeholders is called, so
        // every path that links a name needs a drain after it.
        old->resource = r;
        fresh->next = g_graph.replaced;
        g_graph.replaced = fresh;
    } else if (old != nullptr) {
        old->resource = r;
        pool_free(kPoolLinks, fresh);
    } else {
        push_name(fresh);
    }
    core_mutex_unlock(g_graph.graph_lock);
    // Listeners are called after the graph lock is released, so they can look up or define names
    // themselves. They hear of the name before the drain that follows runs its waiters.
    if (is_created(r)) {
        npa_list_header copy = g_graph.listeners;   // listeners only ever join at the head
        for (npa_list_elem *e = copy.head; e != nullptr; e = e->next) {
            auto *pair = static_cast<npa_event *>(e->data);
            pair->callback(pair->context, 0, const_cast<char *>(name), unsigned(strlen(name)));
        }
    }
}

// A waiting record of type 0 ("resource available").
npa_event *new_waiter(npa_callback cb, void *ctx, npa_node_definition *walk_node) {
    npa_event *e = new_event("Resource Available Callback", nullptr, NPA_TRIGGER_RESERVED_EVENT_0, cb, ctx);
    e->extra = walk_node;   // a definition walk's node, found again by npa_enable_node
    return e;
}

// At the head of the record's list: waiters run newest first.
void push_waiter(npa_resource *r, npa_event *e) {
    // The back pointer to the record that holds the waiter. Only the list change below needs the
    // event lock.
    e->resource = r;
    core_mutex_lock(r->event_lock);
    e->next = r->waiting;
    if (r->waiting != nullptr) r->waiting->prev = e;
    r->waiting = e;
    core_mutex_unlock(r->event_lock);
}

// Waits for a name: at once when it is created, else on its placeholder.
void add_waiter(const char *name, npa_callback cb, void *ctx, npa_node_definition *walk_node) {
    npa_event *e = new_waiter(cb, ctx, walk_node);
    core_mutex_lock(g_graph.graph_lock);
    npa_link *l = find_link_locked(name);
    // The test and the push below share one hold of the graph lock. Without that, link_name could
    // replace the placeholder in between and the waiter would sit on a record that has already
    // been drained.
    if (l != nullptr && is_created(l->resource)) {
        // Unlock first, because the callback may take the graph lock or continue a whole node
        // definition. The unused waiter goes back to its pool before the call.
        core_mutex_unlock(g_graph.graph_lock);
        pool_free(kPoolEvents, e);
        cb(ctx, 0, const_cast<char *>(name), unsigned(strlen(name)));
        return;
    }
    push_waiter(placeholder_locked(name), e);
    core_mutex_unlock(g_graph.graph_lock);
}

// ---- node definition walk ---------------------------------------------------

void create_node(npa_node_definition *node, npa_callback cb, void *ctx);
void walk_dependencies(void *context, unsigned int, void *, unsigned int);

// Waits for one missing dependency at a time and is its own callback. With dependencies A, B, C
// and only A created, index goes from 0 to 1, B is found missing, index becomes 2 and the walk
// returns. When B appears it resumes at C, and once index reaches 3 the node is created.
void walk_dependencies(void *context, unsigned int, void *, unsigned int) {
    auto *c = static_cast<Continuation *>(context);
    npa_node_definition *node = c->node;
    while (c->index < node->dependency_count) {
        const char *dep = node->dependencies[c->index].name;
        if (npa_find_created_resource(dep) != nullptr) {
            ++c->index;
            continue;
        }
        log(g_graph.log, "\tnode waiting on resource (node: \"%s\") (resource: \"%s\")", node->name, dep);
        // Advance before waiting: add_waiter may call this function again at once if the
        // dependency was created meanwhile, and that nested run can free c. For the same reason c
        // must not be touched after the call.
        ++c->index;
        add_waiter(dep, walk_dependencies, c, node);
        return;
    }
    core_mutex_lock(g_graph.graph_lock);
    // Only the first resource of the node is checked, and its sequence carries the disabled flag
    // for the whole node.
    npa_link *l = find_link_locked(node->resources[0].name);
    npa_resource *first = l != nullptr ? l->resource : nullptr;
    if (!is_defined(first)) NPA_FATAL(0, 0, 0);
    if (first->sequence & kSequenceDisabled) {
        // Disabled before it could be created: npa_enable_node goes on.
        core_mutex_unlock(g_graph.graph_lock);
        // With index at the count, the next run skips the loop and comes straight back to the
        // disabled test.
        c->index = node->dependency_count;
        push_waiter(first, new_waiter(walk_dependencies, c, node));
        return;
    }
    core_mutex_unlock(g_graph.graph_lock);
    // Copied out because c returns to the pool before create_node runs, and creation can allocate
    // events that reuse the memory.
    const npa_callback cb = c->callback;
    void *ctx = c->context;
    pool_free(kPoolEvents, c);
    create_node(node, cb, ctx);
}

// Needs definition, active_plugin, the attributes and the internal flags to be set already, since
// they decide which vectors exist. Several pointers can share one buffer: a plain resource gets a
// single allocation for state, required and overall, so code that frees or writes them must allow
// for that.
void make_vectors(npa_resource *r) {
    npa_resource_definition *d = r->definition;
    // A max of 0 still gets one element, so the allocation is never empty.
    const size_t bytes = sizeof(npa_resource_state) * (d->max != 0 ? d->max : 1);
    auto vec = [&] {
        auto *v = static_cast<npa_resource_state *>(core_malloc(bytes));
        if (v == nullptr) NPA_FATAL(d->max, 0, 0);
        memset(v, 0, bytes);
        return v;
    };
    const uint32_t accepts = r->active_plugin->supported_clients;
    // Identity resources get one vector for each vector client type they accept, and state and
    // overall are just other names for the required one. Without NPA_CLIENT_VECTOR all three stay
    // null.
    if (r->active_plugin->update_fcn == npa_identity_plugin.update_fcn) {
        if (accepts & NPA_CLIENT_VECTOR) r->required_state_vector = vec();
        if (accepts & NPA_CLIENT_SUPPRESSIBLE_VECTOR) r->suppressible_state_vector = vec();
        if (accepts & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) r->suppressible2_state_vector = vec();
        r->state_vector = r->overall_state_vector = r->required_state_vector;
        return;
    }
    r->state_vector = vec();
    // Start with everything shared, then split off required and overall below only where
    // suppressible requests can make them differ from the state.
    r->required_state_vector = r->overall_state_vector = r->state_vector;
    if (d->attributes & NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE) {
        r->required_state_vector = vec();
        if (r->internal->flags & kForwardsSuppressible) r->suppressible_state_vector = vec();
    }
    if (accepts & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) {
        r->overall_state_vector = vec();
        if (r->internal->flags & kForwardsSuppressible2) r->suppressible2_state_vector = vec();
    }
}

// Runs once the dependencies exist: it makes the dependency clients, then all records, then runs
// the driver for each resource, and publishes the names last. Until the names are linked, lookups
// still find the placeholders.
void create_node(npa_node_definition *node, npa_callback cb, void *ctx) {
    log(g_graph.log, "npa_create_node (node: 0x%08x) (node_name: \"%s\")", word(node), node->name);
    // One lock serves every resource of the node, so locking one of them locks its siblings too.
    CoreMutex *lock = (node->attributes & NPA_NODE_NO_LOCK) ? core_mutex_create(CORE_MUTEX_KIND_STUB, 0)
                                                            : node_lock_create();
    uint32_t dep_flags = 0;
    for (unsigned i = 0; i < node->dependency_count; ++i) {
        npa_node_dependency &d = node->dependencies[i];
        // Such a dependency only delays creation; the node gets no client handle for it.
        if (d.client_type == NPA_NO_CLIENT) continue;
        d.handle = npa_create_sync_client(d.name, node->name, d.client_type, 0, nullptr);
        if (d.handle == nullptr) NPA_FATAL(i, 0, 0);
        if (d.client_type & (NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE_VECTOR))
            dep_flags |= kForwardsSuppressible;
        if (d.client_type & (NPA_CLIENT_SUPPRESSIBLE2 | NPA_CLIENT_SUPPRESSIBLE2_VECTOR))
            dep_flags |= kForwardsSuppressible2;
    }
    npa_resource *records[64];
    // Checked before the loop fills the fixed array on the stack.
    if (node->resource_count > 64) NPA_FATAL(node->resource_count, 0, 0);
    for (unsigned i = 0; i < node->resource_count; ++i) {
        npa_resource_definition *d = &node->resources[i];
        core_mutex_lock(g_graph.graph_lock);
        npa_link *l = find_link_locked(d->name);
        npa_resource *r = l != nullptr ? l->resource : nullptr;
        core_mutex_unlock(g_graph.graph_lock);
        // The name must still lead to the placeholder that define_node claimed for this very node.
        if (!is_defined(r) || r->node != node) NPA_FATAL(i, 0, 0);
        const npa_resource_plugin *p = d->plugin;
        // A plugin is required, and it may supply one of the two client creation hooks but not
        // both.
        if (p == nullptr || (p->create_client_fcn != nullptr && p->create_client_ex_fcn != nullptr))
            NPA_FATAL(i, 0, 1);
        // define_node parked the initial state in the placeholder; read it before r is pointed at
        // the new record.
        const npa_resource_state initial = r->request_state;
        // A fresh record: the placeholder keeps its waiters until it is drained.
        r = static_cast<npa_resource *>(pool_alloc(kPoolResources));
        if (r == nullptr) NPA_FATAL(0, 0, 3);
        *r = npa_resource{};
        r->node = node;
        r->node_lock = lock;
        r->active_plugin = p;
        r->active_max = d->max;
        r->internal = static_cast<npa_resource_internal_data *>(pool_alloc(kPoolInternal));
        if (r->internal == nullptr) NPA_FATAL(0, 0, 2);
        *r->internal = npa_resource_internal_data{};
        r->event_lock = g_graph.event_lock;
        r->log = g_graph.log;
        if (p->supported_clients & (NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE_VECTOR))
            d->attributes |= NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE;
        // Has to come before make_vectors, which reads these flags to decide whether to allocate
        // the suppressible vectors.
        r->internal->flags = dep_flags;
        if (p->supported_clients & (NPA_CLIENT_SUPPRESSIBLE2 | NPA_CLIENT_SUPPRESSIBLE2_VECTOR))
            r->internal->flags |= kAcceptsSuppressible2;
        r->definition = d;   // from here the record counts as created for its own driver
        if (d->attributes & NPA_RESOURCE_VECTOR_STATE) {
            make_vectors(r);
            // Vector resources always call their driver, and the next line then drops the
            // force-once attribute, which would add nothing.
            d->attributes |= NPA_RESOURCE_DRIVER_UNCONDITIONAL;
        }
        if (d->attributes & NPA_RESOURCE_DRIVER_UNCONDITIONAL) d->attributes &= ~NPA_RESOURCE_FORCE_DRIVER_ONCE;
        d->handle = r;
        r->request_state = initial;
        r->index = i;
        records[i] = r;
    }
    // A second loop, so that every record and definition handle of the node is in place before the
    // first driver call.
    for (unsigned i = 0; i < node->resource_count; ++i) {
        npa_resource *r = records[i];
        // Lives on the stack, so a driver must not keep the pointer. Its type,
        // NPA_CLIENT_RESERVED1, lets a driver tell this first call from a client's request, as
        // lockless_driver does.
        npa_client temp{};
        temp.type = NPA_CLIENT_RESERVED1;
        temp.resource = r;
        temp.name = "initial";
        temp.resource_name = r->definition->name;
        const npa_resource_state initial = r->request_state;
        temp.work[0].state = initial;
        core_mutex_lock(r->node_lock);
        // The driver's return value becomes the active state: with an initial state of 5 and a
        // driver that returns 3, the resource starts at 3. Without a driver it starts at 5.
        const npa_resource_state active = node->driver_fcn != nullptr ? node->driver_fcn(r, &temp, initial) : initial;
        assign_state(r, active);
        core_mutex_unlock(r->node_lock);
        log(g_graph.log, "\tcreate resource (resource: \"%s\") (initial state: %u) (active state: %u)",
            r->definition->name, initial, active);
        // The field only carried the initial state up to this point; no client has requested
        // anything yet.
        r->request_state = 0;
    }
    // Published only after every driver has run, so listeners and waiters never find a resource of
    // this node without its first state.
    for (unsigned i = 0; i < node->resource_count; ++i) link_name(node->resources[i].name, records[i]);
    if (cb != nullptr) cb(ctx, 0, const_cast<char *>(node->name), unsigned(strlen(node->name)));
    log(g_graph.log, "\tend npa_create_node (node: 0x%08x) (node_name: \"%s\")", word(node), node->name);
}

// Claims every resource name, then starts the dependency walk, which may create the node before
// this returns or leave it waiting. The node and its arrays are kept by pointer and written to
// later, so they must be writable and outlive the call.
void define_node(npa_node_definition *node, const npa_resource_state *initial, npa_callback cb,
                 void *ctx) {
    if (node == nullptr || node->resource_count == 0 || node->resources == nullptr) NPA_FATAL(0, 0, 0);
    check_name(node->name);
    log(g_graph.log, "npa_define_node (node: \"%s\") (resources: %u) (dependencies: %u)", node->name,
        node->resource_count, node->dependency_count);
    core_mutex_lock(g_graph.graph_lock);
    for (unsigned i = 0; i < node->resource_count; ++i) {
        npa_resource_definition &d = node->resources[i];
        check_name(d.name);
        const npa_resource_state s = initial != nullptr ? initial[i] : 0;
        log(g_graph.log, "\tdefine resource (name: \"%s\") (units: \"%s\") (initial state: %d)", d.name,
            d.units != nullptr ? d.units : "", s);
        // All names are claimed under one hold of the graph lock. A name someone already waits for
        // has an unclaimed placeholder, which is reused with its waiters; a defined, created or
        // alias-reserved name is fatal.
        npa_resource *r = placeholder_locked(d.name);
        if (!is_placeholder(r)) {
            log(g_graph.log, "\tFAILED resource %s already defined", d.name);
            NPA_FATAL(i, 0, 0);
        }
        r->node = node;
        r->request_state = s;
    }
    core_mutex_unlock(g_graph.graph_lock);
    for (unsigned i = 0; i < node->dependency_count; ++i)
        log(g_graph.log, "\tdependency (name: \"%s\")", node->dependencies[i].name);
    auto *c = static_cast<Continuation *>(pool_alloc(kPoolEvents));
    if (c == nullptr) NPA_FATAL(0, 0, 0);
    *c = Continuation{cb, ctx, node, 0};
    walk_dependencies(c, 0, nullptr, 0);
    // Runs the waiters of the names just created, which may create further nodes in turn. If the
    // walk is still waiting, this node has added nothing to drain.
    drain_placeholders();
}

// ---- built-in nodes ---------------------------------------------------------

npa_resource_state null_update(npa_resource *, npa_client *) { return 0; }
const npa_resource_plugin kNullPlugin = {null_update, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr};
npa_resource_state null_driver(npa_resource *, npa_client *, npa_resource_state) { return 0; }

npa_resource_state lockless_driver(npa_resource *, npa_client *client, npa_resource_state state) {
    // Creation also runs the driver, and that first call must not switch the mutex mode.
    if (client->type != NPA_CLIENT_RESERVED1) coremutex_lockless_mode_toggle(state);
    return state;
}

npa_resource_state in_stm_driver(npa_resource *resource, npa_client *, npa_resource_state state) {
    // The driver also runs at creation, so the record is known to the graph as soon as the node
    // exists.
    g_graph.in_stm = resource;
    return state;
}

npa_resource_definition g_null_res = {"/dev/null", "n/a", 0xFFFFFFFFu, &kNullPlugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_null_node = {"/dev/null", null_driver, 0, nullptr, 0, nullptr, 1, &g_null_res};
npa_resource_definition g_lockless_res = {"/core/mutex/lockless_mode", "toggle", 1, &npa_identity_plugin, 0,
                                          nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_lockless_node = {"/core/mutex/lockless_mode", lockless_driver, 0, nullptr, 0, nullptr, 1,
                                       &g_lockless_res};
npa_resource_definition g_in_stm_res = {"/npa/in_stm", "toggle", 1, &npa_identity_plugin, NPA_RESOURCE_SINGLE_CLIENT,
                                        nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_in_stm_node = {"/npa/in_stm", in_stm_driver, 0, nullptr, 0, nullptr, 1, &g_in_stm_res};

}  // namespace

Graph &graph() { return g_graph; }

// The graph lives as long as its log: a log list started afresh (a test's
// new chip, whose heap held both) means a graph to start afresh too.
bool graph_current() { return g_graph.ready && ulog_core_find("NPA Log") == g_graph.log; }

// Tested once without the lock for the common case and again under it, so only one thread builds
// the graph. The old contents are overwritten, not freed.
void ready() {
    if (graph_current()) return;
    static zvrt::LazyMutex once;
    zvrt::MutexGuard guard(once.get());
    if (graph_current()) return;
    g_graph = Graph{};
    g_graph.graph_lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    g_graph.event_lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    const ULogResult rc = ulog_core_log_create(&g_graph.log, "NPA Log", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    // An existing log of that name is acceptable and is not an error.
    if (rc != ULOG_SUCCESS && rc != ULOG_ERR_EXISTS) NPA_FATAL(rc, 0, 0);
    for (int k = 0; k < kPoolCount; ++k) {
        const CorePoolConfig cfg = {kPoolShapes[k].size, kPoolShapes[k].initial, kPoolShapes[k].growth};
        core_pool_init(&g_graph.pools[k], &cfg);
    }
    npa_list_init();
    reset_markers();
    // Set last, because graph_current() reads it without the lock and other threads go straight on
    // once it is true.
    g_graph.ready = true;
}

void *pool_alloc(PoolKind kind) {
    ready();
    return core_pool_alloc(&g_graph.pools[kind]);
}
// p must come from pool_alloc with the same kind, as nothing here checks it.
void pool_free(PoolKind kind, void *p) { core_pool_free(&g_graph.pools[kind], p); }
uint32_t pool_free_count(PoolKind kind) {
    ready();
    CorePool &p = g_graph.pools[kind];
    core_mutex_lock(p.lock);
    uint32_t n = 0;
    // The first word of a free element points to the next free one. Elements in use are not
    // counted.
    for (void *e = p.free_list; e != nullptr; e = *static_cast<void **>(e)) ++n;
    core_mutex_unlock(p.lock);
    return n;
}

// Markers of one kind share a record, so the record cannot tell which marker name was looked up.
npa_resource *marker_resource(bool global) { return &g_markers[global ? 1 : 0]; }
bool is_marker(const npa_resource *r) { return r == &g_markers[0] || r == &g_markers[1]; }
bool is_created(const npa_resource *r) { return r != nullptr && r->definition != nullptr; }

void check_name(const char *name) {
    // A name of exactly NPA_MAX_NAME characters passes. One character more makes strnlen stop at
    // NPA_MAX_NAME + 1, which is fatal, and longer strings are not read beyond that.
    if (name == nullptr || strnlen(name, NPA_MAX_NAME + 1) > NPA_MAX_NAME) NPA_FATAL(0, 0, 0);
}

// The extra character covers the terminator of a name of full length, so a longer string that
// merely begins with it does not match.
bool name_equal(const char *a, const char *b) { return strncmp(a, b, NPA_MAX_NAME + 1) == 0; }

// The caller holds the graph lock, and must go on holding it while it acts on the link's target,
// which link_name can change.
npa_link *find_link_locked(const char *name) {
    for (npa_link *l = g_graph.names; l != nullptr; l = l->next)
        if (name_equal(l->name, name)) return l;
    return nullptr;
}

// Takes one replaced placeholder at a time and calls its waiters without the graph lock. Callbacks
// may link more names or drain themselves; the loop picks up whatever they add and ends when the
// list is empty. Popping under the lock gives each placeholder to just one drainer.
void drain_placeholders() {
    for (;;) {
        core_mutex_lock(g_graph.graph_lock);
        npa_link *l = g_graph.replaced;
        if (l != nullptr) g_graph.replaced = l->next;
        core_mutex_unlock(g_graph.graph_lock);
        if (l == nullptr) return;
        npa_resource *p = l->resource;
        if (p == nullptr || is_created(p)) NPA_FATAL(0, 0, 0);
        npa_event *e = p->waiting;
        p->waiting = nullptr;
        while (e != nullptr) {
            // Read before the callback and the free, after which e may already be reused.
            npa_event *next = e->next;
            if ((e->trigger & kTriggerMask) != NPA_TRIGGER_RESERVED_EVENT_0) NPA_FATAL(e->trigger, 0, 0);
            e->callback(e->context, 0, const_cast<char *>(l->name), unsigned(strlen(l->name)));
            pool_free(kPoolEvents, e);
            e = next;
        }
        // The name leads to the created record by now, so the placeholder, its own lock and the
        // carrier link can go.
        core_mutex_destroy(p->node_lock);
        pool_free(kPoolResources, p);
        pool_free(kPoolLinks, l);
    }
}

CoreMutex *node_lock_create() {
    auto *m = static_cast<CoreMutex *>(core_malloc(sizeof(CoreMutex)));
    auto *l = static_cast<NodeLock *>(core_malloc(sizeof(NodeLock)));
    if (m == nullptr || l == nullptr) NPA_FATAL(0, 0, 0);
    *l = NodeLock{};
    if (zvrt_mutex_init(&l->mutex) != 0 || zvrt_cond_init(&l->cond) != 0) NPA_FATAL(0, 0, 1);
    *m = CoreMutex{l, &kNodeLockOps, 0};
    return m;
}

// Drops every nesting level whichever thread holds them, so the former holder must not unlock
// afterwards. Null and locks of other kinds, such as the stub of a node without locking, are left
// alone.
void node_lock_force_release(CoreMutex *m) {
    if (m == nullptr || m->ops != &kNodeLockOps) return;
    auto *l = static_cast<NodeLock *>(m->impl);
    zvrt::MutexGuard guard(&l->mutex);
    l->depth = 0;
    l->owner = nullptr;
    zvrt_cond_broadcast(&l->cond);
}

// Dynamic nodes need these.
void create_node_now(npa_node_definition *node, npa_callback cb, void *ctx) { create_node(node, cb, ctx); }
// Unlike npa_define_node this does not call ready(), so the graph must be up already.
void define_node_now(npa_node_definition *node, const npa_resource_state *initial, npa_callback cb, void *ctx) {
    define_node(node, initial, cb, ctx);
}
// Leaves a replaced placeholder on the list; the caller has to call drain_placeholders() to run
// its waiters.
void link_name_now(const char *name, npa_resource *r) { link_name(name, r); }
bool record_is_defined(const npa_resource *r) { return is_defined(r); }
npa_node_definition *aliased_node() { return &g_aliased_node; }

}  // namespace npa

using namespace npa;

extern "C" {

void npa_define_node(npa_node_definition *node, const npa_resource_state *initial_states,
                     npa_callback callback, void *context) {
    ready();
    define_node(node, initial_states, callback, context);
}

npa_link *npa_find_link(const char *name) {
    if (name == nullptr) return nullptr;
    ready();
    core_mutex_lock(g_graph.graph_lock);
    npa_link *l = find_link_locked(name);
    core_mutex_unlock(g_graph.graph_lock);
    return l;
}

// Can return a placeholder or a record that is only defined, whose definition is null. Use
// npa_find_created_resource when the definition will be read.
npa_resource *npa_find_resource(const char *name) {
    npa_link *l = npa_find_link(name);
    return l != nullptr ? l->resource : nullptr;
}

npa_resource *npa_find_created_resource(const char *name) {
    npa_resource *r = npa_find_resource(name);
    return is_created(r) ? r : nullptr;
}

npa_link *npa_find_created_link(const char *name) {
    npa_link *l = npa_find_link(name);
    return l != nullptr && is_created(l->resource) ? l : nullptr;
}

npa_resource *npa_link_resource(npa_link *link) {
    if (link == nullptr) NPA_FATAL(0, 0, 0);
    return link->resource;
}

const char *npa_link_name(const npa_link *link) { return link != nullptr ? link->name : nullptr; }

int npa_resource_exists(const char *resource_name) {
    // Success is 0, so the result must not be read as a truth value: 0 means the resource exists
    // and 2 that it does not.
    return npa_find_created_resource(resource_name) != nullptr ? 0 : 2;
}

// If the resource is already created the callback runs before this returns, otherwise on whichever
// thread drains its placeholder. The name is kept by pointer and must stay valid.
void npa_resource_available_cb(const char *resource_name, npa_callback callback, void *context) {
    if (resource_name == nullptr || callback == nullptr) NPA_FATAL(0, 0, 0);
    ready();
    add_waiter(resource_name, callback, context, nullptr);
}

namespace {
struct AllAvailable {
    const char *const *names;
    unsigned int count;
    unsigned int index;
    npa_callback callback;
    void *context;
};

// Also its own callback, like the node walk, but index stays on the missing name and is tested
// again on resuming. With A and C created out of A, B, C it stops at 1; when B appears it runs on
// to 3 and completes. A count of 0 completes at once.
void all_available_step(void *ctx, unsigned int, void *, unsigned int) {
    auto *c = static_cast<AllAvailable *>(ctx);
    while (c->index < c->count && npa_find_created_resource(c->names[c->index]) != nullptr) ++c->index;
    if (c->index < c->count) {
        log(g_graph.log, "\tnpa_resources_available waiting (resource: \"%s\")", c->names[c->index]);
        // This may run the step again before returning and free c, so nothing may use c
        // afterwards.
        add_waiter(c->names[c->index], all_available_step, c, nullptr);
        return;
    }
    log(g_graph.log, "\tnpa_resources_available complete (callback: 0x%08x) (context: 0x%08x)",
        word(reinterpret_cast<void *>(c->callback)), word(c->context));
    const AllAvailable done = *c;
    core_free(c);
    // The callback receives the array of names and its count, not one name and its length as other
    // callbacks do. The array is not copied and must outlive the wait.
    done.callback(done.context, 0, const_cast<char **>(done.names), done.count);
}
}  // namespace

void npa_resources_available(const char *const *names, unsigned int count, npa_callback callback,
                             void *context) {
    if (names == nullptr || callback == nullptr) NPA_FATAL(0, 0, 0);
    ready();
    auto *c = static_cast<AllAvailable *>(core_malloc(sizeof(AllAvailable)));
    if (c == nullptr) NPA_FATAL(0, 0, 1);
    *c = AllAvailable{names, count, 0, callback, context};
    all_available_step(c, 0, nullptr, 0);
}

void npa_add_resource_listener(npa_callback callback, void *context) {
    if (callback == nullptr) NPA_FATAL(0, 0, 0);
    ready();
    auto *pair = static_cast<npa_event *>(pool_alloc(kPoolEvents));
    if (pair == nullptr) NPA_FATAL(0, 0, 1);
    *pair = npa_event{};
    pair->callback = callback;
    pair->context = context;
    core_mutex_lock(g_graph.graph_lock);
    npa_list_push_front(&g_graph.listeners, pair);
    // Read under the same lock that adds the listener: names pushed later are not in this walk and
    // are reported by link_name. Names that are not created yet are skipped below and reported
    // when they are.
    npa_link *head = g_graph.names;
    core_mutex_unlock(g_graph.graph_lock);
    // Names join at the head, so the list from here on is stable.
    for (npa_link *l = head; l != nullptr; l = l->next)
        if (is_created(l->resource)) callback(context, 0, const_cast<char *>(l->name), unsigned(strlen(l->name)));
}

namespace {
struct AliasWait {
    const char *resource;
    const char *alias;
    npa_callback callback;
    void *context;
};

void alias_resource_ready(void *ctx, unsigned int, void *, unsigned int) {
    const AliasWait w = *static_cast<AliasWait *>(ctx);
    core_free(ctx);
    // The alias gets the same record as the resource, so both names share state, clients and lock.
    link_name(w.alias, npa_find_created_resource(w.resource));
    if (w.callback != nullptr) w.callback(w.context, 0, const_cast<char *>(w.alias), unsigned(strlen(w.alias)));
    log(g_graph.log, "\tend npa_alias_resource (resource: \"%s\") (alias: \"%s\")", w.resource, w.alias);
    // Runs those who waited for the alias, among them nodes that name it as a dependency.
    drain_placeholders();
}
}  // namespace

void npa_alias_resource(const char *resource_name, const char *alias_name, npa_callback callback,
                        void *context) {
    if (resource_name == nullptr) NPA_FATAL(0, 0, 0);
    check_name(alias_name);
    ready();
    log(g_graph.log, "npa_alias_resource (resource: \"%s\") (alias: \"%s\")", resource_name, alias_name);
    core_mutex_lock(g_graph.graph_lock);
    npa_resource *r = placeholder_locked(alias_name);
    if (!is_placeholder(r)) NPA_FATAL(0, 0, 1);
    // Reserves the name: a later definition or second alias finds it taken, while waiters can
    // still join the placeholder until the target exists.
    r->node = &g_aliased_node;
    core_mutex_unlock(g_graph.graph_lock);
    auto *w = static_cast<AliasWait *>(core_malloc(sizeof(AliasWait)));
    if (w == nullptr) NPA_FATAL(0, 0, 2);
    *w = AliasWait{resource_name, alias_name, callback, context};
    // If the resource exists, the alias is linked and its callback called before this returns.
    // Otherwise w stays allocated until the resource is created.
    add_waiter(resource_name, alias_resource_ready, w, nullptr);
}

// The name is kept by pointer and may be defined only once in a graph; link_name stops on a second
// definition.
void npa_define_marker(const char *marker_name) {
    check_name(marker_name);
    ready();
    log(g_graph.log, "npa_define_marker (name: \"%s\")", marker_name);
    link_name(marker_name, marker_resource(false));
    drain_placeholders();
}

void npa_define_marker_with_attributes(const char *marker_name, unsigned int attributes) {
    check_name(marker_name);
    ready();
    log(g_graph.log, "npa_define_marker_with_attributes (name: \"%s\") ", marker_name);
    // Only this exact value is accepted; 0 or any further bit is fatal.
    if (attributes != NPA_RESOURCE_INTERPROCESS_ACCESS_ALLOWED) NPA_FATAL(attributes, 0, 0);
    link_name(marker_name, marker_resource(true));
    drain_placeholders();
}

void npa_resource_lock(npa_resource *resource) {
    if (resource == nullptr) NPA_FATAL(0, 0, 0);
    core_mutex_lock(resource->node_lock);
    // Logged after the lock is taken, so the sequence is read while holding it. The resource must
    // be created, as its definition is read.
    log(resource->log, "npa_resource_lock (resource: \"%s\") (sequence: 0x%08x)", resource->definition->name,
        resource->sequence);
}

// For a node lock made here the result is 0 when taken and 1 when another thread holds it. Only a
// 0 needs an npa_resource_unlock.
int npa_resource_trylock(npa_resource *resource) {
    if (resource == nullptr) NPA_FATAL(0, 0, 0);
    const int rc = core_mutex_try_lock(resource->node_lock);
    log(resource->log, "npa_resource_trylock (resource: \"%s\") (result: %d)", resource->definition->name, rc);
    return rc;
}

void npa_resource_unlock(npa_resource *resource) {
    if (resource == nullptr) NPA_FATAL(0, 0, 0);
    // Logged before the release, while the caller still holds the node.
    log(resource->log, "npa_resource_unlock (resource: \"%s\")", resource->definition->name);
    core_mutex_unlock(resource->node_lock);
}

unsigned int npa_resource_has_attribute(const npa_resource *resource, unsigned int mask) {
    if (resource == nullptr || resource->definition == nullptr) NPA_FATAL(0, 0, 0);
    // Returns the matching bits, not 0 or 1; with several bits in the mask, a nonzero result means
    // at least one is set.
    return resource->definition->attributes & mask;
}

void npa_resource_add_attribute(npa_resource *resource, unsigned int mask) {
    if (resource == nullptr || resource->definition == nullptr) NPA_FATAL(0, 0, 0);
    resource->definition->attributes |= mask;
}

void npa_init(void) {
    ready();
    // Later calls do nothing until ready() builds a new graph, which clears the flag. Both queues
    // are created before the first node is defined.
    if (g_graph.started) return;
    g_graph.started = true;
    core_object_queue_create(&g_graph.event_queue, [](void *item) -> int32_t {
        // Each record starts with the function that handles it.
        (*static_cast<void (**)(void *)>(item))(item);
        return 0;
    });
    core_object_queue_create(&g_graph.async_queue, async_handler);
    npa_define_node(&g_null_node, nullptr, nullptr, nullptr);
    npa_define_node(&g_lockless_node, nullptr, nullptr, nullptr);
    if (remove_npa_log("/core/mutex/lockless_mode") != 0) NPA_FATAL(0, 0, 0);
    npa_define_node(&g_in_stm_node, nullptr, nullptr, nullptr);
}

void npa_timer_init(void) {
    ready();
    log(g_graph.log, "npa_timer_init");
    // Lets nodes and callbacks that wait for this name go on. Call it once per graph, since a
    // second marker of the same name is fatal.
    npa_define_marker("/init/timer");
}

}  // extern "C"
