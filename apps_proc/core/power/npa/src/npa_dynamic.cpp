// Dynamic nodes (taken away and brought back, possibly with a new driver)
// and plugin changes at run time; and the report apps.ctl shows.
#include <cstdio>
#include <cstring>
#include <string>

#include "core_heap.h"
#include "npa_internal.h"

namespace npa {
void create_node_now(npa_node_definition *node, npa_callback cb, void *ctx);
void define_node_now(npa_node_definition *node, const npa_resource_state *initial, npa_callback cb, void *ctx);
bool record_is_defined(const npa_resource *r);
}  // namespace npa

using namespace npa;

namespace {

// Compares structure only: the name, the attributes, and the dependency and resource names
// position by position, so the same names in another order do not match. Driver, data, query
// function and plugin are left out because npa_enable_node may replace them. The disableable bit
// is masked off because copy_node sets it on the graph's copy while the caller's definition may
// lack it.
bool same_node(const npa_node_definition *a, const npa_node_definition *b) {
    if (!name_equal(a->name, b->name)) return false;
    if ((a->attributes & ~NPA_NODE_DISABLEABLE) != (b->attributes & ~NPA_NODE_DISABLEABLE)) return false;
    if (a->dependency_count != b->dependency_count || a->resource_count != b->resource_count) return false;
    for (unsigned i = 0; i < a->dependency_count; ++i)
        if (!name_equal(a->dependencies[i].name, b->dependencies[i].name)) return false;
    for (unsigned i = 0; i < a->resource_count; ++i)
        if (!name_equal(a->resources[i].name, b->resources[i].name)) return false;
    return true;
}

// Keeps at most NPA_MAX_NAME characters and cuts a longer name without notice. The terminator is
// written by hand because memcpy takes only the counted characters.
const char *copy_name(const char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = strnlen(s, NPA_MAX_NAME) + 1;
    auto *p = static_cast<char *>(core_malloc(n));
    if (p == nullptr) NPA_FATAL(0, 0, 0);
    memcpy(p, s, n - 1);
    p[n - 1] = '\0';
    return p;
}

// Copies bytes, so pointers inside the elements still aim at the caller's objects until copy_node
// replaces them. An empty array becomes nullptr.
template <typename T>
T *copy_array(const T *src, unsigned n) {
    if (n == 0) return nullptr;
    auto *p = static_cast<T *>(core_malloc(sizeof(T) * n));
    if (p == nullptr) NPA_FATAL(0, 0, 1);
    memcpy(p, src, sizeof(T) * n);
    return p;
}

// A private deep copy: the caller's definition may be freed afterwards.
npa_node_definition *copy_node(const npa_node_definition *node) {
    // Only the names and the two arrays get storage of their own. Other pointers, such as each
    // resource's plugin and units, stay shared and must outlive the node.
    auto *c = copy_array(node, 1);
    c->name = copy_name(node->name);
    c->dependencies = copy_array(node->dependencies, node->dependency_count);
    for (unsigned i = 0; i < node->dependency_count; ++i) {
        c->dependencies[i].name = copy_name(node->dependencies[i].name);
        // Handles belong to the caller's definition, so the copy starts with none.
        c->dependencies[i].handle = nullptr;
    }
    c->resources = copy_array(node->resources, node->resource_count);
    for (unsigned i = 0; i < node->resource_count; ++i) {
        c->resources[i].name = copy_name(node->resources[i].name);
        c->resources[i].handle = nullptr;
    }
    // npa_disable_node refuses a node without this bit, so every node built from a copy can be
    // taken away later.
    c->attributes |= NPA_NODE_DISABLEABLE;
    return c;
}

// Put in as query_fcn while a node is disabled. Its answer makes npa_query_resource fall through
// to standard_query.
npa_query_status not_handled(npa_resource *, unsigned int, npa_query_type *) {
    return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

// The first resource's record stands for the whole node, so a node without resources is fatal.
// Returns nullptr when the name has no link yet.
npa_resource *first_record(const npa_node_definition *node) {
    if (node == nullptr || node->resource_count == 0) NPA_FATAL(0, 0, 0);
    npa_link *l = npa_find_link(node->resources[0].name);
    return l != nullptr ? l->resource : nullptr;
}

}  // namespace

extern "C" {

// Takes one of three paths by the state of the first resource. An unknown node is copied and
// defined, a created one gets the new driver, and a defined but not yet created one has its parked
// creation resumed. The caller's definition must match the live one in the last two cases.
void npa_enable_node(npa_node_definition *node, const npa_resource_state *initial_states) {
    ready();
    npa_resource *first = first_record(node);
    Graph &g = graph();
    if (first == nullptr || (first->definition == nullptr && first->node == nullptr)) {
        log(g.log, "npa_enable_node - initial construction (node: \"%s\")", node->name);
        // Disabling works by holding the node lock, so a node without a lock cannot be dynamic.
        if (node->attributes & NPA_NODE_NO_LOCK) NPA_FATAL(node->attributes, 0, 0);
        define_node_now(copy_node(node), initial_states, nullptr, nullptr);
    } else if (is_created(first)) {
        log(g.log, "npa_enable_instantiated_node (node: \"%s\")", node->name);
        npa_node_definition *live = first->node;
        if (!same_node(live, node)) NPA_FATAL(0, 0, 1);
        // Testing the first resource is enough, since npa_disable_node marks all resources of a
        // created node together.
        if (first->sequence & kSequenceDisabled) {
            live->driver_fcn = node->driver_fcn;
            live->data = node->data;
            for (unsigned i = 0; i < live->resource_count; ++i) {
                // A reference into the live definition, so the assignments below also replace the
                // not_handled that npa_disable_node put in.
                npa_resource_definition &d = live->resources[i];
                npa_resource *r = d.handle;
                d.data = node->resources[i].data;
                d.query_fcn = node->resources[i].query_fcn;
                d.plugin = node->resources[i].plugin;
                // Any plugin chosen by npa_change_resource_plugin is dropped in favour of the new
                // definition's.
                r->active_plugin = d.plugin;
                r->sequence &= ~kSequenceDisabled;
                // The driver is called through a temporary client on the stack that is never
                // linked into r->clients, so the driver must not keep its address.
                npa_client temp{};
                temp.type = NPA_CLIENT_RESERVED1;
                temp.resource = r;
                temp.name = "enable";
                temp.resource_name = d.name;
                // Existing clients win over the caller's initial state. With clients and a
                // request_state of 300, the new driver is asked for 300 even if initial_states[i]
                // is 100; with no clients it gets 100, or 0 when initial_states is null.
                const npa_resource_state s = r->clients != nullptr ? r->request_state
                                             : initial_states != nullptr ? initial_states[i]
                                                                         : 0;
                temp.work[0].state = s;
                assign_state(r, live->driver_fcn(r, &temp, s));
                log(g.log, "\tenable resource (resource: \"%s\")", d.name);
            }
            // Ends the hold begun in npa_disable_node. It comes after the loop so that threads
            // waiting for the lock find every resource on its new driver.
            node_lock_force_release(first->node_lock);
        } else {
            log(g.log, "\tWARNING - enabling node that is not disabled");
        }
    } else if (record_is_defined(first)) {
        // A creation held back by the disable waits as an event whose extra is the node. The list
        // also holds other waiters, which are passed over. If no entry matches, nothing is
        // resumed.
        npa_event *walk = nullptr;
        core_mutex_lock(first->event_lock);
        for (npa_event *e = first->waiting; e != nullptr; e = e->next) {
            if (e->extra != first->node) continue;
            walk = e;
            if (e->prev != nullptr) e->prev->next = e->next;
            else first->waiting = e->next;
            if (e->next != nullptr) e->next->prev = e->prev;
            break;
        }
        core_mutex_unlock(first->event_lock);
        if (walk != nullptr) {
            if (!same_node(first->node, node)) NPA_FATAL(0, 0, 2);
            first->sequence &= ~kSequenceDisabled;
            auto *c = static_cast<Continuation *>(walk->context);
            npa_node_definition *defined = first->node;
            // Callback and context are read out first because the continuation holding them goes
            // back to the pool before create_node_now runs.
            const npa_callback cb = c->callback;
            void *ctx = c->context;
            pool_free(kPoolEvents, c);
            pool_free(kPoolEvents, walk);
            create_node_now(defined, cb, ctx);
            drain_placeholders();
        }
    }
    log(g.log, "\tend npa_enable_node (node: \"%s\")", node->name);
}

// For a created node this returns with the node lock held, so requests that need the lock wait
// until npa_enable_node. A node that is only defined takes no lock and just has its records
// marked. An unknown node is fatal.
void npa_disable_node(npa_node_definition *node) {
    ready();
    npa_resource *first = first_record(node);
    if (first == nullptr || (first->definition == nullptr && first->node == nullptr)) NPA_FATAL(0, 0, 0);
    const bool created = is_created(first);
    if (created) core_mutex_lock(first->node_lock);   // held until npa_enable_node
    log(graph().log, "npa_disable_node (node: \"%s\")", node->name);
    npa_node_definition *live = first->node;
    if (!(live->attributes & NPA_NODE_DISABLEABLE) || (live->attributes & NPA_NODE_NO_LOCK) || !same_node(live, node))
        NPA_FATAL(live->attributes, 0, 1);
    for (unsigned i = 0; i < live->resource_count; ++i) {
        // Handles are relied on only after creation; before that the record is looked up by name
        // and may not exist.
        npa_resource *r = created ? live->resources[i].handle : npa_find_resource(live->resources[i].name);
        if (created) {
            if (live->resources[i].query_fcn != nullptr) NPA_FATAL(i, 0, 2);
            live->resources[i].query_fcn = not_handled;
        }
        if (r != nullptr) r->sequence |= kSequenceDisabled;
        log(graph().log, "\tdisable resource (resource: \"%s\")", live->resources[i].name);
    }
    log(graph().log, "\tend npa_disable_node (node: \"%s\")", node->name);
}

// Moves all clients of a created resource from the active plugin to another one under the node
// lock. A null plugin means going back to the one in the definition.
void npa_change_resource_plugin(const char *resource_name, const npa_resource_plugin *plugin) {
    npa_resource *r = npa_find_created_resource(resource_name);
    if (r == nullptr || is_marker(r)) NPA_FATAL(0, 0, 0);
    const npa_resource_plugin *to = plugin != nullptr ? plugin : r->definition->plugin;
    // The new plugin must support every client type the definition's plugin supports. With 0x6 in
    // the definition and 0x2 in the new one, 0x6 & ~0x2 leaves 0x4, which is fatal.
    if (r->definition->plugin->supported_clients & ~to->supported_clients) NPA_FATAL(0, 0, 1);
    core_mutex_lock(r->node_lock);
    const npa_resource_plugin *from = r->active_plugin;
    // Each client is torn down by the old plugin before the new one sets it up, so the two never
    // own its plugin data together. The create function must leave c->resource unchanged.
    for (npa_client *c = r->clients; c != nullptr; c = c->next) {
        if (from->destroy_client_fcn != nullptr) from->destroy_client_fcn(c);
        if (to->create_client_fcn != nullptr) {
            to->create_client_fcn(c);
            if (c->resource != r) NPA_FATAL(0, 0, 2);
        }
    }
    if ((r->definition->attributes & NPA_RESOURCE_VECTOR_STATE) && from != to &&
        (from->update_fcn == npa_identity_plugin.update_fcn || to->update_fcn == npa_identity_plugin.update_fcn)) {
        // The identity plugin keeps per-class vectors, the others one state vector.
        const size_t bytes = sizeof(npa_resource_state) * (r->definition->max != 0 ? r->definition->max : 1);
        // The new buffer starts with the current state vector, or zeros if there was none. A max
        // of 0 counts as one element.
        auto *v = static_cast<npa_resource_state *>(core_malloc(bytes));
        if (v == nullptr) NPA_FATAL(0, 0, 3);
        if (r->state_vector != nullptr) memcpy(v, r->state_vector, bytes);
        else memset(v, 0, bytes);
        // All three pointers share one buffer, so a write through one shows through the others.
        r->state_vector = r->required_state_vector = r->overall_state_vector = v;
    }
    r->active_plugin = to;
    core_mutex_unlock(r->node_lock);
}

}  // extern "C"

// Without a name, gives one line per created entry in the name list. With a name, stops at the
// first match and adds its clients and events.
std::string npa_report(const char *name) {
    ready();
    Graph &g = graph();
    std::string out;
    char line[256];
    // Held for the whole walk. Node and event locks are taken inside it, one after the other and
    // never together.
    core_mutex_lock(g.graph_lock);
    for (npa_link *l = g.names; l != nullptr; l = l->next) {
        npa_resource *r = l->resource;
        // Placeholders are skipped here, before r->definition is used below.
        if (!is_created(r)) continue;
        if (name != nullptr && !name_equal(l->name, name)) continue;
        uint32_t clients = 0;
        for (npa_client *c = r->clients; c != nullptr; c = c->next) ++clients;
        // snprintf cuts a line that does not fit in 255 characters.
        snprintf(line, sizeof line, "%s units \"%s\" active %u max %u request %u clients %u%s\n", l->name,
                 r->definition->units != nullptr ? r->definition->units : "", r->active_state, r->active_max,
                 r->request_state, clients, is_marker(r) ? " marker" : "");
        out += line;
        if (name == nullptr) continue;
        core_mutex_lock(r->node_lock);
        for (npa_client *c = r->clients; c != nullptr; c = c->next) {
            snprintf(line, sizeof line, "  client \"%s\" %s request %u\n", c->name, client_type_name(c->type),
                     NPA_ACTIVE_REQUEST(c).state);
            out += line;
        }
        core_mutex_unlock(r->node_lock);
        if (r->events != nullptr) {
            core_mutex_lock(r->event_lock);
            for (npa_event *e = r->events->list; e != nullptr; e = e->next) {
                snprintf(line, sizeof line, "  event \"%s\" trigger 0x%x\n", e->name, e->trigger & kTriggerMask);
                out += line;
            }
            for (npa_event *e = r->events->observers; e != nullptr; e = e->next) {
                snprintf(line, sizeof line, "  event \"%s\" observer\n", e->name);
                out += line;
            }
            core_mutex_unlock(r->event_lock);
        }
        break;
    }
    core_mutex_unlock(g.graph_lock);
    if (out.empty()) out = name != nullptr ? std::string("no resource \"") + name + "\"\n" : "no resources\n";
    return out;
}
