// Peripheral rows against the chip's models: the pin block behind the GPIO
// rows, the charger, the accelerometer and the board controller on I2C
// instance 2 behind the raw I2C rows, and the power-debug state behind the switches.
#include <gtest/gtest.h>

#include <string>

#include "blv_gpio_test_chip.h"
#include "blv_i2c_testing.h"
#include "blv_power_debug.h"
#include "i2c_testing.h"
#include "sim_accel.h"
#include "sim_board_mcu.h"
#include "sim_tlmm.h"
#include "sim_zvup.h"
#include "test_cmds_fixture.h"

namespace {

using blv_test_testing::run;

uint32_t level(uint32_t n) {
    sim_tlmm_pin p{};
    // An EXPECT, because the ASSERT macros of googletest return without a value and do not compile
    // in a function that returns one. If the query fails, the zeroed pin gives level 0 and the
    // test is still marked failed.
    EXPECT_EQ(sim_tlmm_get_pin(n, &p), 0);
    return p.level;
}

template <typename F>
void with_buses(F body) {
    // The I2C state is forgotten both before and after the body, so a test neither inherits an
    // open bus from an earlier one nor leaves its own behind for the next. The body runs with the
    // pin model already set up.
    gpio_test::with_pins([&] {
        i2c_testing_forget();
        blv_i2c_testing_forget();
        body();
        blv_i2c_testing_forget();
    });
}

TEST(BlvTestPeripherals, I2cScanStopsAtTheFirstDeviceThatAnswers) {
    with_buses([] {
        // Three devices answer; the charger has the lowest address.
        static_assert(SIM_CHARGER_ADDR < SIM_ACCEL_ADDR && SIM_ACCEL_ADDR < SIM_BOARD_MCU_ADDR);
        const auto out = run("blv_utility i2c scan");
        EXPECT_EQ(out.result, 0);
        // Exactly one line is expected. Had the scan gone on past the charger, the accelerometer
        // and the board controller would have added theirs.
        EXPECT_EQ(out.printed, "Found slave: address = 0x12\r\n");
    });
}

TEST(BlvTestPeripherals, I2cRawWriteThenReadOfTheAccelerometer) {
    with_buses([] {
        // The register pointer written raw, then the identity read raw.
        EXPECT_EQ(run("blv_utility i2c write 0x19 1 0x0f").result, 0);
        const auto id = run("blv_utility i2c read 0x19 1");
        EXPECT_EQ(id.result, 0);
        EXPECT_EQ(id.printed, "i2c data: 0x33 \r\n");
        // Two bytes to a register: pointer 0x21, value 0x5.
        EXPECT_EQ(run("blv_utility i2c write 25 2 0x21 5").result, 0);
        // The model's register is read directly, not through the row. The command mixes bases, 25
        // for address 0x19 and a plain 5 for the value, so this also shows that decimal and 0x
        // words are both understood.
        EXPECT_EQ(sim_accel_register(0x21), 0x05);
    });
}

// Result 2 is a usage error that prints nothing; result 1 is a well-formed command that failed and
// says why. The two big lengths show the border: 4294967295 still fits 32 bits and gets as far as
// the allocation, while 99999999999 does not fit and is refused as a word. Address 0x80 is the
// first one past the 7-bit range.
TEST(BlvTestPeripherals, I2cRefusals) {
    struct Case {
        const char *line;
        int32_t result;
        const char *printed;
    } const cases[] = {
        {"blv_utility i2c write 0x19 2 0x0f", 1, "data len is mismatch\r\n"},
        {"blv_utility i2c write 0x19 1 0x0f 0x10", 1, "data len is mismatch\r\n"},
        {"blv_utility i2c read 0x19 100000", 1, "Error: fail to malloc()\r\n"},
        {"blv_utility i2c read 0x19 4294967295", 1, "Error: fail to malloc()\r\n"},
        {"blv_utility i2c read 0x19 99999999999", 2, ""},
        {"blv_utility i2c read 0x19", 2, ""},
        {"blv_utility i2c read zz 1", 2, ""},
        {"blv_utility i2c read 0x19 1x", 2, ""},
        {"blv_utility i2c read 0x80 1", 2, ""},
        {"blv_utility i2c write 0x19 1 zz", 2, ""},
        {"blv_utility i2c scan now", 2, ""},
        {"blv_utility i2c probe 0x19 1", 2, ""},
        {"blv_utility i2c", 2, ""},
    };
    // All cases share one set of buses, so a refused command must not upset the ones that follow.
    // The command line is added to each failure message, since the loop alone would not tell which
    // case broke.
    with_buses([&] {
        for (const Case &c : cases) {
            const auto out = run(c.line);
            EXPECT_EQ(out.result, c.result) << c.line;
            EXPECT_EQ(out.printed, c.printed) << c.line;
        }
    });
}

TEST(BlvTestPeripherals, GpioWriteReadAndRefusals) {
    with_buses([] {
        EXPECT_EQ(run("blv_utility gpio set 21 5").result, 0);
        EXPECT_EQ(level(21), 1) << "any non-zero value drives high";
        EXPECT_EQ(run("blv_utility gpio set 21 0").result, 0);
        EXPECT_EQ(level(21), 0);
        // From here the level is driven from outside through the pin model, so the "1" that is
        // read comes from the input and not from the earlier "set", which left the pin at 0.
        ASSERT_EQ(sim_tlmm_set_input(21, 1), 0);
        const auto high = run("blv_utility gpio get 21");
        EXPECT_EQ(high.result, 0);
        EXPECT_EQ(high.printed, "1\r\n");
        ASSERT_EQ(sim_tlmm_set_input(21, 0), 0);
        EXPECT_EQ(run("blv_utility gpio get_direct 21").printed, "0\r\n");
        EXPECT_EQ(run("blv_utility gpio dump 21").result, 0);
        // These cover a missing pin, a pin or value that is not a number, an unknown word, and one
        // word too many or too few. Each has to be a usage error.
        for (const char *bad : {"blv_utility gpio", "blv_utility gpio get", "blv_utility gpio get x",
                                "blv_utility gpio set 21", "blv_utility gpio set 21 x", "blv_utility gpio flip 21",
                                "blv_utility gpio get 21 1", "blv_utility gpio set_func 21 x",
                                "blv_utility gpio set_func 21"})
            EXPECT_EQ(run(bad).result, 2) << bad;
    });
}

// The function field of the pin's configuration register, as the pin
// controller holds it.
uint32_t pin_function(uint32_t n) {
    sim_tlmm_pin p{};
    EXPECT_EQ(sim_tlmm_get_pin(n, &p), 0);
    // Masking comes before shifting, so the neighbouring fields of the register, such as the
    // output enable bit tested below, do not leak into the function number.
    return (p.config & SIM_TLMM_CFG_FUNC_MASK) >> SIM_TLMM_CFG_FUNC_SHIFT;
}

TEST(BlvTestPeripherals, GpioSetFuncProgramsThePinsFunctionKeepingItsDirection) {
    with_buses([] {
        // Driving the pin first makes it an output, so the later output enable check has something
        // that set_func could have lost.
        EXPECT_EQ(run("blv_utility gpio set 21 1").result, 0);   // an output, function 0
        const auto set = run("blv_utility gpio set_func 21 2");
        EXPECT_EQ(set.result, 0);
        EXPECT_EQ(set.printed, "");
        EXPECT_EQ(pin_function(21), 2u);
        sim_tlmm_pin p{};
        ASSERT_EQ(sim_tlmm_get_pin(21, &p), 0);
        EXPECT_NE(p.config & SIM_TLMM_CFG_OE, 0u) << "still an output";
        // A function the controller has no field for changes nothing.
        const auto refused = run("blv_utility gpio set_func 21 16");
        EXPECT_EQ(refused.result, 1);
        EXPECT_EQ(refused.printed, "Error: fail to set gpio function\r\n");
        // Still the 2 set before the refusal, so the refused function was not written in part.
        EXPECT_EQ(pin_function(21), 2u);
        // Function 0 must be accepted as a real choice and not taken for a missing value.
        EXPECT_EQ(run("blv_utility gpio set_func 21 0").result, 0);
        EXPECT_EQ(pin_function(21), 0u);
    });
}

TEST(BlvTestPeripherals, DeepSleepSyncListsAndSetsItsThreeActions) {
    blv_power_debug_init();
    // All three flags are switched on directly first, so the list below does not depend on the
    // defaults. Only entry 1 is then changed through the row, which is why it alone reads "off".
    for (uint32_t i = 0; i < 3; ++i) blv_power_debug_suspend_flag_set(i, 1);
    EXPECT_EQ(run("blv_utility deepsleep_sync 1 0").result, 0);
    const auto list = run("blv_utility deepsleep_sync list");
    EXPECT_EQ(list.result, 0);
    // Names are padded on the left so that they end in the same column, 13 characters after the
    // bracket: ten spaces before "i2c", eight before "uart2".
    EXPECT_EQ(list.printed, "[0]          i2c - on\n\r[1]         uart - off\n\r[2]        uart2 - on\n\r");
    EXPECT_EQ(run("blv_utility deepsleep_sync 1 1").result, 0);
    EXPECT_EQ(blv_power_debug_suspend_flag_get(1), 1);
    // Index 3 is one past the last entry, 2 is neither on nor off, and -1 must not wrap round to a
    // large index. "list" takes no further word.
    for (const char *bad : {"blv_utility deepsleep_sync 3 1", "blv_utility deepsleep_sync 0 2",
                            "blv_utility deepsleep_sync -1 0", "blv_utility deepsleep_sync 1",
                            "blv_utility deepsleep_sync x 1", "blv_utility deepsleep_sync", "blv_utility deepsleep_sync list 1"})
        EXPECT_EQ(run(bad).result, 2) << bad;
    // The refused "0 2" above must not have changed entry 0, which still holds the 1 set at the
    // start.
    EXPECT_EQ(blv_power_debug_suspend_flag_get(0), 1);
}

TEST(BlvTestPeripherals, PowerSwitchesReachTheirSlotsAndSayWhatTheyDid) {
    blv_power_debug_init();
    const auto on = run("blv_utility i2c_power 1");
    EXPECT_EQ(on.result, 0);
    // The message is searched for rather than compared whole, so other text printed while the
    // switch is thrown does not fail the test.
    EXPECT_NE(on.printed.find("i2c power -> ON\n\r"), std::string::npos) << on.printed;
    const auto off = run("blv_utility uart2_power 0");
    EXPECT_EQ(off.result, 0);
    EXPECT_NE(off.printed.find("uart2 power -> OFF\n\r"), std::string::npos) << off.printed;
    for (const char *bad : {"blv_utility i2c_power", "blv_utility i2c_power on", "blv_utility uart2_power 1 1"})
        EXPECT_EQ(run(bad).result, 2) << bad;
}

TEST(BlvTestPeripherals, UartAndCallbackRowsCheckTheirWords) {
    // Only refusals are run here, so no baud rate changes and nothing goes to sleep. "fs_lock
    // maybe" fails in cmd_fs_lock because the word has no integer value, and "msg_queue_dump now"
    // fails because that row takes no words.
    for (const char *bad : {"blv_utility uart_baudrate", "blv_utility uart_baudrate fast", "blv_utility uart_baudrate 0",
                            "blv_utility uart_sleep", "blv_utility uart_sleep -1", "blv_utility uart_sleep x",
                            "blv_utility blv_uart2_send 115200 10", "blv_utility atcmd_cb",
                            "blv_utility atcmd_cb go", "blv_utility fs_lock", "blv_utility fs_lock maybe",
                            "blv_utility msg_queue_dump now"})
        EXPECT_EQ(run(bad).result, 2) << bad;
}

}  // namespace
