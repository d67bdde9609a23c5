// Chip power: clients told newest first, then the chip resets or powers off
// as the PMIC was set up for the PS_HOLD drop.
#include <gtest/gtest.h>

#include <stdio.h>

#include "chippower.h"
#include "pmic_testing.h"
#include "hw_io.h"
#include "sim_chip.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smsm.h"

namespace {

void told(void *data, uint32_t kind, uint32_t, uint32_t) {
    fprintf(stderr, "told %s %u\n", static_cast<const char *>(data), kind);
}

// Attaches the device and registers two clients, "a" then "b".
dal_device_handle attach_with_clients() {
    pm_testing_open_access();   // chip power reaches the PMIC through its access layer
    smem_init();
    smsm_init();
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_POWER, &h) != DAL_SUCCESS) return nullptr;
    chippower_register_callback(h, told, const_cast<char *>("a"));
    chippower_register_callback(h, told, const_cast<char *>("b"));
    return h;
}

TEST(ChippowerDeathTest, ResetTellsTheClientsNewestFirstAndThePsHoldDropResetsTheChip) {
    EXPECT_EXIT(smem_test::run([](smem_test::Chip &) {
                    dal_device_handle h = attach_with_clients();
                    ASSERT_NE(h, nullptr);
                    chippower_reset(h, 0);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "told b 0\ntold a 0\n(.|\n)*chip reset: PS_HOLD");
}

TEST(ChippowerDeathTest, PowerOffTellsTheClientsAndThePmicTurnsThePsHoldDropIntoAPowerOff) {
    EXPECT_EXIT(smem_test::run([](smem_test::Chip &) {
                    dal_device_handle h = attach_with_clients();
                    ASSERT_NE(h, nullptr);
                    chippower_power_off(h, 0);
                }),
                testing::ExitedWithCode(SIM_EXIT_POWER_OFF), "told b 1\ntold a 1\n(.|\n)*chip power off");
}

TEST(ChippowerTest, ANullClientIsRefused) {
    smem_test::run([](smem_test::Chip &) {
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_CHIP_POWER, &h), DAL_SUCCESS);
        EXPECT_EQ(chippower_register_callback(h, nullptr, nullptr), DAL_ERROR);
        EXPECT_EQ(chippower_register_callback(h, told, nullptr), DAL_SUCCESS);
        dal_device_detach(h);
    });
}

}  // namespace
