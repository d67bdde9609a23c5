// The location data call over the network manager, which runs against the
// modem's data services on a test chip in virtual time: the family asked
// and the one that came up, the blocking start's time-out, a stop refused
// while a start is pending, and literals resolved without the DNS client.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "loc_net_iface.h"
#include "loc_os_iface.h"
#include "loc_timer.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvapi_dnsc.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

// Records the reported states in order. The callback gets the object's address as data, so in the
// tests it is declared before the LocNetIface and outlives it.
struct Events {
    std::vector<bool> seen;
    static void cb(bool connected, void *data) { static_cast<Events *>(data)->seen.push_back(connected); }
};

// Replaces the whole file, so no setting carries over from an earlier case. The ASSERT leaves just
// this helper, and a test goes on after it with a failure recorded.
void put_conf(const std::string &text) {
    efs_mkdir("/location", 0755);
    ASSERT_EQ(efs_put(LOC_DSS_CONF_PATH, text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
}

// The chip with the modem's data services, the network manager and the
// timer services up; the location timers ended afterwards.
template <typename F>
void with_calls(F body) {
    zvmi_test::run([&](Env &env) {
        // The services' router names have to be known before the network manager starts. A failure
        // here leaves the whole lambda, so neither the body nor the clean-up runs.
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        rcinit_test::TestTable table;
        timer_test::add_records(table);
        rcinit_test::start_in_kernel(table);
        efs_pending_reset();
        diag_test::capture_f3();
        netmgr_testing_reset();   // an earlier test's manager went with its chip
        netmgr_testing_recorders_off();
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x6000));
        netmgr_dss(0);
        // A failed ASSERT in the body returns from the body alone, so the clean-up below still
        // runs. Objects local to the body are gone by then, before the timers and the manager are
        // taken down.
        body(env.services.data());
        loc_timer_testing_end();
        netmgr_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        efs_pending_reset();
    });
}

// Matches a fragment of a message, so tests name just the part that matters.
bool logged(const std::string &part) {
    for (const auto &t : diag_test::drain_texts())
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// Walks through start, repeated start and stop for each setting. The set of families ignores the
// order and number of calls, so what counts is which families were asked.
TEST(LocNetIface, TheConfiguredFamilyIsAskedAndTheFamilyUpIsKept) {
    struct Case {
        const char *conf;
        std::set<uint8_t> asked;   // the families of the modem's calls
        uint8_t up;       // after the call came up
    };
    // Setting 10 asks for both families and ends up on 2, the value an IPv4 call gives; an IPv6
    // call gives 3. A value of 7 and a missing line both behave like 4.
    const Case cases[] = {
        {"IP_VERSION = 10\n", {4, 6}, 2},
        {"IP_VERSION = 4\n", {4}, 2},
        {"IP_VERSION = 6\n", {6}, 3},
        {"IP_VERSION = 7\n", {4}, 2},
        {"", {4}, 2},
    };
    with_calls([&](modem_svc::DataServices &data) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.conf);
            put_conf(std::string("APN = internet.test\n") + c.conf);
            Events events;
            {
                // Lives in an inner scope, so it is destroyed before the next case writes its
                // configuration and builds another.
                LocNetIface net(Events::cb, &events);
                // 255 is the value before a call has come up.
                EXPECT_EQ(net.ipFamily(), 255);
                ASSERT_EQ(net.startDataCallBlocking(60), 0);
                std::set<uint8_t> families;
                for (const modem_svc::DataServices::Call &call : data.calls()) {
                    families.insert(call.family);
                    EXPECT_EQ(call.apn, "internet.test");
                }
                EXPECT_EQ(families, c.asked);
                EXPECT_EQ(net.ipFamily(), c.up);
                EXPECT_TRUE(logged("Data call connected over " + std::to_string(c.up)));
                // Up already: at once, with no event to wait for.
                EXPECT_EQ(net.startDataCall(), 0);
                // The clock is virtual, so the bound is about modelled time: a start that waited
                // for an event would use up its 60 s, while one that finds the call up returns
                // within the first second.
                const uint64_t from = LocOSIface_getUptimeMs();
                EXPECT_EQ(net.startDataCallBlocking(60), 0);
                EXPECT_LT(LocOSIface_getUptimeMs() - from, 1000u);
                ASSERT_EQ(net.stopDataCallBlocking(5), 0);
                EXPECT_FALSE(net.hasCall());
                EXPECT_TRUE(wait_for([&] { return data.calls().empty(); }, 2000));
                // One up and one down: the two extra starts on a live call reported nothing.
                EXPECT_EQ(events.seen, (std::vector<bool>{true, false}));
            }
        }
    });
}

// A time-out differs from a failed start: it returns -1 as well, but the handle is kept and no
// event is sent.
TEST(LocNetIface, ABlockingStartWithoutAnswerGivesMinusOneAfterItsTimeOutAndKeepsTheHandle) {
    with_calls([](modem_svc::DataServices &data) {
        put_conf("");
        data.hold_starts(true);
        Events events;
        LocNetIface net(Events::cb, &events);
        const uint64_t from = LocOSIface_getUptimeMs();
        EXPECT_EQ(net.startDataCallBlocking(60), -1);
        const uint64_t waited = LocOSIface_getUptimeMs() - from;
        EXPECT_GE(waited, 60000u);
        // The 2 s above the time-out leave room for scheduling, while the lower bound catches a
        // start that gives up early.
        EXPECT_LT(waited, 62000u);
        EXPECT_TRUE(net.hasCall());
        EXPECT_TRUE(events.seen.empty());
        // The handle of a start that timed out is no call: the next start
        // asks anew instead of reporting it up.
        data.hold_starts(false);
        ASSERT_EQ(net.startDataCallBlocking(60), 0);
        // A single event, so neither the time-out nor the new start reported the call as down.
        EXPECT_EQ(events.seen, (std::vector<bool>{true}));
        EXPECT_TRUE(logged("the handle's call is not up, starting anew"));
        data.release_starts();
        EXPECT_EQ(net.stopDataCallBlocking(5), 0);
        EXPECT_FALSE(net.hasCall());
        EXPECT_TRUE(wait_for([&] { return data.calls().empty(); }, 2000));
    });
}

TEST(LocNetIface, ACallTheNetworkEndedIsReportedDownAndAskedAnewAtTheNextStart) {
    with_calls([](modem_svc::DataServices &data) {
        put_conf("");
        Events events;
        LocNetIface net(Events::cb, &events);
        ASSERT_EQ(net.startDataCallBlocking(60), 0);
        ASSERT_EQ(data.calls().size(), 1u);
        ASSERT_TRUE(data.drop(data.calls()[0].link));
        // The loss arrives as an event some time after the drop. ASSERT is needed because the next
        // line reads seen[1], which exists only once two events are in.
        ASSERT_TRUE(wait_for([&] { return events.seen.size() == 2; }, 2000));
        EXPECT_FALSE(events.seen[1]);
        EXPECT_EQ(net.startDataCallBlocking(60), 0);
        EXPECT_EQ(events.seen, (std::vector<bool>{true, false, true}));
        // One call in total: the new one took the place of the dropped one and was not added
        // beside it.
        EXPECT_EQ(data.calls().size(), 1u);
        EXPECT_EQ(net.stopDataCallBlocking(5), 0);
    });
}

// The start is held unanswered, so the call exists at the modem but is not up. Both unforced stops
// have to fail without touching it, and a further start must return 0 without adding a call.
TEST(LocNetIface, AStopWhileAStartIsPendingIsRefusedUnlessForced) {
    with_calls([](modem_svc::DataServices &data) {
        put_conf("");
        data.hold_starts(true);
        // No callback is given, which the interface accepts; this test looks at return values and
        // the handle instead.
        LocNetIface net(nullptr, nullptr);
        ASSERT_EQ(net.startDataCall(), 0);
        ASSERT_TRUE(wait_for([&] { return data.calls().size() == 1; }, 2000));
        EXPECT_EQ(net.stopDataCall(false), -1);
        EXPECT_EQ(net.stopDataCallBlocking(5), -1);
        EXPECT_TRUE(net.hasCall());
        EXPECT_EQ(data.calls().size(), 1u) << "the call was not touched";
        EXPECT_EQ(net.startDataCall(), 0) << "still pending";
        // Forcing drops the handle although the start has had no answer yet.
        EXPECT_EQ(net.stopDataCall(true), 0);
        EXPECT_FALSE(net.hasCall());
        data.release_starts();
        data.hold_starts(false);
    });
}

// Here the modem answers with a failure, so the handle goes at once and a single down event is
// sent, even though the call was never up.
TEST(LocNetIface, AFailedStartReleasesTheHandleAndReportsTheCallDown) {
    with_calls([](modem_svc::DataServices &data) {
        put_conf("");
        data.fail_next_start(3, 33);
        Events events;
        LocNetIface net(Events::cb, &events);
        EXPECT_EQ(net.startDataCallBlocking(60), -1);
        EXPECT_FALSE(net.hasCall());
        EXPECT_EQ(events.seen, (std::vector<bool>{false}));
        EXPECT_TRUE(logged("Start failed, DSS Handle released !"));
        // Nothing up: a stop has nothing to do.
        EXPECT_EQ(net.stopDataCallBlocking(5), 0);
    });
}

TEST(LocNetIface, AnIpv4LiteralIsTheAddressWithoutTheDnsClientAndANameNeedsACall) {
    with_calls([](modem_svc::DataServices &) {
        put_conf("IP_VERSION = 4\n");
        LocNetIface net(nullptr, nullptr);
        ip46addr rec{};
        ASSERT_EQ(net.LocNetIface_gethostbyname("10.0.2.2", &rec), 0);
        EXPECT_EQ(rec.type, 2);
        // The address is kept in network byte order: the bytes 10, 0, 2, 2 read as a little-endian
        // word give 0x0202000A.
        EXPECT_EQ(rec.a.addr4, 0x0202000Au);
        EXPECT_EQ(zvapi_Net_DNSc_Is_Started(), 0);
        so_sockaddr_in sa{};
        uint32_t length = 0;
        // Success is 1 here and failure 0, unlike LocNetIface_gethostbyname, which gives 0 and -1.
        ASSERT_EQ(net.getSockAddr("10.0.2.2", &sa, sizeof sa, &length, 443), 1);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(sa.family, 2);
        // Port 443 is 0x01BB, and its two bytes swapped into network order read as 0xBB01.
        EXPECT_EQ(sa.port, 0xBB01);
        EXPECT_EQ(sa.addr, 0x0202000Au);
        // Checked again after the second lookup and before the first name, since a name is what
        // calls for the DNS client.
        EXPECT_EQ(zvapi_Net_DNSc_Is_Started(), 0);
        // A name without a call, or bad arguments: -1.
        EXPECT_EQ(net.LocNetIface_gethostbyname("assist.test", &rec), -1);
        EXPECT_TRUE(logged("DNS Module setup failed"));
        EXPECT_EQ(net.LocNetIface_gethostbyname(nullptr, &rec), -1);
        EXPECT_EQ(net.LocNetIface_gethostbyname("", &rec), -1);
        EXPECT_EQ(net.getSockAddr("assist.test", &sa, sizeof sa, &length, 80), 0);
        // The static variant needs no object, yet it also gives -1 for a name while no call is up.
        EXPECT_EQ(LocNetIface::resolveOnCallUp("assist.test", &rec.a.addr4), -1);
    });
}

}  // namespace
