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

// The customer module's priority calls over the modem's items: a table of
// the modem's priority and loaded state, then the values a set refuses.
TEST(BlvDevinfo, TheModulesPriorityCallsReadAndSetTheItems) {
    with_service([](Env &env) {
        uint8_t priority = 0xEE, loaded = 0xEE;
        EXPECT_EQ(at_gps_get_priority(&priority, &loaded), -1) << "no handle";
        EXPECT_EQ(at_gps_set_priority(1), -1) << "no handle";
        EXPECT_EQ(priority, 0xEE);
        ASSERT_EQ(init_device_info2(), 0);
        const struct {
            uint8_t priority, loaded;
            int rc;
        } cases[] = {{0, 0, 0}, {1, 2, 0}, {0, 4, 0}, {1, 5, -1}, {0, 255, -1}};
        for (const auto &c : cases) {
            modem_svc::Identity id = env.services.dms().identity();
            id.priority = c.priority;
            id.loaded = c.loaded;
            env.services.dms().set_identity(id);
            priority = loaded = 0xEE;
            EXPECT_EQ(at_gps_get_priority(&priority, &loaded), c.rc) << int(c.loaded);
            EXPECT_EQ(priority, c.rc == 0 ? c.priority : 0xEE) << int(c.loaded);
            EXPECT_EQ(loaded, c.rc == 0 ? c.loaded : 0xEE) << int(c.loaded);
            // Either byte may be left out.
            EXPECT_EQ(at_gps_get_priority(nullptr, &loaded), c.rc);
            EXPECT_EQ(at_gps_get_priority(&priority, nullptr), c.rc);
            EXPECT_EQ(at_gps_get_priority(nullptr, nullptr), c.rc);
        }
        modem_svc::Identity id = env.services.dms().identity();
        id.loaded = 2;
        env.services.dms().set_identity(id);
        for (const uint8_t p : {1, 0}) {
            ASSERT_EQ(at_gps_set_priority(p), 0);
            EXPECT_EQ(env.services.dms().identity().priority, p);
            ASSERT_EQ(at_gps_get_priority(&priority, &loaded), 0);
            EXPECT_EQ(priority, p);
            EXPECT_EQ(loaded, 2);
        }
        for (const uint8_t bad : {2, 3, 255}) {
            EXPECT_EQ(at_gps_set_priority(bad), -1) << int(bad);
            EXPECT_EQ(env.services.dms().identity().priority, 0) << "nothing asked";
        }
        EXPECT_EQ(said(), "blv_get_app_priority: error: no handle\r\n"
                          "blv_get_app_loaded: error: no handle\r\n"
                          "blv_set_app_priority: error: no handle\r\n");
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
