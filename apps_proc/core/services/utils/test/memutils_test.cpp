// The guarded allocator: guards, size classes, caching and its end.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_run.h"
#include "memheap.h"
#include "memutils.h"

namespace {

// The allocator's state is forgotten both before and after the body, so a test that leaves caching
// on or blocks cached does not shape the one run after it.
template <typename F>
void with_memutils(F body) {
    in_kernel([&] {
        memutils_testing_forget();
        body();
        memutils_testing_forget();
    });
}

// The rows sit on both sides of each edge. Up to 1024 bytes the blocks grow in steps of 32, so 33
// gives class 1 and 64 bytes; above that they grow by 1024, so 1025 gives class 32 and 2048 bytes.
// 65535 still has a class, 65536 has none: class -2, block size 0.
TEST(Memutils, SizeClassesAndTheirBlockSizes) {
    const struct {
        size_t size;
        int32_t cls;
        uint32_t block;
    } rows[] = {{0, -2, 0},       {1, 0, 32},         {32, 0, 32},        {33, 1, 64},
                {100, 3, 128},    {128, 3, 128},      {1023, 31, 1024},   {1024, 31, 1024},
                {1025, 32, 2048}, {2048, 32, 2048},   {65535, 94, 65536}, {65536, -2, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(memutils_size_class(r.size), r.cls) << r.size;
        EXPECT_EQ(memutils_class_block_size(r.cls), r.block) << r.size;
    }
}

TEST(Memutils, BlockLayoutAroundTheCallersData) {
    with_memutils([] {
        auto *p = static_cast<uint8_t *>(memutils_alloc(10, nullptr, 0));
        ASSERT_NE(p, nullptr);
        uint32_t w[3];
        // Three words stand right before the data: the guard, the size class and the size asked
        // for. A size of 10 is rounded up to 12, so the tail guard lies at p + 12.
        std::memcpy(w, p - 12, sizeof w);
        EXPECT_EQ(w[0], 0xABCDEF01u);
        EXPECT_EQ(int32_t(w[1]), -1);   // taken with caching off
        EXPECT_EQ(w[2], 10u);
        uint32_t tail;
        std::memcpy(&tail, p + 12, sizeof tail);   // after the rounded size
        EXPECT_EQ(tail, 0x10FEDCBAu);
        std::memset(p, 0x5A, 12);                  // the padding is the caller's
        memutils_free(p);
        memutils_free(nullptr);
    });
}

TEST(Memutils, CachedHundredByteBlockServesRequestsOf97To128) {
    with_memutils([] {
        memutils_enable_caching();
        void *first = memutils_alloc(100, "a.cpp", 1);
        memutils_free(first);
        EXPECT_EQ(memutils_cached_blocks(), 1u);
        for (size_t size : {97, 100, 128}) {
            void *again = memutils_alloc(size, "a.cpp", 2);
            EXPECT_EQ(again, first) << size;
            // Filling the whole size checks that the tail guard was placed anew for this request:
            // a guard left at p + 100 would be overwritten by the 128-byte fill, and the free
            // would stop.
            std::memset(again, 0xEE, size);
            memutils_free(again);
        }
        // Outside the class: a block of its own.
        void *other = memutils_alloc(96, "a.cpp", 3);
        // 96 bytes belong to the 96-byte class just below and 129 to the 160-byte class just
        // above.
        EXPECT_NE(other, first);
        void *big = memutils_alloc(129, "a.cpp", 4);
        EXPECT_NE(big, first);
        memutils_free(other);
        memutils_free(big);
        memutils_disable_caching();
    });
}

TEST(Memutils, DisablingCachingReturnsEveryCachedBlock) {
    with_memutils([] {
        const uint32_t before = memheap_used_bytes(sys_memheap());
        memutils_enable_caching();
        // Caching is counted, so two enables need two disables before the cache is emptied.
        memutils_enable_caching();
        void *blocks[40];
        // The sizes run from 1 to 3784 bytes, which covers both step widths and stays below the
        // limit for cached sizes.
        for (int i = 0; i < 40; ++i) blocks[i] = memutils_alloc(size_t(1 + i * 97), nullptr, 0);
        for (void *b : blocks) memutils_free(b);
        EXPECT_EQ(memutils_cached_blocks(), 40u);
        EXPECT_GT(memheap_used_bytes(sys_memheap()), before);
        memutils_disable_caching();   // still on once
        EXPECT_EQ(memutils_cached_blocks(), 40u);
        memutils_disable_caching();
        EXPECT_EQ(memutils_cached_blocks(), 0u);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), before);
        // Blocks taken while caching was on and freed after it go to the heap.
        memutils_enable_caching();
        void *late = memutils_alloc(300, nullptr, 0);
        memutils_disable_caching();
        memutils_free(late);
        EXPECT_EQ(memutils_cached_blocks(), 0u);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), before);
    });
}

using MemutilsDeathTest = testing::Test;

TEST_F(MemutilsDeathTest, AnOverwrittenGuardStopsTheChip) {
    struct Case {
        const char *what;
        int offset;   // from the data, of the byte overwritten
        const char *fatal;
    } cases[] = {{"head guard", -12, "memutils:120:"}, {"tail guard", 40, "memutils:124:"},
                 {"tail of an odd size", 40, "memutils:124:"}};
    for (const Case &c : cases) {
        EXPECT_DEATH(with_memutils([&] {
                         // A request for 37 bytes is rounded up to 40, so its tail guard is at
                         // offset 40 too.
                         auto *p = static_cast<uint8_t *>(memutils_alloc(std::strcmp(c.what, "tail of an odd size") ? 40 : 37, nullptr, 0));
                         p[c.offset] ^= 0x01;
                         memutils_free(p);
                     }),
                     c.fatal)
            << c.what;
    }
}

}  // namespace
