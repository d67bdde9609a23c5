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
    EXPECT_EQ(r.control("i2c 1 0x51 read 1\n"), "result 268435464 written 0 read 0\nok\n");
    EXPECT_EQ(r.control("i2c 13 0x50 read 1\n"), "result -60004 written 0 read 0\nok\n");
    EXPECT_EQ(r.control("spi 1 0 a5 5a\n"), "result 0 written 2 read 2\na5 5a\nok\n");
    EXPECT_EQ(r.control("spi 1 4 a5\n"), "result -70002 written 0 read 0\nok\n");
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

}  // namespace
