// The module on a simulated USB cable: enumeration at boot with the default
// composition, the capture a host tool reads, the cable's commands, a chip
// restart, a run that starts unplugged, and the USB health commands.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "chip_runner.h"
#include "hsu_ids.h"

namespace {

constexpr int kBoundMs = 60000;   // bounds only
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A host tool's reading of the capture that holds text (bounded): the host
// keeps appending to the capture while the tool reads it, and on a loaded
// machine tshark now and then reads no record of it at all and still ends
// with success; a second reading of the same file has them. The last
// reading when none holds the text.
std::string run_until(const std::string &cmd, const std::string &text, int bound_ms = 30000) {
    const int64_t deadline = system_test::now_ms() + bound_ms;
    std::string out = run(cmd);
    while (out.find(text) == std::string::npos && system_test::now_ms() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        out = run(cmd);
    }
    return out;
}

// Polls "usb" until its reply holds text (bounded).
bool usb_shows(const ChipRunner &chip, const std::string &text, int bound_ms = 20000) {
    const int64_t deadline = system_test::now_ms() + bound_ms;
    while (system_test::now_ms() < deadline) {
        if (chip.control("usb\n").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string product_line() {
    char line[64];
    std::snprintf(line, sizeof line, "vendor 0x%04x product 0x%04x", HSU_VENDOR_ID, HSU_PRODUCT_ID_DEFAULT);
    return line;
}

TEST(RunUsb, TheModuleEnumeratesAtBootAndFollowsTheCableAndAChipRestart) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    ASSERT_TRUE(usb_shows(chip, "configuration 1")) << chip.control("usb\n") << chip.output();
    const std::string usb = chip.control("usb\n");
    EXPECT_NE(usb.find("cable plugged\nspeed high\naddress "), std::string::npos) << usb;
    EXPECT_NE(usb.find(product_line()), std::string::npos) << usb;

    // The capture, as a host tool decodes it: the device descriptor and the
    // strings (the serial number is the chip's in lower-case hexadecimal).
    const std::string pcap = chip.dir() + "/usb.pcap";
    char want[64];
    std::snprintf(want, sizeof want, "0x%04x\t0x%04x\n", HSU_VENDOR_ID, HSU_PRODUCT_ID_DEFAULT);
    const std::string ids = run_until("tshark -r " + pcap + " -Y 'usb.bDescriptorType == 1 && usb.idProduct' "
                                      "-T fields -e usb.idVendor -e usb.idProduct", want);
    EXPECT_NE(ids.find(want), std::string::npos) << ids;
    const std::string strings = run_until("tshark -r " + pcap + " -T fields -e usb.bString", "1a2b3c4d");
    for (const char *s : {"Torvane, Incorporated", "Torvane Halvern RSX", "1a2b3c4d"})
        EXPECT_NE(strings.find(s), std::string::npos) << s << "\n" << strings;

    // The default composition's functions: DIAG, TRACE (bulk IN only),
    // MODEM and NET1 (each with an interrupt IN), all vendor-specific.
    EXPECT_NE(usb.find("interface 0 alt 0 class 0xff/0xff/0xff, 0x81 bulk 512, 0x01 bulk 512\n"
                       "interface 1 alt 0 class 0xff/0xff/0xff, 0x82 bulk 512\n"
                       "interface 2 alt 0 class 0xff/0xff/0xff, 0x83 interrupt 64, 0x84 bulk 512, 0x02 bulk 512\n"
                       "interface 3 alt 0 class 0xff/0xff/0xff, 0x85 interrupt 64, 0x86 bulk 512, 0x03 bulk 512\n"),
              std::string::npos)
        << usb;
    const std::string want_ifaces = "0xff 0xff 0xff 0xff\t0x81 0x01 0x82 0x83 0x84 0x02 0x85 0x86 0x03\t";
    const std::string ifaces =
        run_until("tshark -r " + pcap + " -Y 'usb.bDescriptorType == 2' -T fields -E occurrence=a "
                  "-E aggregator=' ' -e usb.bInterfaceClass -e usb.bEndpointAddress -e usb.bmAttributes",
                  want_ifaces);
    EXPECT_NE(ifaces.find(want_ifaces), std::string::npos) << ifaces;

    // Unplugged: the listeners get bus mode 5; plugged again: enumerated
    // again (the message text comes over the USB diagnostic function, so
    // it shows once the cable is back).
    EXPECT_EQ(chip.control("usb unplug\n"), "ok\n");
    EXPECT_TRUE(usb_shows(chip, "cable unplugged\nno device\n"));
    EXPECT_EQ(chip.control("usb plug\n"), "ok\n");
    EXPECT_TRUE(usb_shows(chip, "configuration 1\n")) << chip.control("usb\n") << chip.output();
    EXPECT_TRUE(chip.wait_for("ss=0: USB core 0 bus mode 5\n", kBoundMs)) << chip.output();

    // Suspend and resume on the bus.
    EXPECT_EQ(chip.control("usb suspend\n"), "ok\n");
    EXPECT_TRUE(usb_shows(chip, "configuration 1 (suspended)"));
    EXPECT_EQ(chip.control("usb resume\n"), "ok\n");
    EXPECT_EQ(chip.control("usb sideways\n"), "error: unknown usb command: sideways\n");

    // A PS_HOLD restart keeps the cable in: the device enumerates again.
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs, 2)) << chip.output();
    EXPECT_TRUE(usb_shows(chip, "configuration 1\n")) << chip.control("usb\n");
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

TEST(RunUsb, SerialFunctionsAreHostPtysAndOpeningTheModemsRaisesItsControlLines) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_tty"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    ASSERT_TRUE(usb_shows(chip, "function modem interface 2 tty/usb-modem")) << chip.control("usb\n");
    for (const char *tty : {"usb-diag", "usb-trace", "usb-modem"}) {
        EXPECT_TRUE(chip.wait_for(std::string("apps_image: serial port tty/") + tty + " -> /dev/pts/", kBoundMs)) << tty;
        char target[256] = {};
        EXPECT_GT(readlink((chip.dir() + "/tty/" + tty).c_str(), target, sizeof target - 1), 0) << tty;
        EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << tty;
    }
    {
        FILE *modem = fopen((chip.dir() + "/tty/usb-modem").c_str(), "r+");
        ASSERT_NE(modem, nullptr);
        EXPECT_TRUE(usb_shows(chip, "tty/usb-modem dtr 1 rts 1")) << chip.control("usb\n");
        chip.control("usb dtr modem 0\n");
        EXPECT_TRUE(usb_shows(chip, "tty/usb-modem dtr 0 rts 1")) << chip.control("usb\n");
        fclose(modem);
    }
    EXPECT_TRUE(usb_shows(chip, "tty/usb-modem dtr 0 rts 0")) << chip.control("usb\n");
    EXPECT_EQ(chip.control("usb dtr diag 1\n"), "error: usage: usb dtr|rts modem|modem2 0|1\n");
    // SET_CONTROL_LINE_STATE 3 on the open, 2 by hand, 0 on the close.
    const std::string lines = run("tshark -r " + chip.dir() + "/usb.pcap -Y 'usb.setup.bRequest == 0x22' "
                                  "-T fields -e usb.setup.wValue");
    EXPECT_EQ(lines, "0x0003\n0x0002\n0x0000\n");
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

TEST(RunUsb, ARunStartedUnpluggedEnumeratesOnlyOnceTheCableIsIn) {
    ChipRunner chip;
    TempDir tmp("zv_usb_unplugged");
    const std::string dir = tmp.path() + "/run";
    ASSERT_TRUE(chip.start_in(dir, {"--usb-unplugged"}));
    // The message text comes over the USB diagnostic function: not yet.
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(chip.control("usb\n"), "cable unplugged\nno device\nok\n");
    EXPECT_EQ(run("tshark -r " + dir + "/usb.pcap -T fields -e frame.number | wc -l"), "0\n");
    EXPECT_EQ(chip.control("usb plug\n"), "ok\n");
    EXPECT_TRUE(usb_shows(chip, "configuration 1\n")) << chip.control("usb\n");
    EXPECT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

TEST(RunUsb, HealthCommandsAnswerAndAnEventTheStateMachineCannotTakeIsRefused) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_health"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    ASSERT_TRUE(usb_shows(chip, "configuration 1")) << chip.control("usb\n");
    const std::string client = std::string(DIAG_CLIENT_BIN) + " --hex --port " + chip.dir() + "/tty/usb-diag ";
    // 2262: the header and six counters, 28 bytes.
    const std::string counters = run(client + "\"4b 4b u16:2262\"");
    EXPECT_EQ(counters.rfind("4b 4b d6 08 ", 0), 0u) << counters;
    EXPECT_EQ(counters.size(), 28u * 3) << counters;   // "xx " per byte, the last with its newline
    // Host ready rising while configured, and an unknown id: error 20.
    EXPECT_EQ(run(client + "\"4b 4b u16:2258 u32:0x00010001\""), "14 4b 4b d2 08 01 00 01 00\n");
    EXPECT_EQ(run(client + "\"4b 4b u16:2258 u32:11\""), "14 4b 4b d2 08 0b 00 00 00\n");
    EXPECT_EQ(run(client + "\"4b 4b u16:2260\""), "4b 4b d4 08 00\n");
    // The device stays configured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(chip.control("usb\n").find("configuration 1\n"), std::string::npos);
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

// The cable pulled and put back before the chip has served the first change,
// while the core sleeps in a suspend and while it is awake: the device comes
// back every time. The USB supply's power pin follows the cable. The network
// socket drops what is sent while no standard-ECM function is on the bus.
TEST(RunUsb, QuickReplugsReconnectEveryTimeAndThePowerPinFollowsTheCable) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_replug"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    ASSERT_TRUE(usb_shows(chip, "configuration 1\n")) << chip.control("usb\n");
    EXPECT_NE(chip.control("gpio 29\n").find("output 1"), std::string::npos) << chip.control("gpio 29\n");
    // ZV_USB_REPLUGS sets the count (by hand: 100).
    const long asked = system_test::env_number("ZV_USB_REPLUGS", 12);
    const int cycles = asked > 0 ? int(asked) : 12;
    for (int i = 0; i < cycles; ++i) {
        const bool suspended = i % 3 != 2;
        if (suspended) {
            ASSERT_EQ(chip.control("usb suspend\n"), "ok\n");
            // Past the low-power entry's second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200 + 50 * (i % 4)));
        }
        EXPECT_EQ(chip.control("usb unplug\nusb plug\n"), "ok\nok\n");
        ASSERT_TRUE(usb_shows(chip, "configuration 1\n", 30000))
            << "replug " << i << (suspended ? " while suspended" : "") << "\n"
            << chip.control("usb\n") << chip.control("usb log\n") << chip.output();
    }
    // Each enumeration succeeded at its first attempt, as on a PC.
    const std::string counters = chip.control("usb counters\n");
    EXPECT_NE(counters.find(" first-attempt failures 0 "), std::string::npos) << counters << chip.output();
    // A capture a dissector reads without complaint.
    EXPECT_EQ(run("tshark -r " + chip.dir() + "/usb.pcap -Y _ws.malformed"), "");
    // IN requests stay pending as a PC keeps them: one is cancelled only
    // when its device goes away, so no endpoint of one enumeration (one
    // device address) has more than one cancelled completion.
    const std::string cancelled = run("tshark -r " + chip.dir() +
                                      "/usb.pcap -Y 'usb.urb_status == -2' -T fields -e usb.device_address "
                                      "-e usb.endpoint_address");
    EXPECT_NE(cancelled, "") << "the unplugs cancel the pending IN requests";
    std::istringstream lines(cancelled);
    std::set<std::string> seen;
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(seen.insert(l).second) << "cancelled again: " << l;
    // Out long enough for low-power mode: the supply is off, and on again
    // with the cable.
    EXPECT_EQ(chip.control("usb unplug\n"), "ok\n");
    bool off = false;
    for (int i = 0; i < 100 && !off; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        off = chip.control("gpio 29\n").find("output 0") != std::string::npos;
    }
    EXPECT_TRUE(off) << chip.control("gpio 29\n");
    EXPECT_EQ(chip.control("usb plug\n"), "ok\n");
    EXPECT_TRUE(usb_shows(chip, "configuration 1\n", 30000)) << chip.control("usb\n") << chip.output();
    EXPECT_NE(chip.control("gpio 29\n").find("output 1"), std::string::npos);

    // No standard-ECM function: the vendor-specific network function takes
    // usb-net.sock, and a datagram of zeros (mux id 0, no call's) reaches
    // it and its capture (link type 147, "USER 0") and resets nothing.
    const std::string sock = chip.dir() + "/usb-net.sock";
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", sock.c_str());
    const char frame[60] = {};
    EXPECT_EQ(sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), ssize_t(sizeof frame));
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string info = run("capinfos -E -c " + chip.dir() + "/usb-net.pcap");
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of packets:   1"), std::string::npos) << info;
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

}  // namespace
