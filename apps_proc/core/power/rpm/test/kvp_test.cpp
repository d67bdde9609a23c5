// Key-value streams: the bytes a power-processor request carries.
#include <gtest/gtest.h>

#include <cstring>

#include "kvp.h"
#include "glink_test_chip.h"

namespace {

// Walks one stream through its life: pairs are put and compared byte for byte, read back in order,
// rewound, then replaced by adopted bytes, cleared and filled again. The steps share one stream
// and its read position, so their order matters.
TEST(KvpTest, PairsArePaddedReadBackAndAdopted) {
    rpm_test::run([](rpm_test::Env &) {
        kvp_t *k = kvp_create(4);   // grows
        ASSERT_NE(k, nullptr);
        const uint8_t three[3] = {1, 2, 3};
        kvp_put(k, 0x11, 3, three);
        kvp_put(k, 0x22, 0, nullptr);
        // The first pair is 8 bytes of key and length plus 3 value bytes padded to 4; the empty
        // value adds its 8 alone.
        ASSERT_EQ(kvp_raw_size(k), 12u + 8);
        const uint8_t expect[] = {0x11, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0x22, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(kvp_raw_bytes(k), expect, sizeof expect), 0);
        uint32_t key = 0, len = 0;
        const uint8_t *v = nullptr;
        ASSERT_EQ(kvp_get(k, &key, &len, &v), 1);
        EXPECT_EQ(key, 0x11u);
        EXPECT_EQ(len, 3u);
        EXPECT_EQ(v[2], 3);
        ASSERT_EQ(kvp_get(k, &key, &len, &v), 1);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(kvp_get(k, &key, &len, &v), 0);
        kvp_reset(k);
        EXPECT_EQ(kvp_get(k, &key, &len, &v), 1);
        // A pair whose length runs past the stream is no pair.
        const uint8_t cut[] = {0x33, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4};
        kvp_adopt(k, sizeof cut, cut);
        EXPECT_EQ(kvp_raw_bytes(k), cut);
        // The length word claims 9 bytes but 4 follow it.
        EXPECT_EQ(kvp_get(k, &key, &len, &v), 0);
        kvp_put(k, 1, 1, three);   // adopted bytes are not appended to
        EXPECT_EQ(kvp_raw_size(k), sizeof cut);
        kvp_clear(k);
        EXPECT_EQ(kvp_raw_size(k), 0u);
        kvp_put(k, 1, 1, three);
        EXPECT_EQ(kvp_raw_size(k), 12u);
        kvp_destroy(k);
    });
}

}  // namespace
