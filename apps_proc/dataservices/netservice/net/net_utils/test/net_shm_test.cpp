// The module pool list: registration limits, look-up by handle and type,
// deletion, and the pool answered for a record.
#include <gtest/gtest.h>

#include "net_utils.h"
#include "zvrt_test_util.h"

namespace {

// Checks the return codes of the list's calls and the records it holds after them. on_kernel runs
// a test body inside the test kernel after a fresh net_utils_init, so each test starts with an
// empty list; if that init fails, the ASSERT leaves the lambda and the body is not run.
template <typename F>
void on_kernel(F body) {
    zvrt_test::in_os_kernel([&] {
        ASSERT_EQ(net_utils_init(), 0);
        body();
    }, 10);
}

TEST(NetShm, TypesAboveTenAreRefusedAndTheFiftySecondRecordToo) {
    on_kernel([] {
        EXPECT_EQ(net_shm_region_register(1, 11, nullptr, 0), -2);
        EXPECT_EQ(net_shm_region_find(1, 11), nullptr);
        // Handles run from 100 to 150 and i % 11 goes through the types 0 to 10, so the first
        // record is handle 100 of type 0, the one deleted below.
        for (uint32_t i = 0; i < NET_SHM_REGIONS_MAX; ++i)
            ASSERT_EQ(net_shm_region_register(100 + i, i % 11, nullptr, i), 0) << i;
        EXPECT_EQ(net_shm_region_register(999, 3, nullptr, 0), -1);
        EXPECT_EQ(net_shm_region_find(999, 3), nullptr);
        // a deleted record makes room again
        EXPECT_EQ(net_shm_region_del(net_shm_list_get(), 100, 0), 0);
        // The delete took the count from 51 to 50, so this add fits and fills the list again.
        EXPECT_EQ(net_shm_region_register(999, 3, nullptr, 7), 0);
        ASSERT_NE(net_shm_region_find(999, 3), nullptr);
        EXPECT_EQ(net_shm_region_find(999, 3)->value, 7u);
        EXPECT_EQ(net_shm_region_add(nullptr, net_shm_region_find(999, 3)), -1);
        EXPECT_EQ(net_shm_region_add(net_shm_list_get(), nullptr), -1);
    });
}

TEST(NetShm, OneHandleUnderTwoTypesIsTwoRecordsAndDeletingAnAbsentOneAnswersMinus2) {
    on_kernel([] {
        static TX_BYTE_POOL a, b;
        net_shm_pool pa = {&a}, pb = {&b};
        ASSERT_EQ(net_shm_region_register(0x77, 8, &pa, 1), 0);
        ASSERT_EQ(net_shm_region_register(0x77, 10, &pb, 2), 0);
        net_shm_region *r8 = net_shm_region_find(0x77, 8), *r10 = net_shm_region_find(0x77, 10);
        ASSERT_NE(r8, nullptr);
        ASSERT_NE(r10, nullptr);
        EXPECT_EQ(r8->pool, &pa);
        EXPECT_EQ(r10->pool, &pb);
        net_shm_pool *got = nullptr;
        EXPECT_EQ(net_shm_region_get_pool(0x77, 10, &got), 0);
        EXPECT_EQ(got, &pb);
        EXPECT_EQ(net_shm_region_get_pool(0x77, 3, &got), -1);
        EXPECT_EQ(net_shm_region_register(0x78, 3, nullptr, 0), 0);
        EXPECT_EQ(net_shm_region_get_pool(0x78, 3, &got), -1);   // no pool

        EXPECT_EQ(net_shm_region_del(net_shm_list_get(), 0x77, 3), -2);
        // Handle 0 is refused before any search, hence -1 and not the -2 of an absent record.
        EXPECT_EQ(net_shm_region_del(net_shm_list_get(), 0, 8), -1);
        EXPECT_EQ(net_shm_region_del(nullptr, 0x77, 8), -1);
        EXPECT_EQ(net_shm_region_del(net_shm_list_get(), 0x77, 8), 0);
        EXPECT_EQ(net_shm_region_find(0x77, 8), nullptr);
        EXPECT_NE(net_shm_region_find(0x77, 10), nullptr);
        EXPECT_EQ(net_shm_region_del(net_shm_list_get(), 0x77, 8), -2);
        // a start-up again empties the list
        ASSERT_EQ(net_utils_init(), 0);
        // The new list has only its head node, so the type 10 record, still found before the
        // second start-up, is no longer reached.
        EXPECT_EQ(net_shm_region_find(0x77, 10), nullptr);
    });
}

}  // namespace
