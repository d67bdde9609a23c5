// Reset, cold boot and the whole start-up on the recording processor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_internal.h"
#include "dalsys.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcnode.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "zvapi_dispatch.h"
#include "zvrt_pgtable.h"
#include "zvrt_timer.h"

namespace {

using kernel_boot::g_boot;

constexpr uint32_t kTableBase = ZVRT_PGTABLE_L1_BASE;

void fresh_chip() {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_cpu_reset();
    rcnode_store_reset();
    kernel_boot_clock_mode_set(SIM_CLOCK_VIRTUAL);
}

std::vector<sim_cpu_record> records() {
    std::vector<sim_cpu_record> out(sim_cpu_record_count());
    for (uint32_t i = 0; i < out.size(); ++i) sim_cpu_record_get(i, &out[i]);
    return out;
}

bool same(const sim_cpu_record &a, const sim_cpu_record &b) {
    return a.kind == b.kind && a.id == b.id && a.value == b.value;
}

constexpr sim_cpu_record sysreg(uint32_t r, uint32_t v) { return {SIM_REC_SYSREG, r, v}; }
constexpr sim_cpu_record maint(uint32_t op) { return {SIM_REC_MAINT, op, 0}; }
constexpr sim_cpu_record barrier(uint32_t b) { return {SIM_REC_BARRIER, b, 0}; }

TEST(KernelBootTest, ColdBootProgramsTheProcessorAndEntersTheKernel) {
    fresh_chip();
    // Stop the kernel as soon as it calls the application-define step.
    zvrt_pre_define_hook_register([](uint32_t a, uint32_t b) {
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(b, 0u);
        sim_kernel_stop();
    });
    kernel_reset();
    zvrt_pre_define_hook_register(nullptr);

    const std::vector<sim_cpu_record> r = records();
    const sim_cpu_record reset_steps[] = {
        sysreg(SIM_SYSREG_SCTLR, 0x00C50078), sysreg(SIM_SYSREG_SCTLR, 0x00C50078),
        maint(SIM_MAINT_ICIALLU),              maint(SIM_MAINT_TLBIALL),
        sysreg(SIM_SYSREG_SCTLR, 0x00C5187C),  barrier(SIM_BARRIER_DSB),
        barrier(SIM_BARRIER_DMB),              sysreg(SIM_SYSREG_ACTLR, 0x4),
        sysreg(SIM_SYSREG_CPACR, 0xF00000),    barrier(SIM_BARRIER_ISB),
        sysreg(SIM_SYSREG_FPEXC, 0x40000000),  barrier(SIM_BARRIER_DSB),
    };
    ASSERT_GE(r.size(), std::size(reset_steps));
    for (size_t i = 0; i < std::size(reset_steps); ++i)
        EXPECT_TRUE(same(r[i], reset_steps[i])) << "step " << i << ": " << r[i].kind << " "
                                                 << r[i].id << " 0x" << std::hex << r[i].value;

    // The MMU goes on over the memory map's kernel table, after it is built.
    const sim_cpu_record mmu_steps[] = {
        sysreg(SIM_SYSREG_TTBCR, 0),           sysreg(SIM_SYSREG_CONTEXTIDR, 0),
        sysreg(SIM_SYSREG_TTBR0, kTableBase | 0x9), sysreg(SIM_SYSREG_DACR, 0x55555555),
        sysreg(SIM_SYSREG_SCTLR, 0x00C5187D),  barrier(SIM_BARRIER_ISB),
        sysreg(SIM_SYSREG_VBAR, ZVRT_MEM_CODE_BASE),
    };
    size_t at = 0;
    while (at < r.size() && !same(r[at], mmu_steps[0])) ++at;
    ASSERT_LT(at + std::size(mmu_steps), r.size() + 1);
    for (size_t i = 0; i < std::size(mmu_steps); ++i)
        EXPECT_TRUE(same(r[at + i], mmu_steps[i])) << "MMU step " << i;
    EXPECT_EQ(zvrt_pgtable_table_addr(0), kTableBase);
    uint32_t phys = 0;
    EXPECT_EQ(zvrt_pgtable_lookup(0x0B025000, &phys, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(phys, 0x0B025000u);

    // Then the reset routine is registered as the warm-boot entry through
    // the legacy command buffer.
    size_t smc = at;
    while (smc < r.size() && r[smc].kind != SIM_REC_SMC) ++smc;
    ASSERT_LT(smc, r.size());
    EXPECT_EQ(r[smc].value, 1u);
    const auto *buf = static_cast<const uint32_t *>(sim_phys_to_virt(ZVRT_MEM_DATA_BASE));
    const uint32_t expected[9] = {0x24, 0x10, 0x18, 0x401, 4, ZVRT_MEM_CODE_BASE + 0x20, 0xC, 0xC, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(buf[i], expected[i]) << i;

    uint32_t bounds[2] = {};
    EXPECT_EQ(zvrt_heap_bounds_get(bounds), 0);
    EXPECT_EQ(bounds[1] - bounds[0], ZVRT_MEM_DEFAULT_POOL_BASE - 0x81900000u);
    EXPECT_EQ(zvrt_heap_bounds_get(nullptr), ZVRT_ENOTFOUND_MEM);
}

std::vector<std::string> g_lines;

TEST(KernelBootTest, TheWholeStartUpRunsGroups0To7) {
    fresh_chip();
    g_lines.clear();
    rcinit_log_hook_set([](const char *line) { g_lines.emplace_back(line); });
    static bool registry_ready;
    static uint32_t group_after;
    static uint64_t ticks_after, counter_after;
    registry_ready = false;
    ticks_after = counter_after = 0;
    zvrt_pre_define_hook_register([](uint32_t, uint32_t) {
        // An observer below every task of the table: it sees the end of
        // start-up and stops the kernel.
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "observer");
        zvrt_thread_attr_set_priority(&attr, 250);
        zvrt_thread_attr_set_stack_size(&attr, 4096);
        zvrt_thread t;
        zvrt_thread_create(&t, &attr, [](void *) {
            rcevt_wait_by_name("initgroups");
            group_after = rcinit_current_group();
            // The test service's ids were bound before the framework ran.
            registry_ready = zvapi_dispatch_register(66781, 1, [](uint32_t, uint32_t, uint32_t,
                                                                  uint32_t, uint32_t, uint32_t,
                                                                  uint32_t, uint32_t, uint32_t,
                                                                  uint32_t, uint32_t, uint32_t,
                                                                  uint32_t) { return 0; }) == -1;
            ticks_after = zvrt_timer_get_ticks();
            counter_after = kernel_boot::counter_read();
            sim_kernel_stop();
        }, nullptr);
    });
    kernel_reset();
    zvrt_pre_define_hook_register(nullptr);
    rcinit_log_hook_set(nullptr);
    // The devices start-up attached are forgotten with the framework.
    dal_sys_deinit();

    size_t last = 0;
    for (int g = 0; g < 8; ++g) {
        const std::string line = "initialization begins group " + std::to_string(g);
        size_t at = 0;
        while (at < g_lines.size() && g_lines[at] != line) ++at;
        ASSERT_LT(at, g_lines.size()) << line;
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_EQ(g_lines.back(), "initialization ends state 255");
    EXPECT_EQ(group_after, RCINIT_GROUP_NONE);
    EXPECT_TRUE(registry_ready);
    // The periodic tick is the firmware's now, and the OS layer's counter
    // reads answer from the system timer the tick task attached.
    EXPECT_EQ(in_dword(0x0B02502C) & 1u, 1u);
    EXPECT_EQ(ticks_after, counter_after);
}

}  // namespace
