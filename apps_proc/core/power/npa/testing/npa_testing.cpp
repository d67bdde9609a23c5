// Test support over the graph's own records.
#include "npa_testing.h"

#include "npa_internal.h"

extern "C" {

// Reads the graph's own records for tests: a lookup walks a created resource's client list and
// takes the first client whose name matches, with its vote coming from the public query rather
// than from the client's fields.
int npa_testing_find(const char *resource, const char *client, npa_testing_client *out) {
    if (resource == nullptr || client == nullptr || out == nullptr) return -1;
    npa_resource *r = npa_find_created_resource(resource);
    if (r == nullptr) return -1;
    for (npa_client *c = r->clients; c != nullptr; c = c->next) {
        if (!npa::name_equal(c->name, client)) continue;
        npa_query_type q{};
        if (npa_query_by_client(c, NPA_QUERY_CLIENT_ACTIVE_REQUEST, &q) != NPA_QUERY_SUCCESS) return -1;
        *out = npa_testing_client{c->resource_name, c->name, c->type, q.data.state, q.data.state != 0 ? 1 : 0,
                                  c->issued};
        return 0;
    }
    return -1;
}

// Overwrites the graph without following its old pointers, whose heap may already be gone.
void npa_testing_forget_all(void) { npa::graph() = npa::Graph{}; }

uint32_t npa_testing_pool_free(uint32_t pool) {
    return pool < npa::kPoolCount ? npa::pool_free_count(npa::PoolKind(pool)) : 0;
}

}  // extern "C"
