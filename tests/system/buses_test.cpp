// The buses as a new user drives them through the run command's control
// socket: bytes written over I2C to the register device come back, an SPI
// transfer on the loop-back slave returns what went out, and the PMIC,
// now behind the arbiter and the SPMI bus, still gives the clock, sees the
// cable and takes PS_HOLD.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 90000;   // bounds only: a stuck run fails, never waits for ever
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

std::string utc_date(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char b[16];
    strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return b;
}

TEST(SystemBuses, I2cSpiAndThePmicBehindTheArbiter) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_buses"));
    ASSERT_TRUE(r.wait_for(kBooted, kBoundMs)) << r.output();

    EXPECT_EQ(r.control("i2c 1 0x50 write 00 41 42 43\n"), "result 0 written 4 read 0\nok\n");
    EXPECT_EQ(r.control("i2c 1 0x50 write 00 read 3\n"), "result 0 written 1 read 3\n41 42 43\nok\n");
    // No slave at 0x51: its address is not acknowledged (0x10000008).
    EXPECT_EQ(r.control("i2c 1 0x51 read 1\n"),
              "result 268435464 (address not acknowledged) written 0 read 0\nok\n");
    EXPECT_EQ(r.control("i2c 13 0x50 read 1\n"), "result -60004 (no device on the instance) written 0 read 0\nok\n");
    EXPECT_EQ(r.control("spi 1 0 a5 5a\n"), "result 0 written 2 read 2\na5 5a\nok\n");
    EXPECT_EQ(r.control("spi 1 4 a5\n"), "result -70002 (bad instance, mode or buffer) written 0 read 0\nok\n");
    EXPECT_EQ(r.control("i2c 1 0x50 write zz\n"),
              "error: bad byte \"zz\": usage: i2c N ADDR [write HEX...] [read COUNT]\n");

    // The PMIC's clock gave today's date to the stamps, over the bus.
    const std::string spmi = r.control("spmi\n");
    EXPECT_NE(spmi.find("spmi: initialised, owner 0, interrupts on"), std::string::npos) << spmi;
    EXPECT_NE(spmi.find("failures: 0\n"), std::string::npos) << spmi;
    const std::string today = utc_date(time(nullptr));
    EXPECT_NE(r.output().find("\n" + today), std::string::npos) << r.output();
    // The cable the host plugged at boot was seen (VBUS through the PMIC):
    // the host configured the device.
    bool configured = false;
    for (int k = 0; k < 400 && !configured; ++k) {
        configured = r.control("usb\n").find("configuration 1") != std::string::npos;
        if (!configured) usleep(50000);
    }
    EXPECT_TRUE(configured) << r.control("usb\n");

    // PS_HOLD: the chip restarts and comes up again, its bus as before.
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kBooted, kBoundMs, 2)) << r.output();
    EXPECT_EQ(r.control("i2c 1 0x50 write 10 7e\n"), "result 0 written 2 read 0\nok\n");
    EXPECT_EQ(r.control("i2c 1 0x50 write 10 read 1\n"), "result 0 written 1 read 1\n7e\nok\n");
    EXPECT_EQ(r.output().find("fatal error"), std::string::npos) << r.output();
    EXPECT_NE(r.stop(kBoundMs), -1) << r.output();
}

// Polls a control socket until its reply to request holds text (bounded).
bool shows(ChipRunner &r, const std::string &request, const std::string &text, const char *socket) {
    for (int k = 0; k < 400; ++k) {
        if (r.control(request, socket).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

// I2C instance 2 and SPI instance 2 are one serial engine: the
// accelerometer (0x19) on its I2C bus, the loop-back slave on its SPI bus,
// the charger that sees the cable on its I2C bus too. Each protocol finds
// the engine as it needs it after the other's transfers.
TEST(SystemBuses, I2cAndSpiTakeTurnsOnOneSerialEngine) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_bus_turns"));
    ASSERT_TRUE(r.wait_for(kBooted, kBoundMs)) << r.output();

    const std::string who = "result 0 written 1 read 1\n33\nok\n";
    EXPECT_EQ(r.control("i2c 2 0x19 write 0f read 1\n"), who);
    for (const char *bytes : {"01 02 03", "a5 5a c3 3c 00 ff"}) {
        const std::string sent = bytes;
        EXPECT_EQ(r.control("spi 2 0 " + sent + "\n"),
                  "result 0 written " + std::to_string((sent.size() + 1) / 3) + " read " +
                      std::to_string((sent.size() + 1) / 3) + "\n" + sent + "\nok\n");
        EXPECT_EQ(r.control("i2c 2 0x19 write 0f read 1\n"), who);
    }
    EXPECT_EQ(r.control("spi 2 3 7e\n"), "result 0 written 1 read 1\n7e\nok\n");
    // Each transfer's open cast the SPI's bandwidth vote (master 41) and
    // its close took it back: the power processor saw the master's votes.
    EXPECT_TRUE(shows(r, "powerproc\n", " bmas 41 ", "modem.ctl")) << r.control("powerproc\n", "modem.ctl");
    // The accelerometer's self test, a run of I2C transfers, passes.
    // The console takes lines once its thread has registered its groups.
    std::string self;
    for (int k = 0; k < 300; ++k) {
        self = r.control("shell blv_utility acc3d_selftest\n");
        if (self.find("did not take the line") == std::string::npos) break;
        usleep(100000);
    }
    EXPECT_NE(self.find("self test pass"), std::string::npos) << self;
    EXPECT_NE(self.find("result 0\n"), std::string::npos) << self;
    // The charger, read over the same engine, follows the cable.
    EXPECT_EQ(r.control("spi 2 1 11 22\n"), "result 0 written 2 read 2\n11 22\nok\n");
    EXPECT_EQ(r.control("usb unplug\n"), "ok\n");
    EXPECT_TRUE(shows(r, "pmic-usb\n", "pmic-usb presence 1 vbus 0", "modem.ctl"))
        << r.control("pmic-usb\n", "modem.ctl");
    EXPECT_EQ(r.control("spi 2 0 44\n"), "result 0 written 1 read 1\n44\nok\n");
    EXPECT_EQ(r.control("usb plug\n"), "ok\n");
    EXPECT_TRUE(shows(r, "pmic-usb\n", "pmic-usb presence 1 vbus 1", "modem.ctl"))
        << r.control("pmic-usb\n", "modem.ctl");
    EXPECT_EQ(r.control("i2c 2 0x19 write 0f read 1\n"), who);
    EXPECT_EQ(r.output().find("fatal error"), std::string::npos) << r.output();
    EXPECT_NE(r.stop(kBoundMs), -1) << r.output();
}

}  // namespace
