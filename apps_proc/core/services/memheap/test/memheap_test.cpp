#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "memheap.h"
#include "sim_chip.h"

namespace {

// A heap over its own buffer, released at the end of the test.
struct TestHeap {
    explicit TestHeap(size_t size, memheap_failure_cb cb = nullptr) : buf(size) {
        memheap_init(&heap, buf.data(), buf.size(), cb);
    }
    ~TestHeap() {
        if (heap.used_bytes == 0) memheap_deinit(&heap);
    }
    memheap_totals totals() {
        memheap_totals t;
        memheap_get_totals(&heap, &t);
        return t;
    }
    std::vector<uint8_t> buf;
    memheap heap{};
};

TEST(Memheap, BlockSizesFollowTheRequest) {
    TestHeap h(64 * 1024);
    struct Case {
        size_t request;
        uint32_t usable, pad;
    };
    const Case cases[] = {{1, 4, 3}, {4, 4, 0}, {5, 20, 15}, {20, 20, 0}, {21, 36, 15}, {100, 100, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const memheap_totals before = h.totals();
        void *p = memheap_alloc(&h.heap, c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        memheap_used_block b;
        ASSERT_EQ(memheap_get_used_blocks(&h.heap, 1, &b), 1u);
        EXPECT_EQ(b.address, p);
        EXPECT_EQ(b.size, c.usable);
        const memheap_totals after = h.totals();
        EXPECT_EQ(after.used_bytes - before.used_bytes, c.request);
        EXPECT_EQ(after.pad_bytes - before.pad_bytes, c.pad);
        memheap_free(&h.heap, p);
    }
    EXPECT_EQ(memheap_header_size(), 12u);
    EXPECT_EQ(memheap_min_chunk_size(), 16u);
}

TEST(Memheap, FreeingEverythingLeavesOneFreeBlock) {
    for (size_t size : {size_t(16384), size_t(0x20000), size_t(0x40000)}) {
        SCOPED_TRACE(size);
        TestHeap h(size);
        EXPECT_EQ((h.heap.flags & MEMHEAP_FLAG_BINNED) != 0, size > MEMHEAP_BINNED_THRESHOLD);
        std::vector<void *> ps;
        for (size_t n = 1; n < 300; n += 7) ps.push_back(memheap_alloc(&h.heap, n));
        for (size_t i = 0; i < ps.size(); i += 2) memheap_free(&h.heap, ps[i]);
        for (size_t i = 1; i < ps.size(); i += 2) memheap_free(&h.heap, ps[i]);
        const memheap_totals t = h.totals();
        EXPECT_EQ(t.block_count, 1u);
        EXPECT_EQ(t.used_blocks, 0u);
        EXPECT_EQ(t.free_bytes, t.total_bytes - 12);
        EXPECT_EQ(t.largest_free, t.total_bytes - 12);
        EXPECT_EQ(h.heap.block_count, 1u);
        EXPECT_EQ(t.max_request, 295u);
    }
}

// Random work against a model of what each block must still hold.
TEST(Memheap, RandomWorkKeepsContentsAndCounters) {
    for (size_t size : {size_t(48 * 1024), size_t(512 * 1024)}) {
        SCOPED_TRACE(size);
        TestHeap h(size);
        std::mt19937 rng(1234);
        std::map<uint8_t *, std::pair<size_t, uint8_t>> live;
        auto fill = [](uint8_t *p, size_t n, uint8_t v) { std::memset(p, v, n); };
        auto intact = [](const uint8_t *p, size_t n, uint8_t v) {
            for (size_t i = 0; i < n; ++i)
                if (p[i] != v) return false;
            return true;
        };
        uint8_t tag = 0;
        for (int op = 0; op < 4000; ++op) {
            const int what = int(rng() % 10);
            if (what < 5 || live.empty()) {
                const size_t n = 1 + rng() % (rng() % 8 == 0 ? 3000 : 120);
                auto *p = static_cast<uint8_t *>(memheap_alloc(&h.heap, n));
                if (!p) continue;
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
                fill(p, n, ++tag);
                live[p] = {n, tag};
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                auto [p, info] = *it;
                ASSERT_TRUE(intact(p, info.first, info.second));
                live.erase(it);
                if (what < 8) {
                    memheap_free(&h.heap, p);
                } else {
                    const size_t n = 1 + rng() % 600;
                    auto *q = static_cast<uint8_t *>(memheap_realloc(&h.heap, p, n));
                    if (!q) {
                        live[p] = info;   // the old block stays valid
                        continue;
                    }
                    ASSERT_TRUE(intact(q, std::min(n, info.first), info.second));
                    fill(q, n, ++tag);
                    live[q] = {n, tag};
                }
            }
            if (op % 250 == 0) {
                const memheap_totals t = h.totals();   // checks its own sums
                EXPECT_EQ(t.used_blocks, live.size());
            }
        }
        for (auto &[p, info] : live) {
            ASSERT_TRUE(intact(p, info.first, info.second));
            memheap_free(&h.heap, p);
        }
        EXPECT_EQ(h.totals().block_count, 1u);
    }
}

TEST(Memheap, ReallocInPlaceAndMoving) {
    TestHeap h(16 * 1024);
    auto *a = static_cast<uint8_t *>(memheap_alloc(&h.heap, 40));
    std::memset(a, 0xA5, 40);
    EXPECT_EQ(memheap_realloc(&h.heap, a, 40), a);     // unchanged size
    EXPECT_EQ(memheap_realloc(&h.heap, a, 100), a);    // grows into the free space behind
    EXPECT_EQ(memheap_realloc(&h.heap, a, 10), a);     // shrinks in place
    auto *b = static_cast<uint8_t *>(memheap_alloc(&h.heap, 16));
    auto *moved = static_cast<uint8_t *>(memheap_realloc(&h.heap, a, 200));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, a);                               // b blocked growth in place
    for (int i = 0; i < 10; ++i) EXPECT_EQ(moved[i], 0xA5);
    EXPECT_EQ(memheap_realloc(&h.heap, moved, 0), nullptr);   // frees
    void *c = memheap_realloc(&h.heap, nullptr, 8);            // allocates
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memheap_realloc(&h.heap, c, 1 << 20), nullptr);  // too big: keeps c
    EXPECT_EQ(memheap_used_bytes(&h.heap), 16u + 8u);
    EXPECT_EQ(memheap_overhead_bytes(&h.heap), 24u + 12u * h.heap.block_count);
    memheap_free(&h.heap, b);
    memheap_free(&h.heap, c);
}

// A block grown in place over a freed neighbour ends where that neighbour's
// footer was; the free of the block after it must not take the neighbour's
// old header, now inside a live block, for a free block to merge with.
TEST(Memheap, ReallocGrowthLeavesNoFalseFreeNeighbour) {
    for (size_t size : {size_t(16 * 1024), size_t(0x40000)}) {
        SCOPED_TRACE(size);
        TestHeap h(size);
        auto *u = static_cast<uint8_t *>(memheap_alloc(&h.heap, 20));   // 32-byte blocks
        void *f = memheap_alloc(&h.heap, 20);
        void *x = memheap_alloc(&h.heap, 20);
        void *y = memheap_alloc(&h.heap, 20);   // keeps x apart from the free tail
        memheap_free(&h.heap, f);
        ASSERT_EQ(memheap_realloc(&h.heap, u, 40), u);   // 64 bytes: takes f's place
        memheap_free(&h.heap, x);
        std::memset(u, 0x3C, 40);
        const memheap_totals t = h.totals();
        EXPECT_EQ(t.used_blocks, 2u);
        EXPECT_EQ(t.used_bytes, 40u + 20u);
        // Whatever comes next lies outside u's block.
        auto *z = static_cast<uint8_t *>(memheap_alloc(&h.heap, 20));
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(z >= u + 64 - 12 || z + 20 <= u - 12);
        std::memset(z, 0xC3, 20);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(u[i], 0x3C);
        for (void *p : {static_cast<void *>(u), y, static_cast<void *>(z)}) memheap_free(&h.heap, p);
        EXPECT_EQ(h.totals().block_count, 1u);
    }
}

// Many seeded runs of allocation, free and realloc over both kinds of heap,
// with many blocks of the smallest sizes; the counters hold throughout and
// the heap ends as one free block.
TEST(Memheap, SeededWorkOnBothKindsEndsAsOneBlock) {
    for (uint32_t seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(seed);
        TestHeap h(seed % 2 ? 0x40000 : 100 * 1024);
        std::mt19937 rng(seed);
        std::vector<void *> live;
        for (int op = 0; op < 6000; ++op) {
            const uint32_t what = rng() % 10;
            if (what < 5 || live.empty()) {
                const uint32_t kind = rng() % 4;
                const size_t n = 1 + rng() % (kind == 0 ? 2000 : kind == 1 ? 8 : 100);
                void *p = memheap_alloc(&h.heap, n);
                if (p != nullptr) live.push_back(p);
            } else {
                const size_t i = rng() % live.size();
                if (what < 8) {
                    memheap_free(&h.heap, live[i]);
                    live[i] = live.back();
                    live.pop_back();
                } else {
                    void *q = memheap_realloc(&h.heap, live[i], 1 + rng() % 700);
                    if (q != nullptr) live[i] = q;
                }
            }
            if (op % 1000 == 0) {
                ASSERT_EQ(h.totals().used_blocks, live.size());
            }
        }
        for (void *p : live) memheap_free(&h.heap, p);
        EXPECT_EQ(h.totals().block_count, 1u);
    }
}

TEST(Memheap, CallocChecksTheProduct) {
    TestHeap h(16 * 1024);
    EXPECT_EQ(memheap_calloc(&h.heap, 0x10000, 0x10001), nullptr);   // overflows 32 bits
    auto *p = static_cast<uint8_t *>(memheap_calloc(&h.heap, 10, 30));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0);
    memheap_free(&h.heap, p);
    EXPECT_EQ(memheap_alloc(&h.heap, 0), nullptr);
    EXPECT_EQ(memheap_alloc(&h.heap, size_t(1) << 33), nullptr);
}

int g_failures;
void *g_spare;
void release_spare(memheap *heap, size_t) {
    ++g_failures;
    if (g_spare) memheap_free(heap, g_spare);
    g_spare = nullptr;
}

TEST(Memheap, FailureCallbackRunsOnceBeforeTheRetry) {
    TestHeap h(8 * 1024, release_spare);
    g_failures = 0;
    g_spare = memheap_alloc(&h.heap, 4000);
    void *big = memheap_alloc(&h.heap, 3000);
    ASSERT_NE(big, nullptr);
    void *more = memheap_alloc(&h.heap, 4000);   // fails, the callback frees the spare
    EXPECT_NE(more, nullptr);
    EXPECT_EQ(g_failures, 1);
    EXPECT_EQ(memheap_alloc(&h.heap, 4000), nullptr);
    EXPECT_EQ(g_failures, 2);
    memheap_free(&h.heap, big);
    memheap_free(&h.heap, more);
}

TEST(Memheap, LargestFreeBlocksAndCallers) {
    // A small heap merges on free; a binned one holds the freed blocks back
    // unmerged, and its statistics must read the same.
    for (size_t size : {size_t(16 * 1024), size_t(0x40000)}) {
        SCOPED_TRACE(size);
        TestHeap h(size);
        void *p[6];
        for (auto &x : p) x = memheap_alloc(&h.heap, 500);
        memheap_free(&h.heap, p[1]);
        memheap_free(&h.heap, p[3]);
        memheap_free(&h.heap, p[4]);   // joins p[3]
        uint32_t sizes[4];
        memheap_get_largest_free_blocks(&h.heap, 4, sizes);
        EXPECT_GT(sizes[0], 10000u);   // the tail
        EXPECT_EQ(sizes[1], 2 * 512u - 12);
        EXPECT_EQ(sizes[2], 500u);
        EXPECT_EQ(sizes[3], 0u);
        memheap_used_block used[8];
        ASSERT_EQ(memheap_get_used_blocks(&h.heap, 8, used), 3u);
        EXPECT_EQ(used[0].address, p[0]);
        EXPECT_NE(used[0].caller, nullptr);
        EXPECT_EQ(used[0].caller, used[1].caller);   // the same call site
        const memheap_totals t = h.totals();
        EXPECT_EQ(t.block_count, 3u + 3u);   // p[3] and p[4] as one free block
        EXPECT_EQ(t.free_bytes, size_t(t.total_bytes) - 3 * 512 - 3 * 12);
        for (void *x : {p[0], p[2], p[5]}) memheap_free(&h.heap, x);
    }
}

// Freed blocks a binned heap holds back unmerged: a request of their size
// takes the newest back; the statistics count them as merged free space;
// a request only their merged space can serve merges them and succeeds.
TEST(Memheap, HeldFreeBlocksMergeWhenARequestNeedsThem) {
    TestHeap h(0x40000);
    std::vector<uint8_t *> blocks;   // 512-byte blocks to the end of the heap
    while (auto *p = static_cast<uint8_t *>(memheap_alloc(&h.heap, 500))) blocks.push_back(p);
    ASSERT_GT(blocks.size(), 100u);
    const memheap_totals full = h.totals();

    memheap_free(&h.heap, blocks[40]);
    EXPECT_EQ(memheap_alloc(&h.heap, 490), blocks[40]);   // same block size, same block

    // Sixteen neighbours freed: one free block of 16 * 512 bytes in every
    // statistic.
    for (size_t i = 30; i < 46; ++i) memheap_free(&h.heap, blocks[i]);
    const memheap_totals t = h.totals();
    EXPECT_EQ(t.block_count, full.block_count - 15);
    EXPECT_EQ(t.used_blocks, full.used_blocks - 16);
    EXPECT_EQ(t.free_bytes, full.free_bytes + 16 * 512 - 12);
    EXPECT_EQ(t.largest_free, std::max(full.largest_free, 16u * 512 - 12));
    uint32_t largest[2];
    memheap_get_largest_free_blocks(&h.heap, 2, largest);
    EXPECT_EQ(largest[0], 16u * 512 - 12);

    // Only the sixteen together can serve this: it gets their place.
    auto *big = static_cast<uint8_t *>(memheap_alloc(&h.heap, 16 * 512 - 12));
    ASSERT_EQ(big, blocks[30]);
    std::memset(big, 0x5A, 16 * 512 - 12);
    const memheap_totals after = h.totals();
    EXPECT_EQ(after.block_count, full.block_count - 15);
    EXPECT_EQ(after.used_blocks, full.used_blocks - 15);
    EXPECT_EQ(after.free_bytes, full.free_bytes);
    for (size_t i = 0; i < blocks.size(); ++i)
        if (i < 30 || i >= 46) memheap_free(&h.heap, blocks[i]);
    memheap_free(&h.heap, big);
    EXPECT_EQ(h.totals().block_count, 1u);
}

TEST(Memheap, ReinitialisingALiveHeapChangesNothing) {
    TestHeap h(4096);
    void *p = memheap_alloc(&h.heap, 10);
    const uint32_t magic = h.heap.magic;
    EXPECT_EQ(memheap_init(&h.heap, h.buf.data(), h.buf.size(), nullptr), h.heap.first_block);
    EXPECT_EQ(h.heap.magic, magic);
    EXPECT_EQ(memheap_used_bytes(&h.heap), 10u);
    memheap_free(&h.heap, p);
}

TEST(MemheapDeathTest, CorruptionAndMisuseAreFatal) {
    EXPECT_DEATH(
        {
            TestHeap h(4096);
            void *p = memheap_alloc(&h.heap, 24);
            memheap_free(&h.heap, p);
            memheap_free(&h.heap, p);
        },
        "memheap:");
    EXPECT_DEATH(
        {
            TestHeap h(4096);
            auto *a = static_cast<uint8_t *>(memheap_alloc(&h.heap, 20));
            void *b = memheap_alloc(&h.heap, 20);
            std::memset(a, 0x55, 28);   // runs over into b's header
            memheap_free(&h.heap, b);
        },
        "memheap:");
    EXPECT_DEATH(
        {
            TestHeap h(4096);
            auto *a = static_cast<uint8_t *>(memheap_alloc(&h.heap, 20));
            memheap_free(&h.heap, a + 16);   // not a block
        },
        "memheap:");
    EXPECT_DEATH(
        {
            TestHeap h(4096);
            memheap_alloc(&h.heap, 20);
            memheap_deinit(&h.heap);   // bytes still in use
        },
        "memheap:");
    EXPECT_DEATH(
        {
            // A write into a freed block of a binned heap breaks the link
            // back to the block before it in its bin.
            TestHeap h(0x40000);
            void *a = memheap_alloc(&h.heap, 100);
            void *b = memheap_alloc(&h.heap, 100);
            void *c = memheap_alloc(&h.heap, 100);
            memheap_free(&h.heap, b);
            std::memset(b, 0x77, 4);   // after the free
            memheap_free(&h.heap, a);  // merges with b
            memheap_free(&h.heap, c);
        },
        "memheap:");
    EXPECT_DEATH(
        {
            // The same after a free that holds the block back unmerged: the
            // write shows when a request of its size takes it again.
            TestHeap h(0x40000);
            void *a = memheap_alloc(&h.heap, 100);
            void *b = memheap_alloc(&h.heap, 100);
            memheap_free(&h.heap, b);
            std::memset(b, 0x77, 4);   // after the free
            memheap_alloc(&h.heap, 100);
            memheap_free(&h.heap, a);
        },
        "memheap:");
    EXPECT_DEATH(
        {
            uint8_t buf[30];
            memheap heap{};
            memheap_init(&heap, buf, sizeof buf, nullptr);
        },
        "memheap:");
    EXPECT_DEATH(
        {
            static uint8_t bufs[MEMHEAP_MAX_HEAPS + 1][256];
            static memheap heaps[MEMHEAP_MAX_HEAPS + 1];
            for (uint32_t i = 0; i <= MEMHEAP_MAX_HEAPS; ++i)
                memheap_init(&heaps[i], bufs[i], sizeof bufs[i], nullptr);
        },
        "memheap:");
}

}  // namespace
