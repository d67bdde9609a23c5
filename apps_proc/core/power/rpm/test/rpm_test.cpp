// The power-processor client against the power processor's side in this
// process (virtual time): which posts become messages, how many travel
// ahead of their acknowledgements, the order they retire in, the sets, and
// the answers the power processor gives.
#include "glink_test_chip.h"
#include "npa.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "ulog_text.h"
#include "zvrt_test_util.h"

using namespace rpm_test;
namespace pf = powerproc_far;

namespace {

// Runs the real client against a simulated power processor and compares three views: the values
// the client returns, the requests and sets the far side holds, and the lines the client logs.
// Most tests go through with_client, which rebuilds the client's state and drops link-up traffic,
// so message ids start at 1 and can be stated as constants. Tests that depend on the order of
// answers first hold or silence the far side, post, and then let the answers through or feed them
// by hand.
constexpr uint32_t kClk0 = RPM_RESOURCE_TYPE('c', 'l', 'k', '0');
constexpr uint32_t kClk1 = RPM_RESOURCE_TYPE('c', 'l', 'k', '1');
constexpr uint32_t kKHz = RPM_RESOURCE_TYPE('K', 'H', 'z', 0);
constexpr uint32_t kMax = RPM_RESOURCE_TYPE('m', 'a', 'x', 0);
constexpr uint32_t kNope = RPM_RESOURCE_TYPE('n', 'o', 'p', 'e');

// The log is forgotten too: line_at takes the first match, so a line left from an earlier test
// with the same message id would satisfy a check here.
void fresh() {
    rpm_testing_reset();
    npa_testing_forget_all();
    ulog_text::forget_all();
}

// The client's start-up record on a chip whose power processor is up.
void with_client(const std::function<void(Env &)> &body) {
    run([&](Env &env) {
        fresh();
        rpm_init();
        // Checked without a wait, because rpm_init itself blocks until the channel connects.
        ASSERT_EQ(rpm_is_up(), 1);
        ASSERT_TRUE(env.far.connected());
        env.far.take_received();
        body(env);
        rpm_testing_reset();
    });
}

// The room of 12 is one pair with a 4-byte value: key, length and value words. The caller destroys
// the stream.
kvp_t *stream(uint32_t key, uint32_t value) {
    kvp_t *k = kvp_create(12);
    kvp_put(k, key, sizeof value, &value);
    return k;
}

uint32_t post(rpm_set_type set, uint32_t type, uint32_t id, uint32_t key, uint32_t value) {
    kvp_t *k = stream(key, value);
    const uint32_t msg = rpm_post_request(set, type, id, k);
    // The stream goes away right after the post, even when the message is held, so the client must
    // not need it any longer.
    kvp_destroy(k);
    return msg;
}

uint32_t post_khz(rpm_set_type set, uint32_t id, uint32_t khz) { return post(set, kClk0, id, kKHz, khz); }

uint32_t acks() {
    uint32_t n = 0;
    rpm_testing_answers(&n, nullptr, nullptr);
    return n;
}

struct Queues {
    uint32_t in_flight, held, out_of_order;
};
Queues queues() {
    Queues q{};
    rpm_testing_queues(&q.in_flight, &q.held, &q.out_of_order);
    return q;
}

std::string kept(Env &env) { return env.far.describe_sets(); }

// The index of the first log line equal to text, or -1.
int line_at(const std::string &text) {
    // Matches whole lines and returns the first hit, so comparing two results tells which event
    // was logged first.
    const std::vector<std::string> lines = ulog_text::lines("RPMMasterLog");
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == text) return int(i);
    return -1;
}

std::vector<uint8_t> ack_packet(uint32_t msg_id) {
    // The leading 4 counts the bytes after the first word, which is just the message id, low byte
    // first.
    return {4, 0, 3, 1, uint8_t(msg_id), uint8_t(msg_id >> 8), uint8_t(msg_id >> 16), uint8_t(msg_id >> 24)};
}

TEST(RpmTest, TheSameActiveValueTwiceSendsOneMessage) {
    with_client([](Env &env) {
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 19200), 1u);
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 19200), 0u);
        ASSERT_EQ(env.far.requests().size(), 1u);
        EXPECT_EQ(env.far.requests()[0].text(), "request 1 set 0 clk0 1 KHz=004b0000");
        // Only the key that changed travels.
        kvp_t *k = stream(kKHz, 19200);
        const uint32_t max = 100;
        kvp_put(k, kMax, 4, &max);
        // The stream carries both keys, but KHz still has the value already sent, so max travels
        // alone. The repeated post above used no id, hence 2. The value 100 is 0x64, shown as
        // 64000000.
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 1, k), 2u);
        kvp_destroy(k);
        ASSERT_EQ(env.far.requests().size(), 2u);
        EXPECT_EQ(env.far.requests()[1].text(), "request 2 set 0 clk0 1 max=64000000");
        EXPECT_EQ(kept(env), "resource clk0 1 active max=64000000 KHz=004b0000\n");
        EXPECT_EQ(acks(), 2u);
    });
}

TEST(RpmTest, AThirdActivePostWhileTwoAreInFlightIsHeldUntilAnAcknowledgement) {
    with_client([](Env &env) {
        env.far.ack_hold();
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 1), 1u);
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 2, 2), 2u);
        // A held message has its id already: the post returns 3 while the far side has seen two
        // requests.
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 3, 3), 3u);
        EXPECT_EQ(env.far.requests().size(), 2u);
        Queues q = queues();
        EXPECT_EQ(q.in_flight, 2u);
        EXPECT_EQ(q.held, 1u);
        // The resource is logged as a number: 'c' 0x63, 'l' 0x6c, 'k' 0x6b, '0' 0x30 with the
        // first character lowest gives 0x306b6c63.
        EXPECT_NE(line_at("rpm_holding_message (resource: 0x306b6c63) (id: 0x00000003) (msg_id: 0x00000003)"), -1);
        // Sleep messages are never held.
        post_khz(RPM_SLEEP_SET, 4, 4);
        EXPECT_NE(rpm_force_sync(RPM_SLEEP_SET), 0u);
        EXPECT_EQ(env.far.requests().size(), 3u);
        env.far.ack_release();
        ASSERT_TRUE(wait_for([] { return acks() == 4; }));
        ASSERT_EQ(env.far.requests().size(), 4u);
        // Message 3 is the fourth to arrive, because the sleep message, numbered after it, went
        // out while it was held.
        EXPECT_EQ(env.far.requests()[3].text(), "request 3 set 0 clk0 3 KHz=03000000");
        q = queues();
        EXPECT_EQ(q.in_flight + q.held + q.out_of_order, 0u);
        EXPECT_EQ(rpm_is_mq_empty(), 1);
    });
}

struct Waiter {
    uint32_t msg_id;
    // Written by the spawned thread and polled by the test, so the compiler must read it afresh on
    // each poll.
    volatile bool returned;
};

TEST(RpmTest, AcknowledgementsTwoThenOneRetireOneThenTwoAndABarrierOnTwoWaitsForOne) {
    with_client([](Env &env) {
        env.far.set_silent(true);
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 1), 1u);
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 2, 2), 2u);
        // Static, so the thread's pointer stays valid even if a failing ASSERT leaves the body
        // while the barrier still blocks.
        static Waiter w;
        w = Waiter{2, false};
        ASSERT_NE(zvrt_test::spawn("barrier", 100, [](void *p) {
                      auto *self = static_cast<Waiter *>(p);
                      rpm_barrier(self->msg_id);
                      self->returned = true;
                  }, &w), nullptr);
        // Gives the barrier time to return wrongly; without the pause the check could pass before
        // the thread had run.
        sleep_ms(20);
        EXPECT_FALSE(w.returned);
        const std::vector<uint8_t> two = ack_packet(2), one = ack_packet(1);
        ASSERT_TRUE(env.far.send_packet(two.data(), two.size()));
        ASSERT_TRUE(wait_for([] { return acks() == 1; }));
        sleep_ms(20);
        EXPECT_FALSE(w.returned);   // 2 is answered, 1 is not
        EXPECT_EQ(queues().out_of_order, 1u);
        ASSERT_TRUE(env.far.send_packet(one.data(), one.size()));
        ASSERT_TRUE(wait_for([] { return w.returned; }));
        const int retire1 = line_at("rpm_retire_msg (msg_id: 0x00000001)");
        const int retire2 = line_at("rpm_retire_msg (msg_id: 0x00000002)");
        ASSERT_NE(retire1, -1);
        EXPECT_GT(retire2, retire1);
        // The answer to 2 is logged as completed on arrival, but its retirement comes after that
        // of 1. Both orders are needed: completion alone must not release a barrier.
        EXPECT_LT(line_at("rpm_mq_completed (msg_id: 0x00000002)"), retire1);
        rpm_barrier(1);   // retired: returns at once
        rpm_barrier(0);
    });
}

TEST(RpmTest, ANullStreamAfterValuesWithdrawsAllAndForAResourceNeverSentSendsNothing) {
    with_client([](Env &env) {
        post_khz(RPM_ACTIVE_SET, 1, 5);
        EXPECT_NE(kept(env).find("resource clk0 1 active"), std::string::npos);
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 1, nullptr), 2u);
        ASSERT_EQ(env.far.requests().size(), 2u);
        // A withdrawal travels as a request without any pairs, and the far side then drops the
        // resource.
        EXPECT_EQ(env.far.requests()[1].text(), "request 2 set 0 clk0 1");
        EXPECT_EQ(kept(env), "");
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 7, nullptr), 0u);
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 1, nullptr), 0u);   // nothing left to withdraw
        EXPECT_EQ(env.far.requests().size(), 2u);
        // A key of length 0 withdraws that key alone.
        kvp_t *k = stream(kKHz, 9);
        const uint32_t max = 3;
        kvp_put(k, kMax, 4, &max);
        // This is message 3: the two null posts that sent nothing used no ids. It restores two
        // keys so that the next post can remove one and leave the other.
        rpm_post_request(RPM_ACTIVE_SET, kClk0, 1, k);
        kvp_clear(k);
        kvp_put(k, kMax, 0, nullptr);
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 1, k), 4u);
        kvp_destroy(k);
        EXPECT_EQ(env.far.requests().back().text(), "request 4 set 0 clk0 1 max=");
        EXPECT_EQ(kept(env), "resource clk0 1 active KHz=09000000\n");
    });
}

TEST(RpmTest, BeforeTheChannelIsUpPostsCompleteAndBarriersReturnAtOnce) {
    Options o;
    // Leaves the link down until the test itself calls xport_rpm_init.
    o.start = false;
    run(o, [](Env &env) {
        fresh();
        rpm_init();   // gives up waiting; votes complete at once
        EXPECT_EQ(rpm_is_up(), 0);
        EXPECT_EQ(npa_resource_exists("/init/rpm"), 0);
        const uint32_t msg = post_khz(RPM_ACTIVE_SET, 1, 19200);
        // Unlike a post without changes, this one returns a real id although nothing reaches the
        // wire. The message completes by itself, so the barrier has nothing to wait for and the
        // queue stays empty.
        EXPECT_NE(msg, 0u);
        rpm_barrier(msg);
        EXPECT_EQ(rpm_is_mq_empty(), 1);
        EXPECT_NE(line_at("rpm_message_autocomplete (rpm_is_up: no) (override: clear)"), -1);
        ASSERT_EQ(xport_rpm_init(), 0);
        ASSERT_TRUE(wait_for([] { return rpm_is_up() != 0; }));
        EXPECT_TRUE(env.far.requests().empty());
        // The value was kept as requested, not as sent: it goes out now.
        EXPECT_NE(post_khz(RPM_ACTIVE_SET, 1, 19200), 0u);
        EXPECT_EQ(env.far.requests().size(), 1u);
        // This test does not use with_client, so it must clear the client itself.
        rpm_testing_reset();
    });
}

TEST(RpmTest, SleepPostsWaitForForceSyncAndNextActiveGoesInOneTransmission) {
    with_client([](Env &env) {
        EXPECT_EQ(post_khz(RPM_SLEEP_SET, 1, 10), 0u);
        EXPECT_EQ(post_khz(RPM_SLEEP_SET, 2, 20), 0u);
        EXPECT_TRUE(env.far.requests().empty());
        // A 4-byte value plus 8 for its key and length, and 28 once for the resource: 40. With two
        // keys, as further down, it is 12 + 12 + 28 = 52.
        EXPECT_EQ(rpm_get_request_size(RPM_SLEEP_SET, kClk0, 1), 4u + 8 + 28);
        EXPECT_EQ(rpm_get_request_size(RPM_ACTIVE_SET, kClk0, 1), 0u);
        EXPECT_EQ(rpm_get_request_size(RPM_SLEEP_SET, kClk0, 99), 0u);
        // Two dirty resources make messages 1 and 2, and the last id is returned. Sending clears
        // the dirty state, so a second sync finds nothing.
        EXPECT_EQ(rpm_force_sync(RPM_SLEEP_SET), 2u);
        EXPECT_EQ(env.far.requests().size(), 2u);
        EXPECT_EQ(rpm_force_sync(RPM_SLEEP_SET), 0u);   // nothing dirty
        env.far.take_received();
        kvp_t *k = stream(kKHz, 30);
        const uint32_t max = 7;
        kvp_put(k, kMax, 4, &max);
        EXPECT_EQ(rpm_post_request(RPM_NEXT_ACTIVE_SET, kClk1, 0, k), 0u);
        kvp_destroy(k);
        EXPECT_EQ(rpm_get_request_size(RPM_NEXT_ACTIVE_SET, kClk1, 0), 12u + 12 + 28);
        post_khz(RPM_NEXT_ACTIVE_SET, 3, 40);
        post_khz(RPM_NEXT_ACTIVE_SET, 4, 50);
        // Three resources are dirty for this set, so they take ids 3 to 5 after the two sleep
        // messages.
        EXPECT_EQ(rpm_force_sync(RPM_NEXT_ACTIVE_SET), 5u);
        uint32_t data = 0;
        for (const pf::Received &r : env.far.take_received()) data += r.cmd == pf::kData ? 1 : 0;
        EXPECT_EQ(data, 1u);   // three requests, one transmission
        ASSERT_TRUE(wait_for([] { return acks() == 5; }));
        const std::string sets = kept(env);
        EXPECT_NE(sets.find("resource clk0 1 sleep KHz=0a000000\n"), std::string::npos) << sets;
        EXPECT_NE(sets.find("resource clk0 4 next-active KHz=32000000\n"), std::string::npos) << sets;
        // KHz was put before max, yet max is listed first: the text does not follow the order of
        // the stream.
        EXPECT_NE(sets.find("resource clk1 0 next-active max=07000000 KHz=1e000000\n"), std::string::npos) << sets;
        // A next-active vote once sent is the active vote: the same active
        // value is no change.
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 4, 50), 0u);
        EXPECT_EQ(post_khz(rpm_set_type(3), 5, 0), 0u);   // ignored
        EXPECT_EQ(rpm_force_sync(rpm_set_type(3)), 0u);
    });
}

TEST(RpmTest, AnswersOfThePowerProcessor) {
    // One row is a far-side setup, the resource type to post to, the log line to expect and the
    // final counts. Rows with kNope need no forced error, since the far side does not know that
    // type.
    struct Case {
        const char *name;
        std::function<void(pf::PowerProc &)> before;
        uint32_t type;
        const char *line;
        uint32_t acks, errors;
    };
    const Case cases[] = {
        {"error 4", [](pf::PowerProc &f) { f.answer_error(4); }, kClk0,
         "rpm_wire_error (msg_id: 0x00000001) (error: resource does not exist)", 0, 1},
        {"unknown resource", [](pf::PowerProc &) {}, kNope,
         "rpm_wire_error (msg_id: 0x00000001) (error: resource does not exist)", 0, 1},
        {"error 2", [](pf::PowerProc &f) { f.answer_error(2); }, kClk0,
         "rpm_wire_error (msg_id: 0x00000001) (error: malformed command)", 0, 1},
        {"version-0 acknowledgement", [](pf::PowerProc &f) { f.ack_version0(true); }, kClk0,
         "rpm_retire_msg (msg_id: 0x00000001)", 1, 0},
        {"version-0 error", [](pf::PowerProc &f) { f.ack_version0(true); }, kNope,
         "rpm_wire_error (msg_id: 0x00000001) (error: \"...\")", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row keeps the id at 1, which the expected log lines contain.
        with_client([&](Env &env) {
            c.before(env.far);
            const uint32_t msg = post(RPM_ACTIVE_SET, c.type, 1, kKHz, 5);
            ASSERT_EQ(msg, 1u);
            rpm_barrier(msg);   // released by the answer, whatever it is
            EXPECT_NE(line_at(c.line), -1);
            uint32_t a = 0, e = 0, last = 0;
            rpm_testing_answers(&a, &e, &last);
            EXPECT_EQ(a, c.acks);
            EXPECT_EQ(e, c.errors);
            EXPECT_EQ(last, 1u);
            EXPECT_EQ(rpm_is_mq_empty(), 1);
        });
    }
}

TEST(RpmTest, PollingWaitsOnTheCallersThread) {
    with_client([](Env &env) {
        // Holding the acknowledgement keeps the message unanswered while it is posted; it is let
        // go just before polling starts.
        env.far.ack_hold();
        const uint32_t msg = post_khz(RPM_ACTIVE_SET, 1, 1);
        env.far.ack_release();
        rpm_churn_queue(msg);
        EXPECT_EQ(rpm_is_mq_empty(), 1);
        EXPECT_NE(line_at("rpm_churning_complete (msg_id: 0x00000001)"), -1);
    });
}

TEST(RpmTest, ReservedKeysAndTheAbortRequest) {
    with_client([](Env &env) {
        rpm_reserve_key(kClk0, 8, kKHz, 16);
        // Reserving creates the resource and key but leaves nothing to send, so the size is 0 and
        // the abort below still gets id 1.
        EXPECT_EQ(rpm_get_request_size(RPM_ACTIVE_SET, kClk0, 8), 0u);
        rpm_msg_to_misc_resource_to_abort();
        ASSERT_TRUE(wait_for([&] { return env.far.halted(); }));
        EXPECT_EQ(env.far.requests().back().text(), "request 1 set 0 misc 0 abrt=efbeadde");
    });
}

TEST(RpmTest, ReplyPacketsThatArePartOfTheProtocolAreNotFatal) {
    with_client([](Env &) {
        rpm_testing_receive(nullptr, 0, 0);
        const std::vector<uint8_t> zero = ack_packet(0);
        // Pieces of 4 bytes split the packet between its first word and the message id, so the
        // receive path has to join them.
        rpm_testing_receive(zero.data(), zero.size(), 4);
        const uint8_t no_id[] = {'r', 'e', 'q', 0, 0, 0, 0, 0};
        rpm_testing_receive(no_id, sizeof no_id, 0);
        EXPECT_NE(line_at("rpm_wire_error (error: \"invalid packet\")"), -1);
        // The acknowledgement for id 0 is not counted, as no message has that id.
        EXPECT_EQ(acks(), 0u);
    });
}

}  // namespace
