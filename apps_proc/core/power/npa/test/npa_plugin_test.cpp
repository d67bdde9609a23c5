// The standard plugins, one table of cases: each step issues one client's
// request and checks the resource's request state afterwards.
#include "npa_test_util.h"

namespace {

using namespace npa_test;

// The expected value is that of the whole resource after the step, not of the one client.
struct Step {
    int client;                 // index into the case's clients
    npa_resource_state value;   // the request
    npa_resource_state expect;  // the request state after it
    // When this is set the step's value is not used; only the expected state counts.
    bool to_required = false;   // instead of a request: move the client to required
};

// The text in what is also used as the resource's name, so it must differ between cases.
struct PluginCase {
    const char *what;
    const npa_resource_plugin *plugin;
    npa_resource_state max;
    std::vector<npa_client_type> clients;
    std::vector<Step> steps;
};

TEST(NpaPlugin, EachStandardPluginFoldsItsClientsRequests) {
    // The steps show whether a plugin looks at the other clients again when one lowers its
    // request. For the maximum, 100 and 300 give 300; lowering the 300 to 50 falls back to 100,
    // while lowering the 100 to 50 leaves 300. For the minimum, 40 and 30 give 30, and raising the
    // 30 to 50 gives 40.
    const PluginCase cases[] = {
        {"maximum: the larger client lowers its request", &npa_max_plugin, 1000,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
         {{0, 100, 100}, {1, 300, 300}, {1, 50, 100}}},
        {"maximum: the smaller client lowers its request", &npa_max_plugin, 1000,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
         {{0, 100, 100}, {1, 300, 300}, {0, 50, 300}}},
        {"maximum: the maximum state is the definition's maximum", &npa_max_plugin, 1000,
         {NPA_CLIENT_REQUIRED}, {{0, NPA_MAX_STATE, 1000}}},
        {"minimum: a request of 0 is no vote", &npa_min_plugin, 1000,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
         {{0, 0, 0}, {1, 0, 0}, {1, 40, 40}, {0, 30, 30}, {0, 50, 40}}},
        {"sum: a required and a suppressible vote, then one class", &npa_sum_plugin, 1000,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_SUPPRESSIBLE},
         {{0, 10, 10}, {1, 20, 30}, {1, 0, 30, true}}},
        {"binary: any nonzero request gives the active maximum", &npa_binary_plugin, 7,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
         {{0, 1, 7}, {1, 300, 7}, {0, 0, 7}, {1, 0, 0}}},
        {"and: one client at 2 gives 1 on a scalar resource", &npa_and_plugin, 1,
         {NPA_CLIENT_REQUIRED}, {{0, 2, 1}, {0, 0, 0}}},
        {"or: the requests' bits", &npa_or_plugin, 0xFF,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED}, {{0, 1, 1}, {1, 4, 5}, {0, 0, 4}}},
        {"identity: the last request wins, whatever its class", &npa_identity_plugin, 100,
         {NPA_CLIENT_REQUIRED, NPA_CLIENT_SUPPRESSIBLE}, {{0, 9, 9}, {1, 5, 5}}},
        {"always maximum: any request gives the maximum", &npa_always_on_plugin, 42,
         {NPA_CLIENT_REQUIRED}, {{0, 1, 42}}},
    };
    // One graph for every case: each has a resource of its own.
    run([&] {
        for (const PluginCase &pc : cases) {
            SCOPED_TRACE(pc.what);
            // Changing a client's type is allowed here for the sum case, whose last step makes its
            // suppressible client a required one.
            Node &n = make_node(pc.what, pc.plugin, pc.max, {}, NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE);
            define(n);
            std::vector<npa_client_handle> cl;
            for (npa_client_type t : pc.clients) {
                cl.push_back(npa_create_sync_client(pc.what, "c", t));
                ASSERT_NE(cl.back(), nullptr);
            }
            for (const Step &s : pc.steps) {
                if (s.to_required) npa_set_client_type_required(cl[size_t(s.client)]);
                else npa_issue_scalar_request(cl[size_t(s.client)], s.value);
                EXPECT_EQ(query(pc.what, NPA_QUERY_REQUEST_STATE), s.expect) << "client " << s.client;
            }
            // The total stays 30 when the client changes class, so the request state alone would
            // not show the move. The aggregates do: 10 and 20 are now together in slot 0 and slot
            // 1 is empty.
            if (pc.plugin == &npa_sum_plugin) {
                EXPECT_EQ(n.resource.handle->internal_state.aggregate[1], 0u);
                EXPECT_EQ(n.resource.handle->internal_state.aggregate[0], 30u);
            }
            // Picks out the one case that requests NPA_MAX_STATE, by its maximum of 1000 and its
            // single step.
            if (pc.plugin == &npa_max_plugin && pc.max == 1000 && pc.steps.size() == 1) {
                npa_testing_client c{};
                ASSERT_EQ(npa_testing_find(pc.what, "c", &c), 0);
                EXPECT_EQ(c.state, 1000u);   // the substituted value stays in the client's slot
            }
        }
    });
}

// For a vector, the request state is the number of elements, 3 here, and the values are in
// state_vector.
TEST(NpaPlugin, AVectorResourceKeepsTheLastVector) {
    run([] {
        define(make_node("/p/vector", &npa_identity_plugin, 4, {}, NPA_RESOURCE_VECTOR_STATE));
        npa_client_handle c = npa_create_sync_client("/p/vector", "v", NPA_CLIENT_VECTOR);
        ASSERT_NE(c, nullptr);
        npa_resource_state v[3] = {7, 8, 9};
        npa_issue_vector_request(c, 3, v);
        npa_resource *r = npa_find_created_resource("/p/vector");
        EXPECT_EQ(r->request_state, 3u);
        ASSERT_NE(r->state_vector, nullptr);
        EXPECT_EQ(r->state_vector[2], 9u);
        npa_query_type q{};
        EXPECT_EQ(npa_query_by_client(c, NPA_QUERY_CLIENT_ACTIVE_REQUEST, &q), NPA_QUERY_SUCCESS);
        EXPECT_EQ(q.type, NPA_QUERY_TYPE_VECTOR);
        // The client's active request is the caller's own array, by address, so that array must
        // live as long as the request can be queried.
        EXPECT_EQ(q.data.vector, v);
    });
}

}  // namespace
