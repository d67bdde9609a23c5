// System counter, conversions and the user-module service, over the
// "SystemTimer" device of a fresh chip.
#include "memory_map_testing.h"
#include "zvrt_timer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "timetick.h"
#include "zvrt_mem.h"

namespace {

constexpr uint64_t kOnes = ~0ull;

// One test process keeps the attached handle across fresh chips, so the
// "before attach" case runs first, in its own kernel.
TEST(SysTimer, CounterReadsAllOnesUntilTheDeviceIsAttachedThenFollowsTime) {
    dalsys_test::run([] {
        EXPECT_EQ(zvrt_timer_get_ticks(), kOnes);
        ASSERT_NE(zvrt_timer_device_get(), nullptr);
        EXPECT_EQ(zvrt_timer_device_get(), zvrt_timer_device_get());  // kept
        const uint64_t a = zvrt_timer_get_ticks();
        EXPECT_EQ(a, sim_clock_now());
        sim_clock_consume(19200);
        EXPECT_EQ(zvrt_timer_get_ticks(), a + 19200);
    });
}

TEST(SysTimer, ConversionsGoThroughTheDeviceForUnitsOneToThree) {
    dalsys_test::run([] {
        const struct {
            uint64_t value;
            uint32_t unit;
            uint64_t to_ticks, from_ticks;
        } rows[] = {
            {123456789, T_TICK, 123456789, 123456789},
            {1000, T_USEC, 19200, 52},
            {5, T_MSEC, 96000, 0},
            {19200, T_MSEC, 368640000, 1},
            {2, T_SEC, 38400000, 0},
            {600, T_MIN, kOnes, kOnes},
            {1, T_HOUR, kOnes, kOnes},
            {1, 7, kOnes, kOnes},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(testing::Message() << r.value << " unit " << r.unit);
            EXPECT_EQ(zvrt_timer_convert_time_to_ticks(r.value, r.unit), r.to_ticks);
            EXPECT_EQ(zvrt_timer_convert_ticks_to_time(r.value, r.unit), r.from_ticks);
        }
    });
}

// A module of 64 KB at 0x70000000, data from +0x4000, backed by the start of
// the module pool.
constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
constexpr uint32_t kData = kModVa + 0x4000;
TX_THREAD *g_module_thread;

int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_module_thread) return 0;
    *out = {kModVa, kData - 1, kData, kModVa + kModSize - 1, 0, 0, 1};
    return 1;
}

void become_module() {
    kernel_boot_test::memory_map_up(0x81900000);
    ASSERT_EQ(zvrt_asid_alloc(), 1);
    ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
    ASSERT_EQ(zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, 14, 7, 1), 0);
    ASSERT_EQ(zvrt_mapping_create(kModVa, kModPa, kModSize, 14, 7), 0);
    g_module_thread = tx_thread_identify();
    zvrt_user_space_resolver_set(resolve);
}

uint32_t module_word(uint32_t va) {
    uint32_t w;
    std::memcpy(&w, sim_phys_to_virt(kModPa + (va - kModVa)), sizeof w);
    return w;
}

TEST(SysTimer, ModuleServiceWritesTheResultAsHighAndLowWords) {
    dalsys_test::run([] {
        become_module();
        const uint32_t hi = kData + 0x100, lo = kData + 0x104;

        sim_clock_consume((1ull << 32) + 5);  // the counter passes 2^32
        ASSERT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_GET_TICKS, hi, lo, 0, 0, 0), 0);
        const uint64_t read = (uint64_t(module_word(hi)) << 32) | module_word(lo);
        EXPECT_EQ(read, sim_clock_now());

        ASSERT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_TIME_TO_TICKS, hi, lo, 300, 0, T_SEC), 0);
        EXPECT_EQ(module_word(hi), 1u);  // 5,760,000,000 counts
        EXPECT_EQ(module_word(lo), 1465032704u);

        // 2^32 counts are 223 s even though the low word is 0.
        ASSERT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_TICKS_TO_TIME, hi, lo, 0, 1, T_SEC), 0);
        EXPECT_EQ(module_word(hi), 0u);
        EXPECT_EQ(module_word(lo), 223u);
        ASSERT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_TICKS_TO_TIME, hi, lo, 0, 0, T_MSEC), 0);
        EXPECT_EQ(module_word(lo), 0u);

        // Another service number: all ones and -1.
        EXPECT_EQ(zvrt_timer_module_service(66665, hi, lo, 1, 1, 0), -1);
        EXPECT_EQ(module_word(hi), 0xFFFFFFFFu);
        EXPECT_EQ(module_word(lo), 0xFFFFFFFFu);

        // Null addresses: -1 and nothing written.
        EXPECT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_TIME_TO_TICKS, 0, lo, 1, 0, 0), -1);
        EXPECT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_TIME_TO_TICKS, hi, 0, 1, 0, 0), -1);
        EXPECT_EQ(module_word(lo), 0xFFFFFFFFu);

        // An address outside the module is refused by the copy.
        EXPECT_EQ(zvrt_timer_module_service(ZVRT_TIMER_SVC_TIME_TO_TICKS, kModVa, lo, 1, 0, 0),
                  ZVRT_EMODADDR);
        g_module_thread = nullptr;
        zvrt_user_space_resolver_set(nullptr);
    });
}

}  // namespace
