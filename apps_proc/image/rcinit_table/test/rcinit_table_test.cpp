/*
 * Checks the start-up table's look-ups by name and by function pointer, both with the system's
 * table installed and with none. The table is one setting shared by the whole program: the fixture
 * installs it before a test and sets it back to null afterwards, while the plain test sets null
 * itself, so the tests do not depend on their order. The main test walks a list of names with
 * their expected values; another probes the hash, the policies, the entries and the calling
 * thread's identity.
 */
#include <gtest/gtest.h>

#include "dalsys.h"
#include "rcinit.h"
#include "rcinit_system_table.h"

namespace {

// Look-ups answer from the system's table once it is given.
class RcinitLookupTest : public testing::Test {
protected:
    void SetUp() override { rcinit_table_use(&rcinit_system_table); }
    void TearDown() override { rcinit_table_use(nullptr); }
};

struct LookupCase {
    const char *name;
    // When false, the other members hold what a failed look-up answers: priority 0, stack size 0
    // and RCINIT_GROUP_NONE. Group 0 is a real group, so zero could not stand for "not found"
    // there.
    bool known;
    int32_t prio;
    uint32_t stksz;
    uint32_t group;
};

TEST_F(RcinitLookupTest, RecordsOfTheSystemTable) {
    // "DOG" and "dog" expect the same record, because names match without regard to case.
    const LookupCase cases[] = {
        {"DOG", true, 10, 4096, 0},
        {"dog", true, 10, 4096, 0},
        {"Dsr_Isr_0", true, 4, 2048, 0},
        {"coap", true, 50, 8096, 2},
        {"diag", true, 226, 16384, 1},
        {"lwm2m_cmdq_task", true, 51, 16384, 4},
        {"psm_test_app", true, 148, 8192, 7},
        {"init_device_info_services_task", true, 149, 4096, 3},
        {"dalsys", true, RCINIT_PRIO_NONE, 0, 0},
        {"blv_rcinit_5", true, RCINIT_PRIO_NONE, 0, 5},
        {"dcvs", true, RCINIT_PRIO_NONE, 0, 6},
        // Unknown: "dsr_isr" is only the start of "dsr_isr_0".
        {"dsr_isr", false, 0, 0, RCINIT_GROUP_NONE},
        {"dsr_isr_00", false, 0, 0, RCINIT_GROUP_NONE},
        {"", false, 0, 0, RCINIT_GROUP_NONE},
        {"zzz", false, 0, 0, RCINIT_GROUP_NONE},
        {"aaa", false, 0, 0, RCINIT_GROUP_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rcinit_info *r = rcinit_lookup(c.name);
        EXPECT_EQ(r != nullptr, c.known);
        EXPECT_EQ(rcinit_lookup_prio(c.name), c.prio);
        EXPECT_EQ(rcinit_lookup_stksz(c.name), c.stksz);
        EXPECT_EQ(rcinit_lookup_group(c.name), c.group);
        EXPECT_EQ(rcinit_lookup_attribute(c.name), c.known ? RCINIT_ATTR_DEFAULT : 0u);
        if (!c.known) {
            EXPECT_EQ(rcinit_lookup_entry(c.name).init, nullptr);
        }
        // Recomputes the hash from the record's own name, not from the queried one, so the value
        // stored in the table has to agree with rcinit_name_hash.
        if (r) {
            EXPECT_EQ(r->hash, rcinit_name_hash(r->name));
        }
    }
    EXPECT_EQ(rcinit_lookup(nullptr), nullptr);
    EXPECT_EQ(rcinit_lookup_group(nullptr), RCINIT_GROUP_NONE);
}

TEST(RcinitLookupWithoutTableTest, NothingIsFoundBeforeATableIsGiven) {
    rcinit_table_use(nullptr);
    EXPECT_EQ(rcinit_lookup("dog"), nullptr);
    EXPECT_EQ(rcinit_lookup_prio("dog"), 0);
    EXPECT_EQ(rcinit_lookup_stksz("dog"), 0u);
    EXPECT_EQ(rcinit_lookup_group("dog"), RCINIT_GROUP_NONE);
    EXPECT_EQ(rcinit_lookup_policy("default"), -1);
    EXPECT_EQ(rcinit_lookup_group_by_entry(dalsys), RCINIT_GROUP_NONE);
}

TEST_F(RcinitLookupTest, HashesPoliciesAndEntries) {
    // The hash shifts left by four bits and adds the next character: 'f' is 0x66, so 0x660 + 0x73
    // for 's' gives 0x6D3.
    EXPECT_EQ(rcinit_name_hash("fs"), 0x6D3u);
    EXPECT_EQ(rcinit_name_hash(""), 0u);
    EXPECT_EQ(rcinit_name_hash(nullptr), 0u);
    // A long name exercises the top-nibble folding.
    EXPECT_EQ(rcinit_name_hash("init_device_info_services_task"),
              rcinit_lookup("init_device_info_services_task")->hash);

    EXPECT_EQ(rcinit_lookup_policy("default"), 0);
    EXPECT_EQ(rcinit_lookup_policy("DEFAULT"), 0);
    EXPECT_EQ(rcinit_lookup_policy("defaults"), -1);
    EXPECT_EQ(rcinit_lookup_policy(nullptr), -1);

    EXPECT_EQ(rcinit_lookup_entry("dalsys").init, dalsys);
    EXPECT_EQ(rcinit_lookup_group_by_entry(dalsys), 0u);
    EXPECT_EQ(rcinit_lookup_group_by_entry(nullptr), RCINIT_GROUP_NONE);
    // The unary plus turns the captureless lambda into a plain function pointer, one that no
    // record holds.
    EXPECT_EQ(rcinit_lookup_group_by_entry(+[] {}), RCINIT_GROUP_NONE);

    // Outside a start-up run, and from a thread the table did not start.
    EXPECT_EQ(rcinit_current_group(), RCINIT_GROUP_NONE);
    EXPECT_EQ(rcinit_self(), nullptr);
}

}  // namespace
