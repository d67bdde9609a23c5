// The device mapper on the running module: after the first boot the image's
// control socket lists the port map, and a request the mapper must refuse
// gets an error reply and changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "chip_runner.h"

namespace {


using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;

TEST(SystemRdm, AfterTheFirstBootTheMapListsTheDefaultsAndAnUnknownDeviceChangesNothing) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_rdm"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    // No port map yet: the mapper writes one from its tables.
    EXPECT_NE(r.output().find("rdm: rdm_config.csv not read, error 1002: written from the table"),
              std::string::npos)
        << r.output();

    // The defaults hold: the diagnostic service on the USB diagnostic
    // function, the dial-up service (the tethering bridge) on the modem
    // function. The default composition has no second modem function, so
    // that open failed and device 5 lost its current service.
    ASSERT_TRUE(r.wait_for("apps_image: diagnostic port on tty/usb-diag", kBootBoundMs)) << r.output();
    const std::string map = r.control("rdm\n");
    for (const char *line : {
             "device 4 \"USB CDC\" port 0x201: current RDM_DUN_SRVC, default RDM_DUN_SRVC\n",
             "device 5 \"USB CDC2\" port 0x21b: current none, default RDM_DUN_SRVC\n",
             "device 7 \"USB DIAG\" port 0x202: current RDM_DIAG_SRVC, default RDM_DIAG_SRVC\n",
         })
        EXPECT_NE(map.find(line), std::string::npos) << line << map;
    EXPECT_EQ(map.substr(map.size() - 3), "ok\n") << map;
    EXPECT_EQ(map.find("device 1 "), std::string::npos) << map;   // UART1: no service
    EXPECT_EQ(map.find("device 2 "), std::string::npos) << map;   // UART2: no service

    const std::string refused = r.control("rdm assign RDM_DIAG_SRVC 200\n");
    EXPECT_EQ(refused, "error: rdm_assign_port status -1 (failed)\n");
    EXPECT_EQ(r.control("rdm assign RDM_NO_SRVC 7\n"), "error: unknown service \"RDM_NO_SRVC\"\n");
    EXPECT_EQ(r.control("rdm\n"), map);

    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
