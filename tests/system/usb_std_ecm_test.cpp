// The standard-ECM composition on the running module: the function is held
// off the bus until a data service opens its control port, and the port
// map gives that port to the control relay at boot, so a run with
// composition 15 enumerates it and the host joins it to usb-net.sock.
#include <gtest/gtest.h>

#include <string>

#include "at_terminal.h"
#include "chip_runner.h"
#include "factory_image.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

TEST(SystemUsbStdEcm, CompositionFifteenEnumeratesAtBootWithItsNetworkSocket) {
    TempDir tmp("zv_usb_std_ecm");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = system_test::seed_usb_composition(tmp.path(), 15);
    ASSERT_FALSE(run.empty());
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(system_test::poll_until([&] {
        return r.control("usb\n").find(" usb-net.sock\n") != std::string::npos;
    })) << r.control("usb\n") << r.control("rdm\n");
    const std::string usb = r.control("usb\n");
    // The communication interface of CDC ECM, its data interface at alternate 1.
    EXPECT_NE(usb.find("interface 1 alt 0 class 0x02/0x06/"), std::string::npos) << usb;
    EXPECT_NE(usb.find("function net interface 1 usb-net.sock\n"), std::string::npos) << usb;
    EXPECT_NE(usb.find("interface 2 alt 1 class 0x0a/0x00/0x00"), std::string::npos) << usb;
    EXPECT_NE(r.control("rdm\n").find("device 11 \"USB NET WWAN\" port 0x307: current RDM_DATA_WWAN_SRVC"),
              std::string::npos)
        << r.control("rdm\n");
    EXPECT_EQ(r.output().find("chip reset"), std::string::npos) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
