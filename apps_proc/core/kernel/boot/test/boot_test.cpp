// Reset, cold boot and the whole start-up on the recording processor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw_io.h"
#include "kernel_boot.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sim_kernel.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace {

// Runs one cold boot on the simulated chip and checks what it left behind. The simulated processor
// records register writes, cache maintenance, barriers and monitor calls in order, and the test
// compares stretches of that list with the expected steps. It then looks at the page table, the
// warm-boot command buffer and the heap bounds. The chip must be fresh, as the comparison starts
// at record 0.
constexpr uint32_t kTableBase = ZVRT_PGTABLE_L1_BASE;

void fresh_chip() {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_cpu_reset();
    sim_kernel_clock_mode_set(SIM_CLOCK_VIRTUAL);
}

// Copies the records out, so later processor activity does not change what is compared.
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
    // Returns because the hook stops the kernel.
    kernel_reset();
    // The hook lives in global state and would otherwise stop the kernel in a later boot too.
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
    // Guards the indexing below against a short list.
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
    // The first write of 0 to TTBCR marks the start of mmu_on.
    size_t at = 0;
    while (at < r.size() && !same(r[at], mmu_steps[0])) ++at;
    // Allows the steps to end exactly at the last record; if no start was found, at equals the
    // size and this fails.
    ASSERT_LT(at + std::size(mmu_steps), r.size() + 1);
    for (size_t i = 0; i < std::size(mmu_steps); ++i)
        EXPECT_TRUE(same(r[at + i], mmu_steps[i])) << "MMU step " << i;
    EXPECT_EQ(zvrt_pgtable_table_addr(0), kTableBase);
    uint32_t phys = 0;
    // The system timer's page maps to itself, so its registers keep their addresses once the MMU
    // is on.
    EXPECT_EQ(zvrt_pgtable_lookup(0x0B025000, &phys, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(phys, 0x0B025000u);

    // Then the reset routine is registered as the warm-boot entry through
    // the legacy command buffer.
    size_t smc = at;
    while (smc < r.size() && r[smc].kind != SIM_REC_SMC) ++smc;
    ASSERT_LT(smc, r.size());
    // 1 is the legacy set-boot command: no secure-call table is registered here, so start-up takes
    // the legacy path.
    EXPECT_EQ(r[smc].value, 1u);
    const auto *buf = static_cast<const uint32_t *>(sim_phys_to_virt(ZVRT_MEM_DATA_BASE));
    // The chip's secure world took it: it set the complete flag (word 8).
    const uint32_t expected[9] = {0x24, 0x10, 0x18, 0x401, 4, ZVRT_MEM_CODE_BASE + 0x20, 0xC, 0xC, 1};
    // Word 5 is the patched resume address; word 8 was sent as 0.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(buf[i], expected[i]) << i;

    uint32_t bounds[2] = {};
    EXPECT_EQ(zvrt_heap_bounds_get(bounds), 0);
    // The region is made after the hook has run, so this also shows that stopping the kernel there
    // did not cut the define step short.
    EXPECT_EQ(bounds[1] - bounds[0], ZVRT_MEM_DEFAULT_POOL_BASE - 0x81900000u);
    EXPECT_EQ(zvrt_heap_bounds_get(nullptr), ZVRT_ENOTFOUND_MEM);
}

}  // namespace
