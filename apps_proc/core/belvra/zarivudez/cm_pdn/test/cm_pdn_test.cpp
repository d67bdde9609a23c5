// The connection manager's data call over the data-call service and the
// network manager, against the modem's data services over the real router.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "cm_pdn.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;

// Starts the kernel, timers and network manager on a test chip, runs the body, then resets the
// manager before finishing the kernel. A fatal assertion inside the body returns from the body
// alone, so the teardown after it still runs.
void run_calls(const std::function<void(Env &)> &body) {
    zvmi_test::run([&](Env &env) {
        // The calls under test go through the router, so each data service's name must be known to
        // it first, within 2000 ms. ASSERT_TRUE returns from this lambda on a miss, before
        // anything that needs undoing has been started.
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        rcinit_test::TestTable table;
        timer_test::add_records(table);
        rcinit_test::start_in_kernel(table);
        netmgr_testing_reset();   // an earlier test's manager went with its chip
        netmgr_testing_recorders_off();
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x5000));
        netmgr_dss(0);
        // CM_LOG prints only while this level is non-zero, and the tests search its text. Clearing
        // the pending output afterwards keeps start-up lines out of those searches.
        blv_debug_level_set(BLV_LOG_CM, 1);
        blv_uart_pending_clear();
        body(env);
        blv_debug_level_set(BLV_LOG_CM, 0);
        netmgr_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
    });
}

// Builds a zeroed context with the text fields cut to size and terminated. The credentials default
// to empty strings, which is the case the second test relies on.
zvz7k_pdn_context context(const char *apn, uint8_t pdp, const char *user = "", const char *password = "") {
    zvz7k_pdn_context c{};
    snprintf(c.apn, sizeof c.apn, "%s", apn);
    snprintf(c.user, sizeof c.user, "%s", user);
    snprintf(c.password, sizeof c.password, "%s", password);
    c.auth_type = 1;
    c.pdp_type = pdp;
    return c;
}

// The tests call this repeatedly in one run and look for a different line each time, so they
// depend on the text staying pending after it is read.
std::string printed() { return blv_uart_pending_text(); }

TEST(CmPdn, AConnectedCallGivesItsAddressAndDnsServers) {
    run_calls([](Env &) {
        const zvz7k_pdn_context c = context("internet", 0, "user", "secret-pw");
        zvz7k_pdn_address a{};
        ASSERT_EQ(zvz7k_request_activate_pdn_connection(&c, &a), 2) << printed();
        EXPECT_STREQ(a.address, "10.0.2.15");
        EXPECT_STREQ(a.mask, "255.255.255.0");
        EXPECT_STREQ(a.gateway, "10.0.2.2");
        EXPECT_STREQ(a.dns1, "10.0.2.3");
        EXPECT_NE(printed().find("Setting apn to internet!!"), std::string::npos);
        // "secret-pw" has 9 characters: the log may tell the length, and the search below proves
        // that the password itself stays out.
        EXPECT_NE(printed().find("setting password of length :9"), std::string::npos) << printed();
        EXPECT_EQ(printed().find("secret-pw"), std::string::npos);
        EXPECT_EQ(zvz7k_request_deactivate_pdn_connection(), 2) << printed();
        // The first deactivation ended the call, so a second one finds nothing to stop and reports
        // 0.
        EXPECT_EQ(zvz7k_request_deactivate_pdn_connection(), 0);
    });
}

TEST(CmPdn, EmptyApnAndCredentialsAreNotSentAndIpv6GivesNoAddressReport) {
    run_calls([](Env &) {
        const zvz7k_pdn_context c = context("", 1);
        zvz7k_pdn_address a{};
        // A marker rather than an empty field: only a non-empty text shows that the IPv6
        // activation left the record alone.
        strcpy(a.address, "untouched");
        ASSERT_EQ(zvz7k_request_activate_pdn_connection(&c, &a), 2) << printed();
        EXPECT_STREQ(a.address, "untouched");
        EXPECT_NE(printed().find("empty apn name"), std::string::npos);
        EXPECT_NE(printed().find("empty auth name"), std::string::npos);
        EXPECT_NE(printed().find("empty auth pwd"), std::string::npos);
        EXPECT_NE(printed().find("Setting family to 6!!"), std::string::npos);
        EXPECT_EQ(zvz7k_request_deactivate_pdn_connection(), 2);
    });
}

TEST(CmPdn, ACallTheModemRefusesFailsAndReleasesItsHandle) {
    run_calls([](Env &env) {
        // The failure applies to the next start only, which is why the second activation below can
        // succeed with the same context.
        env.services.data().fail_next_start(3, 33);
        const zvz7k_pdn_context c = context("internet", 0);
        zvz7k_pdn_address a{};
        EXPECT_EQ(zvz7k_request_activate_pdn_connection(&c, &a), 0);
        EXPECT_NE(printed().find("no network"), std::string::npos) << printed();
        EXPECT_NE(printed().find("Call handle is released!!"), std::string::npos);
        // Nothing left to stop; the next activation takes the first record again.
        EXPECT_EQ(zvz7k_request_deactivate_pdn_connection(), 0);
        ASSERT_EQ(zvz7k_request_activate_pdn_connection(&c, &a), 2) << printed();
        EXPECT_EQ(zvz7k_request_deactivate_pdn_connection(), 2);
    });
}

TEST(CmPdn, AModemThatNeverAnswersFailsTheActivationWithinTheWait) {
    run_calls([](Env &env) {
        // One hour, 3,600,000 ms, is far beyond the activation's own wait, so the timeout path
        // decides the result and not a late answer.
        env.services.data().wds().delay_message(ZVMI_WDS_START_NET_REQ, 3600 * 1000);
        const zvz7k_pdn_context c = context("internet", 0);
        zvz7k_pdn_address a{};
        EXPECT_EQ(zvz7k_request_activate_pdn_connection(&c, &a), 0);
        EXPECT_NE(printed().find("timeout"), std::string::npos) << printed();
        EXPECT_NE(printed().find("Call handle is released!!"), std::string::npos);
        EXPECT_EQ(zvz7k_request_deactivate_pdn_connection(), 0);
    });
}

}  // namespace
