// PENDING OWNER -- stand-in for the power framework's client side, until the
// power issues build the resource graph.
//
// Every resource exists; a client is a record that keeps the request in
// force, so that tests of the drivers that vote can see their votes
// (npa_pending_testing.h). Nothing is aggregated and no resource changes.
#include <cstring>

#include "err.h"
#include "npa.h"
#include "npa_pending_testing.h"
#include "zvrt_guard.h"

// Keeps client votes in a fixed table of kClients records and defined marker names in a second
// fixed table, both touched only under zvrt::IntLock. Creating a client claims a free record and
// returns its address as the handle; requests on that handle then overwrite the vote. The
// npa_pending functions read both tables back or clear them. Records keep the caller's name
// pointers, not copies, so those strings must outlive the client.
struct npa_client {
    bool used;
    const char *resource;
    const char *name;
    npa_client_type type;
    npa_resource_state state;
    bool active;
    uint32_t requests;
};

namespace {

constexpr size_t kClients = 32;
npa_client g_clients[kClients];

constexpr size_t kMarkers = 16;
struct Markers {
    char names[kMarkers][NPA_MAX_MARKER_NAME + 1];
    size_t count;
};
Markers g_markers;

bool is_client_type(npa_client_type type) {
    // One bit, and one of the defined ones.
    constexpr npa_client_type kAll = 0x1FFFFu;
    // type & (type - 1) clears the lowest set bit, so 4 gives 0 and passes, while 6 gives 4 and is
    // refused.
    return type != 0 && (type & (type - 1)) == 0 && (type & kAll) != 0;
}

// Call with the lock held. Null fails here, so requests on the result of a failed create do
// nothing.
bool live(const npa_client *c) {
    return c != nullptr && c >= g_clients && c < g_clients + kClients && c->used;
}

}  // namespace

extern "C" {

npa_client_handle npa_create_sync_client_ex(const char *resource_name, const char *client_name,
                                            npa_client_type type, unsigned int, void *) {
    if (resource_name == nullptr || client_name == nullptr || !is_client_type(type)) return nullptr;
    zvrt::IntLock lock;
    for (npa_client &c : g_clients) {
        if (c.used) continue;
        c = npa_client{true, resource_name, client_name, type, 0, false, 0};
        return &c;
    }
    return nullptr;
}

void npa_destroy_client(npa_client_handle client) {
    zvrt::IntLock lock;
    if (live(client)) *client = npa_client{};
}

void npa_issue_scalar_request(npa_client_handle client, npa_resource_state state) {
    zvrt::IntLock lock;
    if (!live(client)) return;
    client->state = state;
    client->active = true;
    ++client->requests;
}

void npa_complete_request(npa_client_handle client) {
    zvrt::IntLock lock;
    if (!live(client)) return;
    // The requests count stays, so a test can still see that a vote was once made.
    client->state = 0;
    client->active = false;
}

void npa_cancel_request(npa_client_handle client) { npa_complete_request(client); }

void npa_resource_available_cb(const char *resource_name, npa_callback callback, void *context) {
    if (resource_name == nullptr || callback == nullptr) return;
    // Runs at once in the caller's context and without the lock, as every resource counts as
    // present.
    callback(context, 0, const_cast<char *>(resource_name),
             static_cast<unsigned int>(std::strlen(resource_name)));
}

void npa_define_marker(const char *marker_name) {
    // The scan stops one past the limit, so a name of exactly NPA_MAX_MARKER_NAME characters
    // passes and still fits with its terminator.
    if (marker_name == nullptr || strnlen(marker_name, NPA_MAX_MARKER_NAME + 1) > NPA_MAX_MARKER_NAME)
        ERR_FATAL(0, 0, 0);
    zvrt::IntLock lock;
    if (g_markers.count == kMarkers) return;
    std::strcpy(g_markers.names[g_markers.count++], marker_name);
}

int npa_pending_marker_defined(const char *marker_name) {
    if (marker_name == nullptr) return 0;
    zvrt::IntLock lock;
    for (size_t i = 0; i < g_markers.count; ++i)
        if (std::strcmp(g_markers.names[i], marker_name) == 0) return 1;
    return 0;
}

int npa_pending_find(const char *resource, const char *client, npa_pending_client *out) {
    if (resource == nullptr || client == nullptr || out == nullptr) return -1;
    zvrt::IntLock lock;
    for (const npa_client &c : g_clients) {
        // Names are compared by content and the type is ignored; with duplicates the lowest slot
        // wins.
        if (!c.used || std::strcmp(c.resource, resource) != 0 || std::strcmp(c.name, client) != 0)
            continue;
        *out = npa_pending_client{c.resource, c.name, c.type, c.state, c.active ? 1 : 0, c.requests};
        return 0;
    }
    return -1;
}

void npa_pending_reset(void) {
    zvrt::IntLock lock;
    for (npa_client &c : g_clients) c = npa_client{};
    g_markers = Markers{};
}

}  // extern "C"
