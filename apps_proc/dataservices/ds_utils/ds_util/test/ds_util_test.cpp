// The data services' utilities: device names, MAC text, the TLV codec, bit
// counts, log tokens and digits.
#include <gtest/gtest.h>

#include <string>

#include "ds_util.h"

namespace {

// Exercises the utilities through their plain C functions with literal inputs and no fixture. A
// failed name lookup overwrites its outputs with -1, while a failed MAC parse or TLV call leaves
// the caller's data alone, and the tests pin down both habits. The TLV test reads back the buffer
// it has just written, so its steps depend on their order. The log mask outlives a call, so it is
// compared with the value read beforehand.
TEST(DsUtil, TheFourthDataInterfaceIsMultiplexerIdFourAndBadNamesAreRefused) {
    int ep = 0, iface = 0, mux = 0;
    ASSERT_EQ(ds_get_conn_id_by_name("rmnet_data3", &ep, &iface, &mux), 0);
    EXPECT_EQ(ep, DS_EP_TYPE_BAM_DMUX);
    EXPECT_EQ(iface, 0);
    EXPECT_EQ(mux, 4);
    ASSERT_EQ(ds_get_conn_id_by_name("rmnet_data0", &ep, &iface, &mux), 0);
    EXPECT_EQ(mux, 1);
    // A letter (digit value above 15), nothing (negative), another prefix.
    for (const char *bad : {"rmnet_dataa", "rmnet_data", "rmnet0", "", "RMNET_DATA1"}) {
        // Seeded with 7 so that the -1 checks prove the failing call wrote the outputs itself, not
        // an earlier round.
        ep = iface = mux = 7;
        EXPECT_EQ(ds_get_conn_id_by_name(bad, &ep, &iface, &mux), -1) << bad;
        EXPECT_EQ(ep, -1) << bad;
        EXPECT_EQ(iface, -1) << bad;
        EXPECT_EQ(mux, -1) << bad;
    }
    EXPECT_EQ(ds_get_conn_id_by_name(nullptr, &ep, &iface, &mux), -1);
    EXPECT_EQ(ds_get_conn_id_by_name("rmnet_data1", &ep, nullptr, &mux), -1);
    EXPECT_EQ(ep, -1);
    EXPECT_EQ(mux, -1);
}

TEST(DsUtil, MacTextParsesEitherSeparatorAndRefusesTheRest) {
    uint8_t mac[6] = {};
    ASSERT_EQ(ds_mac_addr_parse("0A-1b-2C-3d-4E-5f", mac), 1);
    const uint8_t want[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(memcmp(mac, want, 6), 0);
    // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char text[18];
    ds_mac_addr_format(mac, text);
    EXPECT_STREQ(text, "0a:1b:2c:3d:4e:5f");

    const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    // The all-zero address is well formed and still refused; the others break the length, a digit
    // or a separator.
    for (const char *bad : {"00:00:00:00:00:00", "0A:1B:2C:3D:4E:5", "0A:1B:2C:3D:4E", "",
                            "0G:1B:2C:3D:4E:5F", "0A.1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F:", "0A:1B:2C:3D:4E:5FF"}) {
        // Restored each round, so a parser that stored bytes before finding the error would show:
        // "0A:1B:2C:3D:4E:5" has five good groups first.
        memcpy(mac, untouched, 6);
        EXPECT_EQ(ds_mac_addr_parse(bad, mac), 0) << bad;
        EXPECT_EQ(memcmp(mac, untouched, 6), 0) << bad;
    }
    EXPECT_EQ(ds_mac_addr_parse(nullptr, mac), 0);
}

TEST(DsUtil, TlvRoundTripsAndAShortBufferMovesNothing) {
    uint8_t buf[16] = {};
    uint8_t *w = buf;
    int32_t room = sizeof buf;
    const uint8_t value[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // One type byte, two length bytes and four of value make 7, so the room falls from 16 to 9.
    EXPECT_EQ(ds_tlv_write(&w, &room, 0x10, 4, value), 7);
    EXPECT_EQ(room, 9);
    EXPECT_EQ(buf[0], 0x10);
    EXPECT_EQ(buf[1], 4);   // little-endian length
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(ds_tlv_write(&w, &room, 0x11, 7, value), -1);   // 10 bytes needed, 9 left
    EXPECT_EQ(room, 9);
    // The refused write did not move the cursor, so this empty element starts at offset 7.
    EXPECT_EQ(ds_tlv_write(&w, &room, 0x12, 0, nullptr), 3);

    const uint8_t *r = buf;
    // Only the bytes written count, 7 + 3, not the 16 of the buffer.
    int32_t left = 10;
    uint8_t type = 0;
    uint16_t len = 0;
    const uint8_t *v = nullptr;
    EXPECT_EQ(ds_tlv_read(&r, &left, &type, &len, &v), 7);
    EXPECT_EQ(type, 0x10);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(memcmp(v, value, 4), 0);
    EXPECT_EQ(left, 3);
    EXPECT_EQ(ds_tlv_read(&r, &left, &type, &len, &v), 3);
    EXPECT_EQ(type, 0x12);
    EXPECT_EQ(left, 0);

    // Two bytes left: -1, the cursor where it was.
    const uint8_t two[2] = {1, 0};
    const uint8_t *c = two;
    int32_t n = 2;
    EXPECT_EQ(ds_tlv_read(&c, &n, &type, &len, &v), -1);
    EXPECT_EQ(c, two);
    EXPECT_EQ(n, 2);
    // A length past the end: -1 as well.
    const uint8_t over[5] = {1, 9, 0, 0, 0};
    // The header claims 9 value bytes, but only 2 follow it.
    c = over;
    n = 5;
    EXPECT_EQ(ds_tlv_read(&c, &n, &type, &len, &v), -1);
    EXPECT_EQ(c, over);
    EXPECT_EQ(n, 5);
}

TEST(DsUtil, BitsDigitsAndLogTokens) {
    EXPECT_EQ(ds_get_num_bits_set_count(0), 0);
    EXPECT_EQ(ds_get_num_bits_set_count(0x80000001u), 2);
    EXPECT_EQ(ds_get_num_bits_set_count(0xFFFFFFFFu), 32);
    EXPECT_EQ(ds_atoi("7"), 7);
    EXPECT_EQ(ds_atoi(nullptr), -1);
    EXPECT_EQ(ds_hex_to_dec('a'), 10);
    EXPECT_EQ(ds_hex_to_dec('F'), 15);
    EXPECT_EQ(ds_hex_to_dec('g'), -1);
    const uint32_t before = ds_log_get_mask();
    ds_log_set_mask("adb");
    ds_log_set_mask("nonsense");
    ds_log_set_mask(nullptr);
    EXPECT_EQ(ds_log_get_mask(), before | DS_LOG_MASK_ADB);
    ds_log_set_mask("zvxdm");
    ds_log_set_mask("stdout");
    EXPECT_EQ(ds_log_get_mask() & 0x7u, 0x7u);

    char out[8] = "xxxxxxx";
    // Eight bytes hold seven characters and the terminator, so "42-long text" is cut after "long".
    ds_format_log_msg(out, sizeof out, "%d-%s", 42, "long text");
    EXPECT_STREQ(out, "42-long");
    ds_format_log_msg(out, 0, "%d", 1);   // logged, nothing written
    EXPECT_STREQ(out, "42-long");
    ds_format_log_msg(nullptr, 8, "%d", 1);
    ds_log(0, 12, "%s", std::string(300, 'x').c_str());   // cut to 128 bytes, no overrun
}

}  // namespace
