// The pin multiplexer on the chip's pin block: start-up, configuration words,
// owners' ids and the global context's inactive configurations.
#include "tlmm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dal_glb_ctx.h"
#include "platforminfo.h"
#include "sim_tlmm.h"
#include "smem_test_chip.h"
#include "ulog_text.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zvapi_tlmm.h"
#include "zvrt_module_test.h"

namespace {

constexpr char kLog[] = "TLMM Log";

// A platform record as the boot chain leaves it.
void put_platform(const platforminfo_info &info, std::vector<platforminfo_pair> pairs = {}) {
    dal_glb_ctx_header *h = nullptr;
    // The pairs lie directly behind the fixed record, so one allocation has to cover header,
    // record and pairs.
    const uint32_t size = uint32_t(sizeof *h + sizeof(platforminfo_record) +
                                   pairs.size() * sizeof(platforminfo_pair));
    // A fatal assertion leaves only this helper; the test that called it carries on, marked as
    // failed.
    ASSERT_EQ(dal_glb_ctx_alloc(PLATFORMINFO_RECORD_NAME, size, 0, &h), 0);
    auto *data = reinterpret_cast<uint8_t *>(h + 1);
    const platforminfo_record rec{info, uint32_t(pairs.size())};
    std::memcpy(data, &rec, sizeof rec);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!pairs.empty())
        std::memcpy(data + sizeof rec, pairs.data(), pairs.size() * sizeof(platforminfo_pair));
}

// The body runs with the pin multiplexer attached (its start-up done) on a
// chip with shared memory; before is run first, on the fresh chip.
void run(const std::function<void(dal_device_handle)> &body,
         const std::function<void()> &before = [] {}) {
    smem_test::run([&](smem_test::Chip &) {
        // Clears the log text of earlier runs, so that logged() can only find lines from this
        // start-up.
        ulog_text::forget_all();
        // Has to come before the attach: the board is chosen during start-up, so a platform record
        // written later would have no effect on this run.
        before();
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_TLMM, &h), DAL_SUCCESS);
        body(h);
        // Gives back one reference. A body that detaches the device itself must attach it again
        // before it returns.
        dal_device_detach(h);
    });
}

sim_tlmm_pin pin_state(uint32_t pin) {
    sim_tlmm_pin p{};
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. On
    // failure the caller gets a zeroed pin and the test is still marked as failed.
    EXPECT_EQ(sim_tlmm_get_pin(pin, &p), 0);
    return p;
}

bool logged(const std::string &text) { return ulog_text::has(kLog, text); }

TEST(Tlmm, StartUpAppliesTheSleepTableOnceAndTakesTheDefaultBoardWithoutAPlatformRecord) {
    run([](dal_device_handle h) {
        EXPECT_TRUE(logged("TLMM_InitPlatformIO: No associated platform found.  Using default "
                           "configs of TLMMPlatformIO_IDP."));
        EXPECT_TRUE(logged("TLMM_DeviceInit:  No TLMM port configurations found on this device."));
        // The host wake-up line and the network LED are driven low from
        // start-up on; other pins keep their reset state.
        for (uint32_t pin : {23u, 24u}) {
            // Output enable alone means function 0, no pull and the lowest drive code.
            EXPECT_EQ(pin_state(pin).config, SIM_TLMM_CFG_OE) << pin;
            EXPECT_EQ(pin_state(pin).level, 0) << pin;
        }
        // A pin outside the start-up set serves as the control: nothing has written its
        // configuration.
        EXPECT_EQ(pin_state(5).configured, 0);
        // The sleep table's inactive configurations are stored.
        uint32_t word = 0;
        ASSERT_EQ(tlmm_get_inactive_config(h, 1, &word), DAL_SUCCESS);
        // The stored word comes back with TLMM_SET_OUTPUT added to the packed fields, even though
        // the pin sleeps as an input.
        EXPECT_EQ(word, TLMM_GPIO_CFG(1, 0, TLMM_INPUT, TLMM_PULL_UP, 0) | TLMM_SET_OUTPUT);
        ASSERT_EQ(tlmm_get_inactive_config(h, 50, &word), DAL_SUCCESS);
        EXPECT_EQ(word, TLMM_GPIO_CFG(50, 0, TLMM_INPUT, TLMM_PULL_DOWN, 0) | TLMM_SET_OUTPUT);

        // A later start of the driver finds the sleep set applied in the
        // global context and leaves the pins alone.
        ASSERT_EQ(tlmm_configure_gpio(h, TLMM_GPIO_CFG(23, 0, TLMM_INPUT, TLMM_NO_PULL, 0), 1),
                  DAL_SUCCESS);
        // Drops the only reference, so that the next attach goes through the driver's start-up
        // again instead of sharing the running one.
        dal_device_detach(h);
        dal_device_handle again = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_TLMM, &again), DAL_SUCCESS);
        // Pin 23 was just made a plain input, register value 0. Had the sleep set been applied a
        // second time, the output enable would be back.
        EXPECT_EQ(pin_state(23).config, 0u);
        // Attaching before again is detached keeps at least one reference throughout, so the
        // driver is not shut down in between. h is this lambda's own copy; the runner detaches
        // with the value it kept.
        dal_device_attach(DAL_DEVICE_ID_TLMM, &h);   // the reference the runner gives back
        dal_device_detach(again);
    });
}

TEST(Tlmm, APlatformRecordChoosesItsBoard) {
    // Two observations are needed to tell the boards apart. The development board and the fallback
    // both offer the alternate, so only the log line shows whether the record was matched; the
    // customer board is recognised by having no alternate.
    struct Case {
        const char *what;
        platforminfo_info info;
        bool default_used, alternates;
    } cases[] = {
        {"the development board", {0x22, 3, 0, 0}, false, true},
        {"the customer board", {0x1, 0, 0, 0}, false, false},
        {"a subtype no group names", {0x22, 0, 5, 0}, true, true},
        {"an external host in the fourth word", {0xB, 0, 0, 1}, true, true},
    };
    // Each case needs a run of its own, with a fresh chip and a cleared log, because the record is
    // evaluated at start-up.
    for (const Case &c : cases) {
        run(
            [&](dal_device_handle h) {
                const bool default_used = logged(
                    "TLMM_InitPlatformIO: No associated platform found.  Using default configs of "
                    "TLMMPlatformIO_IDP.");
                EXPECT_EQ(default_used, c.default_used) << c.what;
                // Every board names the module's pins; alternates come with the
                // development board's.
                uint32_t id = 0;
                ASSERT_EQ(TLMM_GetGpioId(h, "blsp_uart_rx[1]", &id), DAL_SUCCESS) << c.what;
                // Selecting alternate 0 doubles as the probe: it succeeds only where the board
                // brings alternates for this pin.
                EXPECT_EQ(tlmm_select_alt_config(h, id, 0) == DAL_SUCCESS, c.alternates) << c.what;
                tlmm_release_gpio_id(h, id);
            },
            [&] { put_platform(c.info); });
    }
}

TEST(Tlmm, PlatformInformationTakesOnlyWhatTheRecordHolds) {
    // Uses the chip directly instead of run(), since only the platform information driver is under
    // test and the pin multiplexer need not be attached.
    smem_test::run([](smem_test::Chip &) {
        dal_device_handle pi = nullptr;
        // No record: zeros.
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &pi), DAL_SUCCESS);
        // type starts at 99, so the zero expected below proves that the call wrote it.
        uint32_t type = 99, value = 0;
        EXPECT_EQ(platforminfo_get_platform(pi, &type), DAL_SUCCESS);
        EXPECT_EQ(type, 0u);
        EXPECT_EQ(platforminfo_get_platform(pi, nullptr), DAL_ERROR);
        // Each stage detaches before the record changes and attaches afterwards, so no check
        // depends on an instance that saw the older contents.
        dal_device_detach(pi);

        // Key 9 is the second pair, so finding it means searching past the first. Key 8 lies
        // between the two and must be reported as missing.
        put_platform({0x22, 2, 1, PLATFORMINFO_FLAG_EXTERNAL_HOST}, {{7, 70}, {9, 90}});
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &pi), DAL_SUCCESS);
        platforminfo_info info{};
        ASSERT_EQ(platforminfo_get_platform_info(pi, &info), DAL_SUCCESS);
        EXPECT_EQ(info.type, 0x22u);
        EXPECT_EQ(info.version, 2u);
        EXPECT_EQ(info.subtype, 1u);
        EXPECT_EQ(info.flags, PLATFORMINFO_FLAG_EXTERNAL_HOST);
        EXPECT_EQ(platforminfo_get_key_value(pi, 9, &value), DAL_SUCCESS);
        EXPECT_EQ(value, 90u);
        EXPECT_EQ(platforminfo_get_key_value(pi, 8, &value), DAL_ERROR);
        EXPECT_EQ(platforminfo_get_key_value(pi, 7, nullptr), DAL_ERROR);
        EXPECT_EQ(platforminfo_get_platform_info(pi, nullptr), DAL_ERROR);
        dal_device_detach(pi);

        // A pair count beyond the record (another processor wrote it) is cut
        // to the pairs that are there.
        dal_glb_ctx_header *h = nullptr;
        ASSERT_EQ(dal_glb_ctx_find(PLATFORMINFO_RECORD_NAME, &h), 0);
        uint32_t huge = 0xFFFFFFFFu;
        // Overwrites only the count. The two pairs written above stay in place behind the record.
        std::memcpy(reinterpret_cast<uint8_t *>(h + 1) + offsetof(platforminfo_record, pair_count),
                    &huge, 4);
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &pi), DAL_SUCCESS);
        // The second real pair is still found, so the count was cut and not simply treated as
        // zero. The missing key 8 then shows that the search ends instead of running on past the
        // record.
        EXPECT_EQ(platforminfo_get_key_value(pi, 9, &value), DAL_SUCCESS);
        EXPECT_EQ(platforminfo_get_key_value(pi, 8, &value), DAL_ERROR);
        dal_device_detach(pi);
    });
}

TEST(Tlmm, ConfigurationWordsReachThePinAndReadBack) {
    run([](dal_device_handle h) {
        // config is the expected register value: pull in bits 0 and 1, function from bit 2, drive
        // from bit 6, output enable on top. Pin 5 has drive 7, and 7 << 6 is 0x1C0; pin 62 gives
        // 0x2 + 0x3C + 0x80 = 0xBE. Pin 62 is also the last pin of the block.
        struct Case {
            uint32_t pin, function, direction, pull, drive, config;
        } cases[] = {
            {5, 0, TLMM_OUTPUT, TLMM_NO_PULL, 7, 0x1C0 | SIM_TLMM_CFG_OE},
            {6, 3, TLMM_INPUT, TLMM_PULL_UP, 0, 0x3 | 3 << 2},
            {62, 15, TLMM_INPUT, TLMM_KEEPER, 2, 0x2 | 15 << 2 | 2 << 6},
        };
        for (const Case &c : cases) {
            const uint32_t word = TLMM_GPIO_CFG(c.pin, c.function, c.direction, c.pull, c.drive);
            ASSERT_EQ(tlmm_configure_gpio(h, word, 1), DAL_SUCCESS) << c.pin;
            EXPECT_EQ(pin_state(c.pin).config, c.config) << c.pin;
            uint32_t back = 0, active = 0;
            ASSERT_EQ(tlmm_get_current_config(h, c.pin, &back), DAL_SUCCESS);
            // The word read back equals the word written, so packing into the register and
            // unpacking from it lose no field.
            EXPECT_EQ(back, word) << c.pin;
            ASSERT_EQ(tlmm_get_active(h, c.pin, &active), DAL_SUCCESS);
            EXPECT_EQ(active, 1u);
            tlmm_pin_config pc{};
            ASSERT_EQ(tlmm_get_pin_config(h, c.pin, &pc), DAL_SUCCESS);
            EXPECT_EQ(pc.function, c.function);
            EXPECT_EQ(pc.direction, c.direction);
            EXPECT_EQ(pc.pull, c.pull);
            EXPECT_EQ(pc.drive, c.drive);
        }
        // Driving and reading: the output of an output pin, the board's level
        // on an input pin.
        const uint32_t out5 = TLMM_GPIO_CFG(5, 0, TLMM_OUTPUT, 0, 0);
        ASSERT_EQ(tlmm_gpio_out(h, out5, 1), DAL_SUCCESS);
        EXPECT_EQ(pin_state(5).level, 1);
        uint32_t v = 0;
        // The input is tried at both levels, so a read that returned a constant would fail one of
        // the two checks.
        sim_tlmm_set_input(6, 0);
        ASSERT_EQ(tlmm_gpio_in(h, TLMM_GPIO_CFG(6, 0, 0, 0, 0), &v), DAL_SUCCESS);
        EXPECT_EQ(v, 0u);
        sim_tlmm_set_input(6, 1);
        ASSERT_EQ(tlmm_read_pin(h, 6, &v), DAL_SUCCESS);
        EXPECT_EQ(v, 1u);
        ASSERT_EQ(tlmm_set_direction(h, TLMM_GPIO_CFG(6, 0, TLMM_OUTPUT, 0, 0)), DAL_SUCCESS);
        // Only the output enable is compared, because this pin still carries the function and pull
        // set by the table above.
        EXPECT_EQ(pin_state(6).config & SIM_TLMM_CFG_OE, SIM_TLMM_CFG_OE);
        uint32_t gpio = 0;
        // Function 1 in the word makes sure that the number is extracted and the other fields are
        // left out.
        EXPECT_EQ(tlmm_gpio_number(h, TLMM_GPIO_CFG(44, 1, 0, 0, 0), &gpio), DAL_SUCCESS);
        EXPECT_EQ(gpio, 44u);

        // Refused: a pin beyond the block, a drive code that would reach the
        // output enable, a group with one bad word (nothing of it is done),
        // ports (there are none), null lists.
        EXPECT_EQ(tlmm_configure_gpio(h, TLMM_GPIO_CFG(63, 0, 0, 0, 0), 1), DAL_ERROR);
        // 8 << 6 is 0x200, the output enable bit, so an unchecked drive code would turn this input
        // into an output.
        EXPECT_EQ(tlmm_configure_gpio(h, TLMM_GPIO_CFG(8, 0, TLMM_INPUT, 0, 8), 1), DAL_ERROR);
        // The good word comes first on purpose. If words were applied while being checked, pin 9
        // would already be configured by the time pin 70 is refused.
        const uint32_t group[] = {TLMM_GPIO_CFG(9, 2, 0, 0, 0), TLMM_GPIO_CFG(70, 0, 0, 0, 0)};
        EXPECT_EQ(tlmm_configure_gpio_group(h, 1, group, 2), DAL_ERROR);
        EXPECT_EQ(pin_state(9).configured, 0);
        EXPECT_EQ(tlmm_set_port(h, 0, 1), DAL_ERROR);
        EXPECT_EQ(tlmm_configure_gpio_group(h, 1, nullptr, 1), DAL_ERROR);
        EXPECT_EQ(tlmm_set_direction_group(h, nullptr, 1), DAL_ERROR);
        EXPECT_EQ(tlmm_read_pin(h, 63, &v), DAL_ERROR);
        // Inactive configurations are checked when they are stored, not only when they are
        // applied.
        EXPECT_EQ(tlmm_set_inactive_config(h, 8, TLMM_GPIO_CFG(8, 0, 0, 0, 9)), DAL_ERROR);
    });
}

TEST(Tlmm, ConfiguringInactiveDrivesTheStoredOutputBeforeTheConfiguration) {
    run([](dal_device_handle h) {
        const uint32_t pin = 40;
        // Sleeps as an output held high; runs as an input.
        ASSERT_EQ(tlmm_set_inactive_config(
                      h, pin, TLMM_GPIO_CFG(pin, 0, TLMM_OUTPUT, TLMM_NO_PULL, 1) | TLMM_OUTPUT_HIGH),
                  DAL_SUCCESS);
        ASSERT_EQ(tlmm_configure_gpio(h, TLMM_GPIO_CFG(pin, 0, TLMM_INPUT, TLMM_PULL_DOWN, 0), 1),
                  DAL_SUCCESS);
        sim_tlmm_write w[8];
        // Empties the simulator's list of writes, so that the next take returns only those of the
        // change to inactive.
        sim_tlmm_take_writes(w, 8);
        // With enable 0 the word only names the pin. Its other fields are all zero here, yet the
        // stored inactive configuration is what reaches the register.
        ASSERT_EQ(tlmm_configure_gpio(h, TLMM_GPIO_CFG(pin, 0, 0, 0, 0), 0), DAL_SUCCESS);
        ASSERT_EQ(sim_tlmm_take_writes(w, 8), 2u);
        // The level has to be written before the output is enabled. In the opposite order the pin
        // would briefly drive whatever level the output bit held before.
        EXPECT_EQ(w[0].addr, SIM_TLMM_PIN(pin) + SIM_TLMM_IN_OUT);
        EXPECT_EQ(w[0].value, SIM_TLMM_OUT);
        EXPECT_EQ(w[1].addr, SIM_TLMM_PIN(pin) + SIM_TLMM_CFG);
        // Drive 1 is 1 << 6; no pull and function 0 add nothing to the output enable.
        EXPECT_EQ(w[1].value, SIM_TLMM_CFG_OE | 1u << 6);
        EXPECT_EQ(pin_state(pin).level, 1);
        uint32_t active = 1, word = 0;
        ASSERT_EQ(tlmm_get_active(h, pin, &active), DAL_SUCCESS);
        EXPECT_EQ(active, 0u);
        ASSERT_EQ(tlmm_get_inactive_config(h, pin, &word), DAL_SUCCESS);
        // The word was stored without TLMM_SET_OUTPUT and comes back with it.
        EXPECT_EQ(word, TLMM_GPIO_CFG(pin, 0, TLMM_OUTPUT, TLMM_NO_PULL, 1) | TLMM_OUTPUT_HIGH |
                            TLMM_SET_OUTPUT);
    });
}

TEST(Tlmm, APinReservedByAnIdIsItsOwnersUntilReleased) {
    run([](dal_device_handle h) {
        // The application interface holds its own device handle, so the runner's attach alone
        // would leave it answering not ready.
        zvapi_tlmm();
        const uint32_t pin = 7;
        uint32_t id = 0, other = 0;
        ASSERT_EQ(TLMM_GetGpioPinId(pin, &id), DAL_SUCCESS);
        EXPECT_NE(id, 0u);
        // A second request is refused although it comes from the same caller: the pin carries one
        // id, whoever asks.
        EXPECT_EQ(TLMM_GetGpioPinId(pin, &other), DAL_ERROR);
        EXPECT_TRUE(logged("TLMM_GetGpioPinId:  GPIO ID for GPIO 7 is already allocated to "
                           "another entity."));
        // Owner 0 (the plain operations) is refused; the owner's id configures it.
        const uint32_t word = TLMM_GPIO_CFG(pin, 2, TLMM_OUTPUT, TLMM_PULL_UP, 3);
        EXPECT_EQ(tlmm_configure_gpio(h, word, 1), DAL_ERROR);
        EXPECT_EQ(tlmm_gpio_out(h, word, 1), DAL_ERROR);
        // Neither refused call reached the registers.
        EXPECT_EQ(pin_state(pin).configured, 0);
        const zvapi_tlmm_config cfg{pin, 2, TLMM_OUTPUT, TLMM_PULL_UP, 3};
        // One differing bit is enough to be refused; the id is compared as a whole.
        EXPECT_EQ(zvapi_TLMM_Config_Gpio(id ^ 0x1, &cfg), ZVAPI_TLMM_BAD_ARGUMENT);
        ASSERT_EQ(zvapi_TLMM_Config_Gpio(id, &cfg), ZVAPI_TLMM_OK);
        // Pull-up 0x3, function 2 as 0x8, drive 3 as 0xC0 and the output enable 0x200 make 0x2CB.
        EXPECT_EQ(pin_state(pin).config, 0x3u | 2u << 2 | 3u << 6 | SIM_TLMM_CFG_OE);
        ASSERT_EQ(zvapi_TLMM_Drive_Gpio(id, pin, 1), ZVAPI_TLMM_OK);
        uint32_t v = 0;
        ASSERT_EQ(zvapi_TLMM_Read_Gpio(id, pin, &v), ZVAPI_TLMM_OK);
        EXPECT_EQ(v, 1u);
        // Id 0 never acts for the pins nobody reserved.
        const zvapi_tlmm_config free_pin{8, 0, TLMM_OUTPUT, 0, 0};
        EXPECT_EQ(zvapi_TLMM_Config_Gpio(0, &free_pin), ZVAPI_TLMM_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_TLMM_Drive_Gpio(0, 8, 1), ZVAPI_TLMM_BAD_ARGUMENT);

        // A release with the wrong id must leave the reservation standing, which the successful
        // release on the next line confirms.
        EXPECT_EQ(zvapi_TLMM_Release_Gpio_ID(&cfg, id + 1), ZVAPI_TLMM_BAD_ARGUMENT);
        ASSERT_EQ(zvapi_TLMM_Release_Gpio_ID(&cfg, id), ZVAPI_TLMM_OK);
        // The id is worthless once released, although the pin is still configured as an output.
        EXPECT_EQ(zvapi_TLMM_Drive_Gpio(id, pin, 0), ZVAPI_TLMM_BAD_ARGUMENT);
        // The same word was refused while the pin was reserved. Without an owner the plain
        // operations may use it again.
        EXPECT_EQ(tlmm_configure_gpio(h, word, 1), DAL_SUCCESS);
        ASSERT_EQ(TLMM_GetGpioPinId(pin, &other), DAL_SUCCESS);
        EXPECT_NE(other, id);   // a new id for the new reservation
        zvapi_tlmm_config back{};
        ASSERT_EQ(zvapi_TLMM_Get_Config(pin, &back), ZVAPI_TLMM_OK);
        // Function and drive are still those configured before the new reservation: reserving a
        // pin does not reset it.
        EXPECT_EQ(back.function, 2u);
        EXPECT_EQ(back.drive, 3u);
        EXPECT_EQ(zvapi_TLMM_Get_Config(63, &back), ZVAPI_TLMM_BAD_ARGUMENT);
    });
}

TEST(Tlmm, NamedPinsAreReservedWithAFreshIdAndDrivenByIt) {
    run([](dal_device_handle h) {
        uint32_t id = 0, again = 0;
        ASSERT_EQ(TLMM_GetGpioId(h, "pri_mi2s_mclk_a", &id), DAL_SUCCESS);
        // The lower half of the id is the pin number and the upper half is never zero for a
        // reservation. With an upper half of 1, pin 25 would have the id 0x00010019.
        EXPECT_EQ(id & 0xFFFFu, 25u);
        EXPECT_NE(id >> 16, 0u);
        EXPECT_EQ(TLMM_GetGpioId(h, "pri_mi2s_mclk_a", &again), DAL_ERROR);
        EXPECT_TRUE(logged("TLMM_GetGpioId:  GPIO ID for GPIO 25 is already allocated to another "
                           "entity."));
        EXPECT_EQ(TLMM_GetGpioId(h, "no_such_pin", &again), DAL_ERROR);

        // The settings name no function. It comes from the board's entry for the pin name.
        const tlmm_gpio_settings out{TLMM_OUTPUT, TLMM_NO_PULL, 1};
        ASSERT_EQ(tlmm_configure_gpio_id(h, id, &out), DAL_SUCCESS);
        // Function 1 is 0x4 and drive 1 is 0x40, so with the output enable the register holds
        // 0x244.
        EXPECT_EQ(pin_state(25).config, 1u << 2 | 1u << 6 | SIM_TLMM_CFG_OE);   // its function 1
        ASSERT_EQ(tlmm_gpio_id_out(h, id, 1), DAL_SUCCESS);
        EXPECT_EQ(pin_state(25).level, 1);
        uint32_t v = 0;
        ASSERT_EQ(tlmm_gpio_id_in(h, id, &v), DAL_SUCCESS);
        EXPECT_EQ(v, 1u);
        // Selects plain GPIO; null settings keep direction, pull and drive. Only the function bits
        // go, so 0x244 becomes 0x240.
        ASSERT_EQ(tlmm_select_gpio_id_mode(h, id, 1, nullptr), DAL_SUCCESS);
        EXPECT_EQ(pin_state(25).config, 1u << 6 | SIM_TLMM_CFG_OE);   // plain GPIO, as it was
        ASSERT_EQ(tlmm_configure_gpio_id_inactive(h, id), DAL_SUCCESS);
        EXPECT_EQ(pin_state(25).config, SIM_TLMM_PULL_DOWN);   // its sleep configuration
        // The pull field has two bits, so 3 is its largest code. A 4 would land in bit 2, where
        // the function begins.
        const tlmm_gpio_settings bad{TLMM_OUTPUT, 4, 0};
        EXPECT_EQ(tlmm_configure_gpio_id(h, id, &bad), DAL_ERROR);

        // The board's alternate of the UART's receive line.
        uint32_t rx = 0;
        ASSERT_EQ(TLMM_GetGpioId(h, "blsp_uart_rx[1]", &rx), DAL_SUCCESS);
        ASSERT_EQ(tlmm_select_alt_config(h, rx, 0), DAL_SUCCESS);
        EXPECT_EQ(pin_state(1).config, SIM_TLMM_PULL_UP);
        // The line has a single alternate on this board, so index 1 is already out of range.
        EXPECT_EQ(tlmm_select_alt_config(h, rx, 1), DAL_ERROR);

        ASSERT_EQ(tlmm_release_gpio_id(h, id), DAL_SUCCESS);
        EXPECT_EQ(tlmm_gpio_id_out(h, id, 0), DAL_ERROR);
        // Releasing twice is an error and not silently accepted. Id 0 is refused as well, since it
        // marks a pin without an owner.
        EXPECT_EQ(tlmm_release_gpio_id(h, id), DAL_ERROR);
        EXPECT_EQ(tlmm_release_gpio_id(h, 0), DAL_ERROR);
        ASSERT_EQ(TLMM_GetGpioId(h, "pri_mi2s_mclk_a", &again), DAL_SUCCESS);
        EXPECT_NE(again, id);
    });
}

TEST(Tlmm, ModuleCallsCheckEveryPointerAgainstTheCallersMemory) {
    using zvapi_test::call;
    using zvrt_module_test::Module;
    run([](dal_device_handle) {
        zvapi_dispatch_init();
        Module m;
        // The record takes 20 bytes and the results start 0x40 bytes on, so writing an id or a
        // level cannot disturb the configuration.
        constexpr uint32_t kConfig = zvrt_module_test::kData, kOut = kConfig + 0x40;
        Module::put(kConfig, zvapi_tlmm_config{9, 0, TLMM_OUTPUT, TLMM_NO_PULL, 2});
        // Has to come before the first module call, which would otherwise be answered with
        // ZVAPI_TLMM_NOT_READY.
        zvapi_tlmm();
        ASSERT_EQ(call(ZVAPI_TLMM_GET_GPIO_ID, kConfig, kOut), ZVAPI_TLMM_OK);
        const uint32_t id = Module::get<uint32_t>(kOut);
        EXPECT_NE(id, 0u);
        ASSERT_EQ(call(ZVAPI_TLMM_CONFIG_GPIO, id, kConfig), ZVAPI_TLMM_OK);
        EXPECT_EQ(pin_state(9).config, 2u << 6 | SIM_TLMM_CFG_OE);
        // The braces carry the arguments after the two words; here the level, which the dispatcher
        // receives as a0.
        ASSERT_EQ(call(ZVAPI_TLMM_DRIVE_GPIO, id, 9, {1}), ZVAPI_TLMM_OK);
        ASSERT_EQ(call(ZVAPI_TLMM_READ_GPIO, id, 9, {kOut + 4}), ZVAPI_TLMM_OK);
        EXPECT_EQ(Module::get<uint32_t>(kOut + 4), 1u);

        // Out pointers that are not the caller's data: -2, and nothing is
        // written anywhere.
        auto *kernel_word = static_cast<uint32_t *>(sim_phys_to_virt(zvrt_module_test::kKernelData));
        ASSERT_NE(kernel_word, nullptr);
        *kernel_word = 0xA5A5A5A5u;
        Module::put(zvrt_module_test::kCode, 0x12345678u);
        // The list covers kernel memory, the module's own code, null, the last data byte, where a
        // four-byte write would run over the end, and 0xFFFFFFFE, where adding 4 wraps round to 2
        // and defeats a simple end check.
        for (uint32_t bad : {zvrt_module_test::kKernelData, zvrt_module_test::kCode, 0u,
                             zvrt_module_test::kDataEnd - 1, 0xFFFFFFFEu}) {
            EXPECT_EQ(call(ZVAPI_TLMM_READ_GPIO, id, 9, {bad}), ZVAPI_TLMM_BAD_ARGUMENT) << bad;
        }
        // The return codes alone would not show a write made before the refusal, so both marked
        // words are checked as well.
        EXPECT_EQ(*kernel_word, 0xA5A5A5A5u);
        EXPECT_EQ(Module::get<uint32_t>(zvrt_module_test::kCode), 0x12345678u);
        // An id the module cannot receive reserves nothing; a configuration
        // it does not own is not read.
        Module::put(kConfig, zvapi_tlmm_config{10, 0, 0, 0, 0});
        EXPECT_EQ(call(ZVAPI_TLMM_GET_GPIO_ID, kConfig, zvrt_module_test::kKernelData),
                  ZVAPI_TLMM_BAD_ARGUMENT);
        uint32_t free_id = 0;
        // The refused call had already reserved pin 10 before its copy out failed. This succeeds
        // only because the dispatcher released the pin again.
        EXPECT_EQ(TLMM_GetGpioPinId(10, &free_id), DAL_SUCCESS);
        // Now the out pointer is good and the record's address is not, which exercises the copy in
        // instead.
        EXPECT_EQ(call(ZVAPI_TLMM_GET_GPIO_ID, zvrt_module_test::kKernelData, kOut),
                  ZVAPI_TLMM_BAD_ARGUMENT);
        EXPECT_EQ(call(ZVAPI_TLMM_CONFIG_GPIO, id, zvrt_module_test::kKernelData),
                  ZVAPI_TLMM_BAD_ARGUMENT);

        // The record in module memory was changed to pin 10 above. A release goes by the record's
        // pin together with the id, so pin 9 has to be put back first.
        Module::put(kConfig, zvapi_tlmm_config{9, 0, 0, 0, 0});
        ASSERT_EQ(call(ZVAPI_TLMM_RELEASE_GPIO_ID, kConfig, id), ZVAPI_TLMM_OK);
        EXPECT_EQ(call(ZVAPI_TLMM_DRIVE_GPIO, id, 9, {0}), ZVAPI_TLMM_BAD_ARGUMENT);
        EXPECT_EQ(call(ZVAPI_TLMM_FIRST_ID + 49), ZVAPI_TLMM_NOT_READY);   // in the row, not served
    });
}

}  // namespace
