// The arguments of apps.ctl "i2c" and "spi".
#include "ctl_buses.h"

#include <gtest/gtest.h>

namespace {

using ctl_buses::I2cRequest;
using ctl_buses::SpiRequest;

// Feeds argument text to parse_i2c and parse_spi and checks the requests they fill in; no transfer
// is run. Both return whether the text was accepted and write the request and an error text
// through pointers. The i2c cases sit in a table that pairs each text with its expected fields,
// while the spi test checks one good line field by field and then a set of refusals.
TEST(CtlBuses, I2cArguments) {
    struct Case {
        const char *args;
        bool ok;
        uint32_t instance, address;
        std::vector<uint8_t> write;
        uint32_t read;
    };
    // The refused rows sit just past the limits: address 0x80 needs an eighth bit, and hex 100
    // does not fit a byte. Numbers without 0x are decimal even with a leading zero, so 010 is 10,
    // not octal 8.
    const Case cases[] = {
        {"1 0x50 write 00 41 42 43", true, 1, 0x50, {0x00, 0x41, 0x42, 0x43}, 0},
        {"1 0x50 write 00 read 3", true, 1, 0x50, {0x00}, 3},
        {"1 80 read 2", true, 1, 80, {}, 2},
        {"2 0x50 write", true, 2, 0x50, {}, 0},   // an address probe
        {"1 0x50", false, 0, 0, {}, 0},
        {"0 0x50 read 1", false, 0, 0, {}, 0},
        {"25 0x50 read 1", false, 0, 0, {}, 0},
        {"1 0x80 read 1", false, 0, 0, {}, 0},
        {"1 0x50 read 0", false, 0, 0, {}, 0},
        {"1 0x50 read 4097", false, 0, 0, {}, 0},
        {"1 0x50 write 100", false, 0, 0, {}, 0},
        {"1 0x50 write zz", false, 0, 0, {}, 0},
        {"1 0x50 write -1", false, 0, 0, {}, 0},
        {"1 0x50 read 1 extra", false, 0, 0, {}, 0},
        {"1 010 read 1", true, 1, 10, {}, 1},
        {"", false, 0, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        I2cRequest r;
        std::string error;
        ASSERT_EQ(ctl_buses::parse_i2c(c.args, &r, &error), c.ok) << error;
        // A refusal must name the usage; the row's zeros are only fillers and are not compared.
        if (!c.ok) {
            EXPECT_NE(error.find("usage: i2c"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.instance, c.instance);
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.write, c.write);
        EXPECT_EQ(r.read, c.read);
    }
}

TEST(CtlBuses, SpiArguments) {
    SpiRequest r;
    std::string error;
    ASSERT_TRUE(ctl_buses::parse_spi("1 0 a5 5a", &r, &error));
    EXPECT_EQ(r.instance, 1u);
    EXPECT_EQ(r.mode, 0u);
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0xA5, 0x5A}));
    EXPECT_EQ(ctl_buses::hex(r.bytes), "a5 5a");
    for (const char *bad : {"1 0", "1", "1 0 a5 xyz", "30 0 a5", "1 0 a5 5a5"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ctl_buses::parse_spi(bad, &r, &error));
    }
    std::string big = "1 0";
    // Builds 4097 data bytes, each well formed, so only their number can cause the refusal.
    for (int k = 0; k < 4097; ++k) big += " 00";
    EXPECT_FALSE(ctl_buses::parse_spi(big, &r, &error));
}

}  // namespace
