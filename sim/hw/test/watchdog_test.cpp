#include "hw_io.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_cpu.h"
#include "sim_tz.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <time.h>

namespace {

constexpr uint32_t W = SIM_WDOG_BASE;
// The service's settings: bark 0x3000 and bite 12787 sleep-clock ticks.
constexpr uint32_t kBark = 0x3000, kBite = 12787;
constexpr uint64_t kBarkCounts = 7200000;  // 12288 / 32768 s at 19.2 MHz

std::vector<uint64_t> g_barks;
TX_SEMAPHORE g_dog_sem;

void on_bark(uint32_t) {
    g_barks.push_back(sim_clock_now());
    out_dword(W + SIM_WDOG_RESET, 1);  // what the bark handler does first
    tx_semaphore_put(&g_dog_sem);
}

void start_dog() {
    out_dword(W + SIM_WDOG_BARK_TIME, kBark);
    out_dword(W + SIM_WDOG_ENABLE, 1);
    out_dword(W + SIM_WDOG_BITE_TIME, kBite);
    out_dword(W + SIM_WDOG_RESET, 1);
}

TEST(Watchdog, KickedDogStaysQuietStarvedDogBarks) {
    g_barks.clear();
    irqtest::run([] {
        irqtest::setup_chip();
        irqtest::attach(SIM_WDOG_BARK_IRQ, on_bark, true, 0x88);
        tx_semaphore_create(&g_dog_sem, "bark", 0);
        start_dog();
        EXPECT_EQ(1u, in_dword(W + SIM_WDOG_ENABLE));
        EXPECT_EQ(kBark, in_dword(W + SIM_WDOG_BARK_TIME));
        EXPECT_EQ(kBite, in_dword(W + SIM_WDOG_BITE_TIME));
        // Kicked every 100 ms for 3 s: nothing happens.
        for (int i = 0; i < 30; ++i) {
            tx_thread_sleep(10);
            out_dword(W + SIM_WDOG_RESET, 1);
        }
        EXPECT_TRUE(g_barks.empty());
        EXPECT_EQ(0u, in_dword(W + SIM_WDOG_STATUS));
        // Starved: it barks 375 ms after the last kick.
        uint64_t last_kick = sim_clock_now();
        out_dword(W + SIM_WDOG_RESET, 1);
        ASSERT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_dog_sem, 100));
        EXPECT_EQ((std::vector<uint64_t>{last_kick + kBarkCounts}), g_barks);
        // Disabled: no bark and no bite however long it waits.
        out_dword(W + SIM_WDOG_ENABLE, 0);
        EXPECT_EQ(uint32_t(TX_NO_INSTANCE), tx_semaphore_get(&g_dog_sem, 200));
        EXPECT_EQ(1u, g_barks.size());
        tx_semaphore_delete(&g_dog_sem);
    });
}

TEST(Watchdog, BarkShowsInStatusUntilKicked) {
    irqtest::run([] {
        irqtest::setup_chip();
        start_dog();
        sim_clock_consume(kBarkCounts);
        EXPECT_EQ(2u, in_dword(W + SIM_WDOG_STATUS) & 2u);
        out_dword(W + SIM_WDOG_RESET, 1);
        EXPECT_EQ(0u, in_dword(W + SIM_WDOG_STATUS));
        out_dword(W + SIM_WDOG_ENABLE, 0);
    });
}

// Spins on the host until the calling thread has had this much host CPU
// time, passing preemption points (so interrupts are taken) unless masked.
void spin_for_cpu_time(std::chrono::milliseconds want) {
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto start = cpu();
    while (cpu() - start < want) sim_kernel_preempt_point();
}

// In real time the dog counts the processor's own time: a second in which
// the host does not run the thread that holds the processor (it sleeps on
// the host) is no time for the dog, while the same thread spinning on the
// host is, and starves it into a bark.
TEST(Watchdog, InRealTimeItCountsOnlyTheTimeTheHostRunsTheProcessor) {
    g_barks.clear();
    uint32_t status_after_stall = 1;
    irqtest::run(
        [&] {
            irqtest::setup_chip();
            irqtest::attach(SIM_WDOG_BARK_IRQ, on_bark, true, 0x88);
            tx_semaphore_create(&g_dog_sem, "bark", 0);
            start_dog();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            status_after_stall = in_dword(W + SIM_WDOG_STATUS);
            EXPECT_TRUE(g_barks.empty());
            out_dword(W + SIM_WDOG_RESET, 1);
            spin_for_cpu_time(std::chrono::milliseconds(kBarkCounts * 1000 / SIM_TIMER_FREQ + 50));
            EXPECT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_dog_sem, 100));
            out_dword(W + SIM_WDOG_ENABLE, 0);
            tx_semaphore_delete(&g_dog_sem);
        },
        SIM_CLOCK_REAL);
    EXPECT_EQ(0u, status_after_stall);
    EXPECT_EQ(1u, g_barks.size());
}

class ChipResetDeathTest : public testing::Test {
protected:
    void SetUp() override { unlink((dir_ + "/reset_reason").c_str()); }
    std::string reason() { return irqtest::read_file(dir_ + "/reset_reason"); }
    const irqtest::RunDir run_dir_;
    const std::string &dir_ = run_dir_.path();
};

TEST_F(ChipResetDeathTest, StarvedDogBitesTheChip) {
    EXPECT_EXIT(irqtest::run([this] {
                    sim_chip_config cfg = {dir_.c_str(), nullptr, -1};
                    irqtest::setup_chip(&cfg);
                    irqtest::attach(SIM_WDOG_BARK_IRQ, nullptr, true);  // a bark nobody serves
                    start_dog();
                    tx_thread_sleep(1000);
                    _exit(0);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "chip reset: watchdog bite");
    EXPECT_EQ("watchdog bite\n", reason());
}

TEST_F(ChipResetDeathTest, ForcedBiteResetsAtOnce) {
    EXPECT_EXIT(irqtest::run([this] {
                    sim_chip_config cfg = {dir_.c_str(), nullptr, -1};
                    irqtest::setup_chip(&cfg);
                    start_dog();
                    out_dword(W + SIM_WDOG_ENABLE, 1);
                    out_dword(W + SIM_WDOG_BITE_TIME, 1);
                    _exit(0);  // never reached
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "chip reset: watchdog bite");
    EXPECT_EQ("watchdog bite\n", reason());
}

// A core that spins with interrupts masked in real time: the bark cannot be
// taken and the dog bites once the processor has spent its bite time.
TEST_F(ChipResetDeathTest, InRealTimeACoreSpinningWithInterruptsMaskedIsBitten) {
    EXPECT_EXIT(irqtest::run(
                    [this] {
                        sim_chip_config cfg = {dir_.c_str(), nullptr, -1};
                        irqtest::setup_chip(&cfg);
                        start_dog();
                        tx_interrupt_control(TX_INT_DISABLE);
                        spin_for_cpu_time(std::chrono::seconds(60));
                        _exit(0);
                    },
                    SIM_CLOCK_REAL),
                testing::ExitedWithCode(SIM_EXIT_RESET), "chip reset: watchdog bite");
    EXPECT_EQ("watchdog bite\n", reason());
}

// The secure world's register write, as a fast register-based call.
uint32_t secure_write(uint32_t address, uint32_t value) {
    uint32_t regs[6] = {0x82000502u, 2, address, value, 0, 0};
    sim_cpu_smc(regs);
    return regs[0];
}

TEST_F(ChipResetDeathTest, BiteWithTheDownloadModeMagicStaysInDownloadMode) {
    EXPECT_EXIT(irqtest::run([this] {
                    sim_chip_config cfg = {dir_.c_str(), nullptr, -1};
                    irqtest::setup_chip(&cfg);
                    EXPECT_EQ(secure_write(sim_tz::kDloadRegister, 0x10), 0u);
                    EXPECT_EQ(sim_tz::dload_register(), 0x10u);
                    start_dog();
                    out_dword(W + SIM_WDOG_BITE_TIME, 1);
                    _exit(0);  // never reached
                }),
                testing::ExitedWithCode(SIM_EXIT_DOWNLOAD), "chip reset: download mode");
    EXPECT_EQ("download mode\n", reason());
    // A cleared request, another value, and a new chip, bite plainly.
    for (uint32_t last : {0u, 0x11u})
        EXPECT_EXIT(irqtest::run([last] {
                        irqtest::setup_chip();
                        EXPECT_EQ(sim_tz::dload_register(), 0u);
                        secure_write(sim_tz::kDloadRegister, 0x10);
                        secure_write(sim_tz::kDloadRegister, last);
                        start_dog();
                        out_dword(W + SIM_WDOG_BITE_TIME, 1);
                        _exit(0);
                    }),
                    testing::ExitedWithCode(SIM_EXIT_RESET), "chip reset: watchdog bite\n");
}

TEST_F(ChipResetDeathTest, TheDownloadModeRegisterIsNotOnTheBus) {
    EXPECT_EXIT(irqtest::run([] {
                    irqtest::setup_chip();
                    out_dword(sim_tz::kDloadRegister, 0x10);
                    _exit(0);
                }),
                testing::ExitedWithCode(SIM_EXIT_BUS_ERROR), "bus error at 0x0193d100");
}

TEST_F(ChipResetDeathTest, DroppingPsHoldResetsTheChip) {
    EXPECT_EXIT(irqtest::run([this] {
                    sim_chip_config cfg = {dir_.c_str(), nullptr, -1};
                    irqtest::setup_chip(&cfg);
                    if (in_dword(SIM_PSHOLD_ADDR) != 1) _exit(10);
                    out_dword(SIM_PSHOLD_ADDR, 1);  // holding it high changes nothing
                    out_dword(SIM_PSHOLD_ADDR, 0);
                    _exit(0);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "chip reset: PS_HOLD");
    EXPECT_EQ("PS_HOLD\n", reason());
}

TEST_F(ChipResetDeathTest, ResetHookRunsOnceBeforeTheReason) {
    EXPECT_EXIT(irqtest::run([this] {
                    sim_chip_config cfg = {dir_.c_str(), nullptr, -1};
                    irqtest::setup_chip(&cfg);
                    sim_chip_set_reset_hook([] { fprintf(stderr, "flushed last words\n"); });
                    out_dword(SIM_PSHOLD_ADDR, 0);
                    _exit(0);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET),
                "flushed last words\nchip reset: PS_HOLD");
}

TEST_F(ChipResetDeathTest, ResetWithoutRunDirectoryOnlyPrints) {
    EXPECT_EXIT(
        {
            sim_chip_init(nullptr);
            sim_chip_reset("sys_m restart");
        },
        testing::ExitedWithCode(SIM_EXIT_RESET), "chip reset: sys_m restart");
    EXPECT_EQ("", reason());
}

}  // namespace
