// The device tests' "blv_utility" rows on the live console of the whole
// chip, typed on debug UART 1 (tty/uart3) as a developer would: ping over a
// data call to the packet network's gateway, the call's interface, the I2C
// scan and deep-sleep rows, and the watchdog rows that restart the chip
// with the watchdog's reason.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::shown;
using system_test::Terminal;

constexpr int kRowBoundMs = 60000;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The console switched from AT mode into the shell, its prompt the last
// thing printed.
::testing::AssertionResult enter_shell(Terminal &console) {
    if (!console.ok()) return ::testing::AssertionFailure() << "no terminal";
    if (!system_test::poll_until(
            [&] {
                console.take();
                return console.type("blv\r") && console.wait_for("BLV_Shell> ", 2000);
            },
            kBootBoundMs))
        return ::testing::AssertionFailure() << shown(console.got());
    console.take();
    return ::testing::AssertionSuccess();
}

// What a row printed, from the typed line's echo to the next prompt, the
// line ends around it trimmed.
std::string row(Terminal &console, const std::string &line) {
    console.take();
    if (!console.type(line + "\r") || !console.wait_for("BLV_Shell> ", kRowBoundMs)) return "(no prompt) " + console.got();
    std::string out = console.take();
    out.erase(out.size() - strlen("BLV_Shell> "));
    const size_t echo = out.find(line);
    if (echo != std::string::npos) out.erase(0, echo + line.size());
    const size_t first = out.find_first_not_of("\r\n");
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of("\r\n") + 1 - first);
}

// The count the modem's packet network has sent on behalf of call 0
// ("pdn" on modem.ctl: "... tx N ...").
std::string pdn_tx(ChipRunner &chip) {
    const std::string pdn = chip.control("pdn\n", "modem.ctl");
    const size_t at = pdn.find(" tx ");
    return at == std::string::npos ? pdn : pdn.substr(at, pdn.find(' ', at + 4) - at);
}

TEST(SystemUtilityRows, PingOverADataCallThenTheBusAndSleepRows) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_util_ping"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    Terminal console(chip.dir() + "/tty/uart3");
    ASSERT_TRUE(enter_shell(console));
    ASSERT_EQ(chip.control("call up internet ipv4\n"), "call 0\ncall 0 event 1\nok\n");

    const std::string three = row(console, "blv_utility ping 10.0.2.2 -c 3");
    EXPECT_EQ(count(three, "64 bytes from 10.0.2.2: seq="), 3u) << shown(three);
    for (const char *seq : {"seq=1 time=", "seq=2 time=", "seq=3 time="})
        EXPECT_NE(three.find(seq), std::string::npos) << seq << "\n" << shown(three);
    EXPECT_EQ(three.find("Request timed out"), std::string::npos) << shown(three);
    EXPECT_NE(three.find("Min RTT "), std::string::npos) << shown(three);
    EXPECT_EQ(three.find("Min RTT 2147483647"), std::string::npos) << shown(three);

    // The detailed ping (a time-out given) answers the same way.
    const std::string detailed = row(console, "blv_utility ping 10.0.2.2 -c 2 -s 100 -w 3000");
    EXPECT_EQ(count(detailed, "100 bytes from 10.0.2.2: seq="), 2u) << shown(detailed);

    const std::string before = pdn_tx(chip);
    const std::string none = row(console, "blv_utility ping 10.0.2.2 -c 0");
    EXPECT_EQ(none, "Min RTT 2147483647 ms Avg RTT 0 ms Max RTT 0 ms") << shown(none);
    const std::string big = row(console, "blv_utility ping 10.0.2.2 -s 65536 -c 3");
    EXPECT_EQ(big, "Size should be <= 65535") << shown(big);
    EXPECT_EQ(pdn_tx(chip), before) << "a refused ping sent something";

    // The call's interface as the stack has it.
    const std::string shown_if = row(console, "blv_utility ifconfig rmnet_data0");
    EXPECT_EQ(shown_if.rfind("rmnet_data0:\n\r", 0), 0u) << shown(shown_if);
    EXPECT_NE(shown_if.find(" IPv4: 10.0.2.15  Subnet Mask: 255.255.255.0  Default Gateway: 10.0.2.2\n\r"),
              std::string::npos)
        << shown(shown_if);
    const std::string all = row(console, "blv_utility ifconfig");
    EXPECT_NE(all.find("rmnet_data0:\n\r"), std::string::npos) << shown(all);
    EXPECT_EQ(row(console, "blv_utility ifconfig nothere0"), "nothere0 does not exist");
    EXPECT_EQ(row(console, "blv_utility ifconfig rmnet_data0 10.0.2.300 255.255.255.0"), "Invalid IP address");
    EXPECT_EQ(row(console, "blv_utility ifconfig rmnet_data0 10.0.2.16 255.255.255.0 gw"), "Invalid gateway address");
    EXPECT_NE(row(console, "blv_utility ifconfig rmnet_data0 10.0.2.15").find("ifconfig [{wlan0|wlan1}"),
              std::string::npos);

    // The board's I2C bus has several devices; the scan names the first.
    const std::string scan = row(console, "blv_utility i2c scan");
    EXPECT_EQ(count(scan, "Found slave: address = 0x"), 1u) << shown(scan);
    // An action index past the three: the row's usage.
    const std::string sync = row(console, "blv_utility deepsleep_sync 3 1");
    EXPECT_NE(sync.find("deepsleep_sync <list|<index>> [1|0]"), std::string::npos) << shown(sync);
    const std::string list = row(console, "blv_utility deepsleep_sync list");
    EXPECT_EQ(list, "[0]          i2c - on\n\r[1]         uart - on\n\r[2]        uart2 - on") << shown(list);

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

TEST(SystemUtilityRows, WatchdogRowsRestartTheChipWithTheWatchdogsReason) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_util_wdt"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    {
        Terminal console(chip.dir() + "/tty/uart3");
        ASSERT_TRUE(enter_shell(console));
        ASSERT_TRUE(console.type("blv_utility wdt apcs_bite\r"));
        ASSERT_TRUE(chip.wait_for("zv_launch: chip reset (watchdog bite); restarting", kBootBoundMs))
            << chip.output();
    }
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "watchdog bite\n");
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << chip.output();

    // The board's watchdog started and never kicked.
    {
        Terminal console(chip.dir() + "/tty/uart3");
        ASSERT_TRUE(enter_shell(console));
        // Not waiting for the prompt: on a loaded machine the bite may come first.
        ASSERT_TRUE(console.type("blv_utility wdt start 2\r"));
        ASSERT_TRUE(chip.wait_for("zv_launch: chip reset (PMIC watchdog); restarting", kBootBoundMs))
            << chip.output();
    }
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "PMIC watchdog\n");
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs, 3)) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
