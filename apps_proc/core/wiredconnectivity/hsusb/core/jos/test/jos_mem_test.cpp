// The core OS layer's tracked allocator and DMA buffers over the stack's
// memory region in simulated DDR.
#include "jos.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "hw_io.h"
#include "hsu_os_testing.h"
#include "jos_internal.h"

namespace {

using hsu_os_test::kStackPool;
using hsu_os_test::kStackPoolSize;
using testing::ExitedWithCode;
using testing::MatchesRegex;

// One region given by its virtual address, physical address and size. Tests that need a full pool
// pass a smaller size over the same start.
jos_mem_region pools(uint32_t size = kStackPoolSize) {
    return {sim_phys_to_virt(kStackPool), kStackPool, size};
}

// The layer started over the region, as the stack start does it.
template <typename F>
void run_mem(F body, uint32_t size = kStackPoolSize) {
    hsu_os_test::run([&] {
        jos::reset();
        hsu_os_test::start_os();
        // The second pool stays empty, so every request has to be met from the one region.
        const jos_mem_region p[JOS_MEM_POOLS] = {pools(size), {}};
        // ASSERT returns from the enclosing lambda, so the body doesn't run on a layer that failed
        // to start.
        ASSERT_EQ(jos_init(p), 0);
        body();
        jos_uninit();
        hsu_os_abstract_uninit();
    });
}

// Copied byte by byte, so the offset needs no alignment and the read breaks no aliasing rule.
uint32_t word_at(const void *p, uint32_t offset) {
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t *>(p) + offset, 4);
    return w;
}

TEST(JosMalloc, BlocksCarryTheirGuardsAndFreedBlocksServeTheirClassAgain) {
    run_mem([] {
        // The trailing guards lie at (size rounded down to 4) + 4.
        for (uint32_t n : {12u, 13u, 15u, 16u}) {
            auto *p = static_cast<uint8_t *>(JOS_MALLOC(n));
            ASSERT_NE(p, nullptr);
            // Sizes 12, 13 and 15 all give 16, and size 16 gives 20. The four bytes added after
            // rounding down leave room for the odd bytes at the end, so a 15-byte block ends
            // before its guard at 16.
            const uint32_t at = (n & ~3u) + 4;
            EXPECT_EQ(word_at(p, at), 0x3C2B22DDu) << n;
            // The second guard is the bitwise complement of the first.
            EXPECT_EQ(word_at(p, at + 4), 0xC3D4DD22u) << n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            JOS_FREE(p);
        }
        // A class's freed block is the next one of that class.
        void *a = JOS_MALLOC(100);
        // Requests of 100, 120 and 128 bytes share the 128-byte class, so the block freed by the
        // first can serve the last. The 64-byte request belongs to another class and must not get
        // it.
        void *b = JOS_MALLOC(120);
        JOS_FREE(a);
        EXPECT_EQ(JOS_MALLOC(128), a);
        EXPECT_NE(JOS_MALLOC(64), a);
        // Above the largest class a block has its own size, reused first-fit.
        void *big = JOS_MALLOC(20000);
        ASSERT_NE(big, nullptr);
        JOS_FREE(big);
        // The freed 20,000-byte block is the first that is large enough, so the smaller request
        // gets the same address.
        EXPECT_EQ(JOS_MALLOC(15000), big);
        const jos_mem_stats s = jos_mem_get_stats();
        // The first block was freed before it was handed out again, so both the present count and
        // the peak are 2.
        EXPECT_EQ(s.in_use[3], 2u);    // 128: a (again) and b
        EXPECT_EQ(s.max_in_use[3], 2u);
        // The slot after the last class counts the blocks too large for any class.
        EXPECT_EQ(s.in_use[JOS_MEM_CLASSES], 1u);
        // The four are the reused 128-byte block, b, the 64-byte block and the large one; those of
        // the loop above were freed.
        EXPECT_EQ(s.live_blocks, 4u);
        // Zero-filled every time.
        auto *z = static_cast<uint8_t *>(JOS_MALLOC(32));
        // Filled with a non-zero value before the free, so that a zero found after reuse must come
        // from a new fill. Checking the last byte catches a fill that stops short.
        std::memset(z, 0xEE, 32);
        JOS_FREE(z);
        z = static_cast<uint8_t *>(JOS_MALLOC(32));
        EXPECT_EQ(z[31], 0);
        (void)b;
    });
}

TEST(JosMalloc, AnExhaustedPoolGivesNullAndSaysHowMuchWasMissing) {
    run_mem([] {
        // The request alone is larger than the 4,000-byte region, so the result doesn't depend on
        // the allocator's own overhead.
        EXPECT_EQ(JOS_MALLOC(4096), nullptr);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "DJOS_MEM, not_enough_memory_on_pool, need"));
    }, 4000);
}

TEST(JosMallocDeathTest, FreeingABlockTwiceIsFatalNamingTheCallersFileAndLine) {
    // The death test runs its statement in a child process, so the fatal exit doesn't end the test
    // program.
    EXPECT_EXIT(run_mem([] {
                    void *p = JOS_MALLOC(40);
                    JOS_FREE(p);
                    // Called directly and not through the macro, so that the message carries a
                    // file and line the pattern can name exactly.
                    jos_free(p, "caller.cpp", 4242);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: jos_mem.cpp:[0-9]+:.*; caller.cpp:4242: jos_free 2");
    EXPECT_EXIT(run_mem([] {
                    auto *p = static_cast<uint8_t *>(JOS_MALLOC(40));
                    // For 40 bytes the guard starts at 40 + 4 = 44. None of its four bytes is
                    // zero, so writing a zero there is sure to damage it. The message then ends in
                    // 3, where the double free gave 2.
                    p[44] = 0;   // over the first trailing guard
                    jos_free(p, "overrun.cpp", 7);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "; overrun.cpp:7: jos_free 3");
}

TEST(JosDma, APageBoundRequestAboveFourKilobytesIsRefused) {
    run_mem([] {
        void *v = nullptr;
        uint32_t pa = 0;
        jdma_handle h = nullptr;
        // 5,000 bytes can't lie within one 4,096-byte page wherever they start. The refusal must
        // leave the handle null, so there is nothing to free.
        EXPECT_EQ(jdma_alloc(5000, 4, &v, &pa, JDMA_ONE_PAGE, &h), HSU_OS_EINVAL);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "requested_buffer_not_to_fall_on_page_boundry"));
        // Without the page bound it is fine.
        EXPECT_EQ(jdma_alloc(5000, 4, &v, &pa, 0, &h), 0);
        jdma_free(h);
    });
}

TEST(JosDma, BuffersAreAlignedPlacedInOnePageAndGivenTheirPhysicalAddress) {
    run_mem([] {
        // The rows cover the edges: an alignment of 1, and a 4,096-byte buffer that fits the
        // one-page rule only if it starts exactly on a page.
        struct Row {
            uint32_t size;
            uint16_t align;
            uint16_t flags;
        } rows[] = {{8, 1, 0}, {100, 64, JDMA_ZERO}, {3000, 16, JDMA_ONE_PAGE}, {4096, 4096, JDMA_ONE_PAGE},
                    {512, 256, JDMA_CACHED}, {2000, 32, JDMA_ONE_PAGE | JDMA_ZERO}};
        std::set<uint32_t> seen;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.size);
            void *v = nullptr;
            uint32_t pa = 0;
            jdma_handle h = nullptr;
            ASSERT_EQ(jdma_alloc(r.size, r.align, &v, &pa, r.flags, &h), 0);
            // Four bytes is the least alignment expected, even for the row that asks for 1.
            EXPECT_EQ(pa % std::max<uint16_t>(r.align, 4), 0u);
            // The controller reaches the same bytes by the physical address.
            EXPECT_EQ(sim_phys_to_virt(pa), v);
            EXPECT_GE(pa, kStackPool);
            EXPECT_LE(pa + r.size, kStackPool + kStackPoolSize);
            if (r.flags & JDMA_ONE_PAGE) {
                // The last byte is at pa + size - 1. Without the -1, a full page at 4,096 would
                // count as reaching page 2, though its last byte, 8,191, is still in page 1.
                EXPECT_EQ(pa / 4096, (pa + r.size - 1) / 4096);
            }
            if (r.flags & JDMA_ZERO) {
                EXPECT_EQ(static_cast<uint8_t *>(v)[r.size - 1], 0);
            }
            // No buffer is freed inside the loop, so an address seen twice would mean that two
            // live buffers overlap.
            EXPECT_TRUE(seen.insert(pa).second);
        }
        const jos_mem_stats s = jos_mem_get_stats();
        EXPECT_EQ(s.dma_in_use, 6u);
        EXPECT_EQ(s.dma_max, 6u);
    });
}

TEST(JosDma, WithThePoolUsedUpALargerFreeBlockServesASmallerRequest) {
    run_mem([] {
        // The pool carved up whole: 2,048-byte blocks, then small ones.
        std::vector<jdma_handle> large, rest;
        void *v = nullptr;
        uint32_t pa = 0;
        // Each loop carves until the first refusal and sets the handle back to null before the
        // next request. Only the handles are kept, as the addresses aren't needed here.
        for (jdma_handle h = nullptr; jdma_alloc(2048, 4, &v, &pa, 0, &h) == 0; h = nullptr) large.push_back(h);
        // Using up what the large blocks left over makes sure that a later 100-byte request can't
        // be carved from the pool.
        for (jdma_handle h = nullptr; jdma_alloc(32, 4, &v, &pa, 0, &h) == 0; h = nullptr) rest.push_back(h);
        ASSERT_GE(large.size(), 2u);
        // Compared again at the end: an unchanged value shows that the small requests were met
        // from freed blocks and not by new carving.
        const uint32_t used = jos_mem_get_stats().pool_used;
        for (jdma_handle h : large) jdma_free(h);
        // 100 bytes would be carved anew from a pool with room; here each
        // 2,048-byte block takes one such request.
        std::vector<jdma_handle> small;
        for (size_t i = 0; i < large.size(); ++i) {
            jdma_handle h = nullptr;
            ASSERT_EQ(jdma_alloc(100, 4, &v, &pa, 0, &h), 0) << i;
            small.push_back(h);
        }
        jdma_handle none = nullptr;
        // A 2,048-byte block goes whole to a single 100-byte request and isn't split, so one
        // request more than there are large blocks must fail.
        EXPECT_EQ(jdma_alloc(100, 4, &v, &pa, 0, &none), HSU_OS_ENOMEM);
        EXPECT_EQ(jos_mem_get_stats().pool_used, used);
        for (jdma_handle h : small) jdma_free(h);
        for (jdma_handle h : rest) jdma_free(h);
    }, 16384);
}

TEST(JosDma, AFreedBufferIsReusedAndPlaceholdersTakeTheCallersBuffer) {
    run_mem([] {
        void *v = nullptr, *v2 = nullptr;
        uint32_t pa = 0, pa2 = 0;
        jdma_handle h = nullptr, h2 = nullptr;
        ASSERT_EQ(jdma_alloc(512, 32, &v, &pa, 0, &h), 0);
        jdma_free(h);
        // A free block carries its marker until it is taken again.
        EXPECT_EQ(word_at(v, 0), 0xAABB00CCu);
        // 500 bytes fit the freed 512-byte buffer, so the same physical address comes back, now
        // without the free marker.
        ASSERT_EQ(jdma_alloc(500, 32, &v2, &pa2, 0, &h2), 0);
        EXPECT_EQ(pa2, pa);
        EXPECT_NE(word_at(v2, 0), 0xAABB00CCu);
        jdma_free(h2);

        jdma_handle ph = nullptr;
        // A size of 0 gives a placeholder: a valid handle with no memory behind it, hence the null
        // address. jdma_dummy_set then attaches a buffer the caller already has.
        ASSERT_EQ(jdma_alloc(0, 0, &v, &pa, 0, &ph), 0);
        EXPECT_EQ(v, nullptr);
        jdma_dummy_set(ph, v2, pa2, 64);
        // A null handle, and further down a handle with its own memory, are refused with a log
        // line and aren't fatal.
        jdma_dummy_set(nullptr, v2, pa2, 64);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "setting_dummy_for_invalid_buffer"));
        ASSERT_EQ(jdma_alloc(64, 4, &v, &pa, 0, &h), 0);
        jdma_dummy_set(h, v2, pa2, 64);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "trying_to_set_non_dummy_block_with_value"));
        jdma_free(ph);   // its size was never reset
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "dummy_not_reset_before_freed"));
        jdma_free(h);
    });
}

TEST(JosDmaDeathTest, FreeingAnUnknownHandleIsFatal) {
    EXPECT_EXIT(run_mem([] {
                    void *v;
                    uint32_t pa;
                    jdma_handle h;
                    jdma_alloc(64, 4, &v, &pa, 0, &h);
                    jdma_free(h);
                    // The first free made the handle unknown to the layer, so the second must end
                    // in the fatal error.
                    jdma_free(h);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: jos_dma.cpp:");
}

TEST(JosStop, TheReportAndLeakDumpSayWhatIsStillAllocated) {
    // Written out without run_mem, because the leak dump has to come after jos_uninit but before
    // the OS layer goes down.
    hsu_os_test::run([] {
        jos::reset();
        hsu_os_test::start_os();
        const jos_mem_region p[JOS_MEM_POOLS] = {pools(), {}};
        ASSERT_EQ(jos_init(p), 0);
        // Left allocated on purpose. The dump must give the 77 bytes asked for and not the size of
        // the class that served them.
        void *kept = JOS_MALLOC(77);
        void *v;
        uint32_t pa;
        jdma_handle h;
        ASSERT_EQ(jdma_alloc(64, 4, &v, &pa, 0, &h), 0);
        jos_uninit();   // frees every DMA block
        jos_mem_leak_dump();
        std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_ENG);
        // Looks for a part of any line, so the counters and prefixes around the text don't matter.
        auto has = [&](const std::string &s) {
            for (const std::string &l : lines)
                if (l.find(s) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(has("Memory utilization:"));
        EXPECT_TRUE(has("dump_mem_status, DJOS_MEM, debug_overhead_88_byte_per_malloc"));
        EXPECT_TRUE(has("Dumping RAM allocation statistics:"));
        EXPECT_TRUE(has("DJOS, MEM: starting_memory_log_dump"));
        EXPECT_TRUE(has("DJOS, MEM: jos_m, ID"));   // the first five characters of the file
        EXPECT_TRUE(has("size 77"));
        EXPECT_TRUE(has("DJOS, MEM: total_bad_entries 1, using memory_size 77 (byte)"));
        // The 64-byte DMA buffer doesn't appear, since jos_uninit has already freed it.
        EXPECT_TRUE(has("DJOS, MEM: un_freed_DMA_entries 0, using dma_size 0 (byte)"));
        (void)kept;
        hsu_os_abstract_uninit();
    });
}

TEST(JosDebugLevels, ResetPutsEveryModuleAtTwoExceptTheNamedOnes) {
    jos_debug_levels_reset();
    // Every module is checked, so a level changed by mistake outside the named ones fails too; the
    // trailing value names the module.
    for (uint32_t m = 0; m < JOS_DEBUG_MODULES; ++m) {
        uint8_t want = 2;
        if (m == 0 || m == 10 || m == 20 || m == 30 || m == 40 || m == 60 || m == 240) want = 6;
        if (m == 35) want = 1;
        EXPECT_EQ(jos_debug_level(m), want) << m;
    }
}

}  // namespace
