// Events on NPA's worker, queries, remote resources and resource logs.
#include <string>
#include <vector>

#include "npa_test_util.h"

namespace {

using namespace npa_test;

// One delivered event, reduced to what the tests compare.
struct Fired {
    unsigned type;
    npa_resource_state state;
};
std::vector<Fired> g_fired;

// Shared by several events, so a test must clear g_fired, or destroy the earlier event, before it
// counts what a new one delivers. An event without data is stored with state 0.
void on_event(void *, unsigned int type, void *data, unsigned int) {
    const auto *d = static_cast<const npa_event_data *>(data);
    g_fired.push_back({type, d != nullptr ? d->state : 0});
}

// Uses one resource for three kinds of event in turn. Requests are made on the test's thread and
// the results looked at only after settle, because delivery happens on the worker.
TEST(NpaEvent, ChangeThresholdAndWatermarkEventsFireOnTheWorker) {
    run([] {
        define(make_node("/e/res", &npa_max_plugin, 100));
        npa_client_handle c = npa_create_sync_client("/e/res", "c", NPA_CLIENT_REQUIRED);
        npa_client_handle limit = npa_create_sync_client("/e/res", "limit", NPA_CLIENT_LIMIT_MAX);
        g_fired.clear();
        npa_event_handle change = npa_create_event_cb("/e/res", "change", NPA_TRIGGER_CHANGE_EVENT, on_event, nullptr);
        ASSERT_NE(change, nullptr);
        // Lets the worker finish with the new event before the first request, so the count below
        // covers the requests alone.
        settle();
        npa_issue_scalar_request(c, 15);
        npa_issue_scalar_request(c, 15);   // unchanged: nothing
        EXPECT_TRUE(g_fired.empty());      // not on the requester's thread
        settle();
        ASSERT_EQ(g_fired.size(), 1u);
        EXPECT_EQ(g_fired[0].type, NPA_EVENT_CHANGE);
        EXPECT_EQ(g_fired[0].state, 15u);
        // A change of the headroom alone (the limit moves, the state stays).
        g_fired.clear();
        // The state stays at 15, below the new limit of 50, so only the room above it changes and
        // the change event stays quiet.
        npa_issue_limit_max_request(limit, 50);
        settle();
        EXPECT_TRUE(g_fired.empty());
        // The change event shares on_event with the next one; left alive, it would add its own
        // entries to the counts below.
        npa_destroy_event_handle(change);
        settle();

        g_fired.clear();
        npa_event_handle band = npa_create_event_cb("/e/res", "band", NPA_TRIGGER_THRESHOLD_EVENT, on_event, nullptr);
        // The state is already 15, inside 10 to 20, so setting the thresholds is enough for a
        // nominal event without any new request.
        npa_set_event_thresholds(band, 10, 20);
        settle();
        ASSERT_EQ(g_fired.size(), 1u);
        EXPECT_EQ(g_fired[0].type, NPA_EVENT_THRESHOLD_NOMINAL);
        // 30 is above the upper threshold of 20; the 5 that follows is below the lower one of 10.
        // Each crossing adds exactly one entry.
        npa_issue_scalar_request(c, 30);
        settle();
        ASSERT_EQ(g_fired.size(), 2u);
        EXPECT_EQ(g_fired[1].type, NPA_EVENT_THRESHOLD_HI);
        npa_issue_scalar_request(c, 5);
        settle();
        ASSERT_EQ(g_fired.size(), 3u);
        EXPECT_EQ(g_fired[2].type, NPA_EVENT_THRESHOLD_LO);

        g_fired.clear();
        npa_event_handle marks = npa_create_event_cb("/e/res", "marks", NPA_TRIGGER_WATERMARK_EVENT, on_event, nullptr);
        npa_set_event_watermarks(marks, -60, -10);   // high below low: silent
        settle();
        // The threshold event is still alive and also records into g_fired when the state goes
        // from 5 to 45. That is why the loops below look for watermark types instead of expecting
        // an empty list.
        npa_issue_scalar_request(c, 45);
        settle();
        for (const Fired &f : g_fired) EXPECT_NE(f.type, NPA_EVENT_HI_WATERMARK);
        for (const Fired &f : g_fired) EXPECT_NE(f.type, NPA_EVENT_LO_WATERMARK);
    });
}

TEST(NpaEvent, ObserversReservedEventsMarkersAndQueries) {
    run([] {
        define(make_node("/e/obs", &npa_max_plugin, 10));
        // Static so that the lambda can reach it without a capture, which it needs to be passed as
        // a plain function pointer. It is set to 0 by hand because a static keeps its value if the
        // test is repeated.
        static int notices;
        notices = 0;
        ASSERT_EQ(npa_add_event_observer("/e/obs", [](void *, unsigned int type, void *, unsigned int) {
                      if (type == NPA_EVENT_OBSERVER) ++notices;
                  }, nullptr), 0);
        settle();
        // The observer hears of events being added to and taken from the resource: creating this
        // one gives the first notice and destroying it the second.
        npa_event_handle change = npa_create_event_cb("/e/obs", "change", NPA_TRIGGER_CHANGE_EVENT, on_event, nullptr);
        settle();
        EXPECT_EQ(notices, 1);
        npa_destroy_event_handle(change);
        settle();
        EXPECT_EQ(notices, 2);
        // A missing name fails at once; the observer is not kept waiting for it, unlike a callback
        // of npa_resource_available_cb.
        EXPECT_EQ(npa_add_event_observer("/e/missing", on_event, nullptr), -1);

        static std::vector<uint32_t> posted;
        posted.clear();
        npa_event_handle r2 = npa_create_event_cb("/e/obs", "r2", NPA_TRIGGER_RESERVED_EVENT_2,
                                                  [](void *, unsigned int, void *data, unsigned int size) {
                                                      // The posted value arrives as the event's data, four
                                                      // bytes long. Any other size stores 0, so the
                                                      // comparison with 77 fails instead of reading past
                                                      // the data.
                                                      posted.push_back(size == 4 ? *static_cast<uint32_t *>(data) : 0);
                                                  },
                                                  nullptr);
        npa_post_reserved_event(r2, 1, 77);
        settle();
        EXPECT_EQ(posted, std::vector<uint32_t>{77});

        npa_define_marker("/e/marker");
        // A marker has no state to follow, so no event can be made on it.
        EXPECT_EQ(npa_create_event_cb("/e/marker", "m", NPA_TRIGGER_CHANGE_EVENT, on_event, nullptr), nullptr);

        npa_query_type q{};
        // An unknown query id still sets the result's type to reference. This failure, a missing
        // resource and a null result each have a status of their own.
        EXPECT_EQ(npa_query_by_name("/e/obs", 7, &q), NPA_QUERY_UNSUPPORTED_QUERY_ID);
        EXPECT_EQ(q.type, NPA_QUERY_TYPE_REFERENCE);
        EXPECT_EQ(npa_query_by_name("/e/none", 0, &q), NPA_QUERY_UNKNOWN_RESOURCE);
        EXPECT_EQ(npa_query_by_name("/e/obs", 0, nullptr), NPA_QUERY_NULL_POINTER);
        EXPECT_EQ(query("/e/obs", NPA_QUERY_RESOURCE_MAX), 10u);
    });
}

TEST(NpaEvent, CustomEventsAroundTheDriverAndSkippedByTheChangeDispatch) {
    run([] {
        // The resource is defined with the attribute that enables events before and after a
        // change, which the custom event below listens for.
        define(make_node("/e/custom", &npa_max_plugin, 10, {}, NPA_RESOURCE_ENABLE_PREPOST_CHANGE_EVENTS));
        static std::vector<unsigned> types;
        types.clear();
        npa_event_handle e = npa_create_custom_event("/e/custom", "prepost", NPA_EVENT_PRE_CHANGE | NPA_EVENT_POST_CHANGE,
                                                     nullptr, [](void *, unsigned int t, void *, unsigned int) {
                                                         types.push_back(t);
                                                     },
                                                     nullptr);
        ASSERT_NE(e, nullptr);
        npa_event_handle change = npa_create_event_cb("/e/custom", "change", NPA_TRIGGER_CHANGE_EVENT, on_event, nullptr);
        ASSERT_NE(change, nullptr);
        settle();
        g_fired.clear();
        npa_client_handle c = npa_create_sync_client("/e/custom", "c", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 3);
        // Checked before settle: custom events run within the request itself, first before the
        // change and then after it, and do not wait for the worker.
        EXPECT_EQ(types, (std::vector<unsigned>{NPA_EVENT_PRE_CHANGE, NPA_EVENT_POST_CHANGE}));
        settle();
        ASSERT_EQ(g_fired.size(), 1u);   // the custom event is not met by the change dispatch
        // Still two after the worker has run. Had the change dispatch reached the custom event,
        // its lambda would have added a third entry.
        EXPECT_EQ(types.size(), 2u);
        npa_destroy_custom_event(e);
        settle();
    });
}

// A protocol resource for remote resources: its query answers id 1025 by
// defining the remote node, and its driver carries the votes.
std::vector<npa_resource_state> g_carried;
// Creating a node calls its driver with a reserved client and the initial state. Leaving those
// calls out keeps g_carried to the votes of real clients.
npa_resource_state carry(npa_resource *, npa_client *c, npa_resource_state s) {
    if (c->type != NPA_CLIENT_RESERVED1) g_carried.push_back(s);
    return s;
}
// Defines the node while protocol_available is still waiting for the answer. The continuation goes
// along as context because npa_remote_resource_created reads the definition and the user's
// callback from it. Anything but success for this query would be fatal in protocol_available.
npa_query_status protocol_query(npa_resource *, unsigned int id, npa_query_type *result) {
    if (id != NPA_QUERY_NODE_ATTRIBUTES || result->type != NPA_QUERY_TYPE_REFERENCE) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    auto *c = static_cast<npa_remote_continuation *>(result->data.reference);
    npa_define_node(c->node, &c->initial_state, npa_remote_resource_created, c);
    return NPA_QUERY_SUCCESS;
}

TEST(NpaEvent, ARemoteResourceWaitsForItsProtocolAndCarriesVotesThroughIt) {
    run([] {
        g_carried.clear();
        static std::vector<std::string> ready;
        ready.clear();
        // Static because NPA keeps the definitions' addresses and writes each handle back into
        // them.
        static npa_remote_resource_definition plain = {"/e/remote", "clk2:0", "/protocol/test", &npa_max_plugin,
                                                       npa_remote_driver, "KHz", 1000, 0, nullptr, nullptr};
        static npa_remote_resource_definition quiet = {"/e/remote_quiet", "clk3:0", "/protocol/test", &npa_max_plugin,
                                                       npa_remote_no_initial_request_driver, "KHz", 1000, 0, nullptr,
                                                       nullptr};
        static npa_remote_resource_definition through = {"/e/remote_through", "clk4:0", "/protocol/test",
                                                         &npa_max_plugin, npa_remote_passthrough_driver, "KHz", 1000,
                                                         0, nullptr, nullptr};
        for (npa_remote_resource_definition *d : {&plain, &quiet, &through})
            npa_remote_define_resource_cb(d, 0, [](void *, unsigned int, void *name, unsigned int) {
                ready.push_back(static_cast<const char *>(name));
            }, nullptr);
        // The protocol has no definition yet, so all three are still waiting.
        EXPECT_TRUE(ready.empty());
        static Node &protocol = make_node("/protocol/test", &npa_identity_plugin, 0, {}, 0, carry);
        // Has to be set before define: creating the protocol wakes the waiters, and they use this
        // function at once.
        protocol.resource.query_fcn = protocol_query;
        define(protocol);
        // Waiters on one name run newest first.
        EXPECT_EQ(ready, (std::vector<std::string>{"/e/remote_through", "/e/remote_quiet", "/e/remote"}));
        ASSERT_NE(plain.handle, nullptr);
        EXPECT_NE(npa_resource_has_attribute(plain.handle, NPA_RESOURCE_REMOTE), 0u);
        // The attribute was set for creation only; npa_remote_resource_created has cleared it by
        // now.
        EXPECT_EQ(npa_resource_has_attribute(quiet.handle, NPA_RESOURCE_REMOTE_NO_INIT), 0u);
        EXPECT_NE(npa_resource_has_attribute(through.handle, NPA_RESOURCE_DRIVER_UNCONDITIONAL), 0u);
        // The definition names npa_max_plugin, but passthrough puts the identity plugin in its
        // place.
        EXPECT_EQ(through.handle->active_plugin, &npa_identity_plugin);
        npa_client_handle c = npa_create_sync_client("/e/remote", "c", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 400);
        // The definition's own driver only returned the state. The vote shows up here because the
        // protocol's driver, carry, took its place.
        EXPECT_EQ(g_carried.back(), 400u);
        npa_client_handle t = npa_create_sync_client("/e/remote_through", "t", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(t, 9);
        npa_issue_scalar_request_unconditional(t, 9);
        // The second request repeats the 9 and changes no state, yet the driver is called again,
        // so the value is counted twice.
        EXPECT_EQ(std::count(g_carried.begin(), g_carried.end(), 9u), 2);
    });
}

TEST(NpaEvent, ResourceLogsByNameAndByPattern) {
    run([] {
        define(make_node("/clk/a", &npa_max_plugin, 10));
        define(make_node("/clk/b", &npa_max_plugin, 10));
        // Shares the letters "/clk" with the others but not the separator, so the pattern
        // "/clk/..." must leave it out.
        define(make_node("/clkx", &npa_max_plugin, 10));
        ulog_handle mine = nullptr;
        ASSERT_EQ(ulog_core_log_create(&mine, "Clock Votes", 1024, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS), 0);
        EXPECT_EQ(npa_add_resource_log("Clock Votes", "/clk/..."), 0);
        // Refused because a letter, not a separator, stands before the dots; the next pattern is
        // refused for the text after them.
        EXPECT_EQ(npa_add_resource_log("Clock Votes", "/clk..."), -1);
        EXPECT_EQ(npa_add_resource_log("Clock Votes", "/clk/.../x"), -1);
        EXPECT_EQ(npa_remove_resource_log("NPA Log", "/clk/a"), -1);
        for (const char *name : {"/clk/a", "/clk/b"})
            EXPECT_EQ(ulog_core_is_member(npa_find_created_resource(name)->log, "Clock Votes"), 1) << name;
        EXPECT_EQ(ulog_core_is_member(npa_find_created_resource("/clkx")->log, "Clock Votes"), 0);
        npa_client_handle c = npa_create_sync_client("/clk/a", "c", NPA_CLIENT_REQUIRED);
        (void)ulog_testing::new_lines(mine);
        // The lines written so far were read off just above, so any new line must come from this
        // request. It shows that a client made after the log was added writes to it too.
        npa_issue_scalar_request(c, 2);
        EXPECT_FALSE(ulog_testing::new_lines(mine).empty());
        EXPECT_EQ(npa_remove_resource_log("Clock Votes", "/clk/a"), 0);
        EXPECT_EQ(ulog_core_is_member(npa_find_created_resource("/clk/a")->log, "Clock Votes"), 0);
        // An exact name with no match is an error, whereas a pattern may match nothing.
        EXPECT_EQ(npa_add_resource_log("Clock Votes", "/none"), -1);
    });
}

using NpaEventDeathTest = testing::Test;

// googletest runs suites whose names end in DeathTest before the others. The body runs in a child
// process, so the fatal stop does not end the test program.
TEST_F(NpaEventDeathTest, ASecondReservedEventOnAResourceIsFatal) {
    EXPECT_DEATH(run([] {
                     define(make_node("/e/r2", &npa_max_plugin, 10));
                     npa_create_event_cb("/e/r2", "one", NPA_TRIGGER_RESERVED_EVENT_2, on_event, nullptr);
                     npa_create_event_cb("/e/r2", "two", NPA_TRIGGER_RESERVED_EVENT_2, on_event, nullptr);
                 }),
                 "fatal error: npa_");
}

}  // namespace
