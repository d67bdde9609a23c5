// The boot loader's PBS information in the driver framework's global
// context, one row per PMIC.
#include <gtest/gtest.h>

#include <cstring>

#include "dal_glb_ctx.h"
#include "pmapp_battery.h"
#include "smem_test_chip.h"

namespace {

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

TEST(PbsInfo, RowsOfTheBootLoadersRecord) {
    smem_test::run([](smem_test::Chip &) {
        pm_pbs_info_forget();
        ASSERT_EQ(dal_glb_ctx_init(), 0);
        pm_pbs_info info{};
        // No record yet: looked up once, and kept as missing.
        EXPECT_EQ(pm_get_pbs_info(0, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        pm_pbs_info_forget();
        // Two rows: PMIC 0 sound, PMIC 1 with a check word out of range.
        dal_glb_ctx_header *rec = nullptr;
        ASSERT_EQ(dal_glb_ctx_alloc("PM_PBS_INFO", 32 + 2 * 40, 0, &rec), 0);
        auto *row = reinterpret_cast<uint8_t *>(rec) + 32;
        put32(row, 0x1234);
        for (uint8_t i = 0; i < 12; ++i) row[4 + i] = uint8_t(0xA0 + i);
        for (uint32_t i = 0; i < 6; ++i) put32(row + 16 + 4 * i, 100 + i);
        put32(row + 40, 0x10000);
        ASSERT_EQ(pm_get_pbs_info(0, &info), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(info.bytes[0], 0xA0);
        EXPECT_EQ(info.bytes[11], 0xAB);
        EXPECT_EQ(info.words[0], 100u);
        EXPECT_EQ(info.words[5], 105u);
        EXPECT_EQ(pm_get_pbs_info(1, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);   // check word
        put32(row + 40, 0);
        EXPECT_EQ(pm_get_pbs_info(1, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        // Past the record's end, past the last PMIC, no output.
        EXPECT_EQ(pm_get_pbs_info(2, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(pm_get_pbs_info(7, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(pm_get_pbs_info(0, nullptr), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        pm_pbs_info_forget();
    });
}

}  // namespace
