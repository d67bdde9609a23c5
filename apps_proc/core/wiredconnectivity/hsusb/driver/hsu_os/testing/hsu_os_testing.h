// Test support for the USB stack's components: a fresh chip with the driver
// framework, the timer services, the deferred-service workers and a USB OS
// abstraction as a fresh process has it; recording stand-ins for what lies
// above the foundation (the device core, the adaptation task, the platform's
// bus modes and the diagnostic events); and the lines of the USB logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "busywait.h"
#include "dsr.h"
#include "hsu_log.h"
#include "hsu_bus_mode.h"
#include "hsu_log_testing.h"
#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"
#include "jslave.h"
#include "timer_test_util.h"

namespace hsu_os_test {

constexpr uint64_t kMs = 19200;   // counter counts
// The stack's memory region as the USB start-up gives it (90,320 bytes),
// and an event buffer for the controller model, in simulated DDR.
constexpr uint32_t kStackPool = 0x81E00000u;
constexpr uint32_t kStackPoolSize = 90320;
constexpr uint32_t kEventBuffer = 0x81F00000u;

struct Fakes {
    struct Mode {
        uint32_t core, mode;
        uint64_t at;
    };
    struct Event {
        uint32_t id;
        std::vector<uint8_t> payload;
    };
    std::vector<Mode> modes;
    std::vector<Event> events;
    std::vector<uint64_t> wakeups;          // jslave_wakeup_host, when
    int wakeup_result = 0;
    uint8_t device_state = 0;
    int resumes = 0;
    int disallows = 0;
    int sw_vote_clears = 0;
    // Adaptation-task commands: run at once on the caller's thread.
    int commands = 0;
    int locked_commands = 0;
    int data_items = 0;   // put on the data queues
    std::vector<std::string> lpm_calls;   // the platform's low-power entry and exit
    int bam_holds = 0;                    // the controller's BAM held off for a reset
    // Device core at stack start.
    int core_init_result = 0;
    int enable_result = 0;
    int enable_fails_for = -1;              // the core index whose enable fails
    std::vector<std::string> core_calls;    // "init 2", "enable 0", "disable 0", "uninit"
    // Platform.
    int ss_phy_mode = 0;
    std::vector<uint32_t> l2_events;
    int wakeup_gpio_lows = 0;
    int wakeup_clear_features = 0;
    uint8_t platform_kind = 0;
    int hs_only = 1;
    int vbus_high = 1;
    // Bus-mode listeners registered (hsu_bus_mode_notify only records).
    struct Listener {
        hsu_bus_mode_cb cb;
        void *data;
    };
    std::vector<Listener> bus_listeners;
};

Fakes &fakes();
void reset_fakes();
// The abstraction's state as a fresh process has it.
void reset_os();

// Lines written to a USB log since the last call (without time stamps).
std::vector<std::string> log_lines(uint32_t kind);
bool logged(uint32_t kind, const std::string &needle);

// Start-up records of the deferred-service workers and the USB thread, with
// the priorities and stacks the system's table gives them.
inline void usb_records(rcinit_test::TestTable &table) {
    for (const char *worker : {"dsr_isr_0", "dsr_isr_1", "dsr_isr_2", "dsr_isr_3"})
        table.task(worker, 0, 4, nullptr, 2048);
    for (const char *worker : {"dsr_workloop_0", "dsr_workloop_1"})
        table.task(worker, 0, 147, nullptr, 2048);
    table.init("dsr", 0, dsr_init);
    table.task("hs_usb_0", 2, 40, nullptr, 8192);
}

// Runs body on a kernel thread of priority 10 on the fresh chip.
template <typename F>
void run(F body) {
    timer_test::with_timers([&] {
        ASSERT_NE(busywait(), 0);
        hsu_log_test::reset();
        hsu_log_state_reset(0);
        for (uint32_t kind : {HSU_LOG_BUS, HSU_LOG_ENG}) {
            hsu_log_create(kind);
            log_lines(kind);   // forget earlier tests' lines
        }
        reset_os();
        reset_fakes();
        body();
    }, usb_records);
}

// The abstraction started as the stack does (the giant lock left held).
inline void start_os() { ASSERT_EQ(hsu_os_abstract_init(), 0); }

}  // namespace hsu_os_test
