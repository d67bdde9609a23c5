// The accelerometer's self test against the sensor's model on the chip's
// I2C instance 2, its data-ready line through the pin block's interrupts.
#include <gtest/gtest.h>

#include <string>

#include "blv_gpio_test_chip.h"
#include "blv_i2c.h"
#include "blv_i2c_testing.h"
#include "blv_test_util.h"
#include "blv_uart_testing.h"
#include "i2c_testing.h"
#include "sim_accel.h"

namespace {

// Runs the accelerometer self test against a simulated sensor and checks its result, its printed
// text and the registers it leaves behind. The wrapper sets up the pins, forgets earlier I2C
// state, gives the sensor known values and a shift of 100 per axis, and clears the pending output
// before the body runs. Bodies then alter only what their case needs, and data-ready is switched
// back on afterwards.
template <typename F>
void with_sensor(F body) {
    gpio_test::with_pins([&] {
        i2c_testing_forget();
        blv_i2c_testing_forget();
        sim_accel_values(10, -20, 256);
        sim_accel_shift(100, 100, 100);
        sim_accel_drdy_stop(0);
        blv_uart_pending_clear();
        body();
        sim_accel_drdy_stop(0);
        blv_i2c_testing_forget();
    });
}

int32_t row() { return blv_util_acc3d_selftest(0, nullptr); }

TEST(Acc3dSelftest, PassesWithTheSensorsShiftAndLeavesItPoweredDown) {
    with_sensor([] {
        EXPECT_EQ(row(), 0);
        EXPECT_EQ(std::string(blv_uart_pending_text()),
                  "x diff = 100\r\ny diff = 100\r\nz diff = 100\r\nself test pass\r\n");
        EXPECT_GE(sim_accel_drdy_count(), 1u);
        EXPECT_EQ(sim_accel_register(0x20), 0x00);
        EXPECT_EQ(sim_accel_register(0x23), 0x00);
        EXPECT_EQ(sim_accel_register(0x22), 0x10);
    });
}

// All three differences are good, so the failure can only come from the missing data-ready signal.
// The sensor's register 0x20 must still be back at 0.
TEST(Acc3dSelftest, FailsWithoutDataReadyEvenWithEveryDifferenceInRange) {
    with_sensor([] {
        sim_accel_drdy_stop(1);
        EXPECT_EQ(row(), 1);
        EXPECT_EQ(std::string(blv_uart_pending_text()),
                  "x diff = 100\r\ny diff = 100\r\nz diff = 100\r\nself test fail\r\n");
        EXPECT_EQ(sim_accel_register(0x20), 0x00);
    });
}

TEST(Acc3dSelftest, DifferencesAtAndBeyondTheLimits) {
    struct Case {
        int32_t shift;
        // The limits are inclusive: 17 and 360 pass, 16 and 361 fail. A shift of -100 passes, so
        // the size of the difference counts and not its sign.
        int expected;
    } const cases[] = {{17, 0}, {360, 0}, {16, -1}, {361, -1}, {-100, 0}};
    for (const Case &c : cases) {
        with_sensor([&] {
            sim_accel_values(0, 0, 0);
            sim_accel_shift(c.shift, c.shift, c.shift);
            EXPECT_EQ(acc3d_selftest_main(0), c.expected) << c.shift;
            EXPECT_EQ(std::string(blv_uart_pending_text()), "") << "printing off";
        });
    }
}

}  // namespace
