// Named ADC readings over the chip's PMIC model, the posted ADC answer, the
// free-memory probe on the system heap, the memory monitor over a real
// firmware environment, and wakelocks on the timer service.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_sys.h"
#include "blv_sys_testing.h"
#include "blv_uart_testing.h"
#include "flash_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "memheap.h"
#include "pmic_test_chip.h"
#include "sim_pmic.h"
#include "timer.h"

namespace {

using pmic_test::with_pmic;

template <typename F>
void with_adc(F body) {
    with_pmic([&] {
        blv_sys_testing_forget();
        blv_uart_pending_clear();
        body();
        blv_sys_testing_forget();
    });
}

// Millivolts before the board's 39/429 divider of the voltage inputs.
void volts_in(uint32_t channel, int64_t mv) { sim_pmic_adc_set(channel, SIM_PMIC_ADC_UV, mv * 1000 * 39 / 429); }

TEST(BlvAdc, InputsReadByNameAndTemperaturesAsSixteenBits) {
    with_adc([] {
        volts_in(0x0D, 12000);
        volts_in(0x13, 3700);
        int32_t v = 0;
        ASSERT_EQ(blv_adc_read_locked("BLV_VOLT_EXTERNAL", &v), 0);
        EXPECT_NEAR(v, 12000, 2);
        ASSERT_EQ(blv_adc_read("BLV_VOLT_BATT", &v), 0);
        EXPECT_NEAR(v, 3700, 2);
        // 100 kOhm against the 100 kOhm pull-up: 25 degrees.
        sim_pmic_adc_set(0x55, SIM_PMIC_ADC_OHM, 100000);
        sim_pmic_adc_set(0x4E, SIM_PMIC_ADC_OHM, 100000);
        EXPECT_EQ(at_read_rf_pa_temperature(), 25);
        EXPECT_EQ(at_read_ambient_temperature(), 25);
        EXPECT_EQ(std::string(blv_uart_pending_text()), "");

        EXPECT_EQ(blv_adc_read("NO_SUCH_INPUT", &v), -1);
        EXPECT_EQ(blv_adc_read("BLV_VOLT_BATT", nullptr), -1);
        EXPECT_TRUE(std::regex_match(std::string(blv_uart_pending_text()),
                                     std::regex("Error: fail to zvapi_ADC_Get_Input_Properties\\(\\) = -?[0-9]+\r\n")));
        sim_pmic_adc_fault(SIM_PMIC_ADC_FAULT_BAD_CODE);
        EXPECT_EQ(at_read_rf_pa_temperature(), -274);
        sim_pmic_adc_fault(SIM_PMIC_ADC_FAULT_NONE);
    });
}

std::vector<std::vector<uint8_t>> g_posted;

void keep_adc_answers(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_ADC_READ_RSP) return;
    const auto *p = static_cast<const uint8_t *>(payload);
    g_posted.emplace_back(p, p + length);
}

TEST(BlvAdc, AValueRequestPostsTheIndexAndTheLowSixteenBits) {
    with_adc([] {
        g_posted.clear();
        ASSERT_EQ(blv_loop_init(), 0);
        ASSERT_EQ(blv_loop_msg_callback_register(keep_adc_answers), 0);
        volts_in(0x0D, 12000);
        volts_in(0x13, 3700);
        EXPECT_EQ(at_GetAdcValue(0), 0);
        EXPECT_EQ(at_GetAdcValue(1), 0);
        EXPECT_NE(at_GetAdcValue(2), 0);
        EXPECT_NE(at_GetAdcValue(0xFFFFFFFFu), 0);
        tx_thread_sleep(100);
        ASSERT_EQ(g_posted.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const std::vector<uint8_t> &p = g_posted[i];
            ASSERT_EQ(p.size(), 6u);
            EXPECT_EQ(p[0], i);
            EXPECT_EQ(p[1], 0);
            EXPECT_NEAR(p[2] | p[3] << 8, i == 0 ? 12000 : 3700, 2);
            EXPECT_EQ(p[4] | p[5], 0);
        }
        blv_loop_testing_forget();
    });
}

// Takes every free byte of the system heap but the stretches of the given
// sizes (kept apart by small blocks); everything is given back at the end.
struct HeapSqueeze {
    std::vector<void *> fillers;
    explicit HeapSqueeze(const std::vector<uint32_t> &keep) {
        std::vector<void *> kept;
        for (uint32_t size : keep) {
            kept.push_back(sys_malloc(size));
            EXPECT_NE(kept.back(), nullptr) << "heap of " << sys_memheap()->total << " bytes";
            // The small block right after the stretch: free small blocks
            // elsewhere (freed ones the heap keeps for reuse among them) are
            // taken first and kept until the end too.
            const uint32_t block = (size + memheap_header_size() + 15) & ~15u;
            uint8_t *const after = static_cast<uint8_t *>(kept.back()) + block;
            for (int tries = 0; tries < 100000; ++tries) {
                void *p = sys_malloc(64);
                if (p == nullptr) break;
                fillers.push_back(p);
                if (p == after) break;
            }
            EXPECT_EQ(fillers.back(), after);
        }
        for (;;) {
            memheap_totals t{};
            memheap_get_totals(sys_memheap(), &t);
            if (t.largest_free <= 2 * memheap_header_size()) break;
            void *p = sys_malloc(t.largest_free - memheap_header_size());
            if (p == nullptr) break;
            fillers.push_back(p);
        }
        for (void *p : kept) sys_free(p);
    }
    ~HeapSqueeze() {
        for (void *p : fillers) sys_free(p);
    }
};

// The system heap of a chip with the memory map up (1.5 MB in tests).
template <typename F>
void with_heap(F body) {
    flash_testing::run({}, [&](flash_testing::Fixture &) {
        blv_uart_pending_clear();
        body();
    });
}

constexpr uint32_t kKb = 1024;

// 768 KB free in one stretch: 4 MB, 2 MB and 1 MB fail, 512 KB is taken,
// fails again, 256 KB is taken, and the rest fails down to 64 KB.
TEST(BlvMemory, TheProbeHalvesItsBlockAfterEachFailureDownToSixtyFourKilobytes) {
    with_heap([] {
        uint32_t total;
        {
            HeapSqueeze squeeze({768 * kKb + kKb});
            blv_uart_pending_clear();
            total = malloc_left_info(0, 1);
        }
        EXPECT_EQ(total, 768 * kKb);
        EXPECT_EQ(std::string(blv_uart_pending_text()),
                  "== malloc test begin with size: 4194304 bytes ==\n\r"
                  "[0] malloc failed with 4194304\n\r"
                  "[1] malloc failed with 2097152\n\r"
                  "[2] malloc failed with 1048576\n\r"
                  "[3] malloc with 524288, total 524288\n\r"
                  "[4] malloc failed with 524288\n\r"
                  "[5] malloc with 262144, total 786432\n\r"
                  "[6] malloc failed with 262144\n\r"
                  "[7] malloc failed with 131072\n\r"
                  "[8] malloc failed with 65536\n\r");
        // Everything was given back: the same probe again, quietly.
        HeapSqueeze again({768 * kKb + kKb});
        blv_uart_pending_clear();
        EXPECT_EQ(malloc_left_info(0, 0), 768 * kKb);
        EXPECT_EQ(std::string(blv_uart_pending_text()), "");
    });
}

// Twenty-one separate 64 KB stretches: twenty are taken.
TEST(BlvMemory, TheProbeTakesAtMostTwentyBlocks) {
    with_heap([] {
        HeapSqueeze squeeze(std::vector<uint32_t>(21, 64 * kKb + kKb));
        EXPECT_EQ(malloc_left_info(0, 0), 20 * 64 * kKb);
    });
}

TEST(BlvWakelock, StartConfigureAndStop) {
    with_adc([] {
        blv_wakelock lock{};
        // Duration 0: not armed, and configuring 0 changes nothing.
        ASSERT_EQ(blv_wakelock_start(&lock, 0), 0);
        EXPECT_EQ(lock.active, 1);
        EXPECT_EQ(lock.armed, 0);
        EXPECT_EQ(blv_wakelock_config(&lock, 0), 0);
        EXPECT_EQ(lock.armed, 0);
        EXPECT_EQ(timer_get_first_non_deferrable_expiry(), uint64_t(TIMER_NEVER));
        // Armed, it holds a non-deferrable expiry the sleep code sees.
        ASSERT_EQ(blv_wakelock_config(&lock, 1000), 0);
        EXPECT_EQ(lock.armed, 1);
        EXPECT_NE(timer_get_first_non_deferrable_expiry(), uint64_t(TIMER_NEVER));
        tx_thread_sleep(350);   // it runs again and again
        EXPECT_NE(timer_get_first_non_deferrable_expiry(), uint64_t(TIMER_NEVER));
        ASSERT_EQ(blv_wakelock_config(&lock, 0), 0);
        EXPECT_EQ(timer_get_first_non_deferrable_expiry(), uint64_t(TIMER_NEVER));
        ASSERT_EQ(blv_wakelock_stop(&lock), 0);
        EXPECT_EQ(lock.active, 0);
        EXPECT_EQ(blv_wakelock_stop(&lock), 0);
        blv_uart_pending_clear();
        EXPECT_EQ(blv_wakelock_config(&lock, 10), -1);
        EXPECT_EQ(blv_wakelock_config(nullptr, 10), -1);
        EXPECT_EQ(blv_wakelock_stop(nullptr), -1);
        EXPECT_EQ(blv_wakelock_start(nullptr, 10), -1);
        EXPECT_TRUE(std::regex_match(std::string(blv_uart_pending_text()),
                                     std::regex("blv_wakelock_config:[0-9]+: fail\r\n"
                                                "blv_wakelock_config:[0-9]+: fail\r\n"
                                                "blv_wakelock_stop:[0-9]+: error\r\n"
                                                "blv_wakelock_start:[0-9]+: error\r\n")));
    });
}

// One line per round: counted between marks in virtual time.
TEST(BlvMemory, TheMonitorPrintsOneLinePerIntervalAndFollowsTheSetting) {
    flash_testing::run({}, [](flash_testing::Fixture &) {
        fw_env_testing_forget();
        blv_sys_testing_forget();
        ASSERT_EQ(fw_env_init(), 0);
        ASSERT_EQ(fw_setenv("memory_monitor_interval", "5"), 0);
        blv_uart_pending_clear();
        ASSERT_EQ(blv_memory_monitor_start(), 0);
        auto lines = [] {
            const std::string s = blv_uart_pending_text();
            size_t n = 0;
            for (size_t at = s.find("Mem: "); at != std::string::npos; at = s.find("Mem: ", at + 1)) ++n;
            return n;
        };
        tx_thread_sleep(1200);   // rounds at 0, 5 and 10 s
        EXPECT_EQ(lines(), 3u);
        EXPECT_TRUE(std::regex_search(std::string(blv_uart_pending_text()),
                                      std::regex("^Mem: used = +[0-9]+ \\( *[+-][0-9]+\\), free = +[0-9]+\r\n")));
        ASSERT_EQ(fw_setenv("memory_monitor_verbose", "2"), 0);
        blv_uart_pending_clear();
        tx_thread_sleep(500);    // the round at 15 s
        EXPECT_TRUE(std::regex_match(std::string(blv_uart_pending_text()),
                                     std::regex("Mem: used = +[0-9]+ \\( *[+-][0-9]+\\), free = +[0-9]+, heap_used = +"
                                                "[0-9]+, total = +[0-9]+\r\nMem: max_used = +[0-9]+, max_request = +"
                                                "[0-9]+\r\n")));
        ASSERT_EQ(fw_setenv("memory_monitor_interval", "0"), 0);
        tx_thread_sleep(600);    // the round at 20 s reads 0: quiet from then on
        blv_uart_pending_clear();
        tx_thread_sleep(2000);
        EXPECT_EQ(lines(), 0u);
        blv_sys_testing_forget();
        fw_env_testing_forget();
        ftl_testing::forget();
    });
}

}  // namespace
