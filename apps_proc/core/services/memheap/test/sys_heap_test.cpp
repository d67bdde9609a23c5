#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw_io.h"
#include "kernel_boot.h"
#include "memheap.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "zvrt_mem.h"

namespace {

memheap_totals sys_totals() {
    memheap_totals t;
    memheap_get_totals(sys_memheap(), &t);
    return t;
}

class SysHeap : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sim_chip_init(nullptr), 0); }
};

TEST_F(SysHeap, LivesInSimulatedMemoryAndRoundsBlocks) {
    const memheap_totals before = sys_totals();
    void *one = sys_malloc(1);
    void *five = sys_malloc(5);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(five, nullptr);
    EXPECT_NE(sim_virt_to_phys(one), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 16, 0u);
    // 1 byte: a 16-byte block (pad 3); 5 bytes: a 32-byte block (pad 15).
    EXPECT_EQ(static_cast<uint8_t *>(five) - static_cast<uint8_t *>(one), 16);
    const memheap_totals after = sys_totals();
    EXPECT_EQ(after.pad_bytes - before.pad_bytes, 3u + 15u);
    EXPECT_EQ(after.used_blocks - before.used_blocks, 2u);
    memheap_used_block used[4];
    ASSERT_GE(memheap_get_used_blocks(sys_memheap(), 4, used), 2u);
    EXPECT_NE(used[0].caller, nullptr);   // recorded in the debug table
    sys_free(one);
    sys_free(five);
    const memheap_totals empty = sys_totals();
    EXPECT_EQ(empty.block_count, 1u);
    EXPECT_EQ(empty.used_bytes, 0u);
}

TEST_F(SysHeap, CallocReallocAndNullFree) {
    EXPECT_EQ(sys_calloc(2000, 0x300000), nullptr);   // the product check refuses it
    EXPECT_EQ(sys_calloc(1000, 0x3FFFFF), nullptr);   // passes it, larger than the heap
    auto *p = static_cast<uint8_t *>(sys_calloc(16, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p[i], 0);
    p[0] = 7;
    EXPECT_EQ(sys_realloc(p, 256), p);
    auto *q = static_cast<uint8_t *>(sys_realloc(p, 5000));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 7);
    sys_free(nullptr);
    sys_free(q);
    void *w = sys_malloc_with_caller(10, reinterpret_cast<void *>(&sys_totals));
    memheap_used_block used;
    ASSERT_EQ(memheap_get_used_blocks(sys_memheap(), 1, &used), 1u);
    EXPECT_EQ(used.caller, reinterpret_cast<void *>(&sys_totals));
    sys_free(w);
}

// A heap started before the kernel made its region says nothing: the first
// allocation after the kernel's start-up creates the heap there.
TEST_F(SysHeap, TakesTheRegionTheKernelCreated) {
    sim_kernel_clock_mode_set(SIM_CLOCK_VIRTUAL);
    sys_free(sys_malloc(16));
    // The first thread to run after the application-define step, before
    // anything else starts, looks and stops the kernel.
    zvrt_pre_define_hook_register([](uint32_t, uint32_t) {
        static TX_THREAD check;
        static uint8_t stack[8192];
        tx_thread_create(
            &check, "heap_check",
            [](uint32_t) {
                uint32_t bounds[2] = {};
                ASSERT_EQ(zvrt_heap_bounds_get(bounds), 0);
                ASSERT_LT(bounds[0], bounds[1]);
                // Mapped where its memory is.
                const uint32_t base = zvrt_lookup_physaddr(bounds[0]);
                EXPECT_EQ(base, bounds[0]);
                void *p = sys_malloc(100);
                const uint32_t pa = sim_virt_to_phys(p);
                EXPECT_GE(pa, base);
                EXPECT_LT(pa, base + (bounds[1] - bounds[0]));
                memheap_totals t;
                memheap_get_totals(sys_memheap(), &t);
                EXPECT_GT(t.total_bytes, (bounds[1] - bounds[0]) - 64);
                EXPECT_LE(t.total_bytes, bounds[1] - bounds[0]);
                sys_free(p);
                sim_kernel_stop();
            },
            0, stack, sizeof stack, 0, 0, TX_NO_TIME_SLICE, TX_AUTO_START);
    });
    kernel_reset();
    zvrt_pre_define_hook_register(nullptr);
}

TEST_F(SysHeap, ARebuiltChipGivesAFreshHeap) {
    void *p = sys_malloc(100);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(sim_chip_init(nullptr), 0);   // the memory under the heap is new
    EXPECT_EQ(sys_totals().used_bytes, 0u);
    void *q = sys_malloc(100);
    EXPECT_NE(q, nullptr);
    sys_free(q);
}

TEST(SysHeapDeathTest, DoubleFreeAndOverwrittenHeaderAreFatal) {
    EXPECT_DEATH(
        {
            void *p = sys_malloc(8);
            sys_free(p);
            sys_free(p);
        },
        "memheap:");
    EXPECT_DEATH(
        {
            auto *p = static_cast<uint8_t *>(sys_malloc(8));
            std::memset(p - 12, 0, 4);   // check and flags of its own header
            sys_free(p);
        },
        "memheap:");
}

}  // namespace

namespace {

struct Worker {
    TX_THREAD thread;
    uint8_t stack[16384];
    int rounds_ok;
};
Worker g_workers[2];

// Two kernel threads share the system heap and give up the CPU in the middle
// of their work; the heap's kernel mutex keeps its state whole.
void worker_entry(uint32_t index) {
    Worker &w = g_workers[index];
    for (int round = 0; round < 50; ++round) {
        uint8_t *p[8];
        for (int i = 0; i < 8; ++i) {
            p[i] = static_cast<uint8_t *>(sys_malloc(size_t(16 + 40 * i + index)));
            std::memset(p[i], int(index + 1), size_t(16 + 40 * i + index));
            tx_thread_relinquish();
        }
        bool ok = true;
        for (int i = 0; i < 8; ++i) {
            for (size_t b = 0; b < size_t(16 + 40 * i + index); ++b) ok = ok && p[i][b] == index + 1;
            sys_free(p[i]);
            tx_thread_relinquish();
        }
        w.rounds_ok += ok;
    }
}

TEST_F(SysHeap, SharedByKernelThreads) {
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *) {
            for (uint32_t i = 0; i < 2; ++i) {
                g_workers[i].rounds_ok = 0;
                std::memset(&g_workers[i].thread, 0, sizeof(TX_THREAD));
                tx_thread_create(&g_workers[i].thread, "heap_worker", worker_entry, i,
                                 g_workers[i].stack, sizeof g_workers[i].stack, 20, 20,
                                 TX_NO_TIME_SLICE, TX_AUTO_START);
            }
            // Both workers run at a higher priority; wait until they are done.
            while (g_workers[0].rounds_ok + g_workers[1].rounds_ok < 100) tx_thread_sleep(1);
        },
        nullptr, 30);
    EXPECT_EQ(g_workers[0].rounds_ok, 50);
    EXPECT_EQ(g_workers[1].rounds_ok, 50);
    EXPECT_EQ(sys_totals().block_count, 1u);
}

}  // namespace
