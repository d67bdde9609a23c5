// The name graph: definition order, waiting for names, aliases, markers,
// the built-in nodes and the fatal misuses of definitions.
#include <string>
#include <vector>

#include "npa_test_util.h"

namespace {

using namespace npa_test;

// Labels of the callbacks in the order they ran; each case clears it before use.
std::vector<std::string> g_order;

// The context is a label chosen by the test. For a single name, data is that name and size its
// length without the terminator; for several names, size is the number of names, so the label
// "both" is checked differently.
void note(void *ctx, unsigned int type, void *data, unsigned int size) {
    EXPECT_EQ(type, 0u);
    const std::string what = static_cast<const char *>(ctx);
    if (what == "both") EXPECT_EQ(size, 2u);   // the array of names and its count
    else EXPECT_EQ(std::string(static_cast<const char *>(data)).size(), size);
    g_order.push_back(what);
}

// Each case is a body run in turn on one graph. An ASSERT that fails inside a body leaves only
// that body, and the next case still runs.
TEST(NpaGraph, NodesWaitForTheirDependenciesAndNamesWakeTheirWaiters) {
    struct Case {
        const char *what;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"a dependency defined later creates the node, and its callback runs, then",
         [] {
             Node &top = make_node("/g/top", &npa_max_plugin, 100, {{"/g/bottom", NPA_CLIENT_REQUIRED, nullptr}});
             Node &bottom = make_node("/g/bottom", &npa_max_plugin, 100);
             g_order.clear();
             // Defined before its dependency exists, with 7 as the initial state.
             define(top, 7, note, const_cast<char *>("top"));
             // A result of 2 means the name is known but still waiting; 0 means it is created.
             EXPECT_EQ(npa_resource_exists("/g/top"), 2);
             EXPECT_TRUE(g_order.empty());
             // A client cannot be made in advance: a resource that is still waiting gives null.
             EXPECT_EQ(npa_create_sync_client("/g/top", "early", NPA_CLIENT_REQUIRED), nullptr);
             // Creating the dependency also creates the waiting node and runs its callback before
             // define returns, so nothing has to settle here.
             define(bottom);
             EXPECT_EQ(npa_resource_exists("/g/top"), 0);
             EXPECT_EQ(g_order, std::vector<std::string>{"top"});
             // NPA fills the handle with the client it made for the node on its dependency.
             ASSERT_NE(top.deps[0].handle, nullptr);
             // The top node's client on its dependency carries the node's name.
             npa_testing_client c{};
             ASSERT_EQ(npa_testing_find("/g/bottom", "/g/top", &c), 0);
             EXPECT_EQ(c.type, NPA_CLIENT_REQUIRED);
             // The driver's first call: a reserved client and the initial state.
             ASSERT_GE(calls_to("/g/top"), 1u);
             // Only the first call to this resource matters, hence the break. The assertion above
             // makes sure there is one, or the loop would check nothing.
             for (const Call &k : calls())
                 if (std::string(k.resource) == "/g/top") {
                     EXPECT_EQ(k.type, NPA_CLIENT_RESERVED1);
                     EXPECT_EQ(k.state, 7u);
                     break;
                 }
             EXPECT_EQ(query("/g/top", NPA_QUERY_CURRENT_STATE), 7u);
             // The 7 came from the initial driver call and not from a client, so the current state
             // is 7 while the request state is still 0.
             EXPECT_EQ(query("/g/top", NPA_QUERY_REQUEST_STATE), 0u);
         }},
        {"three callbacks on one missing name run newest first",
         [] {
             g_order.clear();
             npa_resource_available_cb("/g/late", note, const_cast<char *>("first"));
             npa_resource_available_cb("/g/late", note, const_cast<char *>("second"));
             npa_resource_available_cb("/g/late", note, const_cast<char *>("third"));
             EXPECT_TRUE(g_order.empty());
             // A marker is enough to wake the waiters; the name needs no node behind it.
             npa_define_marker("/g/late");
             EXPECT_EQ(g_order, (std::vector<std::string>{"third", "second", "first"}));
         }},
        {"waiting on a created name calls back before returning",
         [] {
             g_order.clear();
             // "/dev/null" exists from start-up, so there is nothing to wait for.
             npa_resource_available_cb("/dev/null", note, const_cast<char *>("now"));
             EXPECT_EQ(g_order, std::vector<std::string>{"now"});
         }},
        {"an alias made before its resource names the clients made through it",
         [] {
             g_order.clear();
             npa_alias_resource("/g/real", "/g/alias", note, const_cast<char *>("alias"));
             // The alias waits like any other name and is created together with the real resource.
             EXPECT_EQ(npa_resource_exists("/g/alias"), 2);
             define(make_node("/g/real", &npa_max_plugin, 10));
             EXPECT_EQ(g_order, std::vector<std::string>{"alias"});
             npa_client_handle c = npa_create_sync_client("/g/alias", "via alias", NPA_CLIENT_REQUIRED);
             ASSERT_NE(c, nullptr);
             // The client keeps the name it was asked for, while its resource pointer leads to the
             // real one. A request made through the alias therefore moves the state of "/g/real".
             EXPECT_STREQ(c->resource_name, "/g/alias");
             EXPECT_EQ(c->resource, npa_find_created_resource("/g/real"));
             npa_issue_scalar_request(c, 4);
             EXPECT_EQ(query("/g/real", NPA_QUERY_CURRENT_STATE), 4u);
         }},
        {"a dependency that takes no client only delays creation",
         [] {
             // The dependency is on a marker, which accepts no clients, so it is declared with
             // NPA_NO_CLIENT.
             Node &n = make_node("/g/after_marker", &npa_max_plugin, 5, {{"/g/milestone", NPA_NO_CLIENT, nullptr}});
             define(n);
             EXPECT_EQ(npa_resource_exists("/g/after_marker"), 2);
             npa_define_marker("/g/milestone");
             EXPECT_EQ(npa_resource_exists("/g/after_marker"), 0);
             // No client was made on the marker, so the handle stays null.
             EXPECT_EQ(n.deps[0].handle, nullptr);
             // A marker takes no client and answers queries as unsupported.
             EXPECT_EQ(npa_create_sync_client("/g/milestone", "c", NPA_CLIENT_REQUIRED), nullptr);
             npa_query_type q{};
             EXPECT_EQ(npa_query_by_name("/g/milestone", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_UNSUPPORTED_QUERY_ID);
         }},
        {"several names at once, and listeners of every created name",
         [] {
             g_order.clear();
             static const char *const names[] = {"/g/x", "/g/y"};
             npa_resources_available(names, 2, note, const_cast<char *>("both"));
             // The names appear in the opposite order to the array. The callback runs only when
             // the second one exists, and then just once.
             npa_define_marker("/g/y");
             EXPECT_TRUE(g_order.empty());
             npa_define_marker("/g/x");
             EXPECT_EQ(g_order, std::vector<std::string>{"both"});
             static std::vector<std::string> seen;
             seen.clear();
             npa_add_resource_listener(
                 [](void *, unsigned int, void *data, unsigned int) { seen.push_back(static_cast<const char *>(data)); },
                 nullptr);
             // The listener was also told of names created before it was added, since nothing in
             // this case defines "/dev/null".
             EXPECT_NE(std::find(seen.begin(), seen.end(), "/dev/null"), seen.end());
             npa_define_marker("/g/z");
             EXPECT_EQ(seen.back(), "/g/z");
         }},
    };
    // One graph for every case: their names differ.
    run([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // The record of driver calls belongs to all cases, so it is emptied for the checks
            // that look for a first call.
            calls().clear();
            c.body();
        }
    });
}

TEST(NpaGraph, StartUpMakesTheBuiltInNodesAndWaitsForThePowerProcessor) {
    run([] {
        for (const char *name : {"/dev/null", "/core/mutex/lockless_mode", "/npa/in_stm"})
            EXPECT_EQ(npa_resource_exists(name), 0) << name;
        EXPECT_NE(ulog_core_find("NPA Log"), nullptr);
        // Every client type is absorbed by "/dev/null".
        for (npa_client_type t = 1; t <= NPA_CLIENT_SUPPRESSIBLE2_VECTOR; t <<= 1) {
            // Client types are single bits, so doubling t visits each of them. The client is
            // destroyed before the next type is tried.
            npa_client_handle c = npa_create_sync_client("/dev/null", "any", t);
            ASSERT_NE(c, nullptr) << t;
            npa_destroy_client(c);
        }
        npa_client_handle c = npa_create_sync_client("/dev/null", "sink", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 1234);
        // The 1234 is accepted and dropped: the state stays 0.
        EXPECT_EQ(query("/dev/null", NPA_QUERY_CURRENT_STATE), 0u);
        // "/npa/in_stm" takes one client of each type.
        npa_client_handle stm = npa_create_sync_client("/npa/in_stm", "a", NPA_CLIENT_REQUIRED);
        ASSERT_NE(stm, nullptr);
        // The second client has the same type as the first, so it is refused with null.
        EXPECT_EQ(npa_create_sync_client("/npa/in_stm", "b", NPA_CLIENT_REQUIRED), nullptr);
        npa_issue_scalar_request(stm, 1);
        EXPECT_EQ(query("/npa/in_stm", NPA_QUERY_CURRENT_STATE), 1u);
        // The lock-free switch writes nothing to "NPA Log" through its resource.
        npa_resource *lockless = npa_find_created_resource("/core/mutex/lockless_mode");
        ASSERT_NE(lockless, nullptr);
        EXPECT_EQ(lockless->log, nullptr);
        // The power processor's protocol is its client's: NPA defines
        // nothing of its own when "/init/rpm" appears.
        npa_define_marker("/init/rpm");
        EXPECT_EQ(npa_resource_exists("/init/rpm"), 0);
        // The protocol's name is still not created, so remote resources that need it go on
        // waiting.
        EXPECT_NE(npa_resource_exists("/protocol/rpm/rpm"), 0);
        // npa_init runs once.
        npa_init();
        // The second npa_init has left the existing graph as it was.
        EXPECT_EQ(npa_resource_exists("/dev/null"), 0);
    });
}

using NpaGraphDeathTest = testing::Test;

// The expected texts are log messages, so each child first asks for the log to be shown on a fatal
// stop; without that only the general error would be printed.
TEST_F(NpaGraphDeathTest, DefiningAResourceTwiceOrCreatingANameTwiceStopsTheChip) {
    EXPECT_DEATH(run([] {
                     show_log_on_fatal();
                     define(make_node("/g/twice", &npa_max_plugin, 1));
                     define(make_node("/g/twice", &npa_max_plugin, 1));
                 }),
                 "FAILED resource /g/twice already defined");
    EXPECT_DEATH(run([] {
                     show_log_on_fatal();
                     define(make_node("/g/named", &npa_max_plugin, 1));
                     // The node has already created this name, so the marker collides with it. The
                     // message names the node that defined it first.
                     npa_define_marker("/g/named");
                 }),
                 "FAILED resource \"/g/named\" already exists.Defined by node /g/named");
}

// Both null and a name of 64 characters are fatal, for resources, for clients and for callbacks
// that wait on a name. The long name is static so that the lambdas can use it without a capture.
TEST_F(NpaGraphDeathTest, BadNamesAreFatal) {
    static const std::string long_name = "/" + std::string(63, 'n');   // 64 characters
    EXPECT_DEATH(run([] { npa_define_marker(long_name.c_str()); }), "fatal error: npa_");
    EXPECT_DEATH(run([] { npa_define_marker(nullptr); }), "fatal error: npa_");
    EXPECT_DEATH(run([] { npa_resource_available_cb(nullptr, note, nullptr); }), "fatal error: npa_");
    EXPECT_DEATH(run([] { (void)npa_create_sync_client("/dev/null", long_name.c_str(), NPA_CLIENT_REQUIRED); }),
                 "fatal error: npa_");
    EXPECT_DEATH(run([] { (void)npa_create_sync_client("/dev/null", nullptr, NPA_CLIENT_REQUIRED); }),
                 "fatal error: npa_");
    EXPECT_DEATH(run([] { define(make_node(long_name.c_str(), &npa_max_plugin, 1)); }), "fatal error: npa_");
}

}  // namespace
