// The connection manager against the modem's services over the real router:
// the road to an activated call, the ways back, the retry policy, and the
// module calls over the configuration store. The thread's sleeps are
// recorded instead of slept (virtual time); each test takes the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "cm_pdn.h"
#include "cm_request.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "lte_cm.h"
#include "lte_cm_testing.h"
#include "modem_data.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvmi_test_chip.h"
#include "zvmi_uim_ids.h"

namespace {

using zvmi_test::Env;

constexpr const char *kPdnConf = "/belvra_cfg/pdn_context.conf";
constexpr const char *kLteCmConf = "/belvra_cfg/lte_cm.conf";

// ---- what the thread would have slept and posted ----

struct Post {
    uint32_t id;
    std::vector<uint8_t> bytes;
};
std::vector<uint32_t> g_sleeps;
std::vector<Post> g_posts;

void record_sleep(uint32_t ticks) { g_sleeps.push_back(ticks); }
int record_post(uint32_t id, const void *payload, uint32_t length) {
    const auto *p = static_cast<const uint8_t *>(payload);
    g_posts.push_back({id, std::vector<uint8_t>(p, p + length)});
    return 0;
}

struct PdnStatus {
    std::string apn;
    uint16_t retry_index, result;
};
std::vector<PdnStatus> pdn_statuses() {
    std::vector<PdnStatus> out;
    for (const Post &p : g_posts)
        if (p.id == OEM_PDN_STATUS_MSG && p.bytes.size() == 132) {
            PdnStatus s{std::string(reinterpret_cast<const char *>(p.bytes.data())), 0, 0};
            std::memcpy(&s.retry_index, &p.bytes[128], 2);
            std::memcpy(&s.result, &p.bytes[130], 2);
            out.push_back(s);
        }
    return out;
}
size_t service_posts() {
    size_t n = 0;
    for (const Post &p : g_posts) n += p.id == OEM_PSW_IN_SERVICE_MSG;
    return n;
}

std::string printed() { return blv_uart_pending_text(); }

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A chip with the modem's services, the configuration store with its
// built-in files, the environment in user mode, and the manager started.
void run_cm(const std::function<void(Env &)> &prepare, const std::function<void(Env &)> &body) {
    efs_pending_reset();
    cms_testing_forget();
    fw_env_testing_forget();
    fw_env_testing_ram_clear();
    g_sleeps.clear();
    g_posts.clear();
    zvmi_test::run([&](Env &env) {
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        rcinit_test::TestTable table;
        timer_test::add_records(table);
        rcinit_test::start_in_kernel(table);
        netmgr_testing_reset();
        netmgr_testing_recorders_off();
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x5000));
        netmgr_dss(0);
        blv_cfg_reset_default();
        ASSERT_EQ(fw_env_core_init(fw_env_testing_ram_ops()), 0);
        ASSERT_EQ(fw_setenv("factory", "0"), 0);
        blv_debug_level_set(BLV_LOG_CM, 1);
        blv_debug_level_set(BLV_LOG_MODEM, 1);
        lte_cm_testing_reset();
        lte_cm_testing_hooks(record_sleep, record_post);
        if (prepare) prepare(env);
        blv_uart_pending_clear();
        cm_init();
        body(env);
        zvz7k_request_deactivate_pdn_connection();
        zvy5m_release_command_channel();
        lte_cm_testing_hooks(nullptr, nullptr);
        blv_debug_level_set(BLV_LOG_CM, 0);
        blv_debug_level_set(BLV_LOG_MODEM, 0);
        fw_env_core_deinit();
        netmgr_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
    });
    lte_cm_testing_reset();
    fw_env_testing_forget();
    cms_testing_forget();
}

// Steps until done() holds: false when it did not within max steps.
bool step_until(const std::function<bool()> &done, int max = 60) {
    for (int i = 0; i < max; ++i) {
        if (done()) return true;
        lte_cm_step();
    }
    return done();
}

// The modem's cell with these values.
void set_cell(Env &env, const char *mcc, const char *mnc, uint32_t cell_id, int16_t snr = 0) {
    modem_svc::CellState c = env.services.nas().cell();
    c.mcc = modem_svc::plmn_digits(mcc);
    c.mnc = modem_svc::plmn_digits(mnc);
    c.cell_id = cell_id;
    c.snr = snr;
    env.services.nas().set_cell(c);
}

bool activated() {
    for (const PdnStatus &s : pdn_statuses())
        if (s.result == 1) return true;
    return false;
}

std::string described() {
    char text[1024];
    cm_describe(text, sizeof text);
    return text;
}

TEST(LteCm, BringsTheCallUpAndFollowsTheCellAway) {
    run_cm(nullptr, [](Env &env) {
        set_cell(env, "262", "07", 4321);
        modem_svc::CellState c = env.services.nas().cell();
        c.area_code = 77;
        env.services.nas().set_cell(c);
        ASSERT_TRUE(step_until(activated)) << printed();
        ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_ACTIVE_STATE; })) << described();
        const std::string d = described();
        EXPECT_NE(d.find("state: active\n"), std::string::npos) << d;
        EXPECT_NE(d.find("mcc: 262\nmnc: 7\ncell id: 4321\ntac: 77\n"), std::string::npos) << d;
        EXPECT_EQ(d.find("wan: 0.0.0.0"), std::string::npos) << d;
        uint32_t address = 0;
        EXPECT_EQ(at_ValNetGetIpAddress(&address), 0);
        EXPECT_NE(address, 0u);
        // The reset took the radio to low power, the attach put it online.
        EXPECT_EQ(env.services.dms().operating_mode(), 0);
        EXPECT_GE(env.services.dms().operating_mode_sets(), 2u) << printed();
        // Updates go on once a second while the cell stays.
        g_sleeps.clear();
        for (int i = 0; i < 6; ++i) lte_cm_step();
        EXPECT_NE(std::count(g_sleeps.begin(), g_sleeps.end(), 100u), 0) << printed();
        EXPECT_EQ(lte_cm_testing_state(), CM_ACTIVE_STATE);
        // The updates read the signal: the modem's RSSI -65 dBm, the SNR the
        // cell was given (0) and RSRP -95 dBm.
        EXPECT_NE(described().find("rssi: -65\nsnr: 0\nrsrp: -95\n"), std::string::npos) << described();

        // The cell goes: back through inactive to the search, which waits.
        c.in_service = false;
        env.services.nas().set_cell(c);
        ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_SEARCH_STATE; })) << printed();
        for (int i = 0; i < 8; ++i) lte_cm_step();
        EXPECT_EQ(lte_cm_testing_state(), CM_SEARCH_STATE);
        EXPECT_NE(described().find("wan: 0.0.0.0"), std::string::npos);
        EXPECT_EQ(at_ValNetGetIpAddress(&address), 32);

        // It comes back: activated again.
        g_posts.clear();
        c.in_service = true;
        env.services.nas().set_cell(c);
        ASSERT_TRUE(step_until(activated)) << printed();
        EXPECT_EQ(pdn_statuses().back().retry_index, 0);
    });
}

// Brings the call up, lets the network drop it and steps until the manager
// has posted service status 4 (the call dropped).
void drop_the_active_call(Env &env) {
    ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_ACTIVE_STATE; })) << printed();
    ASSERT_TRUE(step_until([] { return printed().find("do pdn update event") != std::string::npos; }));
    g_posts.clear();
    ASSERT_TRUE(env.services.data().drop(0));
    // The worker hears of it (radio to low power) and the next update posts
    // status 4.
    ASSERT_TRUE(zvmi_test::wait_for([] { return printed().find("network lost") != std::string::npos; }, 10000))
        << printed();
    ASSERT_TRUE(step_until([] { return service_posts() >= 1; })) << printed();
    EXPECT_EQ(g_posts.front().bytes[0], 4);
}

// A customer module that sets the work mode drives the connection: the
// dropped call turns the work mode off and stays off until it is set again.
TEST(LteCm, ACallDroppedByTheNetworkStaysOffForTheModuleThatDrivesTheWorkMode) {
    run_cm(nullptr, [](Env &env) {
        EXPECT_EQ(at_setWorkMode(1), 1);
        ASSERT_NO_FATAL_FAILURE(drop_the_active_call(env));
        ASSERT_TRUE(step_until([] { return printed().find("off_event") != std::string::npos; })) << printed();
        EXPECT_EQ(lte_cm_testing_work_mode(), 0);
        EXPECT_EQ(env.services.dms().operating_mode(), 1);   // low power
        for (int i = 0; i < 20; ++i) lte_cm_step();
        EXPECT_FALSE(activated()) << printed();
        EXPECT_EQ(at_setWorkMode(1), 1);
        EXPECT_TRUE(step_until(activated)) << printed();
    });
}

// With no module driving the work mode, the dropped call comes back by
// itself: through the reset, the search and the activation, the work mode
// staying on.
TEST(LteCm, ACallDroppedByTheNetworkComesBackWhenNoModuleDrivesTheWorkMode) {
    run_cm(nullptr, [](Env &env) {
        ASSERT_NO_FATAL_FAILURE(drop_the_active_call(env));
        ASSERT_TRUE(step_until(activated)) << printed();
        EXPECT_EQ(pdn_statuses().back().retry_index, 0);
        EXPECT_EQ(lte_cm_testing_work_mode(), 1);
        EXPECT_EQ(printed().find("off_event"), std::string::npos) << printed();
        ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_ACTIVE_STATE; })) << described();
        EXPECT_EQ(env.services.dms().operating_mode(), 0);   // online
    });
}

TEST(LteCm, NonIpDownlinkBuffersGoBackThroughTheWorker) {
    run_cm(nullptr, [](Env &) {
        for (int i = 0; i < 3; ++i) {
            dss_evt_payload p{dss_netctrl_malloc(64, __LINE__), 64};
            ASSERT_NE(p.buffer, nullptr);
            cm_dss_test_cb(0, nullptr, 6, &p);
        }
        // Every buffer is given back (the leak check at exit sees any left).
        ASSERT_TRUE(zvmi_test::wait_for(
            [] {
                const std::string t = printed();
                size_t n = 0;
                for (size_t at = t.find("recv - tx_byte_release"); at != std::string::npos;
                     at = t.find("recv - tx_byte_release", at + 1))
                    ++n;
                return n == 3;
            },
            10000))
            << printed();
        EXPECT_EQ(cm_worker_notify(CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE, 0), -1);
    });
}

TEST(LteCm, ARefusingNetworkIsRetriedByThePolicyThenRestsOff) {
    run_cm(
        [](Env &env) {
            const uint16_t policy[] = {5, 10, 20};
            ASSERT_EQ(at_setPDN_RP(policy, 3), 0);
            env.services.data().detach();
        },
        [](Env &) {
            ASSERT_TRUE(step_until([] { return pdn_statuses().size() == 4; }, 80)) << printed();
            ASSERT_TRUE(step_until([] { return printed().find("pdn retry has expired") != std::string::npos; }))
                << printed();
            const std::vector<PdnStatus> s = pdn_statuses();
            ASSERT_EQ(s.size(), 4u);
            for (uint16_t i = 0; i < 4; ++i) {
                EXPECT_EQ(s[i].result, 0);
                EXPECT_EQ(s[i].retry_index, i);
            }
            // 5, 10 and 20 s between the attempts, in ticks.
            std::vector<uint32_t> waits;
            for (uint32_t t : g_sleeps)
                if (t == 500 || t == 1000 || t == 2000) waits.push_back(t);
            EXPECT_EQ(waits, (std::vector<uint32_t>{500, 1000, 2000}));
            // Resting in the off procedure every 3 s, no further attempt.
            g_sleeps.clear();
            for (int i = 0; i < 9; ++i) lte_cm_step();
            EXPECT_GE(std::count(g_sleeps.begin(), g_sleeps.end(), 300u), 2);
            EXPECT_EQ(pdn_statuses().size(), 4u);
            // The work mode off and on again starts over.
            EXPECT_EQ(at_setWorkMode(0), 0);
            ASSERT_TRUE(step_until([] { return lte_cm_testing_retry_index() == 0; }));
            EXPECT_EQ(at_setWorkMode(1), 1);
            ASSERT_TRUE(step_until([] { return pdn_statuses().size() > 4; }, 80)) << printed();
            EXPECT_EQ(pdn_statuses()[4].retry_index, 0);
        });
}

// With no module driving the work mode, retries used up on a refusing
// network start over once the network has gone and come back.
TEST(LteCm, ExpiredRetriesStartOverWhenTheNetworkComesBackAndNoModuleDrivesTheWorkMode) {
    run_cm(
        [](Env &env) {
            const uint16_t policy[] = {5};
            ASSERT_EQ(at_setPDN_RP(policy, 1), 0);
            env.services.data().detach();
        },
        [](Env &env) {
            ASSERT_TRUE(step_until([] { return printed().find("pdn retry has expired") != std::string::npos; }, 80))
                << printed();
            // Resting: the network still there, nothing starts over.
            for (int i = 0; i < 12; ++i) lte_cm_step();
            EXPECT_EQ(pdn_statuses().size(), 2u);
            // The cell goes, then comes back with the network taking calls.
            modem_svc::CellState c = env.services.nas().cell();
            c.in_service = false;
            env.services.nas().set_cell(c);
            for (int i = 0; i < 12; ++i) lte_cm_step();
            EXPECT_EQ(pdn_statuses().size(), 2u);
            env.services.data().attach();
            c.in_service = true;
            env.services.nas().set_cell(c);
            ASSERT_TRUE(step_until(activated, 80)) << printed();
            EXPECT_EQ(pdn_statuses().back().retry_index, 0);
        });
}

// PDP and authentication types outside 0..2 are refused with a line naming
// each, once however many resets read them, and the call comes up with the
// defaults (IPv4, type 0).
TEST(LteCm, OutOfRangePdnTypesAreRefusedOnceAndTheDefaultsUsed) {
    run_cm(
        [](Env &) {
            ASSERT_EQ(cms_set_int(kPdnConf, "pdpType", 9), 0);
            ASSERT_EQ(cms_set_int(kPdnConf, "authType", 7), 0);
        },
        [](Env &env) {
            ASSERT_TRUE(step_until(activated)) << printed();
            // The cell goes and comes back: a second reset reads them again.
            modem_svc::CellState c = env.services.nas().cell();
            c.in_service = false;
            env.services.nas().set_cell(c);
            ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_SEARCH_STATE; })) << printed();
            g_posts.clear();
            c.in_service = true;
            env.services.nas().set_cell(c);
            ASSERT_TRUE(step_until(activated)) << printed();
            const std::string p = printed();
            EXPECT_EQ(count_of(p, "pdn_context.conf: pdpType=9 refused (0 IPv4, 1 IPv6, 2 IPv4v6): 0 used"), 1u) << p;
            EXPECT_EQ(count_of(p, "pdn_context.conf: authType=7 refused (0, 1 or 2): 0 used"), 1u) << p;
            EXPECT_EQ(p.find("Failed to set call parameters"), std::string::npos) << p;
            EXPECT_NE(p.find("Setting family to 4!!"), std::string::npos) << p;
        });
}

TEST(LteCm, WithoutAPolicyRetriesGoOnEveryTwoSeconds) {
    run_cm([](Env &env) { env.services.data().detach(); },
           [](Env &) {
               ASSERT_TRUE(step_until([] { return pdn_statuses().size() == 5; }, 100)) << printed();
               // The search read the cell's signal though no call came up:
               // RSSI -65 dBm, SNR 12 dB (120 tenths), RSRP -95 dBm.
               EXPECT_NE(described().find("rssi: -65\nsnr: 12\nrsrp: -95\n"), std::string::npos) << described();
               const std::vector<PdnStatus> s = pdn_statuses();
               for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(s[i].retry_index, i);
               EXPECT_GE(std::count(g_sleeps.begin(), g_sleeps.end(), 200u), 4);
               EXPECT_EQ(printed().find("pdn retry has expired"), std::string::npos);
           });
}

TEST(LteCm, RoamingRefusedLoopsBetweenCheckAndSearch) {
    run_cm(
        [](Env &env) {
            ASSERT_EQ(cms_set_int(kPdnConf, "roaming_enable", 0), 0);
            modem_svc::CellState c = env.services.nas().cell();
            c.roaming = true;
            env.services.nas().set_cell(c);
        },
        [](Env &env) {
            for (int i = 0; i < 40; ++i) lte_cm_step();
            EXPECT_TRUE(pdn_statuses().empty());
            EXPECT_NE(printed().find("roaming not enable"), std::string::npos) << printed();
            EXPECT_GE(std::count(g_sleeps.begin(), g_sleeps.end(), 300u), 3);
            EXPECT_EQ(lte_cm_testing_state(), CM_SEARCH_STATE);
            // Home again: it goes on.
            modem_svc::CellState c = env.services.nas().cell();
            c.roaming = false;
            env.services.nas().set_cell(c);
            EXPECT_TRUE(step_until(activated)) << printed();
        });
}

TEST(LteCm, ACardAskingForItsPinPassesTheSimStepAndWaitsInTheSearch) {
    struct Case {
        uint8_t app_state, pin1;
        bool passes;
        const char *sim;
    };
    // PIN1 enabled and not verified (3) passes like a ready card (2); an
    // undecided card (22) stays at the SIM step, asked again every 3 s.
    for (const Case &k : {Case{2, 1, true, "sim: 2\n"}, Case{ZVMI_UIM_APP_STATE_READY, 0, true, "sim: 1\n"},
                          Case{1, 0, false, "sim: 10\n"}}) {
        run_cm(
            [&k](Env &env) {
                env.services.uim().set_apps({{ZVMI_UIM_APP_USIM, k.app_state, k.pin1}});
                modem_svc::CellState c = env.services.nas().cell();
                c.in_service = false;
                env.services.nas().set_cell(c);
            },
            [&k](Env &) {
                for (int i = 0; i < 20; ++i) lte_cm_step();
                const std::string d = described();
                EXPECT_NE(d.find(k.sim), std::string::npos) << d;
                EXPECT_EQ(at_isSimValid(), std::stoi(d.substr(d.find("sim: ") + 5)));
                if (k.passes) {
                    EXPECT_EQ(lte_cm_testing_state(), CM_SEARCH_STATE);
                    EXPECT_EQ(lte_cm_testing_next_cmd(), CM_CMD_NW_SEARCH) << printed();
                    EXPECT_EQ(printed().find("sim not ready"), std::string::npos);
                    EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 300u), 0);
                } else {
                    EXPECT_EQ(lte_cm_testing_next_cmd(), CM_CMD_GET_SIM_STATUS) << printed();
                    EXPECT_GE(std::count(g_sleeps.begin(), g_sleeps.end(), 300u), 3);
                }
                EXPECT_TRUE(pdn_statuses().empty());
            });
    }
}

TEST(LteCm, TheAttachProfileCarriesCredentialsOnlyForTheAttachApn) {
    struct Case {
        const char *apn;
        bool credentials;
    };
    for (const Case &k : {Case{"iot.example", true}, Case{"other.example", false}}) {
        SCOPED_TRACE(k.apn);
        run_cm(
            [&](Env &env) {
                env.services.data().add_apn({0, "attach.example", "", ""});
                ASSERT_EQ(cms_set_str(kPdnConf, "attach_Apn", "iot.example"), 0);
                ASSERT_EQ(cms_set_str(kPdnConf, "apn", k.apn), 0);
                ASSERT_EQ(cms_set_int(kPdnConf, "pdpType", 1), 0);
                ASSERT_EQ(cms_set_str(kPdnConf, "auth_name", "user1"), 0);
                ASSERT_EQ(cms_set_str(kPdnConf, "auth_password", "s3cret-pw"), 0);
            },
            [&](Env &env) {
                lte_cm_step();   // the reset procedure
                const auto m = env.services.data().last_apn_modify();
                ASSERT_TRUE(m.has_value()) << printed();
                EXPECT_EQ(m->new_name.value_or(""), "iot.example");
                EXPECT_EQ(m->user.has_value(), k.credentials);
                EXPECT_EQ(m->password.has_value(), k.credentials);
                // PDP type 1 (IPv6) asks for 2; IPv4v6 for 3.
                EXPECT_EQ(m->new_type.value_or(0), k.credentials ? 2 : 3);
                EXPECT_NE(printed().find("authPassword:********"), std::string::npos) << printed();
                EXPECT_EQ(printed().find("s3cret-pw"), std::string::npos);
            });
    }
}

TEST(LteCm, AResetRequestedWhileAnotherCommandIsPendingWins) {
    run_cm(nullptr, [](Env &) {
        ASSERT_EQ(cm_set_next_cmd(CM_CMD_RESET, "test"), 0);
        EXPECT_EQ(cm_set_next_cmd(CM_CMD_NW_SEARCH, "test"), -1);
        EXPECT_EQ(cm_set_next_cmd(CM_CMD_OFF, "test"), -1);
        EXPECT_EQ(lte_cm_testing_next_cmd(), CM_CMD_RESET);
        lte_cm_step();   // the inactive state starts the reset: the lock is off
        EXPECT_EQ(lte_cm_testing_next_cmd(), CM_CMD_NW_ATTACH);
        EXPECT_EQ(cm_set_next_cmd(CM_CMD_OFF, "test"), 0);
    });
}

TEST(LteCm, TheServiceInformationIsPostedOncePerChange) {
    run_cm(nullptr, [](Env &) {
        get_service_info_callback(1);
        get_service_info_callback(1);
        EXPECT_EQ(service_posts(), 1u);
        ASSERT_EQ(g_posts.back().bytes.size(), 20u);
        EXPECT_EQ(g_posts.back().bytes[0], 1);
        get_service_info_callback(0);
        EXPECT_EQ(service_posts(), 2u);
    });
}

TEST(LteCm, FactoryModeMakesNoModemRequest) {
    run_cm([](Env &) { ASSERT_EQ(fw_setenv("factory", "1"), 0); },
           [](Env &env) {
               auto taken = [&env] {
                   return env.services.nas().service().requests().size() +
                          env.services.uim().service().requests().size() +
                          env.services.dms().service().requests().size() +
                          env.services.data().wds().requests().size();
               };
               const size_t before = taken();
               for (int i = 0; i < 5; ++i) lte_cm_step();
               EXPECT_EQ(taken(), before);
               EXPECT_EQ(lte_cm_testing_next_cmd(), CM_CMD_RESET);
               EXPECT_NE(printed().find("Factory mode, stop cm fsm"), std::string::npos);
               // Back in user mode the machine runs.
               ASSERT_EQ(fw_setenv("factory", "0"), 0);
               lte_cm_step();
               EXPECT_EQ(lte_cm_testing_next_cmd(), CM_CMD_NW_ATTACH);
           });
}

// The shutdown coordinator's checker, on a thread of its own.
struct Checker {
    TX_THREAD thread;
    alignas(8) uint8_t stack[16384];
    std::atomic<int> result{1};
};

TEST(LteCm, AShutdownIsAcknowledgedByTheOffProcedure) {
    blv_power_debug_testing_forget();
    run_cm(nullptr, [](Env &) {
        ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_SEARCH_STATE; })) << printed();
        static Checker checker;
        checker.result = 1;
        ASSERT_EQ(tx_thread_create(
                      &checker.thread, "shutdown checker",
                      [](uint32_t) { checker.result = blv_shutdown_checker(); }, 0, checker.stack,
                      sizeof checker.stack, 20, 20, 0, 1),
                  TX_SUCCESS);
        ASSERT_TRUE(zvmi_test::wait_for([] { return cm_shutdown_state() == 1; }, 10000));
        EXPECT_EQ(at_setWorkMode(1), 0);
        ASSERT_TRUE(step_until([] { return cm_shutdown_state() == 2; })) << printed();
        // The coordinator has its acknowledgement on slot 2 and is done.
        ASSERT_TRUE(zvmi_test::wait_for([] { return checker.result.load() == 0; }, 10000)) << printed();
        EXPECT_EQ(at_setWorkMode(1), 0);
        EXPECT_GE(service_posts(), 1u);
        tx_thread_terminate(&checker.thread);
        tx_thread_delete(&checker.thread);
    });
    blv_power_debug_testing_forget();
}

TEST(LteCm, BandsComeFromRfid) {
    run_cm([](Env &) { ASSERT_EQ(fw_setenv("rfid", "G900W1M3M20P5n8n123456789012C2"), 0); },
           [](Env &env) {
               lte_cm_step();
               const modem_svc::NasService::SelectionPrefs p = env.services.nas().selection();
               EXPECT_EQ(p.m1_bands, (1u << 2) | (1u << 19));
               EXPECT_EQ(p.nb1_bands, 1u << 7);
               EXPECT_NE(printed().find("band token of 12 characters after n refused"), std::string::npos)
                   << printed();
           });
}

TEST(LteCm, RfidBandListsAreBoundedByTheirRoom) {
    struct Case {
        std::string text;
        uint32_t m1, nb1;
    };
    std::string many;
    for (int i = 1; i <= 25; ++i) many += "M" + std::to_string(i);
    const Case cases[] = {
        {"", 0, 0},
        {"M", 0, 0},                            // an empty token
        {"M12345678901n5", 1, 1},               // 11 characters: kept
        {"M123456789012n5", 0, 1},              // 12: refused
        {"W1G2T3C4B5", 0, 0},                   // other radios
        {many, 20, 0},                          // past the 20th: refused
        {"xM3\xffn20P", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zvz7k_band_selection sel;
        std::memset(&sel, 0xA5, sizeof sel);
        lte_cm_testing_parse_rfid(c.text.c_str(), &sel);
        EXPECT_EQ(sel.m1_count, c.m1);
        EXPECT_EQ(sel.nb1_count, c.nb1);
    }
}

// ---- module calls over the configuration store ----

std::string file_text(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "<missing>";
    std::string s(st.st_size, '\0');
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    const int32_t n = efs_read(fd, s.data(), uint32_t(s.size()));
    efs_close(fd);
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

TEST(LteCmModuleCalls, RetryPolicyEdrxAndWorkMode) {
    run_cm(nullptr, [](Env &) {
        const uint16_t policy[] = {5, 10, 20};
        ASSERT_EQ(at_setPDN_RP(policy, 3), 0);
        int num = 0;
        char text[CMS_VALUE_MAX];
        ASSERT_EQ(cms_get_int(kPdnConf, "pdn_retry_policy_num", &num), 0);
        ASSERT_EQ(cms_get_str(kPdnConf, "pdn_retry_policy", text), 0);
        EXPECT_EQ(num, 3);
        EXPECT_STREQ(text, "5,10,20");
        uint16_t two[3] = {0, 0, 0xBEEF};
        EXPECT_EQ(at_getPDN_RP(two, 2), 2);
        EXPECT_EQ(two[0], 5);
        EXPECT_EQ(two[1], 10);
        EXPECT_EQ(two[2], 0xBEEF);

        const std::string before = file_text(kLteCmConf);
        EXPECT_EQ(at_setModemeDrx(1, 16, 0), -1);
        EXPECT_EQ(at_setModemeDrx(2, 1, 0), -1);
        EXPECT_EQ(file_text(kLteCmConf), before);
        EXPECT_EQ(at_setModemeDrx(1, 9, 3), 0);
        EXPECT_NE(file_text(kLteCmConf).find("ue_edrx_cycle_length=9"), std::string::npos);

        uint32_t address = 1;
        EXPECT_EQ(at_ValNetGetIpAddress(&address), 32);   // "0.0.0.0" before a call
        EXPECT_EQ(address, 0u);
    });
}

TEST(LteCmModuleCalls, ServingCellCountsTheValuesThatAreSet) {
    run_cm(nullptr, [](Env &env) {
        set_cell(env, "460", "00", 1234, 0);
        ASSERT_TRUE(step_until([] { return lte_cm_testing_next_cmd() == CM_CMD_CHECK_ROAMING; })) << printed();
        BsidInfo b{};
        uint8_t count = 0xFF;
        at_readBsidWithNeighbor(&b, &count);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(b.mcc, 460);
        EXPECT_EQ(b.mnc, 0);
        EXPECT_EQ(b.cell_id, 1234);
        char imei[16] = {};
        at_readImei(imei);
        EXPECT_STRNE(imei, "");
        EXPECT_EQ(at_isSimValid(), 1);
    });
}

// The updates read the power of the radio in use, and the network's time
// once: posted to the module as {year - 1900, month - 1, day, hour, minute,
// second}.
TEST(LteCm, TheUpdatesReadThePowerAndPostTheNetworksTimeOnce) {
    run_cm(nullptr, [](Env &env) {
        modem_svc::CellState c = env.services.nas().cell();
        c.network_utc = 1514764800;   // 2018-01-01 00:00:00
        c.rrc_state = 1;
        c.tx_power = 187;
        c.rx_power[0] = -912;
        c.rx_tuned[0] = true;
        env.services.nas().set_cell(c);
        ASSERT_TRUE(step_until(activated)) << printed();
        ASSERT_TRUE(step_until([] { return printed().find("do pdn update event") != std::string::npos; }));
        for (int i = 0; i < 4; ++i) lte_cm_step();
        std::vector<Post> times;
        for (const Post &p : g_posts)
            if (p.id == OEM_RTC_MODEM_TIME) times.push_back(p);
        ASSERT_EQ(times.size(), 1u) << printed();
        ASSERT_EQ(times[0].bytes.size(), 24u);
        int32_t v[6];
        std::memcpy(v, times[0].bytes.data(), sizeof v);
        EXPECT_EQ(std::vector<int32_t>(v, v + 6), (std::vector<int32_t>{118, 0, 1, 0, 0, 0}));
        OemPswInfo info{};
        at_OemPswInfoGet(&info);
        EXPECT_EQ(info.tx_power, 18);
        EXPECT_EQ(info.rx_power, -91);
        // Out of traffic the last transmit power stays.
        c.rrc_state = 0;
        c.rx_power[0] = -800;
        env.services.nas().set_cell(c);
        ASSERT_TRUE(step_until([] {
            OemPswInfo i{};
            at_OemPswInfoGet(&i);
            return i.rx_power == -80;
        })) << printed();
        at_OemPswInfoGet(&info);
        EXPECT_EQ(info.tx_power, 18);
    });
}

// A module's SIM request is carried out by the worker: the card is powered
// down (absent to the SIM status) and up again, and the manager starts over.
TEST(LteCmModuleCalls, MountingTheSimSwitchesTheCardsPower) {
    run_cm(nullptr, [](Env &env) {
        ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_ACTIVE_STATE; })) << printed();
        modem_svc::UimService &uim = env.services.uim();
        at_mountSIM(0);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return !uim.powered(); }, 10000)) << printed();
        ASSERT_TRUE(zvmi_test::wait_for([] { return printed().find("Set SIM power OK") != std::string::npos; }, 10000))
            << printed();
        ASSERT_TRUE(step_until([] { return at_isSimValid() == 0; })) << described();
        EXPECT_NE(lte_cm_testing_state(), CM_ACTIVE_STATE);
        at_mountSIM(1);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return uim.powered(); }, 10000)) << printed();
        EXPECT_EQ(uim.last_hot_swap_flag(), 0);
        EXPECT_EQ(uim.power_requests(), 2u);
        EXPECT_TRUE(step_until([] { return lte_cm_testing_state() == CM_ACTIVE_STATE; })) << printed();
        EXPECT_EQ(at_isSimValid(), 1);
    });
}

uint8_t g_loaded_state = 1;
int loaded_state_query(uint8_t *priority, uint8_t *state) {
    *priority = 0;
    *state = g_loaded_state;
    return 0;
}

// While the GNSS engine holds the radio (loaded state 2 or 4) the module
// gets base id 0xFFFF instead of the cell id.
TEST(LteCmModuleCalls, TheBaseIdIsHiddenWhileTheGnssHoldsTheRadio) {
    run_cm(nullptr, [](Env &env) {
        set_cell(env, "460", "00", 1234, 0);
        ASSERT_TRUE(step_until([] { return lte_cm_testing_next_cmd() == CM_CMD_CHECK_ROAMING; })) << printed();
        zvz7k_request_set_priority_query(loaded_state_query);
        for (const auto &[state, base] : {std::pair<uint8_t, uint16_t>{0, 1234}, {1, 1234}, {2, 0xFFFF}, {3, 1234},
                                          {4, 0xFFFF}, {5, 1234}}) {
            g_loaded_state = state;
            OemPswInfo info{};
            at_OemPswInfoGet(&info);
            EXPECT_EQ(info.base_id, base) << int(state);
            EXPECT_EQ(info.mcc, 460) << int(state);
        }
        zvz7k_request_set_priority_query(nullptr);
    });
}

TEST(LteCmModuleCalls, NeighboursComeFromTheCellLocation) {
    run_cm(nullptr, [](Env &env) {
        set_cell(env, "262", "07", 4321);
        modem_svc::CellState c = env.services.nas().cell();
        c.pci = 21;
        c.earfcn = 2400;
        c.rsrp = -101;
        env.services.nas().set_cell(c);
        ASSERT_TRUE(step_until([] { return lte_cm_testing_state() == CM_ACTIVE_STATE; })) << printed();
        auto record = std::make_unique<LteNeighbours>();
        record->reserved[0] = record->reserved[1] = 0xA5A5A5A5u;
        at_readLteNeighbors(record.get());
        EXPECT_EQ(record->reserved[0], 0xA5A5A5A5u);
        EXPECT_EQ(record->mcc, 262u);
        EXPECT_EQ(record->mnc, 7u);
        ASSERT_EQ(record->lte_count, 1u);
        EXPECT_EQ(record->lte[0].cell_id, 21u);
        EXPECT_EQ(int32_t(record->lte[0].strength), -101);
        EXPECT_EQ(record->wcdma_count, 0u);
        EXPECT_NE(described().find("cell id: 4321\n"), std::string::npos);

        // The same neighbours for terrestrial positioning, one 20-byte item
        // each with the serving system's MCC, MNC, TAC and timing advance.
        static_assert(sizeof(WpnNeighbour) == 20);
        auto items = std::make_unique<WpnNeighbour[]>(WPN_NEIGHBOURS_MAX);
        uint32_t count = 0xEEEE;
        at_readLteNeighborsWPN(items.get(), &count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(items[0].mcc, 262);
        EXPECT_EQ(items[0].mnc, 7);
        EXPECT_EQ(items[0].tac, c.area_code);
        EXPECT_EQ(items[0].timing_advance, c.timing_advance);
        EXPECT_EQ(items[0].cell_id, 21);
        EXPECT_EQ(items[0].earfcn, 2400);
        EXPECT_EQ(items[0].rsrp, -101);
        EXPECT_EQ(items[0].rsrq, c.rsrq);
        at_readLteNeighborsWPN(nullptr, &count);
        at_readLteNeighborsWPN(items.get(), nullptr);
    });
}

TEST(LteCmModuleCalls, PdnSettingsAreBoundedByTheirFields) {
    run_cm(nullptr, [](Env &) {
        ModemConnInfo in{};
        in.auth_type = 1;
        std::strcpy(in.user_name, "user1");
        std::strcpy(in.password, "pw-123456");
        std::strcpy(in.apn, "iot.example");
        in.pdp_type = 2;
        in.roaming_enable = 0;
        std::strcpy(in.attach_apn, "attach.example");
        ASSERT_EQ(at_setModemConnInfo(in), 0);
        ModemConnInfo out{};
        std::memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(at_readModemConnInfo(&out), 0);
        EXPECT_EQ(out.auth_type, 1);
        EXPECT_STREQ(out.user_name, "user1");
        EXPECT_STREQ(out.password, "pw-123456");
        EXPECT_STREQ(out.apn, "iot.example");
        EXPECT_EQ(out.pdp_type, 2);
        EXPECT_EQ(out.roaming_enable, 0);
        EXPECT_STREQ(out.attach_apn, "attach.example");
        EXPECT_EQ(printed().find("pw-123456"), std::string::npos) << printed();

        // A record whose text runs over its field changes nothing.
        const std::string before = file_text(kPdnConf);
        ModemConnInfo bad = in;
        std::memset(bad.apn, 'a', sizeof bad.apn);
        EXPECT_EQ(at_setModemConnInfo(bad), -1);
        // A line end in a text would add a key of its own.
        bad = in;
        std::strcpy(bad.user_name, "u\nlte_switch=0");
        EXPECT_EQ(at_setModemConnInfo(bad), -1);
        // Types outside 0..2 are refused too.
        bad = in;
        bad.pdp_type = 9;
        EXPECT_EQ(at_setModemConnInfo(bad), -1);
        bad = in;
        bad.auth_type = 7;
        EXPECT_EQ(at_setModemConnInfo(bad), -1);
        EXPECT_EQ(file_text(kPdnConf), before);
        // A stored text longer than its field is not read past it.
        ASSERT_EQ(cms_set_str(kPdnConf, "auth_name", std::string(200, 'u').c_str()), 0);
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(at_readModemConnInfo(&out), -1);
        EXPECT_STREQ(out.user_name, "");
        EXPECT_STREQ(out.apn, "iot.example");
    });
}

}  // namespace
