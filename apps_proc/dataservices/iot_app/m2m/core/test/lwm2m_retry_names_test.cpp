// Registration retries on the timer services in virtual time, and the
// end-point names from the identities of the modem's services in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iotapp_test_chip.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_psm.h"
#include "m2m_core_pending_testing.h"
#include "timer_test_util.h"

namespace {

namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;

// Sets what trigger_retry works from: the first wait in seconds, the growth from one wait to the
// next (2 doubles it), and the limit that ends the cycle.
void set_retry(uint32_t timeout, uint32_t exponent, uint32_t max) {
    lwm2m_client_cfg_t &c = lwm2m_client_app()->cfg_info;
    c.reg_retry_timeout = timeout;
    c.reg_retry_exponent = exponent;
    c.reg_retry_maxtimeout = max;
}

// With 30, 2 and 600 the waits run 30, 60, 120, 240, 480, 960. The limit is held against the
// previous wait, not the new one: 480 is below 600, so 960 is still armed, and the seventh failure
// finds 960 and gives up.
TEST(Lwm2mRetry, WaitsGrowUntilThePreviousReachedTheLimitThenTheNextCycle) {
    client::reset();
    engine::reset_engine();
    timer_test::with_timers([] {
        set_retry(30, 2, 600);
        // The server's wake-up node follows each wait.
        int user = 1;
        lwm2m_context_t *c = lwm2m_init(&user);
        ASSERT_NE(c, nullptr);
        lwm2m_client_app()->context = c;
        ASSERT_EQ(lwm2m_psm_init(c), 0);
        lwm2m_server_t s{};
        s.shortID = 7;
        c->server_list = &s;
        ASSERT_EQ(lwm2m_psm_add_node(c, 7, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
        // Reads server 7's node as base, start and end. During a retry the base is when the wait
        // began and the other two are its length; after the last failure the base is 0 and both
        // are the absolute time of the next cycle.
        auto window = [&] {
            uint32_t base = 0, start = 0, end = 0;
            EXPECT_EQ(lwm2m_psm_node_window(c, 7, nullptr, LWM2M_PSM_NODE_REGISTRATION, nullptr, &base, &start, &end), 0);
            return std::vector<uint32_t>{base, start, end};
        };
        std::vector<uint32_t> waits;
        for (int call = 1; call <= 6; call++) {
            trigger_retry(&s);
            EXPECT_EQ(s.status, STATE_REG_RETRYING);
            // Read from the timer itself, so that the wait is checked as armed and not only as
            // recorded in retryTimeout.
            waits.push_back(uint32_t(timer_get_duration(&s.timer, T_SEC)));
            EXPECT_EQ(s.retryTimeout, waits.back());
            EXPECT_EQ(window(), (std::vector<uint32_t>{s.retryStart, s.retryTimeout, s.retryTimeout}));
        }
        EXPECT_EQ(waits, (std::vector<uint32_t>{30, 60, 120, 240, 480, 960}));
        // The armed wait elapses: the client thread is woken.
        EXPECT_EQ(client::record().signals & LWM2M_CLIENT_SIG_WAKEUP, 0u);
        // One second past the 960 armed by the sixth call.
        timer_sleep(961, T_SEC, 1);
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_WAKEUP, 0u);
        // Taken before the call, so the clock may tick once before nextCycle is worked out; hence
        // a day, 86400, or one second more.
        const uint32_t now = lwm2m_gettime();
        trigger_retry(&s);
        EXPECT_EQ(s.status, STATE_REG_FAILED);
        EXPECT_EQ(s.retryTimeout, 0u);
        EXPECT_EQ(s.retryStart, 0u);
        EXPECT_GE(s.nextCycle, now + 86400);
        EXPECT_LE(s.nextCycle, now + 86401);
        EXPECT_EQ(client::record().regstatus_updates.size(), 7u);
        EXPECT_EQ(window(), (std::vector<uint32_t>{0, s.nextCycle, s.nextCycle}));
        // The server is a local variable: its timer is undefined and it leaves the list before the
        // context is closed.
        timer_undef(&s.timer);
        c->server_list = nullptr;
        lwm2m_close(c);
        lwm2m_client_app()->context = nullptr;

        // With the three settings at their default 0 the first failure ends
        // the retries.
        set_retry(0, 0, 0);
        lwm2m_server_t t{};
        trigger_retry(&t);
        EXPECT_EQ(t.status, STATE_REG_FAILED);
        EXPECT_EQ(timer_is_active(&t.timer), 0);
    });
}

// Takes ownership of the returned name and frees it. A null becomes a text that matches no
// expected name, so it fails the comparison instead of crashing the string constructor.
std::string name_of(lwm2m_context_t *c, uint8_t kind) {
    char *n = prv_get_end_point_name(c, kind);
    const std::string s = n != nullptr ? n : "(null)";
    lwm2m_free(n);
    return s;
}

int g_user;

TEST(Lwm2mEndpointNames, NamesFromTheModemsIdentitiesAndTheKeptMsisdn) {
    client::reset();
    iotapp_test::run([](zvmi_test::Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        modem_svc::Identity id = dms.identity();
        const std::string imei = id.imei;
        const std::string imsi = modem_svc::device_defaults().imsi;
        ASSERT_FALSE(imei.empty());
        ASSERT_FALSE(imsi.empty());
        lwm2m_context_t *c = lwm2m_init(&g_user);
        c->msisdn = lwm2m_strdup("4915112345678");
        EXPECT_EQ(name_of(c, 4), "urn:imei:" + imei);
        EXPECT_EQ(name_of(c, 7), "urn:imei-msisdn:" + imei + "-4915112345678");
        EXPECT_EQ(name_of(c, 8), ("urn:imei-imsi:" + imei + "-" + imsi).substr(0, 47));
        EXPECT_EQ(name_of(c, 9), imei + ";" + imsi);
        lwm2m_free(c->msisdn);
        c->msisdn = lwm2m_strdup(std::string(60, '1').c_str());
        // The prefix is 16 characters, so with a 15-digit IMEI the whole name would be 16 + 15 + 1
        // + 60 = 92.
        EXPECT_EQ(name_of(c, 7).size(), 47u);   // cut to the buffer

        // The MSISDN the names use.
        const struct {
            const char *sim;
            uint8_t ten_digits;
            const char *kept;
        } cases[] = {{"4915112345678", 1, "5112345678"},
                     {"12345", 1, "12345"},
                     {"12345678901234567890", 0, "123456789012345"}};
        // The ten-digit setting keeps the tail (4915112345678 loses its leading 491) and leaves
        // shorter numbers alone; without it the first 15 digits are kept. The flags are cleared in
        // each pass, or the names would not be made again.
        for (const auto &k : cases) {
            SCOPED_TRACE(k.sim);
            id.msisdn = k.sim;
            dms.set_identity(id);
            lwm2m_client_app()->cfg_info.use_10_digit_msisdn = k.ten_digits;
            reset_global_flags(0);
            EXPECT_EQ(lwm2m_populate_endpoint_names(c), 0);
            EXPECT_STREQ(c->msisdn, k.kept);
            EXPECT_EQ(std::string(c->bootstrap_endpoint_name), "urn:imei-msisdn:" + imei + "-" + k.kept);
        }

        // No number on the SIM with REG_EP_NAME 7: 5.03, and the names are
        // not tried again until the flag is cleared.
        id.msisdn.clear();
        dms.set_identity(id);
        lwm2m_client_app()->cfg_info.reg_ep_name = 7;
        reset_global_flags(0);
        // 163 is 5 * 32 + 3, the CoAP code byte for 5.03.
        EXPECT_EQ(lwm2m_populate_endpoint_names(c), 163);
        EXPECT_EQ(c->msisdn, nullptr);
        id.msisdn = "4915112345678";
        dms.set_identity(id);
        // The SIM has a number by now, yet this call answers 0 without reading it: the MSISDN
        // stays null until the flags are cleared.
        EXPECT_EQ(lwm2m_populate_endpoint_names(c), 0);
        EXPECT_EQ(c->msisdn, nullptr);
        reset_global_flags(0);
        EXPECT_EQ(lwm2m_populate_endpoint_names(c), 0);
        EXPECT_STREQ(c->msisdn, "4915112345678");
        lwm2m_close(c);
    });
}

}  // namespace
