// Clients and requests: when the driver runs, what it is asked, limits,
// attributes, asynchronous clients, dynamic nodes, a multi-threaded load.
#include <algorithm>
#include <atomic>
#include <random>

#include "npa_internal.h"
#include "npa_test_util.h"

namespace {

using namespace npa_test;

// Exercises the request path on a graph that run rebuilds for each test: nodes are made on the
// fly, clients issue, modify or complete requests, and the checks compare recorded driver calls
// with what queries return. Because the graph is fresh, resource names have to differ only within
// one test. Results from other threads are read after settle or a join, and pass through
// file-scope or static variables that captureless lambdas can reach. The death tests run misuse in
// a child process and match its fatal message.
TEST(NpaRequest, TheDriverRunsWhenTheAggregateMayMatter) {
    struct Case {
        const char *what;
        std::function<void()> body;
    };
    // The loop below empties calls() before every body; a body clears it again where its own
    // set-up might already have called the driver and would spoil the count.
    const Case cases[] = {
        {"the same scalar twice calls the driver once",
         [] {
             define(make_node("/r/same", &npa_max_plugin, 100));
             npa_client_handle c = npa_create_sync_client("/r/same", "c", NPA_CLIENT_REQUIRED);
             calls().clear();
             npa_issue_scalar_request(c, 5);
             // Bit 0 of the sequence tells the two outcomes apart: clear after the 5 that reached
             // the driver, set after the repeated 5 that did not.
             EXPECT_EQ(c->sequence & 1u, 0u);
             npa_issue_scalar_request(c, 5);
             EXPECT_EQ(calls_to("/r/same"), 1u);
             EXPECT_EQ(c->sequence & 1u, 1u);
         }},
        {"the maximum state is stored as the resource's maximum",
         [] {
             define(make_node("/r/max", &npa_max_plugin, 1000));
             npa_client_handle c = npa_create_sync_client("/r/max", "c", NPA_CLIENT_REQUIRED);
             // The client's own stored request is clamped as well as the resource's state, so the
             // client reads back 1000 and not NPA_MAX_STATE.
             npa_issue_scalar_request(c, NPA_MAX_STATE);
             EXPECT_EQ(active(c), 1000u);
             EXPECT_EQ(query("/r/max", NPA_QUERY_CURRENT_STATE), 1000u);
         }},
        {"modify clamps to the state range",
         [] {
             // With NPA_MAX_STATE as the resource's maximum, no smaller limit can hide what the
             // modify itself does at the top of the range.
             define(make_node("/r/modify", &npa_identity_plugin, NPA_MAX_STATE));
             npa_client_handle c = npa_create_sync_client("/r/modify", "c", NPA_CLIENT_REQUIRED);
             npa_issue_scalar_request(c, 3);
             // 3 - 5 would be -2, which an unsigned state can't hold, so the result stops at 0.
             npa_modify_request(c, -5);
             EXPECT_EQ(active(c), 0u);
             npa_issue_scalar_request(c, NPA_MAX_STATE);
             npa_modify_request(c, 1);
             EXPECT_EQ(active(c), NPA_MAX_STATE);
         }},
        {"completing a request of 0 calls no driver",
         [] {
             define(make_node("/r/complete", &npa_max_plugin, 10));
             npa_client_handle c = npa_create_sync_client("/r/complete", "c", NPA_CLIENT_REQUIRED);
             calls().clear();
             // Nothing has been requested yet, so the state would go from 0 to 0.
             npa_complete_request(c);
             EXPECT_EQ(calls_to("/r/complete"), 0u);
             npa_issue_scalar_request(c, 4);
             npa_complete_request(c);
             // The two calls are the change from 0 to 4 and, on completion, from 4 back to 0.
             EXPECT_EQ(calls_to("/r/complete"), 2u);
             EXPECT_EQ(query("/r/complete", NPA_QUERY_CURRENT_STATE), 0u);
         }},
        {"a limit holds a request under it until it is completed",
         [] {
             define(make_node("/r/limit", &npa_max_plugin, 1000));
             npa_client_handle limit = npa_create_sync_client("/r/limit", "limit", NPA_CLIENT_LIMIT_MAX);
             npa_client_handle c = npa_create_sync_client("/r/limit", "c", NPA_CLIENT_REQUIRED);
             // 500 caps the resource's state while the 800 of c is kept, which is why completing
             // the limit brings 800 back without a new request from c.
             npa_issue_limit_max_request(limit, 500);
             npa_issue_scalar_request(c, 800);
             EXPECT_EQ(query("/r/limit", NPA_QUERY_CURRENT_STATE), 500u);
             EXPECT_EQ(query("/r/limit", NPA_QUERY_ACTIVE_MAX), 500u);
             npa_complete_request(limit);
             EXPECT_EQ(query("/r/limit", NPA_QUERY_ACTIVE_MAX), 1000u);
             EXPECT_EQ(query("/r/limit", NPA_QUERY_CURRENT_STATE), 800u);
             // The raised state must also reach the driver, not just the query's answer.
             EXPECT_EQ(calls().back().state, 800u);
         }},
        {"a second client of a type on a single-client resource, or one on a defined-only name, is null",
         [] {
             define(make_node("/r/single", &npa_max_plugin, 10, {}, NPA_RESOURCE_SINGLE_CLIENT));
             EXPECT_NE(npa_create_sync_client("/r/single", "one", NPA_CLIENT_REQUIRED), nullptr);
             EXPECT_EQ(npa_create_sync_client("/r/single", "two", NPA_CLIENT_REQUIRED), nullptr);
             // The rule counts clients per type, so a suppressible client still fits beside the
             // required one.
             EXPECT_NE(npa_create_sync_client("/r/single", "other", NPA_CLIENT_SUPPRESSIBLE), nullptr);
             // The dependency /r/never is not defined in this graph, so /r/defined can be found by
             // name but is not created, and no client can be made on it.
             define(make_node("/r/defined", &npa_max_plugin, 10, {{"/r/never", NPA_CLIENT_REQUIRED, nullptr}}));
             EXPECT_NE(npa_find_resource("/r/defined"), nullptr);
             EXPECT_EQ(npa_create_sync_client("/r/defined", "c", NPA_CLIENT_REQUIRED), nullptr);
             EXPECT_EQ(npa_create_sync_client("/r/nothing", "c", NPA_CLIENT_REQUIRED), nullptr);
             // The resource has no vector client yet, so the single-client rule is not what
             // refuses this one; it was made without the vector attribute.
             EXPECT_EQ(npa_create_sync_client("/r/single", "vector", NPA_CLIENT_VECTOR), nullptr);
         }},
        {"after a do-not-wait request the next unchanged one reaches the driver",
         [] {
             define(make_node("/r/forget", &npa_max_plugin, 10));
             npa_client_handle c = npa_create_sync_client("/r/forget", "c", NPA_CLIENT_REQUIRED);
             // A driver may return before such a request has completed. The next ordinary request
             // must therefore reach it even when the state is unchanged, so that it can wait for
             // what is still pending, as the rpm protocol's request_driver does.
             npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
             npa_issue_scalar_request(c, 3);
             calls().clear();
             npa_issue_scalar_request(c, 3);
             EXPECT_EQ(calls_to("/r/forget"), 1u);
             // By now the state is settled, so a third 3 is skipped like any other repeat.
             npa_issue_scalar_request(c, 3);
             EXPECT_EQ(calls_to("/r/forget"), 1u);
         }},
    };
    // One graph for every case: their names differ.
    run([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            calls().clear();
            c.body();
        }
    });
}

// Written by the callback on the worker and read by the test thread once settle has let the worker
// run. The resource is set before the client exists, because the callback needs it to try the
// lock.
struct AsyncSeen {
    bool callback = false;
    bool lock_free = false;
    npa_resource *resource = nullptr;
};
// At file scope because the callback captures nothing and is registered with a null context.
AsyncSeen g_async;

TEST(NpaRequest, AnAsynchronousClientIsCalledBackOnTheWorkerAfterTheLockIsReleased) {
    run([] {
        g_async = AsyncSeen{};
        g_async.resource = define(make_node("/r/async", &npa_max_plugin, 10));
        npa_client_handle c = npa_create_async_client(
            "/r/async", "async",  NPA_CLIENT_REQUIRED,
            [](void *, unsigned int type, void *data, unsigned int size) {
                g_async.callback = type == 0 && size == 4 && data != nullptr;
                // The node lock is free again: another thread could take it now.
                g_async.lock_free = npa_resource_trylock(g_async.resource) == 0;
                // A trylock result of 0 means that the lock was taken, so it is given back at
                // once; otherwise the worker would keep the node locked.
                if (g_async.lock_free) npa_resource_unlock(g_async.resource);
            },
            nullptr);
        ASSERT_NE(c, nullptr);
        npa_issue_scalar_request(c, 6);
        EXPECT_FALSE(g_async.callback);   // nothing yet on this thread
        // Sleeping hands the virtual CPU to the worker; without it the checks below would come too
        // early.
        settle();
        EXPECT_TRUE(g_async.callback);
        EXPECT_TRUE(g_async.lock_free);
        EXPECT_EQ(query("/r/async", NPA_QUERY_CURRENT_STATE), 6u);
    });
}

// Returns something other than the request, so a query shows which driver produced the state: 5
// ends as 10.
npa_resource_state doubling_driver(npa_resource *r, npa_client *c, npa_resource_state s) {
    recording_driver(r, c, s);
    return s * 2;
}

TEST(NpaRequest, ARequestToADisabledNodeWaitsForItsEnableAndMeetsTheNewDriver) {
    run([] {
        static Node &n = make_node("/r/dynamic", &npa_identity_plugin, 1000);
        npa_enable_node(&n.node, nullptr);   // an unknown node is copied and defined
        // 0 means that the resource exists; the enable alone created it, with no define before it.
        ASSERT_EQ(npa_resource_exists("/r/dynamic"), 0);
        npa_client_handle c = npa_create_sync_client("/r/dynamic", "c", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 3);
        EXPECT_EQ(query("/r/dynamic", NPA_QUERY_CURRENT_STATE), 3u);
        // Enabling an enabled node is answered with a warning in the log, not with a fatal error.
        npa_enable_node(&n.node, nullptr);
        EXPECT_TRUE(logged("WARNING - enabling node that is not disabled"));
        npa_disable_node(&n.node);
        EXPECT_NE(query("/r/dynamic", NPA_QUERY_RESOURCE_DISABLED), 0u);
        static std::atomic<bool> done{false};
        // The static is initialised once per process, so a repeated run has to reset it by hand.
        done = false;
        // The thread's entry lambda captures nothing and gets the client through this static.
        static npa_client_handle s_client;
        s_client = c;
        zvrt_thread t{};
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_priority(&attr, 90);
        zvrt_thread_attr_set_stack_size(&attr, 16384);
        ASSERT_EQ(zvrt_thread_create(
                      &t, &attr, [](void *) {
                          npa_issue_scalar_request(s_client, 5);
                          done = true;
                      },
                      nullptr),
                  0);
        // Five ticks give the thread time to reach the request and block; a request that ignored
        // the disable would have set done by now.
        settle();
        EXPECT_FALSE(done.load());   // held by the disabled node's lock
        // The swap happens while the request is still waiting. The graph made its own copy of the
        // definition, so the new driver is handed over by passing n.node to the enable below.
        n.node.driver_fcn = doubling_driver;
        npa_enable_node(&n.node, nullptr);
        settle();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(query("/r/dynamic", NPA_QUERY_RESOURCE_DISABLED), 0u);
        // 5 through doubling_driver gives 10; the recording driver it replaced would have left 5.
        EXPECT_EQ(query("/r/dynamic", NPA_QUERY_CURRENT_STATE), 10u);
        zvrt_thread_join(t, nullptr);
    });
}

// Eight threads vote at random on a maximum, a sum and a binary resource
// chained by dependencies; afterwards every request state is the plugin's
// rule over the clients' last requests.
constexpr int kThreads = 8;
// Requests per thread, unless NPA_LOAD_REQUESTS gives another count.
constexpr int kRequests = 10000;

struct Load {
    // Indexed by thread, then by resource: 0 is the maximum, 1 the sum, 2 the binary one.
    npa_client_handle clients[kThreads][3];
    npa_resource_state last[kThreads][3];
    // Raised by a thread as its last step and polled by the test thread.
    std::atomic<int> finished;
};
Load g_load;

// Runs inside the request made on the level above, so one vote on /load/max can travel through the
// sum to the binary resource before the first call returns.
npa_resource_state forward_driver(npa_resource *r, npa_client *, npa_resource_state s) {
    // Each level votes its state on the level below it.
    npa_node_definition *node = r->node;
    // The bottom node has no dependency, which ends the chain.
    if (node->dependency_count != 0) npa_issue_scalar_request(node->dependencies[0].handle, s);
    return s;
}

TEST(NpaRequest, EightThreadsOfRandomRequestsLeaveEveryStateAtItsPluginsRule) {
    run([] {
        // atoi turns text without a leading number into 0, which would leave the threads nothing
        // to do.
        const int requests = [] {
            const char *v = getenv("NPA_LOAD_REQUESTS");
            return v != nullptr ? atoi(v) : kRequests;
        }();
        // Defined from the bottom up, so that each dependency exists before the node that votes on
        // it. A nonzero vote makes this resource 7, its maximum.
        define(make_node("/load/binary", &npa_binary_plugin, 7, {}, 0, forward_driver));
        define(make_node("/load/sum", &npa_sum_plugin, NPA_MAX_STATE,
                         {{"/load/binary", NPA_CLIENT_REQUIRED, nullptr}}, 0, forward_driver));
        define(make_node("/load/max", &npa_max_plugin, 1000, {{"/load/sum", NPA_CLIENT_REQUIRED, nullptr}}, 0,
                         forward_driver));
        const char *names[3] = {"/load/max", "/load/sum", "/load/binary"};
        g_load.finished = 0;
        for (int t = 0; t < kThreads; ++t)
            for (int k = 0; k < 3; ++k) {
                // Each handle is used by one thread, so the threads compete for the nodes and not
                // for a client's own request.
                g_load.clients[t][k] = npa_create_sync_client(names[k], "load", NPA_CLIENT_REQUIRED);
                ASSERT_NE(g_load.clients[t][k], nullptr);
            }
        static int s_requests;
        s_requests = requests;
        zvrt_thread threads[kThreads];
        for (int t = 0; t < kThreads; ++t) {
            zvrt_thread_attr attr;
            zvrt_thread_attr_init(&attr);
            // Gives 60, 61 or 62, so threads of unequal priority compete for the same node locks.
            zvrt_thread_attr_set_priority(&attr, uint16_t(60 + t % 3));
            zvrt_thread_attr_set_stack_size(&attr, 16384);
            ASSERT_EQ(zvrt_thread_create(
                          &threads[t], &attr,
                          [](void *arg) {
                              const int me = int(reinterpret_cast<intptr_t>(arg));
                              // Fixed seeds, 1234 to 1241, give each thread the same sequence of
                              // requests on every run.
                              std::mt19937 rng(1234u + unsigned(me));
                              for (int i = 0; i < s_requests; ++i) {
                                  const int k = int(rng() % 3);
                                  // 0 to 1199 goes past the 1000 of /load/max, so clipping at the
                                  // top can occur.
                                  const npa_resource_state v = rng() % 1200;
                                  // v is drawn before this choice, so a completion uses up as many
                                  // random numbers as a request does.
                                  if (rng() % 8 == 0) npa_complete_request(g_load.clients[me][k]);
                                  else npa_issue_scalar_request(g_load.clients[me][k], v);
                                  if (i % 64 == 0) zvrt_thread_yield();
                              }
                              g_load.finished++;
                          },
                          reinterpret_cast<void *>(intptr_t(t))),
                      0);
        }
        // The sleep lets the load threads run, and the bound turns a deadlock into a failed
        // assertion instead of an endless wait.
        for (int i = 0; i < 100000 && g_load.finished.load() < kThreads; ++i) zvrt_thread_sleep_ticks(1);
        ASSERT_EQ(g_load.finished.load(), kThreads);
        // Joined once the count is complete, because joining a stuck thread would hang the test.
        for (zvrt_thread t : threads) zvrt_thread_join(t, nullptr);
        // Most requests changed something and went through the node locks.
        EXPECT_GT(npa_find_created_resource("/load/max")->internal->requests, uint64_t(requests) * kThreads / 8);
        // The rules, from the clients' last requests as the graph keeps them.
        npa_resource_state max = 0, sum = 0, nonzero = 0;
        // The threads have ended, so states read one after another still belong together.
        for (int t = 0; t < kThreads; ++t) {
            max = std::max(max, active(g_load.clients[t][0]));
            sum += active(g_load.clients[t][1]);
            nonzero += active(g_load.clients[t][2]) != 0;
        }
        // Covers the binary resource's own clients; the vote that comes down from the sum is added
        // further below.
        const npa_resource_state binary_own = nonzero != 0 ? 7 : 0;
        EXPECT_EQ(query("/load/max", NPA_QUERY_REQUEST_STATE), max);
        const npa_resource_state held = std::min<npa_resource_state>(max, 1000);   // the active max clips it
        EXPECT_EQ(query("/load/max", NPA_QUERY_CURRENT_STATE), held);
        // The dependency clients of the chain vote the level above's state.
        npa_testing_client from_max{}, from_sum{};
        // A dependency client carries the name of the node that votes through it, so the level
        // above is the name to look up.
        ASSERT_EQ(npa_testing_find("/load/sum", "/load/max", &from_max), 0);
        ASSERT_EQ(npa_testing_find("/load/binary", "/load/sum", &from_sum), 0);
        EXPECT_EQ(from_max.state, held);
        // The clipped value is what moves down. If the raw maximum is 1100 and the sum's own
        // clients ask for 500 together, the sum is 1500 and not 1600.
        EXPECT_EQ(query("/load/sum", NPA_QUERY_REQUEST_STATE), sum + held);
        EXPECT_EQ(from_sum.state, sum + held);
        const npa_resource_state binary = (binary_own != 0 || sum + held != 0) ? 7 : 0;
        EXPECT_EQ(query("/load/binary", NPA_QUERY_REQUEST_STATE), binary);
        EXPECT_EQ(query("/load/binary", NPA_QUERY_CURRENT_STATE), binary);
    });
}

TEST(NpaRequest, AValueThatIsNoClientTypeGivesNullAndTakesNothingFromThePools) {
    run([] {
        // One count per pool, taken before the calls and compared after them: an element taken for
        // a refused client and not returned would show as a lower count.
        uint32_t before[5];
        for (uint32_t p = 0; p < 5; ++p) before[p] = npa_testing_pool_free(p);
        for (npa_client_type bad : {0u, 3u, 0x20000u, 0x40000000u, 0xFFFFFFFFu, 0x7FFFFFFFu})
            EXPECT_EQ(npa_create_sync_client("/dev/null", "bad", bad), nullptr) << bad;
        for (uint32_t p = 0; p < 5; ++p) EXPECT_EQ(npa_testing_pool_free(p), before[p]) << p;
    });
}

using NpaRequestDeathTest = testing::Test;

// Each body runs in a child process, so a fatal error ends that process and the next case starts
// from the parent's state.
TEST_F(NpaRequestDeathTest, MisusedRequestsAreFatal) {
    EXPECT_DEATH(run([] {
                     define(make_node("/r/vec", &npa_identity_plugin, 4, {}, NPA_RESOURCE_VECTOR_STATE));
                     npa_client_handle c = npa_create_sync_client("/r/vec", "v", NPA_CLIENT_VECTOR);
                     // A null client is fatal with the same message, so a failed creation could
                     // pass for the misuse under test. Returning here instead makes EXPECT_DEATH
                     // fail.
                     ASSERT_NE(c, nullptr);
                     npa_issue_vector_request(c, 2, nullptr);
                 }),
                 "fatal error: npa_");
    EXPECT_DEATH(run([] {
                     define(make_node("/r/fixed", &npa_max_plugin, 4));
                     npa_client_handle c = npa_create_sync_client("/r/fixed", "c", NPA_CLIENT_REQUIRED);
                     npa_set_client_type_suppressible(c);   // no attribute 0x800
                 }),
                 "fatal error: npa_");
    EXPECT_DEATH(run([] { npa_issue_scalar_request(nullptr, 1); }), "fatal error: npa_");
    EXPECT_DEATH(run([] {
                     // The client itself is valid, so the fatal error has to come from asking a
                     // limit of a required client.
                     npa_client_handle c = npa_create_sync_client("/dev/null", "c", NPA_CLIENT_REQUIRED);
                     npa_issue_limit_max_request(c, 3);   // not a limit client
                 }),
                 "fatal error: npa_");
}

}  // namespace
