// The application's loaded state and priority over the device-information
// interface, with the modem's services in this process.
#include <gtest/gtest.h>

#include <string>

#include "blv_devinfo.h"
#include "blv_devinfo_testing.h"
#include "blv_uart_testing.h"
#include "iotapp_test_chip.h"

extern "C" void zvapi_device_info_testing_reset(int ready);

namespace {

using zvmi_test::Env;

void with_service(const std::function<void(Env &)> &body, bool ready = true) {
    iotapp_test::run([&](Env &env) {
        zvapi_device_info_testing_reset(ready ? 1 : 0);
        blv_devinfo_testing_forget();
        blv_uart_pending_clear();
        body(env);
        blv_devinfo_testing_forget();
        zvapi_device_info_testing_reset(0);
    });
}

std::string said() { return blv_uart_pending_text(); }

TEST(BlvDevinfo, WithoutTheHandleEveryItemFailsWithItsLine) {
    with_service([](Env &) {
        EXPECT_EQ(blv_get_app_loaded(), -1);
        EXPECT_EQ(blv_get_app_priority(), -1);
        EXPECT_EQ(blv_set_app_priority(1), -1);
        EXPECT_EQ(blv_set_app_priority(2), -1);   // refused before anything is asked
        EXPECT_EQ(said(),
                  "blv_get_app_loaded: error: no handle\r\n"
                  "blv_get_app_priority: error: no handle\r\n"
                  "blv_set_app_priority: error: no handle\r\n");
    });
}

TEST(BlvDevinfo, TheItemsAreTheModemsLoadedStateAndPriority) {
    with_service([](Env &env) {
        ASSERT_EQ(init_device_info2(), 0);
        EXPECT_EQ(blv_get_app_loaded(), 1);
        EXPECT_EQ(blv_get_app_priority(), 0);
        ASSERT_EQ(blv_set_app_priority(1), 0);
        EXPECT_EQ(env.services.dms().identity().priority, 1);
        EXPECT_EQ(blv_get_app_priority(), 1);
        EXPECT_EQ(blv_set_app_priority(-1), -1);
        EXPECT_EQ(said(), "");
    });
}

// The service never becomes ready: sixty tries, then the line.
TEST(BlvDevinfo, AHandleThatCannotBeOpenedIsTriedSixtyTimes) {
    with_service([](Env &) {
        EXPECT_EQ(init_device_info2(), -1);
        EXPECT_EQ(said(), "init_device_info2 : zvapi_Device_Info_Init2 returned error -13\r\n");
        EXPECT_EQ(blv_get_app_loaded(), -1);
    }, false);
}

}  // namespace
