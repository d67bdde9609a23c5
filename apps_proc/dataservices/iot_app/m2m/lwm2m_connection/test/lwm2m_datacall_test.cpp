// The client's data calls against the data-call contexts, the network
// manager and the modem's data and network-access services, in virtual
// time: bring-up per family with the retries, calls lost and started
// again, the shared APN table and the radio's limit of APNs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "iotapp_dss_test_chip.h"
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_connection.h"
#include "lwm2m_core.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_pktq.h"
#include "lwm2m_registration.h"
#include "lwm2m_server_object.h"
#include "lwm2m_std_objects.h"
#include "efs.h"
#include "iotapp_zvmi.h"
#include "lwm2m_engine_fixture.h"
#include "modem_data.h"
#include "modem_device.h"
#include "zvrt.h"

namespace {

using zvmi_test::Env;

// Two entries, matching the retry_count of 2 that run() sets beside each use. The client's
// configuration and the records built by run() point at this one array, so a test that changed an
// entry would change it for both.
uint32_t g_retries[] = {1, 1};

// What run() needs to build one carrier record. Family 2 gives a call the client logs as
// IPv4/NON_IP, family 4 a dual-IP one with a separate IPv6 start.
struct Apn {
    uint16_t id;
    const char *name;
    uint8_t family;
    // Chooses the record's one role: run() stores the flag in bootstrap_apn and its inverse in
    // registration_apn, so a record made here never serves both.
    bool bootstrap;
};

// Fixture whose tests pass their steps to run() as a lambda. The context lives on run()'s stack,
// so a pointer to it or to one of its records must not outlive the body.
class DataCalls : public ::testing::Test {
protected:
    // A context of the APN records given, as the client thread sees it
    // (this test's thread stands for it).
    template <typename F>
    void run(std::initializer_list<Apn> apns, F body, uint8_t skip_retry = 0) {
        iot_dss_test::run([&](Env &env) {
            lwm2m_client_pending_test::reset();
            lwm2m_client_release_start();
            lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
            cfg.retry_list = g_retries;
            cfg.retry_count = 2;
            cfg.skip_retry = skip_retry;
            lwm2m_context_t ctx{};
            for (const Apn &a : apns) {
                // Zeroed memory matters here: the call handles start as null, and the tests take a
                // null handle to mean that no call is held.
                auto *r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
                r->short_server_id = a.id;
                r->apn_class = 2;
                r->ip_family = a.family;
                r->ip_binding = 1;
                r->bootstrap_apn = a.bootstrap;
                r->registration_apn = !a.bootstrap;
                r->retry_list = g_retries;
                r->retry_count = 2;
                std::snprintf(r->apn_name, sizeof r->apn_name, "%s", a.name);
                // The short server id has to be set before this point, because the list is keyed
                // by it and record() searches on it. The macro returns the new head, hence the
                // assignment.
                ctx.carrier_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(ctx.carrier_apn_cfg_list, r));
            }
            // The Server object the records are refreshed from (no instance
            // has an engine record unless a test adds one).
            lwm2m_object_t *servers = get_object_server();
            ASSERT_NE(servers, nullptr);
            ctx.object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(ctx.object_list, servers));
            lwm2m_client_app()->context = &ctx;
            blv_debug_level_set(BLV_LOG_OMADM, 1);   // the tests read the client's log lines
            // Cleared just before the body, so that what logged() finds was printed by the test's
            // own steps and not by the setting up.
            blv_uart_pending_clear();
            // A fatal assertion inside the body returns from that lambda alone, so the stops and
            // frees below still run after a failed test.
            body(env, &ctx);
            // Both kinds of call are stopped before any record is freed, because the records hold
            // the call handles. The last argument 0 asks for a stop without the keeping of shared
            // calls that one of the tests passes 1 for.
            lwm2m_datacall_stop(&ctx, LWM2M_DATACALL_STOP_BOOTSTRAP, LWM2M_ANY_SERVER, 0);
            lwm2m_datacall_stop(&ctx, LWM2M_DATACALL_STOP_REGISTRATION, LWM2M_ANY_SERVER, 0);
            while (ctx.server_list != nullptr) {
                lwm2m_server_t *s = ctx.server_list;
                // The head moves on before the node is freed, since next is read from that node.
                ctx.server_list = s->next;
                lwm2m_free(s);
            }
            lwm2m_carrier_apn_free(&ctx.carrier_apn_cfg_list);
            lwm2m_carrier_apn_free(&ctx.factory_apn_cfg_list);
            // The list is dropped without freeing its members; the Server object is released
            // through its own pointer below. A test that adds another object has to take it off
            // and free it itself, as ProfileCalls does.
            ctx.object_list = nullptr;
            clean_server_object(servers);
            lwm2m_free(servers);
            lwm2m_client_app()->context = nullptr;
        });
    }
    // Gives null for an id that is not in the list, so callers dereference the result only for ids
    // they passed to run() or added.
    static carrier_apn_cfg_t *record(lwm2m_context_t *c, uint16_t id) {
        return reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(c->carrier_apn_cfg_list, id));
    }
    // Searches everything printed since the last clear. A line from an earlier step also matches,
    // so a test that waits for the same line a second time must clear the text in between.
    static bool logged(const std::string &line) { return std::string(blv_uart_pending_text()).find(line) != std::string::npos; }
    // Counts the calls up on the modem now, not the attempts made: after a failed start and its
    // repeat, or a drop and its restart, the count is 1.
    static size_t starts(Env &env) { return env.services.data().calls().size(); }
};

// Two stages: first IPv6 is refused while IPv4 comes up, and the start still answers 0; then IPv4
// is lost and refused as well, which leaves no family and ends in the shutdown line. The 1 at the
// end of the run() call is skip_retry.
TEST_F(DataCalls, ADualIpApnWhoseIpv6RetriesRunOutKeepsTheClientOnIpv4UntilIpv4RunsOutToo) {
    // The end reason forbids retries: a failed start is answered with 32
    // at the next request.
    run({{101, "internet", 4, false}}, [&](Env &env, lwm2m_context_t *c) {
        // Armed before the start it is to hit. The last argument limits the failure to the IPv6
        // start, so the IPv4 start that follows is not consumed by it.
        env.services.data().fail_next_start(3, 210, 6);
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
        carrier_apn_cfg_t *r = record(c, 101);
        EXPECT_EQ(r->v6_state, 1);
        EXPECT_NE(r->v4_handle, nullptr);
        EXPECT_TRUE(logged("Maximum re-tries reached in bringing-up Dual-IP Primary IPv6 (Class-2) APN... trying IPv4 "
                           "for SSID[101]"));
        // IPv4 dropped, and its start again refused for good.
        env.services.data().fail_next_start(3, 210, 4);
        // The refusal of the next IPv4 start is already armed at this point, because the client
        // starts the call again as soon as it handles the loss.
        ASSERT_TRUE(env.services.data().drop(0, 3, 210));
        // The loss reaches the client through its signals, so the loop gives it turns until the
        // line appears. The limit of five makes a missing line fail the checks below rather than
        // loop for ever.
        for (int i = 0; i < 5 && !logged("Shutting down LwM2M client"); i++) process_signal(c, 5);
        EXPECT_TRUE(logged("Data call associated with IPv4/NON_IP (2) failed for SSID[101]"));
        EXPECT_TRUE(logged("Shutting down LwM2M client as maximum re-tries reached in bringing-up DUAL-IP Primary "
                           "IPv4/NON_IP and IPv6 for SSID[101]"))
            << blv_uart_pending_text();
    }, 1);
}

// The same refusal as in the dual-IP test, but with family 2 there is no second family to fall
// back on, so the start itself answers -1.
TEST_F(DataCalls, ASingleFamilyCallWhoseRetriesRunOutGivesUp) {
    run({{101, "internet", 2, false}}, [&](Env &env, lwm2m_context_t *c) {
        env.services.data().fail_next_start(3, 210);
        EXPECT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), -1);
        EXPECT_TRUE(logged("Shutting LwM2M client as maximum re-tries reached in bringing-up Primary IPv4/NON_IP (2) "
                           "APN for SSID[101]"));
        EXPECT_EQ(record(c, 101)->v4_handle, nullptr) << "the call given back";
    }, 1);
}

// One failure is armed and skip_retry is left at 0, so the first attempt uses up the failure and
// the second connects. The start answers 0 only after that, and both log lines are already there
// when it returns.
TEST_F(DataCalls, AFailingStartIsStartedAgainUntilItConnects) {
    run({{101, "internet", 2, false}}, [&](Env &env, lwm2m_context_t *c) {
        env.services.data().fail_next_start(3, 33);
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
        EXPECT_TRUE(logged("Primary IPv4/NON_IP [2] APN failed to get connected - retry the bring-up for SSID[101]"));
        EXPECT_TRUE(logged("Primary IPv4/NON_IP (2) APN connected for SSID[101]"));
        EXPECT_EQ(starts(env), 1u) << "one call up on the modem";
    });
}

TEST_F(DataCalls, ALostCallIsReportedAndStartedAgain) {
    run({{101, "internet", 2, false}}, [&](Env &env, lwm2m_context_t *c) {
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
        blv_uart_pending_clear();
        ASSERT_TRUE(env.services.data().drop(0));
        // This line comes from the restart after a loss. It has no "APN" before "connected",
        // unlike the line of the first bring-up, so the two cannot be mistaken for each other.
        for (int i = 0; i < 5 && !logged("Primary IPv4/NON_IP (2) connected for SSID[101]"); i++) process_signal(c, 5);
        EXPECT_TRUE(logged("Data call associated with IPv4/NON_IP (2) failed for SSID[101]"));
        EXPECT_TRUE(logged("Primary IPv4/NON_IP (2) connected for SSID[101]")) << blv_uart_pending_text();
        EXPECT_EQ(starts(env), 1u);
    });
}

// The restart is signalled before the start is called, since the start keeps this thread until it
// ends. With the modem holding the start, the call cannot connect first, and the waiting signal is
// what ends the bring-up.
TEST_F(DataCalls, ARestartAskedForDuringABringUpEndsItAtOnce) {
    run({{101, "internet", 2, false}}, [&](Env &env, lwm2m_context_t *c) {
        env.services.data().hold_starts(true);
        lwm2m_client_signal(LWM2M_CLIENT_SIG_RESTART);
        EXPECT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), -1);
        EXPECT_TRUE(logged("lwm2m processing Restart signal"));
        EXPECT_EQ(record(c, 101)->v4_handle, nullptr);
        // Holding is switched off before the held start is let go, so the modem is back to normal
        // for the stops that run() makes.
        env.services.data().hold_starts(false);
        env.services.data().release_starts();
    });
}

// Carrier mode: the connectivity monitoring object's APN renames. The
// secondary (class 3) APN's moves that record's call onto the new name and
// renames the modem's profile whatever its PDP type; the class 6 and 7
// APNs' rename the modem's profile only; a profile the modem does not hold
// is logged. The primary record is left alone.
TEST_F(DataCalls, ARenamedSecondaryApnMovesItsCallAndTheModemsProfilesFollow) {
    run({{101, "internet", 2, false}, {102, "iot.old", 2, false}}, [&](Env &env, lwm2m_context_t *c) {
        ASSERT_EQ(iotapp_zvmi_wds_init(), 0);
        // run() makes each record class 2, so the secondary one is changed here, before the start
        // reads the records.
        record(c, 102)->apn_class = 3;
        // Only the secondary and class 6 names get a modem profile. "class7.none" is left out on
        // purpose, to reach the branch that logs a profile the modem does not hold.
        ASSERT_TRUE(env.services.data().add_apn({3, "iot.old", "", ""}));
        ASSERT_TRUE(env.services.data().add_apn({2, "class6.old", "", ""}));
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
        auto call_on = [&](const std::string &apn) {
            for (const auto &k : env.services.data().calls())
                if (k.apn == apn) return true;
            return false;
        };
        // The secondary call is waited for by name, as the rename can only be seen to move a call
        // that is already up on the old one.
        ASSERT_TRUE(zvmi_test::wait_for([&] { return call_on("iot.old"); }, 10000));
        lwm2m_client_app()->cfg_info.carrier_type = 1;
        // Slot k holds the new name and slot k + 3 the old one: 0 and 3 are the secondary APN's
        // pair, 1 and 4 class 6's, 2 and 5 class 7's. So name(1, "class6.new") goes with name(4,
        // "class6.old").
        auto name = [](int k, const char *text) { std::snprintf(apn_change_names[k], LWM2M_CONN_MON_TEXT, "%s", text); };
        name(0, "iot.new");
        name(3, "iot.old");
        name(1, "class6.new");
        name(4, "class6.old");
        name(2, "class7.new");
        name(5, "class7.none");
        // As the client's loop takes the object's signals.
        lwm2m_client_signal(0x80000u | 0x40000u | 0x8000000u);
        // The three bits were raised together, so this single turn has to handle all three
        // renames; a handler that stopped after the first would fail the checks below.
        process_signal(c, 5);
        lwm2m_client_app()->cfg_info.carrier_type = 0;
        EXPECT_STREQ(record(c, 102)->apn_name, "iot.new");
        EXPECT_STREQ(record(c, 101)->apn_name, "internet");
        // The exact text shows that the renames happened in place: the order and the types 3 and 2
        // are as added, and no class 7 profile was created.
        EXPECT_EQ(env.services.data().describe_apns(), "iot.new type 3\nclass6.new type 2\n");
        // Both conditions must hold at the same moment, so a new call beside a forgotten old one
        // does not pass.
        EXPECT_TRUE(zvmi_test::wait_for([&] { return call_on("iot.new") && !call_on("iot.old"); }, 10000));
        EXPECT_TRUE(call_on("internet"));
        EXPECT_TRUE(logged("LWM2M_CONN_MONI_SCND_APN_CHANGE iot.new"));
        EXPECT_TRUE(logged("LWM2M_CONN_MONI_CLASS6_APN_CHANGE class6.new "));
        EXPECT_TRUE(logged("APN profile [class7.none] not renamed to [class7.new]")) << blv_uart_pending_text();
        iotapp_zvmi_wds_release();
    });
}

// The three names are all different, so the third goes past the limit of two. Being refused for
// the limit is no error: the start still answers 0, and only the null handle of 103 shows that it
// was left out.
TEST_F(DataCalls, UnderNbIotAThirdApnIsNotStarted) {
    run({{101, "apn1", 2, false}, {102, "apn2", 2, false}, {103, "apn3", 2, false}},
        [&](Env &env, lwm2m_context_t *c) {
            ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "rat nb1"));
            // The radio change reaches the client later than the command returns. Starting before
            // the mode is seen would apply the limit of the earlier radio.
            ASSERT_TRUE(zvmi_test::wait_for([] { return iotapp_zvmi_nas_op_mode() == 2; }, 5000));
            EXPECT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
            EXPECT_NE(record(c, 102)->v4_handle, nullptr);
            EXPECT_EQ(record(c, 103)->v4_handle, nullptr);
        });
}

// Four servers on three names: 101 and 102 share apn1 and 103 has apn2, so three servers fill two
// entries. 104 on apn3 would need a third, which shows whether apn1 was still counted after 101
// was stopped.
TEST_F(DataCalls, AServerStoppedOnASharedApnLeavesTheEntryToTheOther) {
    run({{101, "apn1", 2, false}, {102, "apn1", 2, false}, {103, "apn2", 2, false}, {104, "apn3", 2, false}},
        [&](Env &env, lwm2m_context_t *c) {
            ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "rat nb1"));
            ASSERT_TRUE(zvmi_test::wait_for([] { return iotapp_zvmi_nas_op_mode() == 2; }, 5000));
            // Started one at a time by id, which leaves 104 out until the table's state is to be
            // probed.
            for (int id : {101, 102, 103})
                ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, id, 1), 0);
            lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_REGISTRATION, 101, 0);
            EXPECT_EQ(record(c, 101)->v4_handle, nullptr);
            EXPECT_NE(record(c, 102)->v4_handle, nullptr);
            // apn1 still counts: a third APN stays refused, apn1 is taken again.
            EXPECT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, 104, 1), 0);
            EXPECT_EQ(record(c, 104)->v4_handle, nullptr);
            // Taking apn1 again needs no new entry, as 102 still holds it; that is why 101
            // succeeds right after 104 was refused.
            EXPECT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, 101, 1), 0);
            EXPECT_NE(record(c, 101)->v4_handle, nullptr);
        });
}

TEST_F(DataCalls, StoppingTheBootstrapCallsWithKeepLeavesACallARegistrationServerShares) {
    run({{100, "internet", 2, true}, {101, "internet", 2, false}}, [&](Env &, lwm2m_context_t *c) {
        // The registration server is needed in two places, in the context's server list and as an
        // instance of the Server object, before the stop can compare its APN with the bootstrap
        // one.
        lwm2m_test::add_server_to(&c->server_list, 101);
        auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        inst->shortServerId = 101;
        inst->apnLink = LWM2M_APN_LINK_NONE;
        auto *servers = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_SERVER_OBJECT_ID));
        // The instance now belongs to the Server object and goes with it in run()'s
        // clean_server_object.
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, inst);
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_BOOTSTRAP, LWM2M_ANY_SERVER, 1), 0);
        ASSERT_NE(record(c, 100)->v4_handle, nullptr);
        lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_BOOTSTRAP, LWM2M_ANY_SERVER, 1);
        EXPECT_NE(record(c, 100)->v4_handle, nullptr);
        EXPECT_TRUE(logged("Match found for bootstrap APN[internet] with the registration server(s) - don't stop"));
        // The context remembers which registration server's APN matched, here 101.
        EXPECT_EQ(c->bootstrap_apn_server_id, 101);
        // Another APN configured for the registration server: the bootstrap
        // call goes.
        ASSERT_NE(lwm2m_factory_apn_record(c, 101), nullptr);
        // Only this record's name changes; the carrier record of 101 still says "internet". The
        // same stop with the same keep argument then ends the call, so this name is the one that
        // decides.
        std::snprintf(lwm2m_factory_apn_record(c, 101)->apn_name, 150, "other");
        lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_BOOTSTRAP, LWM2M_ANY_SERVER, 1);
        EXPECT_EQ(record(c, 100)->v4_handle, nullptr);
    });
}

// The list is built twice. From empty, it gets record 100 for bootstrap and one for each server in
// the server list, with name and family from the configuration. From a list that already has a
// record, only 100 is added, though 101 is still a server.
TEST_F(DataCalls, TheCarrierListGetsTheBootstrapRecordAndRegistrationRecordsWhenTheFileGaveNone) {
    run({}, [&](Env &, lwm2m_context_t *c) {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        std::snprintf(cfg.apn, sizeof cfg.apn, "internet");
        cfg.ip_family = 4;
        lwm2m_test::add_server_to(&c->server_list, 101);
        lwm2m_test::add_server_to(&c->server_list, 102);
        ASSERT_EQ(populate_apn_info_lwm2m_cfg(c), 0);
        std::string got;
        for (carrier_apn_cfg_t *r = c->carrier_apn_cfg_list; r != nullptr; r = r->next)
            got += std::to_string(r->short_server_id) + " " + r->apn_name + " class " + std::to_string(r->apn_class) +
                   " family " + std::to_string(r->ip_family) + " bs " + std::to_string(r->bootstrap_apn) + " reg " +
                   std::to_string(r->registration_apn) + " index " + std::to_string(r->index) + "\n";
        EXPECT_EQ(got, "100 internet class 2 family 4 bs 1 reg 0 index -1\n"
                       "101 internet class 2 family 4 bs 0 reg 1 index -1\n"
                       "102 internet class 2 family 4 bs 0 reg 1 index -1\n");
        // The search starts from the first record and must not return that record itself: with
        // three records on "internet", the match for 100 is 101, the next one.
        EXPECT_EQ(lwm2m_find_duplicate_apn(c->carrier_apn_cfg_list, c->carrier_apn_cfg_list),
                  c->carrier_apn_cfg_list->next);
        // With records from the carrier file only the bootstrap record is added.
        lwm2m_carrier_apn_free(&c->carrier_apn_cfg_list);
        // Stands for a record read from the carrier file. The old list was freed just above, so
        // assigning the head loses nothing.
        c->carrier_apn_cfg_list = populate_default_apn_info(102, 0);
        ASSERT_EQ(populate_apn_info_lwm2m_cfg(c), 0);
        EXPECT_EQ(LWM2M_LIST_FIND(c->carrier_apn_cfg_list, 101), nullptr);
        EXPECT_NE(LWM2M_LIST_FIND(c->carrier_apn_cfg_list, 100), nullptr);
    });
}

// Server 101 speaking 1.1, registered, linked to profile 0 of object 11
// ("apn.one", IPv4): its records and calls then follow that profile.
class ProfileCalls {
public:
    explicit ProfileCalls(lwm2m_context_t *c) : c_(c) {
        // The parent directory comes first, as efs_mkdir is given one level at a time. The results
        // are not looked at, so directories left by an earlier test do no harm.
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/lwm2m", 0755);
        // A fatal gtest assertion cannot be used in a constructor, so the result is kept for the
        // test to check through ok().
        ok_ = iotapp_zvmi_wds_init() == 0;
        lwm2m_pkt_task_init();
        c->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c->object_list, apns_));
        auto *servers = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_SERVER_OBJECT_ID));
        auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        inst->shortServerId = 101;
        std::strcpy(inst->binding, "U");
        // An object link: the object id in the upper 16 bits and the instance in the lower 16. (11
        // << 16) | 0 is 720896, that is instance 0 of object 11.
        inst->apnLink = (11u << 16) | 0;
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, inst);
        server = lwm2m_test::add_server_to(&c->server_list, 101, STATE_REGISTERED);
        server->version = 1.1f;
        // The profile is created last, when the object is in the context's list and server 101 is
        // linked to it, because write() also runs the action that follows from it.
        write(true, {lwm2m_object_test::text_value(0, "p"), lwm2m_object_test::text_value(1, "apn.one"),
                     lwm2m_object_test::int_value(4, 3), lwm2m_object_test::int_value(24, 1)});
    }
    ~ProfileCalls() {
        // The calls end while object 11 is still in the list and the data service is still
        // initialised; the release comes last for the same reason.
        lwm2m_datacall_stop(c_, LWM2M_DATACALL_STOP_REGISTRATION, LWM2M_ANY_SERVER, 0);
        // No removed node is asked for, since apns_ already points at the object, which is cleaned
        // and freed next.
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_REMOVE(c_->object_list, 11, nullptr));
        clean_apn_conn_object(apns_);
        lwm2m_free(apns_);
        // Takes out what the writes queued and nobody processed. Argument and packet are separate
        // allocations, and the argument goes first because its pointer is inside the packet.
        while (lwm2m_pkt_t *p = lwm2m_pktq_get()) {
            lwm2m_free(p->arg);
            lwm2m_free(p);
        }
        iotapp_zvmi_wds_release();
    }
    bool ok() const { return ok_; }
    // A server's create or write of profile 0, its profile action run.
    void write(bool create, lwm2m_object_test::Values &&v) {
        if (create) apns_->create_op(0, int(v.size()), v.data(), apns_);
        else apns_->write_op(0, int(v.size()), v.data(), apns_);
        // The operation only queues the profile's action; running it here means the change has
        // taken effect when write() returns.
        lwm2m_process_pkt();
    }
    lwm2m_server_t *server = nullptr;

private:
    lwm2m_context_t *c_;
    lwm2m_object_t *apns_ = get_object_apn_conn();
    bool ok_ = false;
};

// A call that fails after object 11 changed its server's profile is not
// started again with the old profile: a registered server's step makes it
// again with the new one; an unregistered server's is started at once and
// the step follows once it registers.
TEST_F(DataCalls, AFailedCallWhoseProfileChangedIsMadeAgainByItsServerWithTheNewProfile) {
    run({{101, "internet", 2, false}}, [&](Env &env, lwm2m_context_t *c) {
        ProfileCalls p(c);
        ASSERT_TRUE(p.ok());
        // Each name is followed by a space, so "apn.one " means exactly one call and an empty
        // string means none.
        const auto apns = [&] {
            std::string out;
            for (const auto &call : env.services.data().calls()) out += call.apn + " ";
            return out;
        };
        // Gives the client at most ten turns and tells whether the line came. It is true at once
        // if the line is already in the text, so the text is cleared before each drop.
        const auto settle = [&](const std::string &line) {
            for (int i = 0; i < 10 && !logged(line); i++) process_signal(c, 5);
            return logged(line);
        };
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
        ASSERT_TRUE(settle("Data call associated with IPv4/NON_IP (2) successfully connected for SSID[101]"));
        // The record was built with "internet", yet the call is on "apn.one": the server's link to
        // the profile overrides the record's name.
        EXPECT_EQ(apns(), "apn.one ");

        // Registered: the failed call waits for the step.
        p.write(false, {lwm2m_object_test::text_value(1, "apn.two")});
        // Also needed for the wait further down, whose "successfully connected" line was already
        // printed by the first bring-up.
        blv_uart_pending_clear();
        ASSERT_TRUE(env.services.data().drop(env.services.data().calls().at(0).link));
        EXPECT_TRUE(settle("APN names (apn.one) -> (apn.two) differ - profile changed")) << blv_uart_pending_text();
        EXPECT_TRUE(logged("Data call associated with IPv4/NON_IP (2) failed for SSID[101]"));
        EXPECT_EQ(p.server->updateFlags & LWM2M_SERVER_PENDING_APN, LWM2M_SERVER_PENDING_APN);
        // One more turn, to give a wrong restart the chance to appear before the list is checked
        // to be empty.
        process_signal(c, 1);
        EXPECT_EQ(apns(), "") << "not started again with the old profile";
        uint32_t timeout = 60;
        // This step is what makes the call again: it finds the pending mark of the registered
        // server, and the mark is gone afterwards.
        EXPECT_EQ(registration_step(c, lwm2m_gettime(), &timeout), 0);
        EXPECT_TRUE(logged("Profile of SSID[101] changed - making its data call again"));
        EXPECT_TRUE(zvmi_test::wait_for([&] { return apns() == "apn.two "; }, 10000)) << apns();
        EXPECT_EQ(p.server->updateFlags & LWM2M_SERVER_PENDING_APN, 0);
        ASSERT_TRUE(settle("Data call associated with IPv4/NON_IP (2) successfully connected for SSID[101]"));

        // Not registered: started again at once; the mark stays for the step.
        p.server->status = STATE_DEREGISTERED;
        // The APN stays "apn.two" and only the user name is new, so the call's name cannot show
        // the change; the log line and the mark do.
        p.write(false, {lwm2m_object_test::text_value(5, "user")});
        blv_uart_pending_clear();
        ASSERT_TRUE(env.services.data().drop(env.services.data().calls().at(0).link));
        EXPECT_TRUE(settle("Username (user) is configured in Object-11 - profile changed")) << blv_uart_pending_text();
        EXPECT_TRUE(zvmi_test::wait_for([&] { return apns() == "apn.two "; }, 10000)) << apns();
        EXPECT_EQ(p.server->updateFlags & LWM2M_SERVER_PENDING_APN, LWM2M_SERVER_PENDING_APN);
    });
}

// The registration update trigger of a 1.1 server asks whether its call's
// profile changed: unchanged, a plain Update; changed, the call and the
// connection made again first, the Update once re-connected.
TEST_F(DataCalls, TheRegistrationTriggerAsksForTheCallAgainWhenItsProfileChanged) {
    // The same trigger "U" is executed twice, before and after a profile write, so the difference
    // in the pending bits comes from the profile alone. The call has to be up first, as the
    // question is whether the profile changed since it was made.
    run({{101, "internet", 2, false}}, [&](Env &, lwm2m_context_t *c) {
        ProfileCalls p(c);
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, LWM2M_ANY_SERVER, 1), 0);
        auto *servers = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_SERVER_OBJECT_ID));
        auto *inst = reinterpret_cast<server_instance_t *>(servers->instanceList);
        lwm2m_server_pending_t *pending = lwm2m_server_pending();
        // The pending request is emptied before each execution, so the bits read afterwards belong
        // to that one. The zeroed four bytes keep the one or two characters terminated, while the
        // length passed leaves the terminator out.
        const auto trigger = [&](const char *argument) {
            *pending = {};
            uint8_t bytes[4] = {};
            std::memcpy(bytes, argument, std::strlen(argument));
            return servers->execute_op(0, 8, bytes, int(std::strlen(argument)), servers);
        };
        const struct {
            const char *argument;
            uint8_t answer;
        } refused[] = {{"UN", LWM2M_OBJ_BAD_REQUEST}, {"X", LWM2M_OBJ_BAD_REQUEST}};
        // A refused argument must leave no request behind, not just give the error answer: "UN" is
        // too long and "X" names no accepted transport.
        for (const auto &r : refused) {
            EXPECT_EQ(trigger(r.argument), r.answer) << r.argument;
            EXPECT_EQ(pending->bits, 0) << r.argument;
        }
        // Nothing changed: an Update, the transport forgotten.
        EXPECT_EQ(trigger("U"), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(pending->bits, LWM2M_SERVER_PENDING_UPDATE);
        EXPECT_EQ(inst->updateWithTransport, 0);
        EXPECT_EQ(record(c, 101)->update_pending, 0);
        // A user name in the profile since the call was made.
        p.write(false, {lwm2m_object_test::text_value(5, "user")});
        EXPECT_EQ(trigger("U"), LWM2M_OBJ_CHANGED);
        // An exact comparison, so the Update bit must not be set yet. The transport 'U' and the
        // record's update_pending carry the Update over until the connection is made again.
        EXPECT_EQ(pending->bits, LWM2M_SERVER_PENDING_APN);
        EXPECT_EQ(pending->short_server_id, 101);
        EXPECT_EQ(inst->updateWithTransport, 1);
        EXPECT_EQ(inst->transport, 'U');
        EXPECT_EQ(record(c, 101)->update_pending, 1) << "the Update follows the re-connection";
        *pending = {};
    });
}

// The end of roaming comes from a second thread because check_roaming_status() keeps the client's
// thread. The helper acts only once in_roaming is set, so the wait has really begun.
struct RoamingEnd {
    Env *env;
    volatile bool done = false;
    static void body(void *arg) {
        auto *self = static_cast<RoamingEnd *>(arg);
        while (lwm2m_client_app()->in_roaming == 0) zvrt_sleep_basic(xo_ticks(10) * ZVRT_XO_PER_TICK);
        // The network leaves roaming before the client is told, so a client that looks at the
        // network state on the news finds it ended.
        ASSERT_TRUE(modem_svc::nas_cell_command(self->env->services.nas(), self->env->services.data(), "roam off"));
        // As the device information's roaming indicator tells the client.
        const lwm2m_device_info_ind_t ind{30, "0"};
        lwm2m_device_info_callback(&ind);
        // Set as the last step: the test waits for it before leaving the scope, since this object
        // is on the test's stack.
        self->done = true;
    }
};

TEST_F(DataCalls, ALifeStartedWhileRoamingWaitsForTheEndOfIt) {
    run({}, [&](Env &env, lwm2m_context_t *) {
        // Roaming is switched on in both the client's feature flag and the network before the
        // check, and the helper is created before the call that blocks.
        lwm2m_client_app()->cfg_info.roaming_feat = 1;
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "roam on"));
        RoamingEnd end{&env};
        zvrt_thread helper = nullptr;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "roam_end");
        zvrt_thread_attr_set_stack_size(&attr, 8192);
        ASSERT_EQ(zvrt_thread_create(&helper, &attr, RoamingEnd::body, &end), 0);
        check_roaming_status();
        // The two lines are searched as one text with the line break, so nothing may be printed
        // between them.
        EXPECT_TRUE(logged("Device is in Roaming State\nWaiting for Out of Roaming signal"));
        EXPECT_TRUE(logged("Device is out of Roaming State"));
        EXPECT_EQ(lwm2m_client_app()->in_roaming, 0);
        while (!end.done) zvrt_sleep_basic(xo_ticks(10) * ZVRT_XO_PER_TICK);
        // Not roaming: nothing to wait for.
        blv_uart_pending_clear();
        // No helper is left to end a wait, so this call must return by itself. The cleared text
        // matters too, as both earlier lines contain "Roaming State".
        check_roaming_status();
        EXPECT_FALSE(logged("Roaming State"));
    });
}

// What another thread does while the client thread roams: the bits it
// sends once the client is in roaming.
struct RoamingEvents {
    // The bits sent first, and those sent 100 ticks later; 0 in the second means nothing more is
    // sent, as for the restart, which has to end the wait alone.
    uint32_t first, then;
    volatile bool done = false;
    static void body(void *arg) {
        auto *self = static_cast<RoamingEvents *>(arg);
        while (lwm2m_client_app()->in_roaming == 0) zvrt_sleep_basic(xo_ticks(10) * ZVRT_XO_PER_TICK);
        lwm2m_client_signal(self->first);
        // The gap lets the client wake for the first bits while it is still roaming, instead of
        // seeing both sets in one wake-up.
        zvrt_sleep_basic(xo_ticks(100) * ZVRT_XO_PER_TICK);
        if (self->then != 0) lwm2m_client_signal(self->then);
        self->done = true;
    }
    // Starts the helper, then blocks in the handler on the calling thread. It returns only when
    // the helper is done, because the helper uses this object, which is on the test's stack.
    void run_beside(lwm2m_context_t *ctx) {
        zvrt_thread helper = nullptr;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "roam_events");
        zvrt_thread_attr_set_stack_size(&attr, 8192);
        ASSERT_EQ(zvrt_thread_create(&helper, &attr, body, this), 0);
        lwm2m_handle_in_roaming_signal(ctx);
        while (!done) zvrt_sleep_basic(xo_ticks(10) * ZVRT_XO_PER_TICK);
    }
};

// The in-roaming signal of a running life: the client waits for the end of
// roaming; a call lost meanwhile is handed back to the loop, and a restart
// ends the wait at once with its request left for the loop.
TEST_F(DataCalls, TheInRoamingSignalWaitsForItsEndAndLosesNoEvent) {
    run({}, [&](Env &, lwm2m_context_t *ctx) {
        lwm2m_client_app()->cfg_info.roaming_feat = 1;
        zvrt_signal *sig = lwm2m_client_app()->signals;
        ASSERT_NE(sig, nullptr);
        // Bits left from the setting up would end the wait early or pass for an event that was
        // kept.
        zvrt_signal_clear(sig, 0xFFFFFFFFu);
        {
            RoamingEvents ev{0x20, LWM2M_CLIENT_SIG_OUT_OF_ROAMING};
            ev.run_beside(ctx);
            EXPECT_TRUE(logged("NAS_OUT_OF_ROAMING_IND signal "));
            // The second case relies on this as well: its helper waits for in_roaming to become
            // non-zero, and a leftover value would make it send too early.
            EXPECT_EQ(lwm2m_client_app()->in_roaming, 0);
            // The primary call's loss is still there for the loop.
            EXPECT_EQ(zvrt_signal_get(sig) & 0x20u, 0x20u);
        }
        // The call-loss bit checked above is still set, and would otherwise be in the signals when
        // the second wait starts.
        zvrt_signal_clear(sig, 0xFFFFFFFFu);
        blv_uart_pending_clear();
        {
            RoamingEvents ev{LWM2M_CLIENT_SIG_RESTART, 0};
            ev.run_beside(ctx);
            // The missing line shows that the restart ended the wait, not an end of roaming, and
            // the bit must still be set for the loop to act on.
            EXPECT_FALSE(logged("NAS_OUT_OF_ROAMING_IND signal "));
            EXPECT_EQ(zvrt_signal_get(sig) & LWM2M_CLIENT_SIG_RESTART, LWM2M_CLIENT_SIG_RESTART);
        }
        zvrt_signal_clear(sig, 0xFFFFFFFFu);
        // No end of roaming was signalled in the second case, so the test resets the state itself,
        // as the helpers of other tests start from 0.
        lwm2m_client_app()->in_roaming = 0;
    });
}

}  // namespace
