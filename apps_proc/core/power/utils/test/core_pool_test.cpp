// CorePool: carving, growth and the free list.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "core_pool.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"

namespace {

// Checks how a pool carves its blocks, when it grows and in which order it hands elements out. The
// table test takes up to 20 elements from each configuration, fills them completely and compares
// counts and addresses with the expected row. The other tests fix the last-in, first-out order and
// the fatal argument checks.
void run_pool_body(std::function<void()> body) {
    zv_test::run_in_kernel(body, 100);
}

struct Case {
    const char *name;
    CorePoolConfig config;
    uint32_t expect_element_size;
    size_t expect_available;  // elements handed out before null (0: unbounded, check 20)
    // With a growth count of 4, 20 elements take 5 blocks, whether the first block is made at init
    // or on first use.
    uint32_t expect_blocks_after_20;
};

TEST(CorePool, CarvesAndGrowsPerConfiguration) {
    const Case cases[] = {
        {"fixed pool runs dry", {16, 3, 0}, 16, 3, 1},
        {"tiny element raised to link size", {2, 2, 0}, uint32_t(sizeof(void *)), 2, 1},
        {"empty start grows on first use", {24, 0, 4}, 24, 0, 5},
        {"grows in blocks of the growth count", {32, 4, 4}, 32, 0, 5},
        {"neither initial nor growth", {8, 0, 0}, 8, 0, 0},
    };
    run_pool_body([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            CorePool pool;
            core_pool_init(&pool, &c.config);
            EXPECT_EQ(pool.element_size, c.expect_element_size);

            std::vector<unsigned char *> got;
            for (int i = 0; i < 20; ++i) {
                auto *e = static_cast<unsigned char *>(core_pool_alloc(&pool));
                if (e == nullptr) break;
                // Also overwrites the bytes that held the free-list link, and would damage a
                // neighbour's link if elements overlapped.
                std::fill(e, e + pool.element_size, 0xA5);  // whole element is usable
                got.push_back(e);
            }
            size_t want = c.expect_available;
            // The growth count decides what is unbounded, not a zero in expect_available: the last
            // row has 0 for both and must give nothing.
            if (c.config.growth_count != 0) want = 20;
            EXPECT_EQ(got.size(), want);
            EXPECT_EQ(pool.block_count, c.expect_blocks_after_20);
            // Holds for growing pools because 20 is a multiple of 4, so the last block is used up.
            EXPECT_EQ(pool.element_count, pool.block_count == 0 ? 0u : got.size());

            // Distinct, non-overlapping elements.
            std::set<unsigned char *> seen(got.begin(), got.end());
            EXPECT_EQ(seen.size(), got.size());
            // The set is sorted by address, so comparing neighbours is enough to find an overlap.
            for (auto it = seen.begin(); it != seen.end() && std::next(it) != seen.end(); ++it) {
                if (size_t(*std::next(it) - *it) < pool.element_size) ADD_FAILURE() << "overlap";
            }
            for (auto *e : got) core_pool_free(&pool, e);
        }
    });
}

TEST(CorePool, FreeListIsLastInFirstOut) {
    run_pool_body([] {
        CorePool pool;
        // With 12-byte elements, neighbouring links cannot all be aligned for 8-byte pointers.
        CorePoolConfig cfg{12, 3, 0};
        core_pool_init(&pool, &cfg);
        void *a = core_pool_alloc(&pool);
        void *b = core_pool_alloc(&pool);
        void *c = core_pool_alloc(&pool);
        // The element carved last (highest address) goes out first.
        EXPECT_GT(a, b);
        EXPECT_GT(b, c);
        EXPECT_EQ(core_pool_alloc(&pool), nullptr);
        core_pool_free(&pool, b);
        core_pool_free(&pool, a);
        EXPECT_EQ(core_pool_alloc(&pool), a);
        EXPECT_EQ(core_pool_alloc(&pool), b);
    });
}

TEST(CorePoolDeathTest, MissingArgumentsAreFatal) {
    CorePoolConfig cfg{8, 1, 0};
    CorePool pool;
    EXPECT_DEATH(core_pool_init(nullptr, &cfg), "Error Fatal");
    EXPECT_DEATH(core_pool_init(&pool, nullptr), "Error Fatal");
    EXPECT_DEATH(core_pool_alloc(nullptr), "Error Fatal");
    // The pool was not set up by init; the null element is caught before its lock is used.
    EXPECT_DEATH(core_pool_free(&pool, nullptr), "Error Fatal");
}

}  // namespace
