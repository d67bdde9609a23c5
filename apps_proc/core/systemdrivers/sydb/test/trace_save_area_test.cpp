// The trace save area: its layout in the debug region, its three dump
// entries, and what a crash saves into it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "err_reset.h"
#include "sim_chip.h"
#include "sydb_test_util.h"
#include "tmc.h"
#include "tmc_pending_testing.h"

using namespace sydb_test;
using testing::ExitedWithCode;

namespace {

TEST(TraceSaveArea, LaysOutTheRegionAndAddsItsThreeAreas) {
    on_chip([] {
        product_buffer_init();
        ASSERT_EQ(trace_save_area_init(), SYDB_SUCCESS);
        const uint32_t base = region_phys();
        // The region's header, word 1 untouched.
        const uint32_t header[9] = {0x5D1DB1BF, 0,       1024,    4096,   0x3000,
                                    0x5000,     0x16000, 0x12000, 0x14000};
        for (uint32_t w = 0; w < 9; ++w) EXPECT_EQ(word(base + 4 * w), header[w]) << "word " << w;
        // Each area: {0, unmarked, data address, 0, capacity, nothing saved}.
        const struct {
            uint32_t header, data, capacity;
        } areas[] = {{0x1000, 0x2000, 0x1000}, {0x3000, 0x4000, 0x1000}, {0x5000, 0x6000, 0xC000}};
        for (const auto &a : areas) {
            SCOPED_TRACE(a.header);
            const uint32_t h = base + a.header;
            EXPECT_EQ(word(h), 0u);
            EXPECT_EQ(word(h + 4), 0u);
            EXPECT_EQ(word(h + 8), base + a.data);
            EXPECT_EQ(word(h + 12), 0u);
            EXPECT_EQ(word(h + 16), a.capacity);
            EXPECT_EQ(word(h + 20), 0u);
        }
        const sim_dump::Table proc = proc_table();
        ASSERT_EQ(proc.count, 4u);
        const struct {
            uint32_t id, offset;
        } entries[] = {{256, 0x3000}, {257, 0x1000}, {240, 0x5000}};
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(proc.entries[i + 1].id, entries[i].id);
            EXPECT_EQ(proc.entries[i + 1].type, 0u);
            EXPECT_EQ(proc.entries[i + 1].address, base + entries[i].offset);
        }
        // Once.
        EXPECT_EQ(trace_save_area_init(), SYDB_SUCCESS);
        EXPECT_EQ(proc_table().count, 4u);
    });
}

// The debug region must hold the areas' data: with only 64 KB left at the
// trace memory, the third area's 48 KB at 0x6000 would run past its end.
TEST(TraceSaveArea, ARegionTooSmallForTheAreasIsRefused) {
    on_chip([] {
        take_trace_memory_at(0x10000);
        product_buffer_init();
        EXPECT_EQ(trace_save_area_init(), SYDB_ERROR);
        EXPECT_EQ(region_size(), 0x10000u);
        EXPECT_EQ(word(region_phys()), 0u);   // nothing laid out
        EXPECT_EQ(proc_table().count, 1u);
    });
}

// ---- the crash ------------------------------------------------------------

// A stand-in controller in a given mode; each operation reports itself on
// stderr, which the death tests read.
uint32_t g_mode;

dal_result get_mode(uint32_t *mode) {
    *mode = g_mode;
    return DAL_SUCCESS;
}
dal_result flush(uint32_t flags) {
    std::fprintf(stderr, "tmc flush 0x%x\n", flags);
    return DAL_SUCCESS;
}
dal_result snapshot(uint32_t set, uint8_t *buffer, uint32_t size) {
    std::fprintf(stderr, "tmc snapshot %u of 0x%x bytes\n", set, size);
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t w = 0xE0000000u | set << 16 | i;
        std::memcpy(buffer + i, &w, 4);
    }
    return DAL_SUCCESS;
}
dal_result read(uint8_t *buffer, uint32_t size, uint32_t *count) {
    std::fprintf(stderr, "tmc read up to 0x%x bytes\n", size);
    for (uint32_t i = 0; i < 100; ++i) buffer[i] = uint8_t(0xA0 + i);
    *count = 100;
    return DAL_SUCCESS;
}
constexpr tmc_pending_ops kTmc = {get_mode, flush, snapshot, read};

// Read at the chip reset, as the dump collector would afterwards.
void print_areas() {
    for (const sim_dump::Entry &e : proc_table().entries) {
        if (e.id != 257 && e.id != 256 && e.id != 240) continue;
        const auto h = uint32_t(e.address);
        std::fprintf(stderr, "area %u: 0x%08x 0x%x first 0x%08x\n", e.id, word(h + 4),
                     word(h + 20), word(word(h + 8)));
    }
}

[[noreturn]] void crash_in_mode(uint32_t mode) {
    err_reset_install();   // the image's fatal path runs the crash callbacks
    on_chip([mode] {
        err_init();
        product_buffer_init();
        g_mode = mode;
        tmc_pending_register(&kTmc);
        ASSERT_EQ(trace_save_area_init(), SYDB_SUCCESS);
        sim_chip_set_reset_hook(print_areas);
        ERR_FATAL(1, 2, 3);
    });
    std::abort();
}

TEST(TraceSaveAreaDeathTest, MemoryModeSavesBothRegisterSetsButNotTheBuffer) {
    EXPECT_EXIT(crash_in_mode(TMC_MODE_ETR_MEMORY), ExitedWithCode(SIM_EXIT_RESET),
                "tmc flush 0x2\n"
                "tmc snapshot 0 of 0x1000 bytes\n"
                "tmc snapshot 1 of 0x1000 bytes\n"
                "area 256: 0x42445953 0x1000 first 0xe0010000\n"
                "area 257: 0x42445953 0x1000 first 0xe0000000\n"
                "area 240: 0x00000000 0x0 first 0x00000000\n"
                "chip reset: ");
}

TEST(TraceSaveAreaDeathTest, BufferModeSavesAllThree) {
    EXPECT_EXIT(crash_in_mode(TMC_MODE_ETB), ExitedWithCode(SIM_EXIT_RESET),
                "tmc flush 0x2\n"
                "tmc snapshot 0 of 0x1000 bytes\n"
                "tmc snapshot 1 of 0x1000 bytes\n"
                "tmc read up to 0xc000 bytes\n"
                "area 256: 0x42445953 0x1000 first 0xe0010000\n"
                "area 257: 0x42445953 0x1000 first 0xe0000000\n"
                "area 240: 0x42445953 0x64 first 0xa3a2a1a0\n"
                "chip reset: ");
}

TEST(TraceSaveAreaDeathTest, OtherModesSaveNothing) {
    EXPECT_EXIT(crash_in_mode(TMC_MODE_TPIU), ExitedWithCode(SIM_EXIT_RESET),
                "^area 256: 0x00000000 0x0 first 0x00000000\n"
                "area 257: 0x00000000 0x0 first 0x00000000\n"
                "area 240: 0x00000000 0x0 first 0x00000000\n"
                "chip reset: ");
}

}  // namespace
