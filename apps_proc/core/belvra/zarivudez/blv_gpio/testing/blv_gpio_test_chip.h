// A chip for the GPIO calls and the monitor: the timer services, the pin
// multiplexer and the GPIO interrupts through their application interfaces,
// the message loop keeping what it is given, and an environment in RAM for
// the board profile. The board side of the pins is the test's
// (sim_tlmm_set_input).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blv_board_testing.h"
#include "blv_gpio_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "busywait.h"
#include "clock_testing.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "gpioint.h"
#include "memory_map_testing.h"
#include "smem_testing.h"
#include "timer_test_util.h"
#include "ulog_text.h"
#include "zvapi_gpioint.h"
#include "zvapi_tlmm.h"

namespace gpio_test {

// A level change the monitor posted: {GPIO, level} and when (ms of uptime).
struct Posted {
    uint32_t gpio;
    uint32_t level;
    uint32_t at_ms;
};
inline std::vector<Posted> &posted() {
    static std::vector<Posted> p;
    return p;
}
inline void keep_level_changes(blv_msg_id id, void *payload, uint32_t length) {
    if (id != 3 || length != 8) return;   // "OEM_HWD_INT_MSG"
    uint32_t words[2];
    std::memcpy(words, payload, sizeof words);
    posted().push_back({words[0], words[1], get_uptime_msecs()});
}

// before runs first in the kernel, before anything of the application
// starts (an environment variable of the board's profile).
template <typename F, typename B>
void with_pins(F body, B before) {
    timer_test::with_timers(
        [&] {
            ulog_text::forget_all();
            // The pin block's start-up finds its board in shared memory,
            // which an earlier test's chip laid out elsewhere.
            smem_test::reset_state();
            kernel_boot_test::memory_map_up(0x81900000);
            busywait();
            clock_testing_reset();
            dsr_init();
            gpioint();
            zvapi_gpioint();
            zvapi_tlmm();
            ASSERT_EQ(fw_env_testing_ram_start(), 0);
            blv_board_testing_reboot();
            before();
            blv_loop_testing_forget();
            ASSERT_EQ(blv_loop_init(), 0);
            posted().clear();
            ASSERT_EQ(blv_loop_msg_callback_register(keep_level_changes), 0);
            blv_gpio_testing_forget();
            blv_uart_pending_clear();
            body();
            blv_gpio_testing_forget();
            blv_loop_testing_forget();
            fw_env_core_deinit();
        },
        dsr_test::add_records);
}

template <typename F>
void with_pins(F body) {
    with_pins(body, [] {});
}

}  // namespace gpio_test
