// Data-call contexts against the network manager and the modem's data and
// network-access services over the real router, in virtual time: the
// retry schedule, the end-reason policy, the wait for network service,
// and the queries per context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "iotapp_dss_util.h"
#include "iotapp_dss_test_chip.h"
#include "iotapp_dss_util_testing.h"
#include "iotapp_test_chip.h"
#include "modem_data.h"
#include "modem_device.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "time_of_day.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

// What a context's callback heard, with the second of uptime it heard it.
struct Heard {
    std::mutex mu;
    std::vector<uint32_t> events;
    std::vector<uint32_t> secs;
    size_t count() {
        std::lock_guard<std::mutex> l(mu);
        return events.size();
    }
    uint32_t last() {
        std::lock_guard<std::mutex> l(mu);
        return events.empty() ? 0 : events.back();
    }
};

void on_event(iot_dss_ctx *, void *user, uint32_t event) {
    auto *h = static_cast<Heard *>(user);
    std::lock_guard<std::mutex> l(h->mu);
    h->events.push_back(event);
    h->secs.push_back(time_get_uptime_secs());
}

// The contexts' module started on a fresh chip; it starts once only.
void run(const std::function<void(Env &)> &body) {
    iot_dss_test::run([&](Env &env) {
        EXPECT_EQ(iot_dss_init(), 0);
        body(env);
    });
}

iot_dss_ctx_req request(Heard *heard, const char *apn, uint8_t family, const uint32_t *table = nullptr,
                        uint32_t count = 0, uint16_t policy = 0) {
    iot_dss_ctx_req r{};
    r.cb = on_event;
    r.apn = apn;
    r.user_data = heard;
    r.retry_table = table;
    r.retry_count = count;
    r.ip_family = family;
    r.ce_reason_policy = policy;
    return r;
}

TEST(IotDss, FailedStartsAreRetriedAfterTheTablesIntervalsThenGiveUp) {
    run([](Env &env) {
        Heard heard;
        const uint32_t table[] = {10, 20};
        iot_dss_ctx_req req = request(&heard, "internet", IOT_DSS_FAMILY_IPV4, table, 2);
        iot_dss_ctx *ctx = iot_dss_get_handle(&req);
        ASSERT_NE(ctx, nullptr);
        // The caller asks again after each failure; the task keeps each
        // start until its interval has passed.
        for (size_t round = 1; round <= 3; ++round) {
            env.services.data().fail_next_start(3, 33);
            ASSERT_EQ(iot_dss_start_datacall(ctx), 0);
            ASSERT_TRUE(wait_for([&] { return heard.count() == round; }, 40000)) << round;
            EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_DROPPED));
        }
        const uint32_t t0 = heard.secs[0];
        EXPECT_LE(heard.secs[1] - t0 - 10, 1u) << heard.secs[1] - t0;
        EXPECT_LE(heard.secs[2] - t0 - 30, 1u) << heard.secs[2] - t0;
        // The table is spent: the next request ends with 32 and no start.
        const size_t starts = env.services.data().calls().size();
        ASSERT_EQ(iot_dss_start_datacall(ctx), 0);
        ASSERT_TRUE(wait_for([&] { return heard.count() == 4; }, 5000));
        EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_NO_MORE_RETRIES));
        EXPECT_EQ(env.services.data().calls().size(), starts);
        iot_dss_release_handle(ctx);
        EXPECT_EQ(iot_dss_start_datacall(ctx), -1);
    });
}

TEST(IotDss, TheEndReasonPolicyEndsRetries) {
    struct Case {
        uint16_t policy;
        uint16_t reason;
        uint32_t second_round;   // what the caller hears after its second request
    };
    const Case cases[] = {
        {1, 210, IOT_DSS_EVT_NO_MORE_RETRIES},
        {2, 210, IOT_DSS_EVT_NO_MORE_RETRIES},
        {1, 208, IOT_DSS_EVT_NO_MORE_RETRIES},
        {2, 208, IOT_DSS_EVT_DROPPED},   // 208 ends retries under policy 1 only
        {0, 210, IOT_DSS_EVT_DROPPED},   // policy 0 never looks
    };
    run([&](Env &env) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "policy " << c.policy << " reason " << c.reason);
            Heard heard;
            const uint32_t table[] = {1, 1, 1};
            iot_dss_ctx_req req = request(&heard, "internet", IOT_DSS_FAMILY_IPV4, table, 3, c.policy);
            iot_dss_ctx *ctx = iot_dss_get_handle(&req);
            ASSERT_NE(ctx, nullptr);
            env.services.data().fail_next_start(3, c.reason);
            ASSERT_EQ(iot_dss_start_datacall(ctx), 0);
            ASSERT_TRUE(wait_for([&] { return heard.count() == 1; }, 5000));
            env.services.data().fail_next_start(3, c.reason);
            ASSERT_EQ(iot_dss_start_datacall(ctx), 0);
            ASSERT_TRUE(wait_for([&] { return heard.count() == 2; }, 5000));
            EXPECT_EQ(heard.last(), c.second_round);
            iot_dss_release_handle(ctx);
        }
    });
}

TEST(IotDss, AStartWithoutServiceWaitsForItThenConnectsAndStops) {
    run([](Env &env) {
        Heard heard;
        iot_dss_ctx_req req = request(&heard, "internet", IOT_DSS_FAMILY_IPV4);
        iot_dss_ctx *ctx = iot_dss_get_handle(&req);
        ASSERT_NE(ctx, nullptr);
        // The cell's loss reaches every context through the network-access
        // client's indication.
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "lost"));
        ASSERT_TRUE(wait_for([&] { return heard.count() == 1; }, 5000));
        EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_NO_SERVICE));
        ASSERT_EQ(iot_dss_start_datacall(ctx), 0);
        ASSERT_TRUE(wait_for([&] { return heard.count() == 2; }, 5000));
        EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_NO_SERVICE));
        // Nothing is started while the task waits.
        zvmi_test::sleep_ms(3000);
        EXPECT_EQ(heard.count(), 2u);
        EXPECT_TRUE(env.services.data().calls().empty());
        // The cell is back; the data-system client's indication ends the wait.
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "found"));
        ASSERT_TRUE(wait_for([&] { return heard.count() == 4; }, 5000));
        EXPECT_EQ(heard.events, (std::vector<uint32_t>{IOT_DSS_EVT_NO_SERVICE, IOT_DSS_EVT_NO_SERVICE,
                                                       IOT_DSS_EVT_SERVICE_BACK, IOT_DSS_EVT_CONNECTED}));

        // The connected context's queries.
        uint32_t count = 0;
        zvapi_DSS_Addr_Info_t *addrs = iot_dss_get_ip_addr_info(ctx, &count);
        ASSERT_NE(addrs, nullptr);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(addrs[0].addr[0], 10);
        EXPECT_EQ(addrs[0].addr[3], 15);
        free(addrs);
        addrs = iot_dss_get_ip_info_by_apn("internet", IOT_DSS_FAMILY_IPV4, &count);
        ASSERT_NE(addrs, nullptr);
        EXPECT_EQ(count, 1u);
        free(addrs);
        EXPECT_EQ(iot_dss_get_ip_info_by_apn("internet", IOT_DSS_FAMILY_IPV6, &count), nullptr);
        EXPECT_EQ(count, 0u);
        char name[32] = {};
        ASSERT_EQ(iot_dss_get_iface_name(ctx, name, sizeof name), 0);
        EXPECT_STREQ(name, "rmnet_data0");
        EXPECT_EQ(iot_dss_get_iface_name(ctx, name, 0), -1);
        iot_dss_pkt_stats stats;
        EXPECT_EQ(iot_dss_get_pkt_stats(&stats), 0);
        EXPECT_EQ(iot_dss_get_pkt_stats(nullptr), -1);
        EXPECT_NE(iot_dss_get_dss_handle(ctx), 0u);

        // A stop the user asked for ends with 2, not 16.
        ASSERT_EQ(iot_dss_stop_datacall(ctx), 0);
        ASSERT_TRUE(wait_for([&] { return heard.count() == 5; }, 5000));
        EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_STOPPED));
        iot_dss_release_handle(ctx);
        EXPECT_EQ(iot_dss_get_dss_handle(ctx), 0u);
    });
}

// A call that connects is done with its retries, however soon its
// connection is told (before its start returns, too): lost and started
// again, it is started at once, with the table from its first entry.
TEST(IotDss, AConnectedCallLostIsStartedAgainAtOnceEachTime) {
    run([](Env &env) {
        Heard heard;
        const uint32_t table[] = {30, 60};
        iot_dss_ctx_req req = request(&heard, "internet", IOT_DSS_FAMILY_IPV4, table, 2);
        iot_dss_ctx *ctx = iot_dss_get_handle(&req);
        ASSERT_NE(ctx, nullptr);
        // More rounds than the table has entries: a round that waited for
        // an interval, or spent one, would show.
        for (size_t round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            const uint32_t asked = time_get_uptime_secs();
            ASSERT_EQ(iot_dss_start_datacall(ctx), 0);
            ASSERT_TRUE(wait_for([&] { return heard.count() == 2 * round + 1; }, 40000));
            EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_CONNECTED));
            EXPECT_LE(heard.secs.back() - asked, 2u);
            const auto calls = env.services.data().calls();
            ASSERT_EQ(calls.size(), 1u);
            ASSERT_TRUE(env.services.data().drop(calls[0].link));
            ASSERT_TRUE(wait_for([&] { return heard.count() == 2 * round + 2; }, 5000));
            EXPECT_EQ(heard.last(), uint32_t(IOT_DSS_EVT_DROPPED));
        }
        iot_dss_release_handle(ctx);
    });
}

TEST(IotDss, ContextsMatchByApnAndFamilyAndRefuseBadRequests) {
    run([](Env &env) {
        Heard heard;
        // Non-IP: one "address" and no array.
        iot_dss_ctx_req nonip = request(&heard, "nidd", IOT_DSS_FAMILY_NONIP);
        iot_dss_ctx *n = iot_dss_get_handle(&nonip);
        ASSERT_NE(n, nullptr);
        uint32_t count = 0;
        EXPECT_EQ(iot_dss_get_ip_info_by_apn("nidd", IOT_DSS_FAMILY_NONIP, &count), nullptr);
        EXPECT_EQ(count, 1u);

        // An empty APN matches an empty APN of its family only; once its
        // call is up the query answers the call's address.
        iot_dss_ctx_req empty = request(&heard, "", IOT_DSS_FAMILY_IPV4);
        iot_dss_ctx *e = iot_dss_get_handle(&empty);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(iot_dss_get_ip_info_by_apn("", IOT_DSS_FAMILY_IPV6, &count), nullptr);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(iot_dss_start_datacall(e), 0);
        ASSERT_TRUE(wait_for([&] { return heard.last() == IOT_DSS_EVT_CONNECTED; }, 5000));
        zvapi_DSS_Addr_Info_t *a = iot_dss_get_ip_info_by_apn("", IOT_DSS_FAMILY_IPV4, &count);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(count, 1u);
        free(a);

        // Bad requests and unused contexts.
        iot_dss_ctx_req no_cb = request(&heard, "internet", IOT_DSS_FAMILY_IPV4);
        no_cb.cb = nullptr;
        EXPECT_EQ(iot_dss_get_handle(&no_cb), nullptr);
        iot_dss_ctx_req no_apn = request(&heard, nullptr, IOT_DSS_FAMILY_IPV4);
        EXPECT_EQ(iot_dss_get_handle(&no_apn), nullptr);
        iot_dss_ctx_req no_table = request(&heard, "internet", IOT_DSS_FAMILY_IPV4, nullptr, 2);
        EXPECT_EQ(iot_dss_get_handle(&no_table), nullptr);
        EXPECT_EQ(iot_dss_get_handle(nullptr), nullptr);
        EXPECT_EQ(iot_dss_start_datacall(nullptr), -1);
        int not_a_context = 0;
        EXPECT_EQ(iot_dss_start_datacall(reinterpret_cast<iot_dss_ctx *>(&not_a_context)), -1);
        EXPECT_EQ(iot_dss_stop_datacall(nullptr), -1);

        // Twelve contexts at most.
        std::vector<iot_dss_ctx *> more;
        for (int i = 0; i < IOT_DSS_MAX_CTX; ++i) {
            iot_dss_ctx_req r = request(&heard, "internet", IOT_DSS_FAMILY_IPV4);
            if (iot_dss_ctx *c = iot_dss_get_handle(&r)) more.push_back(c);
        }
        EXPECT_EQ(more.size(), size_t(IOT_DSS_MAX_CTX - 2));
        for (iot_dss_ctx *c : more) iot_dss_release_handle(c);
        iot_dss_release_handle(n);
        iot_dss_release_handle(e);
        (void)env;
    });
}

}  // namespace
