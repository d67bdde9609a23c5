// The stand-in for the power-processor client against the power
// processor's side: the channel it opens at link-up, the request a post
// becomes on the wire, and the answers.
#include "glink_rpm_test_chip.h"
#include "kvp_pending_testing.h"
#include "rpm.h"

using namespace rpm_test;
namespace pf = powerproc_far;

namespace {

constexpr uint32_t kClk0 = RPM_RESOURCE_TYPE('c', 'l', 'k', '0');
constexpr uint32_t kKHz = RPM_RESOURCE_TYPE('K', 'H', 'z', 0);

// The top byte is widened before the shift, since shifting an int of 0x80 or more by 24 would
// reach the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The client's start-up record on a chip whose power processor is up.
void with_client(const std::function<void(Env &)> &body) {
    run([&](Env &env) {
        rpm_pending_reset();
        rpm_init();
        ASSERT_TRUE(wait_for([] { return rpm_is_up() != 0; }));
        ASSERT_TRUE(env.far.connected());
        // Drops what link-up and channel opening left behind, so the body finds its own packets.
        env.far.take_received();
        body(env);
        // An ASSERT that fails in the body returns from the body alone, so this reset still runs.
        rpm_pending_reset();
    });
}

uint32_t post_khz(rpm_set_type set, uint32_t id, uint32_t khz) {
    kvp_t *k = kvp_create(12);
    kvp_put(k, kKHz, sizeof khz, &khz);
    return rpm_post_request(set, kClk0, id, k);
}

uint32_t answered_acks() {
    uint32_t acks = 0;
    rpm_pending_answers(&acks, nullptr, nullptr);
    return acks;
}

TEST(RpmPendingTest, PostArrivesAsOneVersionOneRequestAndIsAcknowledged) {
    with_client([](Env &env) {
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 19200), 1u);
        std::vector<uint8_t> pkt;
        for (const pf::Received &r : env.far.take_received())
            if (r.cmd == pf::kData) pkt = r.data;
        // A 16-byte header and one 12-byte pair (key, length, value); the length field says 24
        // because it leaves out its own 4-byte word.
        ASSERT_EQ(pkt.size(), 28u);
        EXPECT_EQ(le16(&pkt[0]), 24);          // length after the first word
        EXPECT_EQ(pkt[2], 0);                  // request
        EXPECT_EQ(pkt[3], 1);                  // version
        EXPECT_EQ(le32(&pkt[4]), 1u);          // message id
        EXPECT_EQ(le32(&pkt[8]), kClk0);
        EXPECT_EQ(le16(&pkt[12]), 12);         // data length
        EXPECT_EQ(le16(&pkt[14]), 0x0001);     // set 0, resource id 1
        EXPECT_EQ(le32(&pkt[16]), kKHz);
        EXPECT_EQ(le32(&pkt[20]), 4u);
        EXPECT_EQ(le32(&pkt[24]), 19200u);
        ASSERT_TRUE(wait_for([] { return answered_acks() == 1; }));
        uint32_t last = 0;
        rpm_pending_answers(nullptr, nullptr, &last);
        EXPECT_EQ(last, 1u);
        const std::vector<pf::Request> reqs = env.far.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // 19200 is 0x4b00, shown in wire order as 004b0000.
        EXPECT_EQ(reqs[0].text(), "request 1 set 0 clk0 1 KHz=004b0000");
    });
}

TEST(RpmPendingTest, EverySetGetsTheNextIdAndOnlyTheActiveSetReturnsIt) {
    with_client([](Env &env) {
        EXPECT_EQ(post_khz(RPM_SLEEP_SET, 2, 0), 0u);
        EXPECT_EQ(post_khz(RPM_NEXT_ACTIVE_SET, 3, 0), 0u);
        // The two posts above returned 0 but used ids 1 and 2, so this one gets 3. The ignored set
        // below uses none, and the withdrawal after it gets 4.
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 4, 0), 3u);
        EXPECT_EQ(post_khz(rpm_set_type(3), 5, 0), 0u);   // ignored: nothing sent
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 6, nullptr), 4u);   // withdraws all
        ASSERT_TRUE(wait_for([] { return answered_acks() == 4; }));
        const std::vector<pf::Request> reqs = env.far.requests();
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_EQ(reqs[0].text(), "request 1 set 1 clk0 2 KHz=00000000");
        EXPECT_EQ(reqs[1].text(), "request 2 set 2 clk0 3 KHz=00000000");
        EXPECT_EQ(reqs[3].text(), "request 4 set 0 clk0 6");
    });
}

TEST(RpmPendingTest, ErrorsAndSilenceAreAnsweredOrNotAsThePowerProcessorChooses) {
    with_client([](Env &env) {
        env.far.answer_error(4);
        post_khz(RPM_ACTIVE_SET, 1, 1);
        uint32_t errors = 0;
        ASSERT_TRUE(wait_for([&] {
            rpm_pending_answers(nullptr, &errors, nullptr);
            return errors == 1;
        }));
        post_khz(RPM_ACTIVE_SET, 1, 2);   // the error was for one request only
        ASSERT_TRUE(wait_for([] { return answered_acks() == 1; }));
        env.far.set_silent(true);
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 3), 3u);
        sleep_ms(50);
        // The count of 1 is from the second post; the third got id 3 but no answer.
        EXPECT_EQ(answered_acks(), 1u);
        EXPECT_EQ(env.far.requests().size(), 3u);   // recorded all the same
    });
}

TEST(RpmPendingTest, PostsBeforeTheChannelConnectsAreRecordedNotSent) {
    Options o;
    o.start = false;
    run(o, [](Env &env) {
        rpm_pending_reset();
        rpm_init();
        EXPECT_EQ(rpm_is_up(), 0);
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 19200), 0u);
        EXPECT_EQ(rpm_pending_post_count(), 1u);
        ASSERT_EQ(xport_rpm_init(), 0);
        ASSERT_TRUE(wait_for([] { return rpm_is_up() != 0; }));
        EXPECT_TRUE(env.far.requests().empty());
        // The first id is 1 because the post made before the connection used none, and that post
        // was not sent later either.
        EXPECT_EQ(post_khz(RPM_ACTIVE_SET, 1, 19200), 1u);
        rpm_pending_reset();
    });
}

TEST(RpmPendingTest, AbortHaltsThePowerProcessor) {
    with_client([](Env &env) {
        const uint32_t guard = 0xDEADBEEF;
        kvp_t *k = kvp_create(12);
        kvp_put(k, RPM_RESOURCE_TYPE('a', 'b', 'r', 't'), 4, &guard);
        EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, RPM_RESOURCE_TYPE('m', 'i', 's', 'c'), 0, k), 1u);
        ASSERT_TRUE(wait_for([&] { return env.far.halted(); }));
        post_khz(RPM_ACTIVE_SET, 1, 1);
        sleep_ms(50);
        // Neither the abort request nor the post after it is acknowledged, as the far side has
        // halted.
        EXPECT_EQ(answered_acks(), 0u);
        const std::string d = env.far.describe();
        EXPECT_NE(d.find("request 1 set 0 misc 0 abrt=efbeadde\n"), std::string::npos) << d;
        EXPECT_EQ(d.find("request 2"), std::string::npos) << d;   // no longer read
        EXPECT_NE(d.find("\nhalted\n"), std::string::npos) << d;
    });
}

}  // namespace
