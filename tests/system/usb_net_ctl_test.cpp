// A USB host's own client of the data services on the running module: the
// host's DTR on the vendor-specific network function binds "DATA40_CNTL"
// through the modem's port mapper, and a python3 host on usb-net-ctl.sock
// sees its own endpoint where the modem sees the function's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

bool poll_until(const std::function<bool()> &f, int bound_ms = 20000) {
    for (int t = 0; t < bound_ms; t += 100) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
}

std::string zvmux(ChipRunner &chip) { return chip.control("zvmux\n", "modem.ctl"); }

TEST(SystemUsbNetCtl, DtrBindsTheModemChannelAndTheHostSeesItsOwnEndpoint) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_net_ctl"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_TRUE(poll_until([&] {
        return chip.control("usb\n").find("function net interface 3 usb-net.sock usb-net-ctl.sock dtr 0") != std::string::npos;
    })) << chip.control("usb\n");
    EXPECT_NE(zvmux(chip).find("zvmux unbound"), std::string::npos) << zvmux(chip);

    // Bind: the port mapper names the channel with the function's endpoint.
    EXPECT_EQ(chip.control("usb dtr net 1\n"), "ok\n");
    ASSERT_TRUE(poll_until([&] { return zvmux(chip).find("zvmux bound endpoint 5 8\n") != std::string::npos; }))
        << zvmux(chip) << chip.output();
    EXPECT_NE(chip.control("usb\n").find("usb-net-ctl.sock dtr 1"), std::string::npos);

    const system_test::Ran rw = system_test::run(chip, std::string("python3 ") + USB_NET_CTL_HOST + " " + chip.dir() + " rewrite");
    EXPECT_EQ(rw.status, 0) << rw.out << zvmux(chip);
    EXPECT_EQ(rw.out.find("FAIL"), std::string::npos) << rw.out;
    // The modem refused nothing: every endpoint reached it rewritten.
    EXPECT_NE(zvmux(chip).find(" refused 0\n"), std::string::npos) << zvmux(chip);

    // Unbind: the port mapper's close releases the channel.
    EXPECT_EQ(chip.control("usb dtr net 0\n"), "ok\n");
    ASSERT_TRUE(poll_until([&] { return zvmux(chip).find("zvmux unbound") != std::string::npos; })) << zvmux(chip);

    // A request while DTR is down binds first and is then answered.
    const system_test::Ran early = system_test::run(chip, std::string("python3 ") + USB_NET_CTL_HOST + " " + chip.dir() + " early");
    EXPECT_EQ(early.status, 0) << early.out << zvmux(chip);
    EXPECT_NE(zvmux(chip).find("zvmux bound endpoint 5 8\n"), std::string::npos) << zvmux(chip);
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// A call the host starts on its own client carries its packets on the
// function's data path: an echo written with its multiplexing header to
// usb-net.sock reaches slirp's gateway through the modem and comes back.
TEST(SystemUsbNetCtl, TheHostsOwnCallCarriesItsPingOnTheFunctionsDataPath) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_net_data"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_TRUE(poll_until([&] {
        return chip.control("usb\n").find("function net interface 3 usb-net.sock usb-net-ctl.sock dtr 0") !=
               std::string::npos;
    })) << chip.control("usb\n");
    EXPECT_EQ(chip.control("usb dtr net 1\n"), "ok\n");
    ASSERT_TRUE(poll_until([&] { return zvmux(chip).find("zvmux bound endpoint 5 8\n") != std::string::npos; }))
        << zvmux(chip) << chip.output();

    const system_test::Ran ran = system_test::run(chip, std::string("python3 ") + USB_NET_CTL_HOST + " " + chip.dir() + " data");
    EXPECT_EQ(ran.status, 0) << ran.out << zvmux(chip) << chip.control("pdn\n", "modem.ctl")
                             << chip.control("dmux\n", "modem.ctl") << chip.control("usb counters\n");
    // The call's context took the echo from the function's channel and
    // fenced nothing.
    const std::string pdn = chip.control("pdn\n", "modem.ctl");
    EXPECT_NE(pdn.find("pdn 0 internet 10.0.2.15"), std::string::npos) << pdn;
    EXPECT_NE(pdn.find("fenced 0"), std::string::npos) << pdn;
    // Nothing was lost on the host's side of the function either.
    const std::string counters = chip.control("usb counters\n");
    EXPECT_NE(counters.find("net data to-device "), std::string::npos) << counters;
    EXPECT_NE(counters.find(" lost 0\n", counters.find("net data")), std::string::npos) << counters;
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// A plain run whose PC suspended the idle bus, by itself and then by hand,
// before the host's client starts its call: the function's reads, cancelled
// by each suspend, are set up again, and the call's ping comes back whole
// with nothing lost. While the client holds the control channel (DTR) the
// host keeps the bus awake.
TEST(SystemUsbNetCtl, AfterTheBusWasSuspendedAndResumedTheHostsCallStillCarriesItsPing) {
    ChipRunner chip;
    chip.set_messages(false);
    ASSERT_TRUE(chip.start("zv_usb_net_resumed"));
    ASSERT_TRUE(chip.wait_for("apps_image: start-up ended", kBootBoundMs)) << chip.output();
    ASSERT_TRUE(poll_until([&] {
        return chip.control("usb\n").find("function net interface 3 usb-net.sock usb-net-ctl.sock dtr 0") !=
               std::string::npos;
    })) << chip.control("usb\n");
    ASSERT_EQ(chip.control("usb autosuspend 300\n"), "autosuspend 300 ms\nok\n");
    ASSERT_TRUE(poll_until([&] {
        return chip.control("usb\n").find("autosuspend 300 ms (bus suspended)\n") != std::string::npos;
    })) << chip.control("usb\n");
    ASSERT_EQ(chip.control("usb suspend\n"), "ok\n");
    ASSERT_EQ(chip.control("usb resume\n"), "ok\n");
    EXPECT_EQ(chip.control("usb dtr net 1\n"), "ok\n");
    ASSERT_TRUE(poll_until([&] { return zvmux(chip).find("zvmux bound endpoint 5 8\n") != std::string::npos; }))
        << zvmux(chip) << chip.output();
    const system_test::Ran ran = system_test::run(chip, std::string("python3 ") + USB_NET_CTL_HOST + " " + chip.dir() + " data");
    EXPECT_EQ(ran.status, 0) << ran.out << zvmux(chip) << chip.control("dmux\n", "modem.ctl")
                             << chip.control("usb counters\n");
    const std::string counters = chip.control("usb counters\n");
    EXPECT_NE(counters.find(" lost 0\n", counters.find("net data")), std::string::npos) << counters;
    EXPECT_EQ(counters.find("autosuspends 0 "), std::string::npos) << counters;
    // Held awake while the control channel is bound.
    EXPECT_EQ(chip.control("usb\n").find("(bus suspended)"), std::string::npos) << chip.control("usb\n");
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
