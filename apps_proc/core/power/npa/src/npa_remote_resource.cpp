// Remote resources (local stand-ins for resources kept elsewhere, carried by
// a protocol resource), resource logs and NPA's list.
#include <cstring>

#include "core_heap.h"
#include "npa_internal.h"
#include "ulog_core.h"

namespace npa {

namespace {

// One block per remote resource: what NPA builds around the user's record.
struct RemoteBlock {
    // The parts point at one another: the node at the resource and the dependency, the
    // continuation at the node. The block must therefore stay at one address once it is filled.
    npa_resource_definition resource;
    npa_node_definition node;
    npa_node_dependency dependency;
    npa_remote_continuation continuation;
};

// Runs once the protocol's name exists. The protocol's driver and query function replace the ones
// in the block before the query is sent, because answering that query is the protocol's cue to
// define the node from this block. Any status but success is fatal, since nothing would try again.
void protocol_available(void *context, unsigned int, void *, unsigned int) {
    auto *b = static_cast<RemoteBlock *>(context);
    npa_remote_resource_definition *def = b->continuation.definition;
    npa_link *link = npa_find_created_link(def->protocol_type);
    if (link == nullptr) NPA_FATAL(0, 0, 0);
    npa_resource *protocol = link->resource;
    b->node.driver_fcn = protocol->node->driver_fcn;
    b->resource.query_fcn = protocol->definition->query_fcn;
    npa_query_type q{};
    q.type = NPA_QUERY_TYPE_REFERENCE;
    q.data.reference = &b->continuation;
    if (npa_query_link(link, NPA_QUERY_NODE_ATTRIBUTES, &q) != NPA_QUERY_SUCCESS) NPA_FATAL(0, 0, 1);
}

// ---- list ---------------------------------------------------------------------

CorePool g_list_pool;

npa_list_elem *new_elem(void *data) {
    auto *e = static_cast<npa_list_elem *>(core_pool_alloc(&g_list_pool));
    if (e == nullptr) NPA_FATAL(0, 0, 0);
    *e = npa_list_elem{nullptr, data};
    return e;
}

// ---- logs -----------------------------------------------------------------------

using LogOp = ulog_handle (*)(ulog_handle set, ulog_handle log);

// A null set means no log yet, so the single log becomes the set. The same log again changes
// nothing.
ulog_handle op_add(ulog_handle set, ulog_handle log) {
    if (set == nullptr || set == log) return log;
    return ulog_core_connect(set, log);
}
// Removing the only log leaves null, the same empty value op_add starts from.
ulog_handle op_remove(ulog_handle set, ulog_handle log) {
    if (set == nullptr) return nullptr;
    if (set == log) return nullptr;
    return ulog_core_disconnect(set, log);
}

// Looks up the log by name, then applies op to the resource and its clients under node_lock.
// Returns -1 for an unknown log, a resource not yet created or a marker, before anything is
// changed.
int change_log(const char *log_name, npa_resource *r, LogOp op) {
    ulog_handle log = nullptr;
    if (ulog_core_name_entry(&log, log_name) != 0 || log == nullptr) return -1;
    if (!is_created(r) || is_marker(r)) return -1;
    core_mutex_lock(r->node_lock);
    const ulog_handle old = r->log;
    const ulog_handle now = op(old, log);
    // Clients that shared the resource's old set get its new one, so they go on sharing. A client
    // with a different set has op applied to its own. The comparison needs the old value, which is
    // why it is saved first.
    for (npa_client *c = r->clients; c != nullptr; c = c->next) c->log = c->log == old ? now : op(c->log, log);
    r->log = now;
    core_mutex_unlock(r->node_lock);
    return 0;
}

// Takes an exact name or a prefix ending in "...". An exact name that matches nothing gives -1, a
// prefix that matches nothing gives 0. The first failure ends a prefix walk, and resources already
// changed stay changed. Locks are taken in the order graph_lock, then node_lock inside change_log.
int change_logs(const char *log_name, const char *pattern, LogOp op) {
    if (log_name == nullptr || pattern == nullptr) return -1;
    ready();
    const char *dots = strstr(pattern, "...");
    size_t prefix = 0;
    if (dots != nullptr) {
        prefix = size_t(dots - pattern);
        // The dots must end the pattern and follow a separator: "/clk/..." gives a prefix of 5
        // characters, while "/clk..." and "/clk/.../x" are refused.
        if (dots[3] != '\0' || prefix == 0 || (pattern[prefix - 1] != '/' && pattern[prefix - 1] != '\\')) return -1;
    }
    Graph &g = graph();
    int rc = dots == nullptr ? -1 : 0;
    core_mutex_lock(g.graph_lock);
    for (npa_link *l = g.names; l != nullptr; l = l->next) {
        const bool match = dots != nullptr ? strncmp(l->name, pattern, prefix) == 0 : name_equal(l->name, pattern);
        if (!match) continue;
        rc = change_log(log_name, l->resource, op);
        if (rc != 0 || dots == nullptr) break;
    }
    core_mutex_unlock(g.graph_lock);
    return rc;
}

}  // namespace

int remove_npa_log(const char *resource_name) {
    return change_log("NPA Log", npa_find_created_resource(resource_name), op_remove);
}

}  // namespace npa

using namespace npa;

extern "C" {

// These three drivers have the same body and serve as markers: the definition below compares their
// addresses to choose attributes, and protocol_available later puts the protocol's driver in their
// place. They must stay distinct functions.
npa_resource_state npa_remote_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_state npa_remote_no_initial_request_driver(npa_resource *, npa_client *, npa_resource_state state) {
    return state;
}
npa_resource_state npa_remote_passthrough_driver(npa_resource *, npa_client *, npa_resource_state state) {
    return state;
}

// Keeps the pointer to def in the continuation and writes the handle back through it later, so def
// must outlive this call.
void npa_remote_define_resource_cb(npa_remote_resource_definition *def, npa_resource_state initial_state,
                                   npa_callback callback, void *context) {
    if (def == nullptr || def->remote_resource_name == nullptr || def->protocol_type == nullptr ||
        def->plugin == nullptr || def->units == nullptr)
        NPA_FATAL(0, 0, 0);
    check_name(def->local_resource_name);
    ready();
    log(graph().log,
        "npa_remote_define_resource_cb (handle: 0x%08x) (local name: \"%s\") (remote name: \"%s\") (protocol: "
        "\"%s\") ",
        word(def), def->local_resource_name, def->remote_resource_name, def->protocol_type);
    auto *b = static_cast<RemoteBlock *>(core_malloc(sizeof(RemoteBlock)));
    if (b == nullptr) NPA_FATAL(0, 0, 1);
    *b = RemoteBlock{};
    b->resource = npa_resource_definition{def->local_resource_name, def->units, def->max, def->plugin,
                                          def->attributes | NPA_RESOURCE_REMOTE, def->data, nullptr, nullptr, nullptr};
    if (def->driver_fcn == npa_remote_no_initial_request_driver) {
        b->resource.attributes |= NPA_RESOURCE_REMOTE | NPA_RESOURCE_REMOTE_NO_INIT;
    } else if (def->driver_fcn == npa_remote_passthrough_driver) {
        // Passthrough swaps the plugin for the identity one, which would silently drop these
        // client hooks, so a plugin that has them is fatal.
        if (def->plugin->create_client_fcn != nullptr || def->plugin->create_client_ex_fcn != nullptr)
            NPA_FATAL(0, 0, 2);
        b->resource.plugin = &npa_identity_plugin;
        b->resource.attributes |= NPA_RESOURCE_DRIVER_UNCONDITIONAL;
    }
    // The node waits for the protocol's name but holds no client on it.
    b->dependency = npa_node_dependency{def->protocol_type, NPA_NO_CLIENT, nullptr};
    b->node = npa_node_definition{def->remote_resource_name, def->driver_fcn, 0, def->data, 1, &b->dependency, 1,
                                  &b->resource};
    b->continuation = npa_remote_continuation{&b->node, initial_state, callback, context, def};
    log(graph().log, "\tnode (handle: 0x%08x) (name: \"%s\") requires protocol \"%s\" ", word(&b->node),
        def->local_resource_name, def->protocol_type);
    // Must come last: if the protocol already exists, protocol_available runs before this call
    // returns and reads the whole block.
    npa_resource_available_cb(def->protocol_type, protocol_available, b);
}

// The no-init attribute matters only while the node is created, so it is cleared here. The handle
// is stored before the user's callback, which may therefore use it.
void npa_remote_resource_created(void *continuation, unsigned int, void *, unsigned int) {
    auto *c = static_cast<npa_remote_continuation *>(continuation);
    npa_resource_definition *res = c->node->resources;
    res->attributes &= ~NPA_RESOURCE_REMOTE_NO_INIT;
    c->definition->handle = res->handle;
    const char *name = c->definition->local_resource_name;
    if (c->callback != nullptr) c->callback(c->context, 0, const_cast<char *>(name), unsigned(strlen(name)));
}

int npa_add_resource_log(const char *log_name, const char *resource_pattern) {
    return change_logs(log_name, resource_pattern, op_add);
}

int npa_remove_resource_log(const char *log_name, const char *resource_pattern) {
    // "NPA Log" cannot be removed through the public calls; remove_npa_log goes to change_log
    // directly and skips this check.
    if (log_name != nullptr && strcmp(log_name, "NPA Log") == 0) return -1;
    return change_logs(log_name, resource_pattern, op_remove);
}

int npa_add_resource_log_handle(const char *log_name, npa_resource *resource) {
    if (log_name == nullptr) return -1;
    return change_log(log_name, resource, op_add);
}

int npa_remove_resource_log_handle(const char *log_name, npa_resource *resource) {
    if (log_name == nullptr || strcmp(log_name, "NPA Log") == 0) return -1;
    return change_log(log_name, resource, op_remove);
}

// Must run before the first push, since new_elem takes its elements from this pool.
void npa_list_init(void) {
    static const CorePoolConfig kList = {sizeof(npa_list_elem), 32, 16};
    core_pool_init(&g_list_pool, &kList);
}

// Returns the data of the former head, or null if the list was empty.
void *npa_list_push_front(npa_list_header *list, void *data) {
    npa_list_elem *e = new_elem(data);
    void *old = list->head != nullptr ? list->head->data : nullptr;
    e->next = list->head;
    list->head = e;
    if (list->tail == nullptr) list->tail = e;
    return old;
}

// Null means an empty list, but also an element whose data is null. The tail is reset with the
// last element so that a later push_back does not write to a freed one.
void *npa_list_pop_front(npa_list_header *list) {
    npa_list_elem *e = list->head;
    if (e == nullptr) return nullptr;
    list->head = e->next;
    if (list->head == nullptr) list->tail = nullptr;
    void *data = e->data;
    core_pool_free(&g_list_pool, e);
    return data;
}

void npa_list_push_back(npa_list_header *list, void *data) {
    npa_list_elem *e = new_elem(data);
    if (list->tail != nullptr) list->tail->next = e;
    else list->head = e;
    list->tail = e;
}

// Compares pointers, not what they point at.
void *npa_list_find(const npa_list_header *list, const void *data) {
    for (npa_list_elem *e = list->head; e != nullptr; e = e->next)
        if (e->data == data) return e->data;
    return nullptr;
}

// Removes every element holding this pointer, not just the first. The tail is rebuilt from the
// last one kept: taking C out of A, B, C leaves B as tail, and an emptied list gets a null tail.
void npa_list_remove(npa_list_header *list, const void *data) {
    npa_list_elem **at = &list->head;
    npa_list_elem *last = nullptr;
    while (*at != nullptr) {
        npa_list_elem *e = *at;
        if (e->data == data) {
            *at = e->next;
            core_pool_free(&g_list_pool, e);
        } else {
            last = e;
            at = &e->next;
        }
    }
    list->tail = last;
}

// The next pointer is read after fn returns, so fn must not remove the element it was called for.
void npa_list_for_each(const npa_list_header *list, void (*fn)(void *data)) {
    for (npa_list_elem *e = list->head; e != nullptr; e = e->next) fn(e->data);
}

void npa_list_for_each_ctx(const npa_list_header *list, void (*fn)(void *data, void *context), void *context) {
    for (npa_list_elem *e = list->head; e != nullptr; e = e->next) fn(e->data, context);
}

void npa_list_clear(npa_list_header *list) {
    while (list->head != nullptr) npa_list_pop_front(list);
}

// Each element is unlinked and freed before fn sees its data, so fn may change the list. Whatever
// it pushes is popped in this loop too.
void npa_list_clear_with(npa_list_header *list, void (*fn)(void *data)) {
    while (list->head != nullptr) fn(npa_list_pop_front(list));
}

}  // extern "C"
