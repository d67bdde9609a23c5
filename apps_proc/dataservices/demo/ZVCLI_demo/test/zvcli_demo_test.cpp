// The demo start-up on a virtual-time kernel: "ZVCLI Thread" registers the
// demo groups (their owners' stand-ins) and starts the two application
// tasks, which then run what the "-app" harness queues to them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "blv_uart_testing.h"
#include "lwm2m_client_pending_testing.h"
#include "multi_app.h"
#include "multi_app_testing.h"
#include "zvcli_demo.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

std::string g_ran_on;

int32_t work(uint32_t count, zvcli_parameter *params, uint32_t) {
    for (uint32_t i = 0; i < count; ++i) free(params[i].text);
    char name[32] = "";
    zvrt_thread_get_name(name, sizeof name);
    g_ran_on += std::string(name) + ";";
    return 0;
}

bool printed(const char *text) { return std::string(blv_uart_pending_text()).find(text) != std::string::npos; }

TEST(ZvcliDemo, TheStartUpThreadStartsBothApplicationTasks) {
    multi_app_testing_forget();
    blv_uart_pending_clear();
    g_ran_on.clear();
    // The second stub group waits for the client up to 20 s otherwise.
    lwm2m_client_pending_test::set_initialised(true);
    zvrt_test::in_os_kernel(
        [] {
            ASSERT_EQ(zvcli_demo_start(), 0);
            for (int i = 0; i < 100 && !printed("Successfully Started App 1"); ++i) zvrt_thread_sleep_ticks(1);
            ASSERT_TRUE(printed("Successfully Started App 0")) << blv_uart_pending_text();
            ASSERT_TRUE(printed("Successfully Started App 1")) << blv_uart_pending_text();

            multi_app_testing_work_set(1, work);
            char a[] = "-app", zero[] = "0", host[] = "h", b[] = "-app", one[] = "1", other[] = "k";
            zvcli_parameter words[] = {{a, 0, 0}, {zero, 0, 1}, {host, 0, 0}, {b, 0, 0}, {one, 1, 1}, {other, 0, 0}};
            multi_app_split *split = multi_app_parse_app_option(6, words, 0);
            ASSERT_NE(split, nullptr);
            split->cmd_id = 1;
            EXPECT_EQ(multi_app_queue_split_cmd(split), 0);
            for (int i = 0; i < 100 && g_ran_on.size() < 30; ++i) zvrt_thread_sleep_ticks(1);
            EXPECT_NE(g_ran_on.find("Multi Thread 0;"), std::string::npos) << g_ran_on;
            EXPECT_NE(g_ran_on.find("Multi Thread 1;"), std::string::npos) << g_ran_on;
        },
        10);
    multi_app_testing_forget();
}

}  // namespace
