// Chip information from the revision registers.
#include "chipinfo.h"

#include <gtest/gtest.h>

#include "dalsys_test_chip.h"

namespace {

// Expected values are written out: the chip's revision register reads
// 0x102300E1 (version id 1, part number 0x230, maker id 0x70), and the chip
// table gives that part number chip id 0xC2 and family 99.
TEST(ChipInfo, IdentityOfTheRunningChip) {
    struct row {
        uint32_t soc_version, version;
    };
    // A major of 0 reads as 1.
    for (const row r : {row{0x20130100, 0x00010000}, row{0x20130001, 0x00010001},
                        row{0x20130203, 0x00020003}}) {
        SCOPED_TRACE(r.soc_version);
        dalsys_test::g_soc_version.value_ = r.soc_version;
        dalsys_test::run([&] {
            dal_device_handle h = nullptr;
            ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h), DAL_SUCCESS);
            uint32_t v = 0;
            ASSERT_EQ(chipinfo_get_chip_version(h, &v), DAL_SUCCESS);
            EXPECT_EQ(v, r.version);
            ASSERT_EQ(chipinfo_get_chip_id(h, &v), DAL_SUCCESS);
            EXPECT_EQ(v, 0x00C2u);   // the part number's entry in the chip table
            ASSERT_EQ(chipinfo_get_raw_part_number(h, &v), DAL_SUCCESS);
            EXPECT_EQ(v, 0x0230u);   // bits 27..12 of the revision word 0x102300E1
            ASSERT_EQ(chipinfo_get_raw_version(h, &v), DAL_SUCCESS);
            EXPECT_EQ(v, 1u);        // bits 31..28 of the revision word
            ASSERT_EQ(chipinfo_get_chip_family(h, &v), DAL_SUCCESS);
            EXPECT_EQ(v, 99u);
            ASSERT_EQ(chipinfo_get_modem_support(h, &v), DAL_SUCCESS);
            EXPECT_EQ(v, 0xFFu);
            char name[4];
            ASSERT_EQ(chipinfo_get_chip_name(h, name, sizeof name), DAL_SUCCESS);
            EXPECT_STREQ(name, "RDX");
            EXPECT_EQ(shared_imem_get_base(), shared_imem_block() + 0x728);
            EXPECT_NE(shared_imem_block(), nullptr);
            dal_device_detach(h);
        });
    }
    dalsys_test::g_soc_version.value_ = dalsys_test::k_soc_version;
}

}  // namespace
