// The temperature sensors' module services as a user module of the built-in
// test image calls them: readings land in its memory, a threshold's event
// lands in its buffer and reaches its callback thread, and records that are
// not wholly the module's give -2.
#include <gtest/gtest.h>

#include <vector>

#include "dsr.h"
#include "dsr_testing.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "sim_tsens.h"
#include "timer_test_util.h"
#include "tsens.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;

// Drives the sensor services from inside a simulated module. Each test body runs under run(),
// which sets up the sensors, the memory map, the dispatcher and the module manager before it
// starts the module. call() then has the module's command loop make one service call and brings
// back its code. Events travel the other way: on_event runs as the module's handler and appends to
// g_called, which the test polls.
constexpr uint32_t kBlock = kScratch;
constexpr uint32_t kHandle = kScratch + 0x40;
constexpr uint32_t kOut = kScratch + 0x50;
constexpr uint32_t kEvent = kScratch + 0x60;
constexpr uint32_t kContext = 0xC0FFEE;

// What one handler call was given, with the event copied out at that moment, so a later write to
// the buffer cannot change what the test compares.
struct Called {
    uint32_t context, buffer;
    TsensCallbackPayloadType event;
};
std::vector<Called> g_called;

modmgr_test::Commands g_mod;
uint32_t start_mod(const uint32_t *, uint32_t) { g_mod.serve(); }
uint32_t on_event(const uint32_t *args, uint32_t) {
    // The first argument is the context given with the threshold, the second the buffer's address
    // in the module, hence module_read rather than a plain dereference.
    Called c{args[0], args[1], {}};
    module_read(args[1], &c.event, sizeof c.event);
    g_called.push_back(c);
    return 0;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start_mod},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_event},
};
// The count must match the entries of kFunctions.
const sim_module_program kProgram = {"tsensmod", kFunctions, 4};

int32_t call(uint32_t id, uint32_t w0, uint32_t w1 = 0, std::vector<uint32_t> more = {}) {
    // Starts as a value that no service answers, so a call that never ran cannot pass for a
    // result.
    int32_t rc = 0x7FFFFFFF;
    g_mod.run([&] { rc = modmgr_test::call_with_block(kBlock, id, w0, w1, std::move(more)); });
    return rc;
}




void run(const std::function<void()> &body) {
    timer_test::with_timers(
        [&] {
            dsr_init();
            // The service's handle table is static and outlives a test, so numbers from the
            // previous one are dropped here.
            zvapi_tsens_reset();
            for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) sim_tsens_free(s);
            sim_tsens_ambient(25000);
            kernel_boot_test::memory_map_up(0x81900000);
            zvapi_dispatch_init();
            modmgr_test::watch_exceptions();
            modmgr_test::start_manager();
            // Both globals also live on between tests and must be empty before the module starts.
            g_mod.reset();
            g_called.clear();
            modmgr_test::with_module(&kProgram, "tsensmod", MY_MODULE_UDOM, body);
        },
        dsr_test::add_records);
}

TEST(TsensModule, ReadingsAndAThresholdReachTheModule) {
    run([] {
        ASSERT_EQ(call(66086, kHandle), 0);
        const uint32_t h = g_mod.read<uint32_t>(kHandle);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(call(66087, h, kOut), 0);
        EXPECT_EQ(g_mod.read<uint32_t>(kOut), 5u);
        // The model takes thousandths of a degree and the service answers whole degrees: 41000
        // reads back as about 41.
        sim_tsens_set(3, 41000);
        ASSERT_EQ(call(66088, h, 3, {kOut}), 0);
        EXPECT_NEAR(g_mod.read<int32_t>(kOut), 41, 1);
        EXPECT_EQ(call(66089, h, 3), 0);
        // Upper threshold of 60 degrees on sensor 3, then 65 degrees.
        ASSERT_EQ(call(66090, h, 3, {TSENS_THRESHOLD_UPPER, 60, kOnCallback, 0, kContext, kEvent}), 0);
        sim_tsens_set(3, 65000);
        // The event arrives on another thread, so this polls in steps of 1 ms, up to 1000 times,
        // and stops at the first event.
        for (int i = 0; i < 1000 && g_called.empty(); ++i) timer_sleep(1, T_MSEC, 1);
        ASSERT_EQ(g_called.size(), 1u);
        EXPECT_EQ(g_called[0].context, kContext);
        EXPECT_EQ(g_called[0].buffer, kEvent);
        EXPECT_EQ(g_called[0].event.eThreshold, uint32_t(TSENS_THRESHOLD_UPPER));
        EXPECT_EQ(g_called[0].event.uSensor, 3u);
        // The event carries the threshold that was set, 60, not the 65 degrees that crossed it.
        EXPECT_EQ(g_called[0].event.nTriggerDegC, 60);
        EXPECT_EQ(call(66091, h, 1), 0);
        EXPECT_EQ(call(66092, h), 0);
        EXPECT_EQ(call(66087, h, kOut), -2) << "closed";
    });
}

TEST(TsensModule, BadHandlesBuffersAndArgumentsGetTheirCodes) {
    run([] {
        ASSERT_EQ(call(66086, kHandle), 0);
        const uint32_t h = g_mod.read<uint32_t>(kHandle);
        // Used to build records that begin in the module's data and run past it: end - 1 leaves
        // one byte for a four-byte reading, end - 4 leaves four for an event of at least three
        // fields.
        const uint32_t end = g_mod.data_end();
        EXPECT_EQ(call(66086, ZVRT_MEM_DATA_BASE), -2);
        EXPECT_EQ(call(66087, h + 1, kOut), -2) << "not its handle";
        EXPECT_EQ(call(66087, h, ZVRT_MEM_DATA_BASE), -2);
        EXPECT_EQ(call(66088, h, 0, {0}), -1) << "null output";
        EXPECT_EQ(call(66088, h, 0, {end - 1}), -2) << "straddling the end";
        // The output address is good here, so the -2 is the driver's own refusal after
        // translation.
        EXPECT_EQ(call(66088, h, 9, {kOut}), -2) << "no such sensor";
        // The event buffer is checked over its whole size (mend).
        for (uint32_t buffer : {0u, uint32_t(ZVRT_MEM_DATA_BASE), end - 4})
            EXPECT_EQ(call(66090, h, 0, {TSENS_THRESHOLD_UPPER, 60, kOnCallback, 0, kContext, buffer}), -2)
                << std::hex << buffer;
        EXPECT_EQ(call(66090, h, 0, {TSENS_THRESHOLD_UPPER, 9999, kOnCallback, 0, kContext, kEvent}), -2)
            << "beyond the range";
        EXPECT_EQ(call(66090, h, 0, {2, 60, kOnCallback, 0, kContext, kEvent}), -2) << "no such kind";
        EXPECT_EQ(call(66091, h, 5), -2);
        // The handle is still open, so -1 speaks for the unknown id alone; below, 0 is no handle
        // and gives -2.
        EXPECT_EQ(call(66093, h), -1);
        EXPECT_EQ(call(66092, 0), -2);
        EXPECT_EQ(call(66092, h), 0);
    });
}

}  // namespace
