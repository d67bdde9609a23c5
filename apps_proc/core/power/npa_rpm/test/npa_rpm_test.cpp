// The power-processor protocol with the real client and the power
// processor's side in this process: remote resources created once the
// protocol is there, the votes they leave in the power processor's sets,
// who waits for what, polling, and the next-active budget.
#include <memory>
#include <string>
#include <vector>

#include "glink_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "ulog_text.h"
#include "zvrt_test_util.h"

using namespace rpm_test;
namespace pf = powerproc_far;

namespace {

// Runs the NPA graph and the RPM client against a simulated power processor and checks which
// messages leave, in which set, and when a request returns. A test starts from a cleared graph,
// client and log, defines remote resources, votes through sync clients, and then reads the far
// side's requests and sets. Where waiting is the subject, the far side is made silent, the request
// runs on a second thread, and the test sends the acknowledgements itself. Message ids count from
// 1 within a test, so an expected id also proves that nothing else was sent before it.
std::vector<std::string> g_created;

void created(void *, unsigned int, void *name, unsigned int) { g_created.emplace_back(static_cast<char *>(name)); }

struct Remote {
    npa_rpm_remote_name name;
    npa_remote_resource_definition def;
};

// A remote resource "local" over the protocol on {type, id}.
Remote *remote(const char *local, const char type[5], uint32_t id, unsigned int attributes = 0,
               npa_resource_driver_fcn driver = npa_remote_driver) {
    // Kept for the whole run: the graph points into them.
    static std::vector<std::unique_ptr<Remote>> kept;
    // Each entry is a separate heap object, so its address stays the same when the vector grows.
    kept.push_back(std::make_unique<Remote>());
    Remote *r = kept.back().get();
    // Copies the four characters without the string's terminator; the type parameter has room for
    // five because of that terminator.
    memcpy(r->name.type, type, 4);
    r->name.id = id;
    r->def = npa_remote_resource_definition{local, NPA_RPM_REMOTE_NAME(r->name), "/protocol/rpm/rpm", &npa_max_plugin,
                                            driver, "KHz", 1000, attributes, nullptr, nullptr};
    return r;
}

void define(Remote *r, npa_resource_state initial) { npa_remote_define_resource_cb(&r->def, initial, created, nullptr); }

// The logs and g_created are cleared along with the graph, so a text found by logged() or a name
// in g_created comes from the running test. npa_init() comes last, on the emptied state.
void fresh() {
    rpm_testing_reset();
    npa_testing_forget_all();
    ulog_text::forget_all();
    g_created.clear();
    npa_init();
}

// The graph and the client on a chip whose power processor is up.
void with_protocol(const std::function<void(Env &)> &body) {
    run([&](Env &env) {
        fresh();
        rpm_init();
        // The bodies define resources that depend on this node, so a missing protocol stops here
        // and not in a later, less clear check.
        ASSERT_EQ(npa_resource_exists("/protocol/rpm/rpm"), 0);
        body(env);
        rpm_testing_reset();
    });
}

// Builds an acknowledgement by hand for a silent far side. The last four bytes are the message id,
// lowest byte first: id 3 ends in 3, 0, 0, 0.
std::vector<uint8_t> ack_packet(uint32_t msg_id) {
    return {4, 0, 3, 1, uint8_t(msg_id), uint8_t(msg_id >> 8), uint8_t(msg_id >> 16), uint8_t(msg_id >> 24)};
}

// Shared between the test and the requester thread: the thread sets returned once the request
// comes back, and the test polls it. The tests keep it static, so it outlives the body and the
// captureless lambdas given to wait_for can read it.
struct Requester {
    npa_client_handle client;
    npa_resource_state state;
    volatile bool returned;
};

// Issues the request on a thread of its own (it may wait).
void issue_on_thread(Requester *r) {
    // Cleared before the thread starts, so that a quick return is not overwritten.
    r->returned = false;
    ASSERT_NE(zvrt_test::spawn("requester", 100, [](void *p) {
                  auto *self = static_cast<Requester *>(p);
                  npa_issue_scalar_request(self->client, self->state);
                  self->returned = true;
              }, r), nullptr);
}

bool logged(const char *text) { return ulog_text::has("RPMMasterLog", text); }

TEST(NpaRpmTest, ARemoteResourceDefinedBeforeTheProtocolIsCreatedWithItsInitialVotes) {
    run([](Env &env) {
        fresh();
        define(remote("/clk/test_early", "clk2", 0), 100);
        // The definition alone creates nothing; the resource has to wait for the protocol node it
        // depends on.
        EXPECT_TRUE(g_created.empty());
        rpm_init();
        EXPECT_EQ(npa_resource_exists("/protocol/rpm/rpm"), 0);
        EXPECT_EQ(npa_resource_exists("/protocol/rpm/polling_mode"), 0);
        ASSERT_EQ(g_created, std::vector<std::string>{"/clk/test_early"});
        // Values are shown as bytes, lowest first: the maximum 1000 is 0x3E8, so e8030000, and the
        // initial vote 100 is 0x64, so 64000000.
        EXPECT_EQ(env.far.describe_sets(), "resource clk2 0 active max=e8030000 KHz=64000000\n");
        // The active vote at creation was message 1, so the sleep vote goes out as message 2 once
        // its set is synced.
        EXPECT_EQ(rpm_force_sync(RPM_SLEEP_SET), 2u);
        EXPECT_EQ(env.far.describe_sets(),
                  "resource clk2 0 active max=e8030000 KHz=64000000\n"
                  "resource clk2 0 sleep KHz=00000000\n");
        // A vote on it is acknowledged before the request returns.
        npa_client_handle c = npa_create_sync_client("/clk/test_early", "c", NPA_CLIENT_REQUIRED);
        ASSERT_NE(c, nullptr);
        npa_issue_scalar_request(c, 300);
        EXPECT_EQ(rpm_is_mq_empty(), 1);
        // 300 is 0x12C, shown as 2c010000. The unchanged maximum is not sent again.
        EXPECT_EQ(env.far.requests().back().text(), "request 3 set 0 clk2 0 KHz=2c010000");
        npa_issue_scalar_request(c, 300);   // unchanged: nothing sent
        EXPECT_EQ(env.far.requests().size(), 3u);
        rpm_testing_reset();
    });
}

TEST(NpaRpmTest, ARequiredRequestOnASuppressibleResourceWaitsForTheActiveAcknowledgementOnly) {
    with_protocol([](Env &env) {
        define(remote("/clk/test_sup", "clk1", 3, NPA_RESOURCE_SUPPORTS_SUPPRESSIBLE), 0);
        ASSERT_EQ(rpm_force_sync(RPM_SLEEP_SET), 2u);
        npa_client_handle c = npa_create_sync_client("/clk/test_sup", "c", NPA_CLIENT_REQUIRED);
        ASSERT_NE(c, nullptr);
        // Silence begins only after messages 1 and 2 have been answered, so just the messages of
        // this request can be left in flight.
        env.far.set_silent(true);
        static Requester req;
        req = Requester{c, 500, false};
        issue_on_thread(&req);
        // Gives the thread time to send its vote and block; a request that did not wait would have
        // set returned by now.
        sleep_ms(20);
        EXPECT_FALSE(req.returned);
        // The sleep vote followed the active one; its answer is held back.
        EXPECT_EQ(rpm_get_request_size(RPM_SLEEP_SET, RPM_RESOURCE_TYPE('c', 'l', 'k', '1'), 3), 12u + 8 + 28);   // "max" has no sleep value
        // The sync sends the queued sleep vote as message 4, which the silent far side leaves
        // unanswered as well.
        EXPECT_EQ(rpm_force_sync(RPM_SLEEP_SET), 4u);
        const std::vector<pf::Request> seen = env.far.requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[2].text(), "request 3 set 0 clk1 3 KHz=f4010000");
        EXPECT_EQ(seen[3].text(), "request 4 set 1 clk1 3 KHz=f4010000");
        // Only message 3, the active vote, is acknowledged. The request must return on that alone.
        const std::vector<uint8_t> three = ack_packet(3);
        ASSERT_TRUE(env.far.send_packet(three.data(), three.size()));
        ASSERT_TRUE(wait_for([] { return req.returned; }));
        uint32_t in_flight = 0;
        rpm_testing_queues(&in_flight, nullptr, nullptr);
        EXPECT_EQ(in_flight, 1u);   // the sleep message, still unanswered
    });
}

TEST(NpaRpmTest, ADoNotWaitRequestIsSettledByTheNextRequestWhichWaits) {
    with_protocol([](Env &env) {
        define(remote("/clk/test_ff", "clk0", 4), 0);
        npa_client_handle c = npa_create_sync_client("/clk/test_ff", "c", NPA_CLIENT_REQUIRED);
        ASSERT_NE(c, nullptr);
        env.far.set_silent(true);
        npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
        npa_issue_scalar_request(c, 200);   // returns unanswered
        // Message 1 was the initial vote, so the unanswered vote is message 2 and the next one
        // will be message 3.
        EXPECT_EQ(env.far.requests().back().msg_id, 2u);
        static Requester req;
        // The attribute is not set again: it covered the one request before, so this request
        // waits.
        req = Requester{c, 300, false};
        issue_on_thread(&req);
        sleep_ms(20);
        EXPECT_FALSE(req.returned);
        // The answers are sent in reverse order. With 3 answered and 2 open the request must still
        // block, which shows that it waits for both and not just for its own.
        const std::vector<uint8_t> two = ack_packet(2), three = ack_packet(3);
        ASSERT_TRUE(env.far.send_packet(three.data(), three.size()));
        sleep_ms(20);
        EXPECT_FALSE(req.returned);   // waits for the earlier one too
        ASSERT_TRUE(env.far.send_packet(two.data(), two.size()));
        ASSERT_TRUE(wait_for([] { return req.returned; }));
        EXPECT_EQ(rpm_is_mq_empty(), 1);
    });
}

TEST(NpaRpmTest, InPollingModeARequestReturnsAfterPollingTheChannel) {
    with_protocol([](Env &env) {
        define(remote("/clk/test_poll", "clk0", 5), 0);
        // Polling mode is itself a resource: a vote of 1 turns it on and a vote of 0 turns it off
        // again.
        npa_client_handle mode = npa_create_sync_client("/protocol/rpm/polling_mode", "test", NPA_CLIENT_REQUIRED);
        ASSERT_NE(mode, nullptr);
        npa_issue_scalar_request(mode, 1);
        npa_client_handle c = npa_create_sync_client("/clk/test_poll", "c", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 7);
        EXPECT_EQ(rpm_is_mq_empty(), 1);
        // Message 2 is the vote of 7, after the initial vote. The log must show it completed by
        // churning, with no wait on an event.
        EXPECT_TRUE(logged("rpm_churning_complete (msg_id: 0x00000002)"));
        EXPECT_FALSE(logged("rpm_msg_wait (msg_id: 0x00000002) (event: 0x00000000)"));
        npa_issue_scalar_request(mode, 0);
        npa_issue_scalar_request(c, 8);
        // With polling off, message 3 is sent and answered without churning the queue.
        EXPECT_FALSE(logged("rpm_churn_queue (msg_id: 0x00000003)"));
        EXPECT_EQ(env.far.requests().size(), 3u);
    });
}

TEST(NpaRpmTest, ANoInitialVoteResourceSendsNothingAtCreation) {
    with_protocol([](Env &env) {
        define(remote("/clk/test_quiet", "clk0", 6, 0, npa_remote_no_initial_request_driver), 50);
        ASSERT_EQ(g_created, std::vector<std::string>{"/clk/test_quiet"});
        EXPECT_TRUE(env.far.requests().empty());
        // A sync with nothing queued returns 0 in place of a message id.
        EXPECT_EQ(rpm_force_sync(RPM_SLEEP_SET), 0u);
        EXPECT_EQ(env.far.describe_sets(), "");
    });
}

TEST(NpaRpmTest, NextActiveVotesPastTheBudgetAreDeferredAndReachThePowerProcessorAtTheFlush) {
    with_protocol([](Env &env) {
        constexpr uint32_t kCount = 21;   // 20 votes of 40 bytes fill the 800
        std::vector<npa_client_handle> clients;
        // Static because the kept definitions hold pointers to these names after the body has
        // returned.
        static char names[kCount][24];
        for (uint32_t i = 0; i < kCount; ++i) {
            snprintf(names[i], sizeof names[i], "/clk/test_nas%u", i);
            define(remote(names[i], "clk0", 10 + i, 0, npa_remote_no_initial_request_driver), 0);
            clients.push_back(npa_create_sync_client(names[i], "c", NPA_CLIENT_REQUIRED));
            ASSERT_NE(clients.back(), nullptr);
        }
        for (uint32_t i = 0; i < kCount; ++i) {
            npa_set_request_attribute(clients[i], NPA_REQUEST_NEXT_AWAKE);
            npa_issue_scalar_request(clients[i], 100 + i);
        }
        EXPECT_TRUE(env.far.requests().empty());
        // What the sleep code does before it syncs the next-active set.
        npa_rpm_flush_deferred();
        const std::string after_flush = env.far.describe_sets();
        // The vote that did not fit is the 21st: i = 20, id 30, value 120 = 0x78. The flush sends
        // it to the active set, while the 20 that fitted stay queued until the sync.
        EXPECT_EQ(after_flush, "resource clk0 30 active max=e8030000 KHz=78000000\n");
        EXPECT_NE(rpm_force_sync(RPM_NEXT_ACTIVE_SET), 0u);
        const std::string sets = env.far.describe_sets();
        // The first and last votes within the budget: id 10 with 100 = 0x64 and id 29 with 119 =
        // 0x77.
        EXPECT_NE(sets.find("resource clk0 10 next-active KHz=64000000\n"), std::string::npos) << sets;
        EXPECT_NE(sets.find("resource clk0 29 next-active KHz=77000000\n"), std::string::npos) << sets;
        EXPECT_EQ(sets.find("resource clk0 30 next-active"), std::string::npos) << sets;
        // The budget starts again after the flush.
        npa_set_request_attribute(clients[0], NPA_REQUEST_NEXT_AWAKE);
        // Were the budget still used up, this vote would be deferred and missing from the
        // next-active set after the sync.
        npa_issue_scalar_request(clients[0], 1);
        EXPECT_NE(rpm_force_sync(RPM_NEXT_ACTIVE_SET), 0u);
        EXPECT_NE(env.far.describe_sets().find("resource clk0 10 next-active KHz=01000000\n"), std::string::npos);
    });
}

}  // namespace
