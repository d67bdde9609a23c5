// Finding the part, whether the NAND is served, and partitions.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "flash.h"
#include "flash_testing.h"
#include "sim_nand.h"

using flash_testing::Client;
using flash_testing::Fixture;

namespace {

// Searches the controller's operation log for an opcode together with the low eight bits of its
// address; higher address bits are masked off, so 0x120 would match 0x20. The tests use it in both
// directions, to show that a step ran and that it was skipped.
bool ran(SimNandController *nand, uint32_t op, uint32_t address_byte) {
    for (const auto &o : nand->operations()) {
        if (o.op == op && (o.address & 0xFFu) == address_byte) return true;
    }
    return false;
}

TEST(FlashIdentify, TheFittedPartIsFoundWithoutReadingAParameterPage) {
    flash_testing::run({}, [](Fixture &f) {
        Client c;
        ASSERT_EQ(c.attach_result(), DAL_SUCCESS);
        ASSERT_EQ(c.open("all"), FLASH_OK);
        const flash_info i = c.info();
        EXPECT_EQ(i.type, 2u);
        EXPECT_STREQ(i.device_name, "NAND512-B");
        EXPECT_EQ(i.maker_id, 0xEFu);
        EXPECT_EQ(i.device_id, 0xBAu);
        EXPECT_EQ(i.device_block_count, 512u);
        EXPECT_EQ(i.block_count, 512u);
        EXPECT_EQ(i.pages_per_block, 64u);
        EXPECT_EQ(i.page_size_bytes, 2048u);
        // The total counts the spare area as well: 2048 main bytes plus 64 spare bytes give 2112.
        EXPECT_EQ(i.total_page_size_bytes, 2112u);
        EXPECT_EQ(i.max_spare_udata_bytes, 16u);
        EXPECT_EQ(i.ecc_mode, uint32_t(FLASH_ECC_MAIN_SPARE));
        EXPECT_EQ(i.mibib_block, 0xFFFFFFFFu);
        // Identified by its id alone.
        EXPECT_TRUE(ran(f.nand, 0x0B, 0x00));
        // These two operations are the ones the parameter page test below expects to find, so
        // their absence here shows that path was not entered.
        EXPECT_FALSE(ran(f.nand, 0x0B, 0x20));
        EXPECT_FALSE(ran(f.nand, 0x35, 0x00));
        EXPECT_EQ(nand_onfi_detected(), 0);
        // The part's timing 416 at a scale of 100 is a wait count of 20
        // (configuration word 1 bits 17..22, as an operation gives it).
        EXPECT_EQ(c.block_state(0), uint32_t(FLASH_BLOCK_GOOD));
        EXPECT_EQ((f.nand->config_word(1) >> 17) & 0x3Fu, 20u);
        flash_info bad{};
        EXPECT_EQ(flash_get_info(c.handle(), 1, &bad), FLASH_FAIL);
        // The part's unique-id sequence reaches no register of this
        // controller: no id.
        uint8_t uid[16];
        // Starts at a non-zero value so that the 0 checked below can only come from the driver,
        // which must clear the length even when it fails.
        uint32_t uid_len = 99;
        EXPECT_EQ(flash_read_unique_id(c.handle(), uid, sizeof uid, &uid_len), FLASH_FAIL);
        EXPECT_EQ(uid_len, 0u);
    });
}

TEST(FlashIdentify, AMaker98IdIsDecoded) {
    flash_testing::Options o;
    // The part has to be filled in before the id is copied, because the copy goes through o.part.
    o.part = SimNandConfig{};
    const uint8_t id[4] = {0x98, 0xDA, 0x90, 0x15};
    memcpy(o.part->id, id, 4);
    flash_testing::run(o, [](Fixture &) {
        Client c;
        ASSERT_EQ(c.attach_result(), DAL_SUCCESS);
        ASSERT_EQ(c.open("all"), FLASH_OK);
        const flash_info i = c.info();
        EXPECT_STREQ(i.device_name, "MAKER98");
        EXPECT_EQ(i.page_size_bytes, 2048u);
        EXPECT_EQ(i.pages_per_block, 64u);
        EXPECT_EQ(i.total_page_size_bytes - i.page_size_bytes, 64u);
        // The decoded geometry multiplies out to 2048 blocks of 64 pages of 2048 bytes, which is
        // 256 MiB.
        EXPECT_EQ(i.device_block_count, 2048u);
    });
}

// A parameter page of eight 256-byte copies; the CRC of each comes from
// python3-crcmod (CRC-16, polynomial 0x8005, register 0x4F4E, MSB first).
uint16_t crcmod_crc(const uint8_t *data, size_t n) {
    // The bytes travel to Python as one hex argument, two digits each, so the 254 bytes of a
    // parameter page copy become 508 characters. The three-byte buffer holds two digits and the
    // terminator.
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", data[i]);
        hex += b;
    }
    // crcmod wants the polynomial with its top bit written out, hence 0x18005 for 0x8005;
    // rev=False selects MSB first.
    const std::string cmd = "/usr/bin/python3 -c \"import crcmod,sys;"
                            "f=crcmod.mkCrcFun(0x18005,initCrc=0x4F4E,rev=False,xorOut=0);"
                            "print(f(bytes.fromhex(sys.argv[1])))\" " + hex;
    // One more than a 16-bit CRC can be, so it marks "no result". It survives when popen fails and
    // is put back when the output holds no number; the check below then reports it.
    unsigned v = 0x10000;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        if (fscanf(p, "%u", &v) != 1) v = 0x10000;
        pclose(p);
    }
    // An EXPECT and not an ASSERT, since gtest's fatal checks return without a value and this
    // function has to return one. After a failure the caller goes on with a CRC of 0.
    EXPECT_LT(v, 0x10000u) << "python3-crcmod not available";
    return uint16_t(v);
}

// Builds one valid 256-byte copy, repeats it eight times to 2048 bytes, spoils the first and pads
// the result to a full raw page of 2112 bytes. The order matters: the CRC needs every field in
// place, and the damage must come after the copies are made or all eight would carry it.
std::vector<uint8_t> parameter_page() {
    std::vector<uint8_t> copy(256, 0);
    memcpy(&copy[0], "ONFI", 4);
    copy[6] = 0x00;                           // features: 8-bit bus
    copy[8] = 0x01;                           // optional commands
    memcpy(&copy[44], "ONFI TEST PART NAND ", 20);
    copy[64] = 0x2C;                          // maker
    const uint32_t page = 2048, spare = 64, ppb = 64, blocks = 1024;
    memcpy(&copy[80], &page, 4);
    // Only two of the four bytes are copied because the field is 16 bits wide. This takes the low
    // half, and the right value, on a little-endian host only.
    memcpy(&copy[84], &spare, 2);
    memcpy(&copy[92], &ppb, 4);
    memcpy(&copy[96], &blocks, 4);
    copy[100] = 1;                            // LUNs
    copy[112] = 4;                            // ECC bits
    // Covers bytes 0 to 253; the last two bytes hold the CRC itself, low byte first.
    const uint16_t crc = crcmod_crc(copy.data(), 254);
    copy[254] = uint8_t(crc);
    copy[255] = uint8_t(crc >> 8);
    std::vector<uint8_t> pp;
    for (int k = 0; k < 8; ++k) pp.insert(pp.end(), copy.begin(), copy.end());
    // Offset 254 lies in the first copy alone. One flipped bit there breaks the match while the
    // copy's fields stay as they were.
    pp[254] ^= 0x01;                          // the first copy's CRC is wrong
    pp.resize(4 * 528, 0xFF);
    return pp;
}

TEST(FlashIdentify, AParameterPageWithABadFirstCopyIsTakenFromTheSecond) {
    flash_testing::Options o;
    o.part = SimNandConfig{};
    const uint8_t id[4] = {0x2C, 0x11, 0x00, 0x00};
    memcpy(o.part->id, id, 4);
    o.part->parameter_page = parameter_page();
    flash_testing::run(o, [](Fixture &f) {
        Client c;
        ASSERT_EQ(c.attach_result(), DAL_SUCCESS);
        ASSERT_EQ(c.open("all"), FLASH_OK);
        const flash_info i = c.info();
        // The field is 20 characters with a trailing space; the reported name has 19, so the
        // padding is cut off.
        EXPECT_STREQ(i.device_name, "ONFI TEST PART NAND");
        EXPECT_EQ(i.maker_id, 0x2Cu);
        EXPECT_EQ(i.device_block_count, 1024u);
        EXPECT_EQ(i.pages_per_block, 64u);
        EXPECT_EQ(i.page_size_bytes, 2048u);
        EXPECT_TRUE(ran(f.nand, 0x0B, 0x20));
        EXPECT_TRUE(ran(f.nand, 0x35, 0x00));
        EXPECT_EQ(nand_onfi_detected(), 1);
    });
}

TEST(FlashIdentify, AnUnknownPartWithoutParameterPageIsNotServed) {
    flash_testing::Options o;
    o.part = SimNandConfig{};
    const uint8_t id[4] = {0x01, 0x02, 0x03, 0x04};
    memcpy(o.part->id, id, 4);
    flash_testing::run(o, [](Fixture &) {
        Client c;
        EXPECT_NE(c.attach_result(), DAL_SUCCESS);
    });
}

std::vector<uint8_t> table_with(const std::vector<sim_nand::Partition> &parts) { return sim_nand::table_bytes(parts); }

TEST(FlashIdentify, WithoutAnEfs2EntryOrWithADamagedTableTheNandIsNotServed) {
    std::vector<sim_nand::Partition> no_efs2;
    for (const auto &p : sim_nand::project_partitions()) {
        if (std::string(p.name) != "0:EFS2") no_efs2.push_back(p);
    }
    std::vector<uint8_t> damaged = sim_nand::table_bytes(sim_nand::project_partitions());
    damaged[4] ^= 0xFF;
    std::vector<uint8_t> old_version = sim_nand::table_bytes(sim_nand::project_partitions());
    old_version[8] = 3;
    // Four tables that must be refused: one without the entry, one with byte 4 inverted, one with
    // byte 8 set to 3, and an empty one. Each gets its own fixture, so no state carries over.
    for (const std::vector<uint8_t> &item : {table_with(no_efs2), damaged, old_version, std::vector<uint8_t>()}) {
        flash_testing::Options o;
        o.item9 = item;
        flash_testing::run(o, [](Fixture &f) {
            Client c;
            EXPECT_EQ(c.attach_result(), FLASH_FAIL);
            EXPECT_EQ(c.handle(), nullptr);
            // An empty log means the refusal is decided from the table alone, before even an id is
            // read.
            EXPECT_TRUE(f.nand->operations().empty());  // the array was not touched
        });
    }
    // "efs2" serves it too.
    std::vector<sim_nand::Partition> lower = no_efs2;
    // Lower case and without the "0:" prefix. The list is otherwise the one refused above, so this
    // entry alone makes the difference.
    lower.insert(lower.begin() + 3, sim_nand::Partition{"efs2", 20, 24});
    flash_testing::Options o;
    o.item9 = table_with(lower);
    flash_testing::run(o, [](Fixture &) {
        Client c;
        EXPECT_EQ(c.attach_result(), DAL_SUCCESS);
    });
}

TEST(FlashIdentify, TheSecondDeviceIdHasNoDriverBehindIt) {
    flash_testing::run({}, [](Fixture &) {
        Client other(FLASH_DEVICE_ID_OTHER);
        EXPECT_EQ(other.attach_result(), FLASH_FAIL);
        EXPECT_EQ(flash_config_get(22), 100);
        EXPECT_EQ(flash_config_get(1), 3072);
        EXPECT_EQ(flash_config_get(2), 4320);
        // A key without a value gives -1, unlike the three keys above.
        EXPECT_EQ(flash_config_get(7), -1);
    });
}

TEST(FlashPartition, NamesIgnoreALeadingZeroColonAndCaseAndTheLastReachesTheEnd) {
    std::vector<sim_nand::Partition> parts = sim_nand::project_partitions();
    // The table now holds the bare lower-case name while the test opens "0:EFS2APPS", so the match
    // has to ignore both prefix and case.
    parts.back().name = "efs2apps";
    flash_testing::Options o;
    o.item9 = sim_nand::table_bytes(parts);
    flash_testing::run(o, [](Fixture &) {
        Client c;
        ASSERT_EQ(c.attach_result(), DAL_SUCCESS);
        ASSERT_EQ(c.open("0:EFS2APPS"), FLASH_OK);
        flash_info i = c.info();
        EXPECT_EQ(i.physical_start_block, 352u);
        EXPECT_EQ(i.block_count, 160u);
        EXPECT_EQ(i.physical_start_block + i.block_count, 512u);  // reaches block 511
        ASSERT_EQ(c.open("SBL"), FLASH_OK);
        i = c.info();
        EXPECT_EQ(i.physical_start_block, 2u);
        EXPECT_EQ(i.block_count, 10u);   // the boot loader and its backup copy
        // An unknown name keeps the last window.
        EXPECT_EQ(c.open("0:NOWHERE"), FLASH_FAIL);
        // Still block 2, where "SBL" starts: a failed open must not move or clear the window of
        // the handle.
        EXPECT_EQ(c.info().physical_start_block, 2u);
        ASSERT_EQ(c.open("all"), FLASH_OK);
        EXPECT_EQ(c.info().block_count, 512u);
    });
    // A window beyond the device is refused.
    parts.back().name = "0:EFS2APPS";
    // The partition starts at block 352, so 200 blocks would end at 552 on a device of 512.
    // Attaching still succeeds; the refusal comes when the partition is opened.
    parts.back().length = 200;
    o.item9 = sim_nand::table_bytes(parts);
    flash_testing::run(o, [](Fixture &) {
        Client c;
        ASSERT_EQ(c.attach_result(), DAL_SUCCESS);
        EXPECT_EQ(c.open("0:EFS2APPS"), FLASH_FAIL);
    });
}

}  // namespace
