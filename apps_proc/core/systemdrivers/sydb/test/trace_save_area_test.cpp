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
#include "hw_io.h"
#include "zvdss_hw.h"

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

// The controller's real driver over the chip's model, in a given mode, with
// the STM's path open and a few packets captured. What the crash saved is
// read at the chip reset, as the dump collector would afterwards.
void print_areas() {
    for (const sim_dump::Entry &e : proc_table().entries) {
        if (e.id != 257 && e.id != 256 && e.id != 240) continue;
        const auto h = uint32_t(e.address);
        const uint32_t length = word(h + 20);
        std::fprintf(stderr, "area %u: 0x%08x %s\n", e.id, word(h + 4),
                     length == 0 ? "empty" : e.id == 240 ? "packets" : "registers");
        // The buffer's contents: whole packets, the first on port 3.
        if (e.id == 240 && length != 0)
            std::fprintf(stderr, "first 0x%08x value 0x%08x\n", word(word(h + 8)), word(word(h + 8) + 4));
    }
}

void poke(uint32_t base, uint32_t offset, uint32_t value) {
    out_dword(base + ZVDSS_LOCK_ACCESS, ZVDSS_UNLOCK_KEY);
    out_dword(base + offset, value);
    out_dword(base + ZVDSS_LOCK_ACCESS, ZVDSS_LOCK_KEY);
}

void capture_some(uint32_t mode) {
    dal_device_handle tmc = nullptr;
    ASSERT_EQ(dal_string_device_attach(TMC_DEVICE_NAME, &tmc), DAL_SUCCESS);
    ASSERT_EQ(tmc_set_mode(tmc, mode), DAL_SUCCESS);
    if (mode == TMC_MODE_ETR_MEMORY) {
        ASSERT_EQ(tmc_set_etr_buffer(tmc, 0x81300000u, 1024), DAL_SUCCESS);
    }
    ASSERT_EQ(tmc_enable(tmc), DAL_SUCCESS);
    poke(ZVDSS_FUNNEL0_PHYS, ZVDSS_FUNNEL_CTRL, 0x80);
    poke(ZVDSS_FUNNEL2_PHYS, ZVDSS_FUNNEL_CTRL, 0x01);
    poke(ZVDSS_STM_PHYS, ZVDSS_STM_SPER, 0xFFFFFFFFu);
    poke(ZVDSS_STM_PHYS, ZVDSS_STM_TCSR, ZVDSS_STM_TCSR_EN | 16u << ZVDSS_STM_TCSR_TRACEID_SHIFT);
    for (uint32_t i = 0; i < 3; ++i) out_dword(ZVDSS_STIMULUS_PHYS + 3 * 256 + ZVDSS_SP_DATA, 0xAB00 + i);
}

[[noreturn]] void crash_in_mode(uint32_t mode) {
    err_reset_install();   // the image's fatal path runs the crash callbacks
    on_chip([mode] {
        err_init();
        product_buffer_init();
        ASSERT_EQ(trace_save_area_init(), SYDB_SUCCESS);
        capture_some(mode);
        sim_chip_set_reset_hook(print_areas);
        ERR_FATAL(1, 2, 3);
    });
    std::abort();
}

TEST(TraceSaveAreaDeathTest, MemoryModeSavesBothRegisterSetsButNotTheBuffer) {
    EXPECT_EXIT(crash_in_mode(TMC_MODE_ETR_MEMORY), ExitedWithCode(SIM_EXIT_RESET),
                "area 256: 0x42445953 registers\n"
                "area 257: 0x42445953 registers\n"
                "area 240: 0x00000000 empty\n"
                "chip reset: ");
}

TEST(TraceSaveAreaDeathTest, BufferModeSavesAllThree) {
    EXPECT_EXIT(crash_in_mode(TMC_MODE_ETB), ExitedWithCode(SIM_EXIT_RESET),
                "area 256: 0x42445953 registers\n"
                "area 257: 0x42445953 registers\n"
                "area 240: 0x42445953 packets\n"
                "first 0x00031008 value 0x0000ab00\n"
                "chip reset: ");
}

TEST(TraceSaveAreaDeathTest, OtherModesSaveNothing) {
    EXPECT_EXIT(crash_in_mode(TMC_MODE_TPIU), ExitedWithCode(SIM_EXIT_RESET),
                "area 256: 0x00000000 empty\n"
                "area 257: 0x00000000 empty\n"
                "area 240: 0x00000000 empty\n"
                "chip reset: ");
}

}  // namespace
