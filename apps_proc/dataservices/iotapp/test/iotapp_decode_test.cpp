// The decoders of the SIM's files and the cell's MCC and MNC, against
// records written as a card and a modem store them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "iotapp_zvmi.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(IotappDecodeTest, IccidBytesBecomeTwoCharactersLowNibbleFirstAtMostThirty) {
    struct Case {
        Bytes in;
        const char *want;
    };
    const Bytes forty(40, 0x21);
    const Case cases[] = {
        {{0x98, 0x10}, "8901"},
        {{0x98, 0x10, 0x62, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0xF2}, "8901260123456789012f"},
        {{0xBA, 0xDC}, "abcd"},
        {{}, ""},
        {forty, "121212121212121212121212121212"},
    };
    for (const Case &c : cases) {
        char out[64];
        memset(out, 'x', sizeof out);
        const int n = iotapp_iccid_decode(c.in.data(), uint32_t(c.in.size()), out, sizeof out);
        EXPECT_EQ(std::string(out), c.want);
        EXPECT_EQ(n, int(strlen(c.want)));
    }
    // A small buffer cuts the text without writing past it.
    char small[5] = {'x', 'x', 'x', 'x', 'y'};
    EXPECT_EQ(iotapp_iccid_decode(forty.data(), 40, small, 4), 2);
    EXPECT_STREQ(small, "12");
    EXPECT_EQ(small[4], 'y');
}

TEST(IotappDecodeTest, ImsiStartsAtTheSecondBytesHighNibbleAndEndsAtAFiller) {
    struct Case {
        Bytes in;
        int want_n;
        const char *want;
    };
    const Case cases[] = {
        {{0x08, 0x29, 0x80, 0x31, 0x10, 0x32, 0x54, 0x76, 0x98}, 15, "208130123456789"},
        {{0x08, 0x29, 0x80, 0x31, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, 6, "208130"},
        // The length byte claims 200: the file's 5 bytes bound the read.
        {{200, 0x29, 0x80, 0x31, 0x10}, 7, "2081301"},
        // More than 15 digits: the first 15.
        {{0x0A, 0x29, 0x80, 0x31, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32}, 15, "208130123456789"},
        // A nibble that is neither a digit nor the filler: refused.
        {{0x08, 0x29, 0x80, 0x3A, 0x10}, -1, ""},
        {{0x08, 0xF9}, -1, ""},
        {{0x08}, -1, ""},
    };
    for (const Case &c : cases) {
        char out[32];
        const int n = iotapp_imsi_decode(c.in.data(), uint32_t(c.in.size()), out, sizeof out);
        EXPECT_EQ(n, c.want_n);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(IotappDecodeTest, MncOfTwoDigitsWhenTheThirdIsFillerAndDigitsOnly) {
    struct Case {
        uint8_t in[3];
        int is_mnc;
        int want_n;
        const char *want;
    };
    const Case cases[] = {
        {{'2', '0', '8'}, 0, 3, "208"}, {{'0', '1', 0xFF}, 1, 2, "01"}, {{'3', '1', '0'}, 1, 3, "310"},
        {{'2', '0', 0xFF}, 0, -1, ""},  {{0x0A, '1', 0xFF}, 1, -1, ""}, {{'1', 0x0A, '1'}, 1, -1, ""},
    };
    for (const Case &c : cases) {
        char out[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(iotapp_plmn_decode(c.in, c.is_mnc, out), c.want_n);
        EXPECT_STREQ(out, c.want);
    }
}

}  // namespace
