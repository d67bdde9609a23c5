// The call manager, the interface configuration and the service interface
// against the modem's data services over the real router: a handle's call
// comes up on the first data interface with the modem's address, is shared
// between handles of one APN, and goes down on a stop or the modem's
// disconnect; the service rules on parameters, handles and releases.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dss_netctrl.h"
#include "modem_data.h"
#include "netmgr_call.h"
#include "netmgr_service.h"
#include "netmgr_test_util.h"
#include "zvmi_test_chip.h"

namespace {

using modem_svc::DataServices;
using zvmi_test::Env;
using zvmi_test::wait_for;

// ---- the IP stack's side, recorded ----
struct Config {
    // Held as a string, so the record does not depend on the caller's pointer after the call
    // returns.
    std::string name;
    netmgr_iface_addr info;
    uint32_t mtu;
};
// Holds both the record of what the manager asked of the IP stack and the settings that steer the
// answers. run() replaces it whole, so each run starts with empty records, succeeding answers and
// draws counting up from 0x1000.
struct Stack {
    std::vector<Config> configs;
    std::vector<std::pair<std::string, uint16_t>> clears;
    int config_result = 0;
    int random_fails = 0;          // draws fail
    uint32_t fixed_random = 0;     // non-zero: every draw gives it
    uint32_t next_random = 0x1000;
};
// Global because the interface operations are plain functions with no context argument.
Stack g_stack;

int config_addrs(const char *name, netmgr_iface_addr *info, uint32_t mtu) {
    // Copies *info, so later checks see the values as they were at the time of the call.
    g_stack.configs.push_back({name, *info, mtu});
    return g_stack.config_result;
}
int clear_addrs(const char *name, uint16_t family) {
    g_stack.clears.emplace_back(name, family);
    return 0;
}
// The two aux operations answer success without being recorded.
int set_aux(const char *, const uint8_t *) { return 0; }
int clear_aux(const char *) { return 0; }
// A set failure wins over a fixed value. A fixed value does not move the counter, so counting
// continues where it stopped once fixed_random is 0 again.
int draw(uint32_t *out) {
    if (g_stack.random_fails) return -1;
    *out = g_stack.fixed_random != 0 ? g_stack.fixed_random : g_stack.next_random++;
    return 0;
}
// Filled by position: the order must match netmgr_iface_ops.
const netmgr_iface_ops kOps = {config_addrs, clear_addrs, set_aux, clear_aux, draw};

// ---- clients ----
std::vector<std::pair<uint32_t, int>> g_events;

// Events of all handles go into one list in order of arrival; the payload is not looked at.
void on_event(uint32_t handle, void *, int event, dss_evt_payload *) { g_events.emplace_back(handle, event); }

// Keeps the order of arrival, so comparing the whole result checks the sequence and also that no
// extra event came.
std::vector<int> events_of(uint32_t h) {
    std::vector<int> out;
    for (auto &[eh, ev] : g_events)
        if (eh == h) out.push_back(ev);
    return out;
}

// Allocated with the library's own allocator because the client is handed to the service. The
// tests free one themselves only where the service refused it a handle.
dss_netctrl_client *new_client() {
    auto *c = static_cast<dss_netctrl_client *>(dss_netctrl_malloc(sizeof(dss_netctrl_client), __LINE__));
    *c = {0, on_event, nullptr, nullptr, nullptr};
    return c;
}

uint32_t new_handle() {
    uint32_t h = 0;
    // A failure is recorded but does not stop the test, and 0 is then returned as the handle.
    EXPECT_EQ(netmgr_service_get_data_srvc_hndl(new_client(), &h), 0);
    return h;
}

int set_text(uint32_t h, uint32_t id, const std::string &s) {
    // The length leaves out the terminator, so limits are tested in characters: a string of 150 is
    // passed as 150.
    netmgr_call_param p{s.c_str(), int32_t(s.size())};
    return netmgr_service_set_data_call_param(h, id, &p);
}
int set_num(uint32_t h, uint32_t id, int32_t v) {
    // A numeric parameter travels in the length field, with no buffer.
    netmgr_call_param p{nullptr, v};
    return netmgr_service_set_data_call_param(h, id, &p);
}

// Returns null once the handle is gone. The tests look the slot up again after each step, because
// a release empties it.
netmgr_store_slot *slot_of(uint32_t h) {
    for (netmgr_store_slot &s : netmgr_g.store)
        if (s.in_use && s.store != nullptr && netmgr_store_of(s)->handle == h) return &s;
    return nullptr;
}

// Waits until at least n such events have come, since calls finish asynchronously. After a restart
// n has to be 2: the connect event of the first call is still in the list and would satisfy n = 1
// at once.
bool got(uint32_t h, int event, uint32_t n = 1) {
    return wait_for([&] {
        uint32_t k = 0;
        for (int e : events_of(h)) k += e == event;
        return k >= n;
    }, 3000);
}

// A started manager over the modem, with the recorded stack.
template <typename F>
void run(F &&body) {
    zvmi_test::run([&](Env &env) {
        // Reset at the start as well as at the end, because a failed ASSERT below leaves this
        // function before the final reset.
        netmgr_test::reset();
        netmgr_testing_recorders_off();
        g_stack = Stack{};
        g_events.clear();
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        // Installed before the manager starts, so interface calls land in g_stack from the
        // beginning.
        netmgr_set_iface_ops(&kOps);
        netmgr_dss(0);
        ASSERT_EQ(netmgr_g.initialized, 1);
        body(env.services.data());
        netmgr_test::reset();
    });
}

// Returns as soon as the start is accepted; callers wait for the event with got(). A family of 0
// leaves the parameter unset. EXPECT is used because ASSERT cannot be used in a function that
// returns a value.
uint32_t start_call(const char *apn, int32_t family) {
    const uint32_t h = new_handle();
    EXPECT_EQ(set_text(h, NETMGR_PARAM_APN, apn), 0);
    if (family != 0) {
        EXPECT_EQ(set_num(h, NETMGR_PARAM_IP_FAMILY, family), 0);
    }
    EXPECT_EQ(netmgr_service_start_data_call(h), 0);
    return h;
}

// Prints the bytes in memory order, which is the written order for an address in network byte
// order.
std::string ip4(const uint8_t *b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

TEST(NetmgrCall, AnIpv4CallConfiguresTheFirstDataInterfaceAndAStopTakesItDown) {
    run([](DataServices &data) {
        const uint32_t h = start_call("internet", 4);
        ASSERT_TRUE(got(h, ZVAPI_DSS_EVT_NET_IS_CONN_E));
        // An ASSERT, because the next line indexes the list.
        ASSERT_EQ(g_stack.configs.size(), 1u);
        const Config &c = g_stack.configs[0];
        EXPECT_EQ(c.name, "rmnet_data0");
        // 2 is AF_INET on Linux.
        EXPECT_EQ(c.info.family, 2);
        EXPECT_EQ(ip4(reinterpret_cast<const uint8_t *>(&c.info.addr.v4)), "10.0.2.15");
        EXPECT_EQ(ip4(reinterpret_cast<const uint8_t *>(&c.info.gateway.v4)), "10.0.2.2");
        EXPECT_EQ(ip4(reinterpret_cast<const uint8_t *>(&c.info.subnet_mask)), "255.255.255.0");
        EXPECT_EQ(c.mtu, 1500u);

        netmgr_addr_info a[2] = {};
        ASSERT_EQ(netmgr_service_get_ip_addr(h, a, 2), 0);
        EXPECT_EQ(ip4(a[0].addr), "10.0.2.15");
        EXPECT_EQ(ip4(a[0].dns1), "10.0.2.3");
        uint32_t count = 0, mtu = 0;
        ASSERT_EQ(netmgr_service_get_ip_addr_count(h, &count), 0);
        EXPECT_EQ(count, 1u);
        ASSERT_EQ(netmgr_service_get_link_mtu(h, &mtu), 0);
        EXPECT_EQ(mtu, 1500u);
        char name[16];
        ASSERT_EQ(netmgr_service_get_device_name(h, name, sizeof name), 0);
        EXPECT_STREQ(name, "rmnet_data0");
        // "rmnet_data0" has 11 characters, 12 with its terminator, yet a size of 12 is refused
        // while 16 is accepted.
        EXPECT_EQ(netmgr_service_get_device_name(h, name, 12), -1);
        EXPECT_EQ(data.calls().size(), 1u);
        EXPECT_EQ(netmgr_g.links[0].v4_ref_count, 1);

        // Starting an attached handle answers 0 and sends nothing.
        EXPECT_EQ(netmgr_service_start_data_call(h), 0);
        // Gives a stray second request time to reach the modem before the calls are counted again.
        netmgr_test::settle();
        EXPECT_EQ(data.calls().size(), 1u);

        EXPECT_EQ(netmgr_service_stop_data_call(h), 0);
        ASSERT_TRUE(got(h, ZVAPI_DSS_EVT_NET_NO_NET_E));
        // The whole history of the handle: connected, then no network, with nothing in between.
        EXPECT_EQ(events_of(h), (std::vector<int>{1, 2}));
        ASSERT_EQ(g_stack.clears.size(), 1u);
        EXPECT_EQ(g_stack.clears[0], (std::pair<std::string, uint16_t>{"rmnet_data0", 2}));
        EXPECT_TRUE(data.calls().empty());
        // A stop detaches the handle from its link but keeps its slot, which is why it can be
        // started again below.
        EXPECT_EQ(slot_of(h)->link_id, -1);
        EXPECT_EQ(slot_of(h)->link_info, nullptr);
        EXPECT_EQ(netmgr_service_get_ip_addr_count(h, &count), -1);
        // The handle can bring the call up again.
        ASSERT_EQ(netmgr_service_start_data_call(h), 0);
        ASSERT_TRUE(got(h, ZVAPI_DSS_EVT_NET_IS_CONN_E, 2));
        EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
        netmgr_test::settle();
    });
}

TEST(NetmgrCall, ASecondHandleOnTheApnSharesTheCallAndTheModemsDisconnectEndsBoth) {
    run([](DataServices &data) {
        const uint32_t h1 = start_call("internet", 4);
        ASSERT_TRUE(got(h1, ZVAPI_DSS_EVT_NET_IS_CONN_E));
        // Upper case on purpose: the APN has to match the first call's without regard to case.
        const uint32_t h2 = start_call("INTERNET", 4);
        ASSERT_TRUE(got(h2, ZVAPI_DSS_EVT_NET_IS_CONN_E));
        // Two handles are counted on the one link.
        EXPECT_EQ(netmgr_g.links[0].v4_ref_count, 2);
        netmgr_addr_info a{};
        ASSERT_EQ(netmgr_service_get_ip_addr_per_family(h2, &a, 4), 0);
        EXPECT_EQ(ip4(a.addr), "10.0.2.15");
        // The call carries IPv4 alone, so asking for the IPv6 address fails.
        EXPECT_EQ(netmgr_service_get_ip_addr_per_family(h2, &a, 6), -1);

        // Taken before the disconnect, so that only the clears it causes are counted.
        const size_t clears = g_stack.clears.size();
        ASSERT_TRUE(data.drop(0));
        ASSERT_TRUE(got(h1, ZVAPI_DSS_EVT_NET_NO_NET_E));
        ASSERT_TRUE(got(h2, ZVAPI_DSS_EVT_NET_NO_NET_E));
        netmgr_test::settle();
        for (uint32_t h : {h1, h2}) {
            const std::vector<int> ev = events_of(h);
            // got() proves that at least one event came; this proves that there was no second one.
            EXPECT_EQ(std::count(ev.begin(), ev.end(), 2), 1) << h;
            EXPECT_EQ(slot_of(h)->link_id, -1);
        }
        EXPECT_EQ(netmgr_g.links[0].v4_ref_count, 0);
        // The shared configuration went without touching the interface;
        // the last one cleared it.
        EXPECT_EQ(g_stack.clears.size(), clears + 1);
        // The third field selects the family: 0 here, 1 for the refused IPv6 start and 2 for the
        // non-IP one in the tests below. The reason can still be read after the call has ended.
        netmgr_end_reason r{0, 0, 0};
        ASSERT_EQ(netmgr_service_get_call_end_reason(h1, &r), 0);
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.code, 36u);
    });
}

// A call made again at once: the old handle's stop, then the new handle's
// start on the same APN, both sent before any answer. The new call comes up
// on the same link and stays up; the link counts it alone.
TEST(NetmgrCall, ACallStoppedAndMadeAgainAtOnceOnTheSameLinkStaysUp) {
    // The same sequence is run twice, once stopping the old handle and once releasing it.
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        run([&](DataServices &data) {
            const uint32_t h1 = start_call("internet", 4);
            ASSERT_TRUE(got(h1, ZVAPI_DSS_EVT_NET_IS_CONN_E));
            ASSERT_EQ(netmgr_g.links[0].v4_ref_count, 1);
            // Not waited for: the new start has to overlap with the old call's teardown.
            EXPECT_EQ(release ? netmgr_service_rel_data_srvc_hndl(h1) : netmgr_service_stop_data_call(h1), 0);
            const uint32_t h2 = start_call("internet", 4);
            ASSERT_TRUE(got(h2, ZVAPI_DSS_EVT_NET_IS_CONN_E));
            // Long enough for every answer and indication of both calls.
            for (int i = 0; i < 200; ++i) netmgr_test::settle();
            // Exactly one event, so no late answer or indication about the old call was taken for
            // the new one.
            EXPECT_EQ(events_of(h2), (std::vector<int>{ZVAPI_DSS_EVT_NET_IS_CONN_E}));
            // 2 would mean that the old call was never taken off the link, 0 that its late end
            // took the new one off too.
            EXPECT_EQ(netmgr_g.links[0].v4_ref_count, 1);
            ASSERT_EQ(data.calls().size(), 1u);
            EXPECT_EQ(data.calls()[0].link, 0u);
            ASSERT_NE(slot_of(h2), nullptr);
            EXPECT_EQ(slot_of(h2)->link_id, 0);
            uint32_t count = 0;
            EXPECT_EQ(netmgr_service_get_ip_addr_count(h2, &count), 0);
            EXPECT_EQ(count, 1u);
            if (release) {
                // A released handle loses its slot, while a stopped one keeps it with no link.
                EXPECT_EQ(slot_of(h1), nullptr);
            } else {
                // The stopped handle still gets its own ending, although the link is in use again.
                EXPECT_EQ(events_of(h1), (std::vector<int>{ZVAPI_DSS_EVT_NET_IS_CONN_E, ZVAPI_DSS_EVT_NET_NO_NET_E}));
                EXPECT_EQ(slot_of(h1)->link_id, -1);
            }
            // The new call still ends as a call of its own.
            EXPECT_EQ(netmgr_service_stop_data_call(h2), 0);
            ASSERT_TRUE(got(h2, ZVAPI_DSS_EVT_NET_NO_NET_E));
            netmgr_test::settle();
            EXPECT_EQ(netmgr_g.links[0].v4_ref_count, 0);
            EXPECT_TRUE(data.calls().empty());
        });
    }
}

TEST(NetmgrCall, DualStackEventsAndMtus) {
    run([](DataServices &data) {
        // IPv6 refused: no event at the start answer, event 1 when IPv4 is up.
        data.fail_next_start(3, 33, 6);
        const uint32_t h = start_call("internet", 10);
        ASSERT_TRUE(got(h, ZVAPI_DSS_EVT_NET_IS_CONN_E));
        netmgr_test::settle();
        // Checked after settling, so a late event about the refused family would show up here.
        EXPECT_EQ(events_of(h), std::vector<int>{1});
        netmgr_end_reason r{0, 0, 1};
        ASSERT_EQ(netmgr_service_get_call_end_reason(h, &r), 0);
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.code, 33u);
        // One refused family does not detach the handle while the other one is up.
        EXPECT_NE(slot_of(h)->link_id, -1);

        // Both families: IPv6 coming up after IPv4 is event 4.
        const uint32_t d = start_call("ims", 10);
        ASSERT_TRUE(got(d, ZVAPI_DSS_EVT_NET_NEWADDR_E));
        EXPECT_EQ(events_of(d), (std::vector<int>{1, 4}));
        uint32_t count = 0, mtu = 0;
        // One address for each family that is up.
        ASSERT_EQ(netmgr_service_get_ip_addr_count(d, &count), 0);
        EXPECT_EQ(count, 2u);

        netmgr_link_info *li = slot_of(d)->link_info;
        ASSERT_NE(li, nullptr);
        // The smaller of the two MTUs is expected, whichever family it belongs to: 1500 and 1280
        // give 1280 in both orders.
        const struct { uint32_t v4, v6, want; } rows[] = {{1500, 1280, 1280}, {1280, 1500, 1280}, {1400, 1400, 1400}};
        for (const auto &row : rows) {
            // Written straight into the link, since only the choice between the two values is
            // under test.
            li->mtu[0] = row.v4;
            li->mtu[1] = row.v6;
            ASSERT_EQ(netmgr_service_get_link_mtu(d, &mtu), 0);
            EXPECT_EQ(mtu, row.want) << row.v4 << "/" << row.v6;
        }
        // Equal: the IPv6 one (told apart by what a zero IPv6 MTU gives).
        li->mtu[0] = li->mtu[1] = 0;
        EXPECT_EQ(netmgr_service_get_link_mtu(d, &mtu), -1);
    });
}

TEST(NetmgrCall, ParameterRulesAndCredentialsNeverLogged) {
    // Capturing starts before the manager does, so that its log texts can be read below.
    diag_test::capture_f3();
    run([](DataServices &) {
        const uint32_t h = new_handle();
        netmgr_store_info *st = netmgr_store_of(*slot_of(h));
        // 151 characters are refused and 150 accepted, which puts the limit exactly at 150.
        EXPECT_EQ(set_text(h, NETMGR_PARAM_APN, std::string(151, 'a')), -1);
        EXPECT_EQ(set_text(h, NETMGR_PARAM_APN, std::string(150, 'a')), 0);
        EXPECT_EQ(strlen(st->req.apn), 150u);
        EXPECT_EQ(set_text(h, NETMGR_PARAM_APN, ""), -1);
        EXPECT_EQ(set_text(h, NETMGR_PARAM_USERNAME, std::string(128, 'u')), -1);

        // Setting this parameter to 2 selects the non-IP preference. Choosing an IP family
        // afterwards has to withdraw it, so the order of these two calls matters.
        EXPECT_EQ(set_num(h, NETMGR_PARAM_MO_EXCEPTION, 2), 0);
        EXPECT_EQ(st->req.ext_tech_pref_valid, 1);
        EXPECT_EQ(st->req.ext_tech_pref, NETMGR_EXT_TECH_NONIP);
        EXPECT_EQ(set_num(h, NETMGR_PARAM_IP_FAMILY, 4), 0);
        EXPECT_EQ(st->req.ext_tech_pref_valid, 0);
        EXPECT_EQ(set_num(h, NETMGR_PARAM_IP_FAMILY, 5), -1);
        EXPECT_EQ(set_num(h, NETMGR_PARAM_AUTH, 4), -1);
        EXPECT_EQ(set_num(h, 0, 1), -1);
        EXPECT_EQ(set_num(h, 11, 1), -1);
        EXPECT_EQ(netmgr_service_set_data_call_param(h, NETMGR_PARAM_APN, nullptr), -1);
        // No handle with this number was given out, so the parameter is refused even though its
        // value is accepted elsewhere.
        EXPECT_EQ(set_num(h + 1, NETMGR_PARAM_AUTH, 1), -1);

        // Empties the log first, so that only the lines written by the next two calls are
        // searched.
        diag_test::drain_texts();
        EXPECT_EQ(set_text(h, NETMGR_PARAM_PASSWORD, "s3cret-pw"), 0);
        EXPECT_EQ(set_text(h, NETMGR_PARAM_USERNAME, "alice-x"), 0);
        const std::vector<std::string> t = diag_test::drain_texts();
        for (const std::string &line : t) {
            EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
            EXPECT_EQ(line.find("alice-x"), std::string::npos) << line;
        }
        // "s3cret-pw" has 9 characters. Finding this line also proves that something was logged;
        // without it, the search above would pass on an empty log.
        EXPECT_TRUE(netmgr_test::has_text(t, "password set, length [9]"));
        EXPECT_STREQ(st->req.password, "s3cret-pw");
        EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
        EXPECT_EQ(slot_of(h), nullptr);
    });
}

TEST(NetmgrCall, HandleDrawsAreBoundedAndUseTheSecureSource) {
    run([](DataServices &) {
        // The secure source failing: -1 at once, nothing kept.
        g_stack.random_fails = 1;
        // Used again below: a client that was refused can be offered once more.
        dss_netctrl_client *c = new_client();
        uint32_t h = 77;
        EXPECT_EQ(netmgr_service_get_data_srvc_hndl(c, &h), -1);
        // A failed call leaves the caller's handle variable alone.
        EXPECT_EQ(h, 77u);
        for (const netmgr_store_slot &s : netmgr_g.store) EXPECT_EQ(s.in_use, 0);
        g_stack.random_fails = 0;
        // A source that keeps giving a taken handle: -1 after a few draws.
        g_stack.fixed_random = 0x4242;
        ASSERT_EQ(netmgr_service_get_data_srvc_hndl(c, &h), 0);
        EXPECT_EQ(h, 0x4242u);
        // The handle is also written into the client itself.
        EXPECT_EQ(c->handle, 0x4242u);
        dss_netctrl_client *c2 = new_client();
        // Each draw gives 0x4242, which c already holds, so the search for a free handle has to
        // give up instead of looping.
        EXPECT_EQ(netmgr_service_get_data_srvc_hndl(c2, &h), -1);
        dss_netctrl_free(c2, __LINE__);
        g_stack.fixed_random = 0;
        // Twenty handles at most.
        for (int i = 1; i < NETMGR_MAX_HANDLES; ++i) new_handle();
        // The loop above starts at 1 because 0x4242 already takes one place. With a limit of 20 it
        // adds 19, and this client would be the twenty-first.
        dss_netctrl_client *c3 = new_client();
        EXPECT_EQ(netmgr_service_get_data_srvc_hndl(c3, &h), -1);
        dss_netctrl_free(c3, __LINE__);
        EXPECT_EQ(netmgr_service_get_data_srvc_hndl(nullptr, &h), -1);
    });
}

TEST(NetmgrCall, ReleasingWhileTheStartIsPendingDoesNothingAndWhileUpStopsWithoutEvent) {
    run([](DataServices &data) {
        // The modem keeps the start unanswered, which holds the call in its pending state.
        data.hold_starts(true);
        const uint32_t h = start_call("internet", 4);
        netmgr_test::settle();
        // Answers 0 but has no effect: the slot and its link are still there afterwards.
        EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
        ASSERT_NE(slot_of(h), nullptr);
        EXPECT_NE(slot_of(h)->link_info, nullptr);
        data.hold_starts(false);
        // Exactly one start was being held, so the ignored release sent no second one.
        EXPECT_EQ(data.release_starts(), 1u);
        // The call comes up as if the release had never been asked for.
        ASSERT_TRUE(got(h, ZVAPI_DSS_EVT_NET_IS_CONN_E));

        // Marks the events so far, so that any event caused by the release shows as growth.
        const size_t before = g_events.size();
        EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
        // The slot does not have to be gone when the release returns, so its removal is waited
        // for.
        ASSERT_TRUE(wait_for([&] { return slot_of(h) == nullptr; }, 3000));
        netmgr_test::settle();
        EXPECT_EQ(g_events.size(), before);
        EXPECT_TRUE(data.calls().empty());
        EXPECT_EQ(g_stack.clears.size(), 1u);
    });
}

TEST(NetmgrCall, ANonIpStartThatCannotBeSentLeavesReason255And201) {
    run([](DataServices &) {
        const uint32_t h = new_handle();
        netmgr_store_info *st = netmgr_store_of(*slot_of(h));
        st->call_family = NETMGR_CALL_NONIP;
        // A link made up on the stack, so none of the manager's own links is touched by the
        // failing start.
        netmgr_link_info li{};
        li.wds[NETMGR_FAMILY_NONIP] = 0;   // no client: the request cannot go
        li.start[NETMGR_FAMILY_NONIP].txn = -1;
        {
            // netmgr_call_start is called directly, not through the service, so the test takes the
            // manager's mutex itself. The block ends the lock before the service is called below.
            zvrt::MutexGuard lock(netmgr_g.mutex.get());
            EXPECT_EQ(netmgr_call_start(st, 1, &li), -1);
        }
        // A start that failed must not leave its family marked in the call mode.
        EXPECT_EQ(li.call_mode & NETMGR_CALL_MODE_NONIP, 0);
        netmgr_end_reason r{0, 0, 2};
        ASSERT_EQ(netmgr_service_get_call_end_reason(h, &r), 0);
        EXPECT_EQ(r.type, 255);
        EXPECT_EQ(r.code, 201u);
        // Before anything: {-2, -1}.
        r = {0, 0, 0};
        ASSERT_EQ(netmgr_service_get_call_end_reason(h, &r), 0);
        // -2 in 16 bits is 0xFFFE, and the code's -1 in 32 bits is 0xFFFFFFFF.
        EXPECT_EQ(r.type, 0xFFFE);
        EXPECT_EQ(r.code, 0xFFFFFFFFu);
        // Families run from 0 to 2 here, so 3 is refused.
        r.family = 3;
        EXPECT_EQ(netmgr_service_get_call_end_reason(h, &r), -1);
    });
}

TEST(NetmgrCall, BearerTechnologyRows) {
    // Each row gives three inputs and the expected answer. Where several bits of so are set, one
    // takes precedence: 0x2 alone gives 11, but 0x6, which adds 0x4, gives 17. Combinations that
    // are not recognised give 0.
    const struct { uint32_t tech, rat; uint64_t so; uint8_t want; } ex[] = {
        {0, 3, 0, 14}, {0, 4, 0, 19}, {0, 5, 0, 21}, {0, 1, 0x8, 15}, {0, 1, 0x6, 17}, {0, 1, 0x2, 11},
        {0, 1, 0, 9}, {0, 2, 0x100, 13}, {0, 2, 0, 0}, {1, 102, 0, 7}, {0, 9, 0, 0},
    };
    for (const auto &r : ex)
        EXPECT_EQ(netmgr_bearer_from_ex({r.tech, r.rat, r.so}), r.want) << r.tech << "/" << r.rat << "/" << r.so;
    // so can change the result for the same net and rat: {1, 4} gives 5 with so 8 and 3 with so 0.
    // Unrecognised rows again give 0.
    const struct { uint32_t net, rat, so; uint8_t want; } legacy[] = {
        {1, 4, 8, 5}, {1, 4, 0, 3}, {1, 8, 32, 5}, {1, 8, 0, 4}, {1, 32, 0, 6}, {2, 1, 0, 0}, {1, 64, 0, 0},
    };
    for (const auto &r : legacy)
        EXPECT_EQ(netmgr_bearer_from_legacy({r.net, r.rat, r.so}), r.want) << r.net << "/" << r.rat << "/" << r.so;
}

TEST(NetmgrCall, CallTechnologyOfTheModem) {
    run([](DataServices &) {
        const uint32_t h = start_call("internet", 4);
        ASSERT_TRUE(got(h, ZVAPI_DSS_EVT_NET_IS_CONN_E));
        const struct { uint32_t tech; uint8_t want; } rows[] = {{0x8004, 2}, {0x8001, 1}, {0x7FFFFFFF, 0}};
        for (const auto &r : rows) {
            // Overwrites what the modem reported, so the mapping can be tested for values that
            // this call would not produce by itself.
            slot_of(h)->link_info->call_tech = r.tech;
            // Starts at 9, which no row expects, so a call that returned 0 without writing would
            // be noticed.
            uint8_t t = 9;
            ASSERT_EQ(netmgr_service_get_call_tech(h, &t), 0);
            EXPECT_EQ(t, r.want) << r.tech;
        }
        uint8_t bearer = 0;
        // Only success is checked; the mapping itself is covered by the rows of the test above.
        EXPECT_EQ(netmgr_service_get_current_data_bearer_tech(h, &bearer), 0);
    });
}

}  // namespace
