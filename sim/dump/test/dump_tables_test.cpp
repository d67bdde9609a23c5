/*
 * Checks the dump-table reader against tables written word by word into the simulated chip's
 * memory. Each test starts from sim_chip_init, stores a cookie and the tables it needs, then runs
 * read_tables and compares the records or the formatted text. The cases go from a well-formed root
 * and sub-table, through cookies that hold no address, to counts and addresses that lead outside
 * memory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "hw_io.h"
#include "sim_chip.h"
#include "sim_dump_tables.h"

namespace {

// Byte-exact tables put into the chip's memory the way the firmware lays
// them out: {version, count} then 48-byte entries {id, name[32], type,
// address low, address high}.
class DumpReader : public ::testing::Test {
protected:
    // The gaps keep the first test's tables apart: two entries at kProc end at 0x80100100 + 8 + 96
    // = 0x80100168, well below kDesc.
    static constexpr uint32_t kRoot = 0x80100000;
    static constexpr uint32_t kProc = 0x80100100;
    static constexpr uint32_t kDesc = 0x80100800;

    void SetUp() override { ASSERT_EQ(sim_chip_init(nullptr), 0); }

    static void put(uint32_t pa, uint32_t v) { std::memcpy(sim_phys_to_virt(pa), &v, 4); }
    static void entry(uint32_t table, uint32_t i, uint32_t id, uint32_t type, uint32_t addr) {
        const uint32_t e = table + 8 + 48 * i;
        put(e, id);
        put(e + 36, type);
        put(e + 40, addr);
        put(e + 44, 0);
    }
};

TEST_F(DumpReader, FollowsTheCookieToTheRootAndItsTable) {
    put(SIM_DUMP_COOKIE_ADDR, kRoot);
    put(kRoot, 0x00200000);
    put(kRoot + 4, 1);
    entry(kRoot, 0, 0, 1, kProc);
    put(kProc, 0x00200000);
    put(kProc + 4, 2);
    entry(kProc, 0, 0, 0, kDesc);
    // No descriptor is written at this address; the expected text relies on the memory there
    // reading as zero.
    entry(kProc, 1, 256, 0, 0x81203000);
    // Byte offset 40 is word 10 and 48 is word 12; the length 768 prints as 0x300.
    put(kDesc + 40, 0x80100900);
    put(kDesc + 48, 768);

    const sim_dump::Tables t = sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR);
    EXPECT_EQ(sim_dump::format(t),
              "cookie 0x80100000\n"
              "root table at 0x80100000: version 0x00200000 count 0x1\n"
              "  entry id 0x00000000 type 0x1 address 0x0000000080100100\n"
              "table at 0x80100100: version 0x00200000 count 0x2\n"
              "  entry id 0x00000000 type 0x0 address 0x0000000080100800\n"
              "    descriptor word 10 0x80100900 word 12 0x00000300\n"
              "  entry id 0x00000100 type 0x0 address 0x0000000081203000\n"
              "    descriptor word 10 0x00000000 word 12 0x00000000\n");
}

TEST_F(DumpReader, ACookieWithoutAnAddressHasNoTables) {
    for (uint32_t cookie : {0u, 0x42445953u}) {
        put(SIM_DUMP_COOKIE_ADDR, cookie);
        const sim_dump::Tables t = sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR);
        EXPECT_FALSE(t.root.has_value());
        EXPECT_TRUE(t.problems.empty());
    }
    // The cookie is still the magic word from the loop's last pass.
    EXPECT_EQ(sim_dump::format(sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR)),
              "cookie 0x42445953 (\"SYDB\": no tables yet)\n");
}

// Whatever the memory holds, the reader reports it and reads nothing
// outside memory.
TEST_F(DumpReader, BadCountsAndAddressesAreReportedNotFollowedOutOfMemory) {
    put(SIM_DUMP_COOKIE_ADDR, kRoot);
    put(kRoot + 4, 1000);   // far more than any table holds
    entry(kRoot, 0, 0, 1, 0x20000000);   // nothing there
    entry(kRoot, 1, 0, 0, 0x0FFFFFF0);   // a descriptor outside memory
    const sim_dump::Tables t = sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR);
    ASSERT_TRUE(t.root.has_value());
    // The entries not written here count too, since their memory is readable.
    EXPECT_EQ(t.root->entries.size(), sim_dump::kMaxEntries);
    EXPECT_TRUE(t.root->entries[1].descriptor.empty());
    EXPECT_TRUE(t.tables.empty());
    const std::string text = sim_dump::format(t);
    EXPECT_NE(text.find("problem: table at 0x80100000 counts 0x3e8 entries, read 0x20"),
              std::string::npos) << text;
    EXPECT_NE(text.find("problem: table at 0x20000000 lies outside memory"), std::string::npos)
        << text;

    // A root table at the very end of memory: its entries run off it.
    put(SIM_DUMP_COOKIE_ADDR, 0x81FFFFF8);
    // The 8-byte header fills the last bytes of memory, so the count is readable but entry 0 would
    // start at 0x82000000.
    put(0x81FFFFFC, 1);
    const sim_dump::Tables end = sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR);
    ASSERT_TRUE(end.root.has_value());
    EXPECT_TRUE(end.root->entries.empty());
    // Reading stops at the first unreadable entry, which gives a single problem.
    EXPECT_EQ(end.problems.size(), 1u);

    // Here the cookie's own address is outside memory, so no table is tried.
    EXPECT_EQ(sim_dump::read_tables(0x20000000).problems.size(), 1u);
}

}  // namespace
