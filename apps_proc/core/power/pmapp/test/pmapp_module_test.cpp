// The battery's and the ADC's module services as a user module of the
// built-in test image calls them: results land in the module's memory, and
// a record in kernel memory, in nobody's memory or running past the
// module's data gives -2 with nothing written.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "adc.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "pmapp_battery.h"
#include "pmic_test_chip.h"
#include "sim_module_rt.h"
#include "sim_pmic.h"
#include "sim_zvup.h"
#include "zv_build_file.h"
#include "zvapi_adc.h"
#include "zvapi_dispatch.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;

// Runs service calls from inside a simulated user module and checks both the return codes and the
// module's memory. run() brings up the PMIC, memory map, dispatcher and module manager, then runs
// a test body while the module is loaded. The module's start function serves g_mod, so whatever is
// passed to g_mod.run() is carried out by the module; call() and fill() are built on that. The
// addresses below are slots in the module's scratch area, and tests fill them with a pattern to
// see what a call wrote.
constexpr uint32_t kBlock = kScratch;
// Slots lie 0x40 apart, so a record of more than 64 bytes would run into the next one.
constexpr uint32_t kOut = kScratch + 0x40;
constexpr uint32_t kName = kScratch + 0x80;
constexpr uint32_t kProps = kScratch + 0xC0;
constexpr uint32_t kResult = kScratch + 0x100;
constexpr uint32_t kHandle = kScratch + 0x140;
constexpr uint32_t kPattern = 0xA5A5A5A5;

modmgr_test::Commands g_mod;
uint32_t start_mod(const uint32_t *, uint32_t) { g_mod.serve(); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start_mod},
    {kCallbackLoop, sim_module_lib_callback_loop},
};
// The 3 is the number of entries in kFunctions and has to change with it.
const sim_module_program kProgram = {"battmod", kFunctions, 3};

int32_t call(uint32_t id, uint32_t w0, uint32_t w1 = 0, std::vector<uint32_t> more = {}) {
    // A start value that no test expects, so a call that never ran cannot pass for an answer.
    int32_t rc = 0x7FFFFFFF;
    g_mod.run([&] { rc = modmgr_test::call_with_block(kBlock, id, w0, w1, std::move(more)); });
    return rc;
}


void fill(uint32_t va, uint32_t size) {
    g_mod.run([&] {
        // size must be a multiple of 4: 16 gives four words, but 18 would also give four and the
        // write would read past them.
        std::vector<uint32_t> words(size / 4, kPattern);
        module_write(va, words.data(), size);
    });
}


void run(const std::function<void()> &body) {
    pmic_test::with_pmic([&] {
        pmapp_battery_forget();
        zvapi_adc_reset();
        sim_charger_present(1);
        // 0x39 at 0 means a battery is present when the service starts; 0x10 would make it start
        // without one.
        sim_charger_reg_write(0x39, 0x00);
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_mod.reset();
        modmgr_test::with_module(&kProgram, "battmod", MY_MODULE_UDOM, body);
    });
}

TEST(PmappModule, BatteryCallsWriteOnlyTheModulesOwnMemory) {
    run([] {
        sim_pmic_battery_mv(3700);
        // The pattern shows how far the answer reaches: the level is a single byte, so the byte
        // after it must still be 0xA5.
        fill(kOut, 16);
        ASSERT_EQ(call(66647, kOut), 0);
        EXPECT_EQ(g_mod.read<uint8_t>(kOut), 56);
        EXPECT_EQ(g_mod.read<uint8_t>(kOut + 1), 0xA5) << "one byte only";
        ASSERT_EQ(call(66648, kOut), 0);
        EXPECT_EQ(g_mod.read<uint32_t>(kOut), uint32_t(PMAPP_BATT_GOOD));
        EXPECT_EQ(call(66653, kOut), 0) << "an id of the row that serves nothing";

        // The address of the module's last byte, not one past it: the fill at end - 3 covers four
        // bytes up to end, and end + 1 is the first address outside.
        const uint32_t end = g_mod.data_end();
        ASSERT_NE(end, 0u);
        const struct {
            const char *what;
            uint32_t va;
        } bad[] = {{"null", 0}, {"kernel memory", ZVRT_MEM_DATA_BASE}, {"past the module's end", end + 1}};
        for (const auto &b : bad) {
            SCOPED_TRACE(b.what);
            for (uint32_t id = 66647; id <= 66652; ++id) EXPECT_EQ(call(id, b.va), -2) << id;
        }
        // A word straddling the end: its first byte is the module's, and is
        // left as it was.
        for (uint32_t id = 66648; id <= 66652; ++id) EXPECT_EQ(call(id, end - 1), -2) << id;
        // A word at end - 1 covers end - 1 to end + 2, half inside and half outside. Reading back
        // from end - 3 covers the inside half, which must keep the pattern.
        fill(end - 3, 4);
        EXPECT_EQ(call(66648, end - 1), -2);
        EXPECT_EQ(g_mod.read<uint32_t>(end - 3), kPattern);

        // The PMIC settings services: not supported, once the record is the
        // module's.
        for (uint32_t id = 66637; id <= 66640; ++id) {
            EXPECT_EQ(call(id, kOut), -8) << id;
            EXPECT_EQ(call(id, ZVRT_MEM_DATA_BASE), -2) << id;
            EXPECT_EQ(call(id, 0), -2) << id;
        }
        // No battery: the module sees -210001.
        pmapp_battery_forget();
        // Whether there is a battery is settled when the service starts, so the register matters
        // here only because the service was made to forget its state first.
        sim_charger_reg_write(0x39, 0x10);
        EXPECT_EQ(call(66647, kOut), -210001);
    });
}

TEST(PmappModule, AdcCallsCheckEveryRecord) {
    run([] {
        ASSERT_EQ(call(ZVAPI_ADC_OPEN, kHandle), 0);
        const uint32_t h = g_mod.read<uint32_t>(kHandle);
        ASSERT_NE(h, 0u);
        // Five characters without a terminator; the length is passed with the call.
        g_mod.run([] { module_write(kName, "VBATT", 5); });
        ASSERT_EQ(call(ZVAPI_ADC_GET_PROPERTIES, h, kName, {5, kProps}), 0);
        const auto props = g_mod.read<AdcInputPropertiesType>(kProps);
        EXPECT_EQ(props.nChannelIdx, 1u);
        // The reading is three times the input: 937,500 * 3 = 2,812,500 uV, and 2,812.5 mV is
        // expected rounded up to 2,813.
        sim_pmic_adc_set(0x83, SIM_PMIC_ADC_UV, 937500);   // code 14,450
        ASSERT_EQ(call(ZVAPI_ADC_READ, h, kProps, {kResult}), 0);
        const auto r = g_mod.read<AdcResultType>(kResult);
        EXPECT_EQ(r.eStatus, uint32_t(ADC_RESULT_VALID));
        EXPECT_EQ(r.nPhysical, 2813);
        EXPECT_EQ(r.nMicrovolts, 2812500u);

        // Unknown name: the driver's -1; records that are not the module's: -2.
        g_mod.run([] { module_write(kName, "NOPE", 4); });
        EXPECT_EQ(call(ZVAPI_ADC_GET_PROPERTIES, h, kName, {4, kProps}), -1);
        const uint32_t end = g_mod.data_end();
        fill(kResult, sizeof(AdcResultType) + 4);
        EXPECT_EQ(call(ZVAPI_ADC_GET_PROPERTIES, h, ZVRT_MEM_DATA_BASE, {5, kProps}), -2);
        EXPECT_EQ(call(ZVAPI_ADC_GET_PROPERTIES, h, kName, {5, ZVRT_MEM_DATA_BASE}), -2);
        // Five bytes from end - 2 reach end + 2, so the name starts in the module's data but ends
        // outside it.
        EXPECT_EQ(call(ZVAPI_ADC_GET_PROPERTIES, h, end - 2, {5, kProps}), -2);
        EXPECT_EQ(call(ZVAPI_ADC_READ, h, kProps, {ZVRT_MEM_DATA_BASE}), -2);
        EXPECT_EQ(call(ZVAPI_ADC_READ, h, kProps, {end - 4}), -2);
        EXPECT_EQ(call(ZVAPI_ADC_READ, h, 0, {kResult}), -2);
        // Of the refused calls, only the last names kResult as its output, so this checks that a
        // null properties record stops the read before any result is stored.
        EXPECT_EQ(g_mod.read<uint32_t>(kResult), kPattern) << "nothing written";
        // Channel index 14: the driver's 2, -190016 to the module.
        g_mod.run([] {
            // Written by the module itself rather than obtained by name, so the read has to cope
            // with an index that no lookup returned.
            const AdcInputPropertiesType p{0, 14};
            module_write(kProps, &p, sizeof p);
        });
        EXPECT_EQ(call(ZVAPI_ADC_READ, h, kProps, {kResult}), -190016);
        for (uint32_t id = 66040; id <= 66044; ++id) EXPECT_EQ(call(id, h), -8) << id;
        EXPECT_EQ(call(ZVAPI_ADC_CLOSE, h), 0);
        // A closed handle is refused, both for a second close and for a read whose records are the
        // module's own.
        EXPECT_EQ(call(ZVAPI_ADC_CLOSE, h), -2);
        EXPECT_EQ(call(ZVAPI_ADC_READ, h, kProps, {kResult}), -2);
    });
}

}  // namespace
