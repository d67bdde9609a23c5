// The network manager in the running module: its start-up task reads the
// start files seeded under /datatx with the factory-image tool and says in
// the boot log what it found; a host reads the reserved port range with
// "AT$ZVEMBP?" on the bridged UART.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"
#include "factory_image.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;
constexpr char kUp[] = "ss=65: Net manager executive control module successfully initialized!";
constexpr char kStart[] = "ss=65: netmgr_process_apps_emb_port_filter_list:  Start Port : 50000";
constexpr char kIpv6[] = "ss=65: Internal IPv6 enabled";

TEST(SystemNetmgr, TheBootLogShowsTheManagerUpAndTheSeededPortRange) {
    TempDir tmp("zv_netmgr_boot");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    ASSERT_EQ(mkdir(seed.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((seed + "/datatx").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    std::ofstream(seed + "/datatx/apps_emb_port_filter_list", std::ios::binary) << "50000-50999";
    std::ofstream(seed + "/datatx/enable_internal_ipv6", std::ios::binary) << "1";
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    // The task hand-shakes with start-up first and then does its work, so
    // its lines may come after the start-up's end.
    ASSERT_TRUE(r.wait_for(kUp, kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for(kStart, kBootBoundMs)) << r.output();
    EXPECT_EQ(count(r.output(), kUp), 1u) << r.output();
    EXPECT_EQ(count(r.output(), kStart), 1u) << r.output();
    EXPECT_EQ(count(r.output(), kIpv6), 1u) << r.output();

    ASSERT_EQ(system_test::dial_up_on_uart1(r), "rdm_assign_port status 0 (done)\nok\n");
    ASSERT_TRUE(system_test::poll_until([&] {
        return r.control("atfwd\n", "modem.ctl").find("name $ZVEMBP\n") != std::string::npos;
    })) << r.control("atfwd\n", "modem.ctl");
    {
        system_test::Terminal term(r.dir() + "/tty/uart1");
        ASSERT_TRUE(term.ok());
        ASSERT_TRUE(term.type("AT$zvembp?\r"));
        EXPECT_TRUE(term.wait_for("\r\n$ZVEMBP:50000-50999 \r\n\r\nOK\r\n", 10000, true))
            << system_test::shown(term.got());
    }
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemNetmgr, TheModemServesTheDataServicesAndThePortMapperHasTheManagersClient) {
    TempDir tmp("zv_netmgr_dpm");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(kUp, kBootBoundMs)) << r.output();
    const std::string router = r.control("router\n", "modem.ctl");
    // Wireless data, data format, port mapper, filters, non-IP, internal IPv6.
    for (const char *server : {"server 1 1 ", "server 26 1 ", "server 47 1 ", "server 48 1 ", "server 72 1 ",
                               "server 73 1 "})
        EXPECT_NE(router.find(server), std::string::npos) << server << "\n" << router;
    // The start-up opened the data port: the port mapper has one client.
    EXPECT_TRUE(system_test::poll_until([&] {
        return r.control("service\n", "modem.ctl").find("service 0x2F dpm up clients 1\n") != std::string::npos;
    })) << r.control("service\n", "modem.ctl");
    EXPECT_EQ(r.control("cell\n", "modem.ctl"),
              "radio lte m1 in service mcc 208 mnc 01 tac 10779 ci 1715004 rsrp -95 rsrq -10 roaming off\n"
              "cell attached\nok\n");
    // The harness knobs of one message, shown by the listing and undone.
    EXPECT_EQ(r.control("service 1 fail 0x20 25\n", "modem.ctl"), "service 1 fail 32 25\nok\n");
    EXPECT_EQ(r.control("service 1 delay 0x22 500\n", "modem.ctl"), "service 1 delay 34 500\nok\n");
    // Device information's start-up keeps one wireless-data client open.
    std::string knobs;
    EXPECT_TRUE(system_test::poll_until([&] {
        knobs = r.control("service\n", "modem.ctl");
        return knobs.find("service 0x01 wds up clients 1 fail 32 25 delay 34 500\n") != std::string::npos;
    })) << knobs;
    EXPECT_EQ(r.control("service 1 fail 0x20\n", "modem.ctl").rfind("error: usage: service <id> fail", 0), 0u);
    EXPECT_EQ(r.control("service 1 delay 0x22 600001\n", "modem.ctl").rfind("error: usage: service", 0), 0u);
    EXPECT_EQ(r.control("service 1 fail 0x20 0\n", "modem.ctl"), "service 1 fail 32 0\nok\n");
    EXPECT_EQ(r.control("service 1 delay 0x22 0\n", "modem.ctl"), "service 1 delay 34 0\nok\n");
    EXPECT_EQ(r.control("service\n", "modem.ctl").find(" fail "), std::string::npos);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
