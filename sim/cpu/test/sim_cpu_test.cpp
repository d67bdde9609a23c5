/*
 * Checks the simulated processor through its C interface: what each instruction leaves in the log,
 * what the registers keep, and how waits, monitor calls, divisions and loads behave. The
 * processor's state is shared by the whole process, so the cases that read the log start with
 * sim_cpu_reset. Cases that need time, interrupts or threads run inside sim_kernel_run. Their
 * lambdas capture nothing, so results come out through static variables.
 */
#include "sim_cpu.h"

#include "hw_io.h"
#include "sim_chip.h"
#include "sim_kernel.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

// Found by lookup from the standard algorithms: the record is a global type.
static bool operator==(const sim_cpu_record &a, const sim_cpu_record &b) {
    return a.kind == b.kind && a.id == b.id && a.value == b.value;
}

namespace {

// Copies the log, oldest first, so a test can compare it whole. A failed read marks the test as
// failed but does not stop it.
std::vector<sim_cpu_record> records() {
    std::vector<sim_cpu_record> out(sim_cpu_record_count());
    for (uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(0, sim_cpu_record_get(i, &out[i]));
    return out;
}

TEST(Cpu, RecordsTheResetSequenceInOrderAndKeepsRegisters) {
    sim_cpu_reset();
    // The shape of the cold-boot steps: control register, caches, barriers.
    sim_cpu_write_sysreg(SIM_SYSREG_SCTLR, 0x00C50078);
    sim_cpu_maintain(SIM_MAINT_ICIALLU, 0);
    sim_cpu_maintain(SIM_MAINT_TLBIALL, 0);
    // The value is 0x00C5187C once bit 2 is set; it replaces the first SCTLR value in the
    // register, while the log keeps both writes.
    sim_cpu_write_sysreg(SIM_SYSREG_SCTLR, 0x00C51878 | 0x4);
    sim_cpu_barrier(SIM_BARRIER_DSB);
    sim_cpu_barrier(SIM_BARRIER_DMB);
    sim_cpu_maintain(SIM_MAINT_DCCMVAC, 0x81B00040);
    sim_cpu_write_sysreg(SIM_SYSREG_COUNT + 3, 7);  // unknown: recorded, not kept
    std::vector<sim_cpu_record> want = {
        {SIM_REC_SYSREG, SIM_SYSREG_SCTLR, 0x00C50078},
        {SIM_REC_MAINT, SIM_MAINT_ICIALLU, 0},
        {SIM_REC_MAINT, SIM_MAINT_TLBIALL, 0},
        {SIM_REC_SYSREG, SIM_SYSREG_SCTLR, 0x00C5187C},
        {SIM_REC_BARRIER, SIM_BARRIER_DSB, 0},
        {SIM_REC_BARRIER, SIM_BARRIER_DMB, 0},
        {SIM_REC_MAINT, SIM_MAINT_DCCMVAC, 0x81B00040},
        {SIM_REC_SYSREG, SIM_SYSREG_COUNT + 3, 7},
    };
    EXPECT_EQ(want, records());
    EXPECT_EQ(0x00C5187Cu, sim_cpu_read_sysreg(SIM_SYSREG_SCTLR));
    EXPECT_EQ(0u, sim_cpu_read_sysreg(SIM_SYSREG_TTBR0));
    EXPECT_EQ(0u, sim_cpu_read_sysreg(SIM_SYSREG_COUNT + 3));
    sim_cpu_records_clear();
    EXPECT_EQ(0u, sim_cpu_record_count());
    EXPECT_EQ(0x00C5187Cu, sim_cpu_read_sysreg(SIM_SYSREG_SCTLR));
    sim_cpu_record r;
    EXPECT_EQ(-1, sim_cpu_record_get(0, &r));
    sim_cpu_reset();
    EXPECT_EQ(0u, sim_cpu_read_sysreg(SIM_SYSREG_SCTLR));
}

TEST(Cpu, LogKeepsTheLatestRecords) {
    sim_cpu_reset();
    // Writes 4101 records with values 0 to 4100. The first five are overwritten, so the oldest
    // kept is 5 and the newest 4100.
    for (uint32_t i = 0; i < SIM_CPU_LOG_SIZE + 5; ++i) sim_cpu_maintain(SIM_MAINT_DCIMVAC, i);
    ASSERT_EQ(SIM_CPU_LOG_SIZE, sim_cpu_record_count());
    sim_cpu_record r;
    ASSERT_EQ(0, sim_cpu_record_get(0, &r));
    EXPECT_EQ(5u, r.value);
    ASSERT_EQ(0, sim_cpu_record_get(SIM_CPU_LOG_SIZE - 1, &r));
    EXPECT_EQ(SIM_CPU_LOG_SIZE + 4, r.value);
    EXPECT_EQ(-1, sim_cpu_record_get(SIM_CPU_LOG_SIZE, &r));
    EXPECT_EQ(-1, sim_cpu_record_get(0, nullptr));
}

TEST(Cpu, LineMaintenanceLeavesARecordPerLine) {
    sim_cpu_reset();
    // The range includes both ends: 0x40, 0x80 and 0xC0 make three records.
    sim_cpu_maintain_lines(SIM_MAINT_DCCMVAC, 0x81B00040, 0x81B000C0, 0x40);
    // Equal ends still mean one line.
    sim_cpu_maintain_lines(SIM_MAINT_DCIMVAC, 0x81B00100, 0x81B00100, 0x40);
    sim_cpu_maintain_lines(SIM_MAINT_DCIMVAC, 0x81B00100, 0x81B00120, 0x40);   // not whole lines apart: none
    const std::vector<sim_cpu_record> want = {
        {SIM_REC_MAINT, SIM_MAINT_DCCMVAC, 0x81B00040},
        {SIM_REC_MAINT, SIM_MAINT_DCCMVAC, 0x81B00080},
        {SIM_REC_MAINT, SIM_MAINT_DCCMVAC, 0x81B000C0},
        {SIM_REC_MAINT, SIM_MAINT_DCIMVAC, 0x81B00100},
    };
    EXPECT_EQ(want, records());
}

void fake_secure_world(uint32_t regs[6]) {
    // Answers with the sum of the arguments, as results in r0..r3.
    uint32_t sum = regs[1] + regs[2] + regs[3] + regs[4] + regs[5];
    // The results share registers with the arguments, so the sum had to be taken before regs[1] is
    // written.
    regs[0] = 0;
    regs[1] = sum;
    regs[2] = 0xAB;
    regs[3] = regs[0];
}

TEST(Cpu, SecureMonitorCallsGoToTheRegisteredHandler) {
    sim_cpu_reset();
    // After the reset no test handler is set. The unknown-function answer also needs that no
    // secure world is installed, since a reset does not remove one.
    uint32_t regs[6] = {0x3F000000, 1, 2, 3, 4, 5};
    sim_cpu_smc(regs);
    EXPECT_EQ(0xFFFFFFFFu, regs[0]);  // a function no secure world knows
    sim_cpu_set_smc_handler(fake_secure_world);
    uint32_t call[6] = {0x2000102, 1, 2, 3, 4, 5};
    sim_cpu_smc(call);
    EXPECT_EQ(0u, call[0]);
    EXPECT_EQ(15u, call[1]);
    EXPECT_EQ(0xABu, call[2]);
    // The second record holds the r0 passed in, although call[0] has been 0 since the handler
    // answered.
    EXPECT_EQ((std::vector<sim_cpu_record>{{SIM_REC_SMC, 0, 0x3F000000}, {SIM_REC_SMC, 0, 0x2000102}}),
              records());
    // Drops the fake handler so that it does not answer calls made by later tests.
    sim_cpu_reset();
}

TEST(Cpu, RandomBytesComeFromTheHost) {
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(0, sim_cpu_random(a, sizeof a));
    ASSERT_EQ(0, sim_cpu_random(b, sizeof b));
    // Two independent draws of 64 bytes are equal with a chance of 1 in 2^512, so a match means
    // the buffers were not filled with random data.
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    EXPECT_EQ(0, sim_cpu_random(nullptr, 0));
}

// Raises the line and leaves it raised; the test lowers it by hand after each wait.
void raise_40(sim_alarm *, void *) { sim_irq_raise(40); }

TEST(Cpu, WaitForInterruptReturnsWhenALineIsPendingEvenMasked) {
    static uint64_t woke_at;
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *) {
            sim_cpu_reset();
            ASSERT_EQ(0, sim_chip_init(nullptr));
            out_dword(SIM_GICD_BASE + GICD_CTLR, 1);
            out_dword(SIM_GICC_BASE + GICC_CTLR, 1);
            out_dword(SIM_GICC_BASE + GICC_PMR, 0xFF);
            out_byte(SIM_GICD_BASE + GICD_ITARGETSR + 40, 1);
            // Each enable register covers 32 lines: 40 = 32 + 8, hence the second word, at offset
            // 4, and bit 8.
            out_dword(SIM_GICD_BASE + GICD_ISENABLER + 4, 1u << 8);
            // Masked from here on, so the raised line ends the wait but is not taken, and the test
            // can acknowledge it itself.
            uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
            sim_alarm alarm = {};
            alarm.fire = raise_40;
            // At 19.2 MHz, 192000 counts are 10 ms, so the alarm is due 500 ms from now.
            uint64_t at = sim_clock_now() + 192000 * 50;
            sim_alarm_arm(&alarm, at);
            sim_cpu_wait_for_interrupt();
            woke_at = sim_clock_now();
            EXPECT_GE(woke_at, at);
            // Serve it by hand (no entry installed) before unmasking.
            const uint32_t taken = sim_irq_taken(40);
            // Reading this register acknowledges the interrupt and returns its number, which the
            // end-of-interrupt write below must give back.
            uint32_t iar = in_dword(SIM_GICC_BASE + GICC_IAR);
            EXPECT_EQ(40u, iar);
            EXPECT_EQ(sim_irq_taken(40), taken + 1);   // the controller counts what it hands out
            sim_irq_lower(40);
            out_dword(SIM_GICC_BASE + GICC_EOIR, iar);
            sim_cpu_record r;
            // The wait is the only thing logged since the reset: chip set-up and the interrupt
            // controller accesses leave no records.
            ASSERT_EQ(1u, sim_cpu_record_count());
            ASSERT_EQ(0, sim_cpu_record_get(0, &r));
            EXPECT_EQ(uint32_t(SIM_REC_WFI), r.kind);
            // A power collapse waits the same way and is counted by state
            // with the time it lasted.
            const uint64_t down = sim_clock_now();
            // 200 ms from the reading in down, on the same alarm.
            at = down + 192000 * 20;
            sim_alarm_arm(&alarm, at);
            sim_cpu_low_power(2);
            const uint64_t up = sim_clock_now();
            EXPECT_GE(up, at);
            iar = in_dword(SIM_GICC_BASE + GICC_IAR);
            sim_irq_lower(40);
            out_dword(SIM_GICC_BASE + GICC_EOIR, iar);
            tx_interrupt_control(old);
            const sim_cpu_low_power_stats s = sim_cpu_low_power_get(2);
            EXPECT_EQ(s.entries, 1u);
            // Exact equality needs the virtual clock to stand still between the readings here and
            // those inside sim_cpu_low_power; only the wait moves it.
            EXPECT_EQ(s.counts, up - down);
            EXPECT_EQ(sim_cpu_low_power_get(1).entries, 0u);
            // State 3 is one past the last, so it answers with zero totals.
            EXPECT_EQ(sim_cpu_low_power_get(3).entries, 0u);
            sim_cpu_reset();
            EXPECT_EQ(sim_cpu_low_power_get(2).entries, 0u);
        },
        nullptr, 10);
    // A failed ASSERT inside the lambda leaves only the lambda. This check shows that the first
    // wait was really reached and passed.
    EXPECT_GT(woke_at, 0u);
}

}  // namespace

namespace {

TEST(Cpu, DivisionByZeroGivesZeroWithoutATrap) {
    struct Case {
        int32_t n, d, q;
    };
    // Quotients round toward zero, so -7 / 2 is -3 and not -4. INT32_MIN / -1 has no int32_t
    // result and wraps back to INT32_MIN.
    for (const Case &c : {Case{7, 2, 3}, Case{-7, 2, -3}, Case{5, 0, 0}, Case{0, 0, 0},
                          Case{INT32_MIN, -1, INT32_MIN}, Case{INT32_MIN, 0, 0}}) {
        EXPECT_EQ(sim_cpu_sdiv(c.n, c.d), c.q) << c.n << " / " << c.d;
    }
    EXPECT_EQ(sim_cpu_udiv(0xFFFFFFFFu, 0), 0u);
    EXPECT_EQ(sim_cpu_udiv(0xFFFFFFFFu, 2), 0x7FFFFFFFu);
}

TEST(Cpu, LoadOfMemoryReadsItAndLoadOfTheNullPageAborts) {
    static tx_exception_info info;
    static uint32_t read_back;
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *) {
            ASSERT_EQ(0, sim_chip_init(nullptr));
            // Writes through the physical address, so the load below must reach the same word
            // through its own translation.
            out_dword(SIM_DDR_BASE + 0x100, 0x12345678u);
            read_back = sim_cpu_load32(SIM_DDR_BASE + 0x100);
            // Thread and stack are static because the kernel still refers to them after the lambda
            // returns; the faulting thread never finishes normally.
            static TX_THREAD faulty;
            static uint8_t stack[4096];
            // The final 1 starts the thread at once; its entry loads address 0 and does not come
            // back.
            tx_thread_create(&faulty, "faulty", [](uint32_t) { sim_cpu_load32(0); }, 0, stack, sizeof stack, 50,
                             50, 0, 1);
            // Collects the report of that fault; info is static so that it can be checked after
            // the kernel run.
            EXPECT_EQ(0, tx_exception_wait(&info));
        },
        nullptr, 10);
    EXPECT_EQ(read_back, 0x12345678u);
    EXPECT_EQ(info.cause, SIM_CPU_DATA_ABORT);
    EXPECT_EQ(info.address, 0u);
    EXPECT_EQ(info.status, SIM_CPU_ABORT_TRANSLATION);
}

}  // namespace
