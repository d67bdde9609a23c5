// The whole start-up of the image on the recording processor: the reset,
// "kernel_root" with the service registry, and the start-up groups of the
// system's table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dal.h"
#include "dalsys.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "kernel_root.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_system_table.h"
#include "rcnode.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sim_kernel.h"
#include "zvapi_dispatch.h"
#include "zvrt_timer.h"

namespace {

std::vector<std::string> g_lines;

TEST(KernelRootTest, TheWholeStartUpRunsGroups0To7) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_cpu_reset();
    rcnode_store_reset();
    sim_kernel_clock_mode_set(SIM_CLOCK_VIRTUAL);
    kernel_root_install(&rcinit_system_table);
    g_lines.clear();
    rcinit_log_hook_set([](const char *line) { g_lines.emplace_back(line); fprintf(stderr, "RC %s\n", line); });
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
            counter_after = sim_cpu_counter_read();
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
