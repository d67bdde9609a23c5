// Global context records in a shared-memory item, under the hardware mutex.
#include "dal_glb_ctx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "smem.h"
#include "smem_test_chip.h"

namespace {

// The lock word of hardware mutex 9 in the chip's TCSR model: the value of
// its owner, 0 when free.
volatile uint32_t &mutex_owner() { return sim_chip_tcsr_mutex_words()[9]; }

TEST(GlbCtx, RecordsFoundByNameAgainUnderTheHardwareMutex) {
    smem_test::run([](smem_test::Chip &) {
        ASSERT_NE(sim_chip_tcsr_mutex_words(), nullptr);
        ASSERT_EQ(dal_glb_ctx_init(), 0);
        // The area starts at the item's first 4 KB boundary; the item's
        // first word tells how far that is when it is not the item's start.
        uint32_t size = 0;
        auto *item = static_cast<uint8_t *>(smem_get_addr(DAL_GLB_CTX_SMEM_ID, &size));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(size, DAL_GLB_CTX_SMEM_SIZE);
        const uint32_t skew = uint32_t(reinterpret_cast<uintptr_t>(item) % 4096);
        const uint32_t distance = skew != 0 ? 4096 - skew : 0;
        if (distance != 0) {
            uint32_t word = 0;
            std::memcpy(&word, item, 4);
            EXPECT_EQ(word, distance);
        }
        uint8_t *area = item + distance;
        auto *first = reinterpret_cast<dal_glb_ctx_header *>(area);
        EXPECT_STREQ(first->name, "dalspinlock");
        EXPECT_EQ(first->size, 32u);

        dal_glb_ctx_header *info = nullptr, *tlmm = nullptr, *found = nullptr;
        ASSERT_EQ(dal_glb_ctx_alloc("DAL_PLATFORM_INFO", 64, 0, &info), 0);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(info), area + 32);
        EXPECT_STREQ(info->name, "DAL_PLATFOR");
        reinterpret_cast<uint32_t *>(info + 1)[0] = 0x1234;
        ASSERT_EQ(dal_glb_ctx_alloc("DALTLMM", 100, 0, &tlmm), 0);
        EXPECT_EQ(tlmm->size, 112u);

        struct row {
            const char *name;
            dal_glb_ctx_header *expected;
        };
        const row rows[] = {
            {"DAL_PLATFORM_INFO", info}, {"DAL_PLATFOR", info}, {"DAL_PLATFORM_OTHER", info},
            {"DALTLMM", tlmm},           {"DAL", nullptr},      {"PM_PBS_INFO", nullptr},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            found = reinterpret_cast<dal_glb_ctx_header *>(0x1);
            EXPECT_EQ(dal_glb_ctx_find(r.name, &found), r.expected != nullptr ? 0 : -1);
            EXPECT_EQ(found, r.expected);
        }
        // Allocating an existing name hands back the same record.
        ASSERT_EQ(dal_glb_ctx_alloc("DAL_PLATFORM_INFO", 64, 0, &found), 0);
        EXPECT_EQ(found, info);
        EXPECT_EQ(reinterpret_cast<uint32_t *>(info + 1)[0], 0x1234u);
        // Too small for its own header, or more than the area.
        EXPECT_EQ(dal_glb_ctx_alloc("TINY", 8, 0, &found), -1);
        EXPECT_EQ(dal_glb_ctx_alloc("HUGE", 4096, 0, &found), -1);
        EXPECT_EQ(mutex_owner(), 0u);
        EXPECT_EQ(first->lock, 0u);

        // Held by another processor: the lock gives up after its retries.
        mutex_owner() = 2;
        EXPECT_EQ(dal_glb_ctx_lock(), -1);
        EXPECT_EQ(dal_glb_ctx_find("DALTLMM", &found), -1);
        mutex_owner() = 0;
        ASSERT_EQ(dal_glb_ctx_lock(), 0);
        EXPECT_EQ(mutex_owner(), 1u);
        dal_glb_ctx_unlock();
        EXPECT_EQ(mutex_owner(), 0u);
    });
}

}  // namespace
