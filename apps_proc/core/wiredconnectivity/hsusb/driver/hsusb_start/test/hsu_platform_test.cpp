// The adaptation task, the platform and the BAM state machine on a fresh
// chip with the timer services and deferred-service workers: the command
// ring's bound, VBUS reports, low-power entry, bus-mode listeners, the PHY's
// tuning from its setting, the download-mode record and which events the
// state machine takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "busywait.h"
#include "dog.h"
#include "dsr.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "hsu_al_bam.h"
#include "hsu_al_task.h"
#include "hsu_bam_sm.h"
#include "hsu_bus_mode.h"
#include "hsu_conf_sel.h"
#include "hsu_conf_sel_testing.h"
#include "hsu_hal.h"
#include "hsu_log.h"
#include "hsu_log_testing.h"
#include "hsu_lpm.h"
#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"
#include "hsu_platform.h"
#include "hsu_state_cb.h"
#include "hsu_vregmgr.h"
#include "pm.h"
#include "pmic_testing.h"
#include "ulog_testing.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "pmic.h"
#include "sim_chip.h"
#include "sim_tlmm.h"
#include "sim_usb.h"
#include "zvrt_guard.h"
#include "timer_test_util.h"
#include "zvrt_mem.h"

namespace {

constexpr uint32_t kRingSize = HSU_AL_TASK_COMMANDS;
constexpr uint32_t kImageEnd = 0x81900000u;

std::vector<uint32_t> g_ran;
uint32_t g_to_queue;

void record(void *arg) { g_ran.push_back(uint32_t(reinterpret_cast<uintptr_t>(arg))); }

// Queues g_to_queue commands at start-up, before the task runs (group 0).
void queue_early() {
    for (uint32_t i = 0; i < g_to_queue; ++i) hsu_al_task_queue_command(record, reinterpret_cast<void *>(uintptr_t{i}));
}

void records(rcinit_test::TestTable &table) {
    for (const char *worker : {"dsr_isr_0", "dsr_isr_1", "dsr_isr_2", "dsr_isr_3"})
        table.task(worker, 0, 4, nullptr, 2048);
    for (const char *worker : {"dsr_workloop_0", "dsr_workloop_1"})
        table.task(worker, 0, 147, nullptr, 2048);
    table.init("dsr", 0, dsr_init);
    table.init("dog_init", 0, dog_init);
    table.init("queue_early", 0, queue_early);
    table.task("hsu_al_task", 1, 44, hsu_al_task_main, 4096);
}

// Runs body once start-up is through: the task waits for commands.
template <typename F>
void run(uint32_t early, F body) {
    g_ran.clear();
    g_to_queue = early;
    timer_test::with_timers([&] {
        ASSERT_NE(busywait(), 0);
        hsu_log_test::reset();
        hsu_log_state_reset(0);
        for (uint32_t kind : {HSU_LOG_BUS, HSU_LOG_ENG}) hsu_log_create(kind);
        kernel_boot_test::memory_map_up(kImageEnd);   // the pin driver maps its registers
        body();
    }, records);
}

// Waits (in virtual time) until the task has run what was queued.
void settle() { timer_sleep(100, T_MSEC, 1); }

// The platform up as the start-up brings it: settings, the OS abstraction
// with the platform's operations, the platform initialisation.
void platform_up() {
    efs_pending_reset();
    hsu_conf_sel_nv_init();
    hsu_platform_attach_bus(0);
    if (hsu_os_abstract_init() != 0) {   // an earlier test's, in this process
        hsu_os_abstract_uninit();
        ASSERT_EQ(hsu_os_abstract_init(), 0);
    }
    hsu_os_giant_unlock();
    hsu_platform_init(0);
}

size_t count_lines(const std::vector<std::string> &lines, const std::string &needle) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
}

TEST(HsuAlTask, CommandsQueuedBeforeTheTaskRunsAllRunInOrder) {
    run(kRingSize, [] {
        settle();
        ASSERT_EQ(g_ran.size(), kRingSize);
        for (uint32_t i = 0; i < kRingSize; ++i) EXPECT_EQ(g_ran[i], i);
        // The ring goes on round after that.
        g_ran.clear();
        for (uint32_t i = 0; i < 3 * kRingSize; ++i) {
            hsu_al_task_queue_command(record, reinterpret_cast<void *>(uintptr_t{i}));
            if (i % 100 == 99) settle();   // the task keeps up
        }
        settle();
        EXPECT_EQ(g_ran.size(), 3 * kRingSize);
    });
}

TEST(HsuAlTaskDeathTest, The193rdCommandQueuedBeforeTheTaskRunsIsFatal) {
    EXPECT_DEATH(run(kRingSize + 1, [] {}), "hsu_al_task");
}

// Items of the data queues as the adaptation layers put them: their link
// first.
struct Item {
    q_link link;
    char name[4];
    bool receiver_ready;
};
std::string g_delivered;
void deliver(void *item) {
    g_delivered += static_cast<Item *>(item)->name;
    g_delivered += ' ';
}
int ready(void *item) { return static_cast<Item *>(item)->receiver_ready ? 1 : 0; }

// Puts from a command, so that the task sees them all at once.
std::vector<std::pair<uint32_t, Item *>> g_puts;
void put_all(void *) {
    for (auto [queue, item] : g_puts) hsu_al_task_put(queue, &item->link);
}

TEST(HsuAlTask, DataQueuesDrainInTheirOrderAndTheFlowControlledOneWaitsForItsReceiver) {
    run(0, [] {
        g_delivered.clear();
        for (uint32_t q = 0; q < HSU_AL_TASK_QUEUES; ++q)
            hsu_al_task_set_delivery(q, deliver, q == HSU_AL_TASK_QUEUE_SER_RX_FLOW ? ready : nullptr);
        Item f1{{}, "f1", true}, f2{{}, "f2", false}, f3{{}, "f3", true};
        Item s1{{}, "s1", false}, s2{{}, "s2", false}, d1{{}, "d1", false}, c1{{}, "c1", false};
        // Put against the order in which the task drains.
        g_puts = {{HSU_AL_TASK_QUEUE_SER_RX_FLOW, &f1}, {HSU_AL_TASK_QUEUE_SER_RX_FLOW, &f2},
                  {HSU_AL_TASK_QUEUE_SER_RX_FLOW, &f3}, {HSU_AL_TASK_QUEUE_SER_RX, &s1},
                  {HSU_AL_TASK_QUEUE_NET_DATA, &d1}, {HSU_AL_TASK_QUEUE_SER_RX, &s2},
                  {HSU_AL_TASK_QUEUE_NET_CONTROL, &c1}};
        hsu_al_task_queue_command(put_all, nullptr);
        settle();
        // f2's receiver is not ready: f2 and f3 behind it wait.
        EXPECT_EQ(g_delivered, "c1 d1 s1 s2 f1 ");
        g_delivered.clear();
        settle();
        EXPECT_EQ(g_delivered, "");
        // Once it is, the next item put on any queue lets them go.
        f2.receiver_ready = true;
        Item c2{{}, "c2", false};
        hsu_al_task_put(HSU_AL_TASK_QUEUE_NET_CONTROL, &c2.link);
        settle();
        EXPECT_EQ(g_delivered, "c2 f2 f3 ");
    });
}

TEST(HsuAlTaskDeathTest, AnItemForAQueueNobodyDeliversIsFatal) {
    EXPECT_DEATH(run(0, [] {
                     Item i{{}, "x", true};
                     hsu_al_task_put(HSU_AL_TASK_QUEUES, &i.link);
                 }),
                 "hsu_al_task");
    EXPECT_DEATH(run(0, [] { hsu_al_task_set_delivery(HSU_AL_TASK_QUEUE_SER_RX_FLOW, deliver, nullptr); }),
                 "hsu_al_task");
}

TEST(HsuPlatform, VbusReportedHighTwiceIsHandledOnce) {
    run(0, [] {
        platform_up();
        hsu_log_test::log_lines(HSU_LOG_BUS);
        hsusb_vregmgr_vbus_callback(1);
        hsusb_vregmgr_vbus_callback(1);
        settle();
        EXPECT_EQ(hsu_vregmgr_is_vbus_high(), 1);
        std::vector<std::string> lines = hsu_log_test::log_lines(HSU_LOG_BUS);
        EXPECT_EQ(count_lines(lines, "pmic_usb_vbus_isr, is_high 1"), 2u);
        EXPECT_EQ(count_lines(lines, "high_pmic_usb_vbus, core_index 0"), 1u);
        EXPECT_EQ(count_lines(lines, "high_pmic_usb_vbus, dupe_filtered, core_index 0"), 1u);
        hsusb_vregmgr_vbus_callback(0);
        settle();
        EXPECT_EQ(hsu_vregmgr_is_vbus_high(), 0);
        lines = hsu_log_test::log_lines(HSU_LOG_BUS);
        EXPECT_EQ(count_lines(lines, "low_pmic_usb_vbus, core_index 0"), 1u);
    });
}

TEST(HsuPlatform, ASecondLowPowerEntryIsFiltered) {
    run(0, [] {
        platform_up();
        hsu_log_test::log_lines(HSU_LOG_BUS);
        uint32_t before = 0, with_vdd = 0;
        hsu_lpm_xo_shutdowns(&before, &with_vdd);
        // No cable: the disconnected entry.
        hsu_lpm_udc_enter(0, 0);
        EXPECT_EQ(hsu_os_bus_lpm(0)->lpm_active, 1);
        hsu_lpm_udc_enter(0, 0);
        std::vector<std::string> lines = hsu_log_test::log_lines(HSU_LOG_BUS);
        EXPECT_EQ(count_lines(lines, "hsu_lpm_udc_enter, disconnected"), 1u);
        EXPECT_EQ(count_lines(lines, "filtered, lpm_feature_active 1"), 1u);
        uint32_t after = 0;
        hsu_lpm_xo_shutdowns(&after, &with_vdd);
        EXPECT_EQ(after, before + 1);
        EXPECT_EQ(with_vdd, 0u);
        EXPECT_EQ(hsu_clkmgr_is_clk_on(0), 0);
        hsu_lpm_udc_exit(0, 0);
        EXPECT_EQ(hsu_os_bus_lpm(0)->lpm_active, 0);
        EXPECT_EQ(hsu_clkmgr_is_clk_on(0), 1);
    });
}

std::vector<uint32_t> g_levels;
void record_level(uint32_t level) { g_levels.push_back(level); }

// The PMIC's VBUS report when the cable is pulled and put back before its
// interrupt is served: the fall is not lost under the rise.
TEST(HsuPlatform, ACablePulledAndPutBackBeforeThePmicIsServedIsReportedLowThenHigh) {
    run(0, [] {
        g_levels.clear();
        sim_usb::Port &port = sim_chip_usb_port();
        port.set_cable(true);
        // The PMIC drivers, whose GPIO 1 follows VBUS.
        ulog_testing_forget_all();
        pm_testing_forget();
        pm();
        ASSERT_EQ(pm_vbus_register(record_level, nullptr), 0);
        EXPECT_EQ(g_levels, std::vector<uint32_t>{1});   // the level at registration
        {
            zvrt::IntLock masked;   // the interrupt waits meanwhile
            port.set_cable(false);
            port.set_cable(true);
        }
        settle();
        EXPECT_EQ(g_levels, (std::vector<uint32_t>{1, 0, 1}));
        // Plugged in and pulled again before it is served: high, then low.
        port.set_cable(false);
        settle();
        {
            zvrt::IntLock masked;
            port.set_cable(true);
            port.set_cable(false);
        }
        settle();
        EXPECT_EQ(g_levels, (std::vector<uint32_t>{1, 0, 1, 0, 1, 0}));
        pm_vbus_unregister();
    });
}

sim_tlmm_pin pin(uint32_t n) {
    sim_tlmm_pin p{};
    sim_tlmm_get_pin(n, &p);
    return p;
}

// GPIO 29 powers the USB supply while its regulator is on.
TEST(HsuPlatform, TheUsbSupplysPowerPinIsHighWhileTheRegulatorIsOn) {
    run(0, [] {
        platform_up();
        EXPECT_TRUE(pin(29).configured);
        EXPECT_EQ(pin(29).output, 1);
        EXPECT_NE(pin(29).config & SIM_TLMM_CFG_OE, 0u);
        // No cable: low-power mode turns the regulator off, and the pin.
        hsu_lpm_udc_enter(0, 0);
        ASSERT_EQ(hsu_os_bus_lpm(0)->lpm_active, 1);
        EXPECT_EQ(pin(29).output, 0);
        hsu_lpm_udc_exit(0, 0);
        EXPECT_EQ(pin(29).output, 1);
    });
}

// A board with a remote-wake-up GPIO (36, record 1) and a 50 ms time-out.
TEST(HsuPlatform, TheRemoteWakeupPinRisesAtAWakeupAndTheHostsClearFeatureOrTheTimeoutEndsIt) {
    run(0, [] {
        efs_pending_reset();
        const uint8_t timeout[4] = {50, 0, 0, 0};
        ASSERT_EQ(efs_put("/nv/item_files/hsusb/gpio_remote_wakeup_timeout", timeout, 4, EFS_O_CREAT, 0777), 0);
        hsu_conf_sel_testing_use_platform_record(1);
        hsu_conf_sel_nv_init();
        hsu_platform_attach_bus(0);
        if (hsu_os_abstract_init() != 0) {
            hsu_os_abstract_uninit();
            ASSERT_EQ(hsu_os_abstract_init(), 0);
        }
        hsu_os_giant_unlock();
        hsu_platform_init(0);
        EXPECT_TRUE(pin(36).configured);
        EXPECT_EQ(pin(36).output, 0);
        EXPECT_NE(pin(36).config & SIM_TLMM_CFG_OE, 0u);
        auto wake = [] {
            hsu_os_bus_lpm(0)->lpm_exit_by_wakeup = 1;
            hsu_lpm_udc_exit(0, 0);
        };
        uint32_t wakeups = 0, clears = 0, timeouts = 0;
        // The host answers: its resume drives the pin low, its CLEAR_FEATURE
        // ends the wake-up (a second one finds nothing to end).
        wake();
        EXPECT_EQ(pin(36).output, 1);
        EXPECT_EQ(hsu_lpm_gpio_remote_wakeup_state(&wakeups, &clears, &timeouts), 1);
        EXPECT_EQ(wakeups, 1u);
        hsu_lpm_gpio_remote_wakeup_gpio_low();
        EXPECT_EQ(pin(36).output, 0);
        EXPECT_EQ(hsu_lpm_gpio_remote_wakeup_state(nullptr, nullptr, nullptr), 1);
        hsu_lpm_gpio_log_clear_feature_for_remote_wakeup();
        hsu_lpm_gpio_log_clear_feature_for_remote_wakeup();
        EXPECT_EQ(hsu_lpm_gpio_remote_wakeup_state(&wakeups, &clears, &timeouts), 0);
        EXPECT_EQ(clears, 1u);
        settle();
        hsu_lpm_gpio_remote_wakeup_state(&wakeups, &clears, &timeouts);
        EXPECT_EQ(timeouts, 0u);   // the CLEAR_FEATURE stopped the time-out
        // The host never answers: after 50 ms the pin is low again.
        wake();
        EXPECT_EQ(pin(36).output, 1);
        settle();
        EXPECT_EQ(pin(36).output, 0);
        EXPECT_EQ(hsu_lpm_gpio_remote_wakeup_state(&wakeups, &clears, &timeouts), 0);
        EXPECT_EQ(wakeups, 2u);
        EXPECT_EQ(timeouts, 1u);
        hsu_lpm_gpio_log_clear_feature_for_remote_wakeup();
        hsu_lpm_gpio_remote_wakeup_state(&wakeups, &clears, &timeouts);
        EXPECT_EQ(clears, 1u);
        hsu_conf_sel_testing_use_platform_record(0);
    });
}

struct Heard {
    std::vector<uint32_t> modes;
};
void listen(uint32_t mode, void *data) { static_cast<Heard *>(data)->modes.push_back(mode); }

TEST(HsuPlatform, ABusModeNotificationOfTheCurrentModeReachesNoListener) {
    run(0, [] {
        Heard global, core;
        ASSERT_EQ(hsu_bus_mode_register(listen, &global), 1);
        ASSERT_EQ(hsu_bus_mode_register_core(0, listen, &core), 1);
        const uint32_t now = hsu_bus_mode_get(0);
        hsu_bus_mode_notify(0, now);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_CONNECTED);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_CONNECTED);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_CONFIGURED);
        EXPECT_EQ(global.modes, (std::vector<uint32_t>{HSU_BUS_MODE_CONNECTED, HSU_BUS_MODE_CONFIGURED}));
        EXPECT_EQ(core.modes, global.modes);
        hsu_bus_mode_unregister(listen, &global);
        hsu_bus_mode_unregister_core(0, listen, &core);
        // Ten places.
        Heard many[11];
        for (int i = 0; i < 10; ++i) EXPECT_EQ(hsu_bus_mode_register(listen, &many[i]), 1);
        EXPECT_EQ(hsu_bus_mode_register(listen, &many[10]), 0);
        for (Heard &h : many) hsu_bus_mode_unregister(listen, &h);
        hsu_bus_mode_notify(0, now);
    });
}

void state_cb(uint32_t mode, void *arg) { static_cast<Heard *>(arg)->modes.push_back(mode); }

TEST(HsuPlatform, UsbStateCallbacksHearTheBusModesAndTheKnownOneAtOnce) {
    run(0, [] {
        Heard early, late;
        ASSERT_EQ(hsu_register_state_cb(state_cb, &early), 1u);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_CONNECTED);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_CONFIGURED);
        // Registered once a mode is known: told it at once.
        ASSERT_EQ(hsu_register_state_cb(state_cb, &late), 1u);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_DISCONNECTED);
        // (A mode an earlier test of this process notified is told at once.)
        const std::vector<uint32_t> heard = {HSU_BUS_MODE_CONNECTED, HSU_BUS_MODE_CONFIGURED, HSU_BUS_MODE_DISCONNECTED};
        ASSERT_GE(early.modes.size(), 3u);
        EXPECT_EQ(std::vector<uint32_t>(early.modes.end() - 3, early.modes.end()), heard);
        EXPECT_EQ(late.modes, (std::vector<uint32_t>{HSU_BUS_MODE_CONFIGURED, HSU_BUS_MODE_DISCONNECTED}));
        EXPECT_EQ(hsu_register_state_cb(nullptr, nullptr), 0u);
    });
}

TEST(HsuPlatform, PhyConfigBytesOnlyCountWithTheirEnableByte) {
    struct Case {
        uint8_t bytes[4];
        uint8_t reg82;
    } const cases[] = {
        {{0, 5, 0, 0}, 0x24},   // b1 ignored: b0 is 0; the defaults (0, 2, 1, 0)
        {{0, 0, 0, 0}, 0x24},   // all zero: the defaults
        {{1, 1, 0, 0}, 0x64},   // b1 counts
        {{0, 0, 1, 3}, 0x34},   // b3 counts
    };
    for (const Case &c : cases) {
        run(0, [&] {
            efs_pending_reset();
            ASSERT_EQ(efs_put("/nv/item_files/hsusb/phy_config", c.bytes, 4, EFS_O_CREAT, 0777), 0);
            hsu_conf_sel_nv_init();
            hsu_hal_init();
            hsu_phy_utils_config_phy(0, 0);
            uint8_t v = 0;
            ASSERT_EQ(hsu_hal_phy_read(0, 0, 0x82, &v), HSU_HAL_ERR_NONE);
            EXPECT_EQ(v & 0x7F, c.reg82) << int(c.bytes[0]) << int(c.bytes[1]) << int(c.bytes[2]) << int(c.bytes[3]);
            ASSERT_EQ(hsu_hal_phy_read(0, 0, 0x80, &v), HSU_HAL_ERR_NONE);
            EXPECT_EQ(v & 0x77, 0x44);
            ASSERT_EQ(hsu_hal_phy_read(0, 0, 0x81, &v), HSU_HAL_ERR_NONE);
            EXPECT_EQ(v & 0x7F, 0x68);
            ASSERT_EQ(hsu_hal_phy_read(0, 0, 0x83, &v), HSU_HAL_ERR_NONE);
            EXPECT_EQ(v & 0x3F, 0x13);
        });
    }
}

TEST(HsuPlatform, TheDownloadModeRecordHoldsTheProductIdAndSerialWithTheirMarkers) {
    run(0, [] {
        const uint32_t r = hsu_boot_dload_get_record();
        EXPECT_EQ(r, 0x086280C8u);
        hsu_boot_dload_set_pid(0x7136);
        hsu_boot_dload_set_serial("1a2b3c4d");
        hsu_boot_dload_copy_to_record();
        EXPECT_EQ(in_dword(r), 0x7136u);
        EXPECT_EQ(in_dword(r + 132), 0x71432909u);
        EXPECT_EQ(in_dword(r + 136), 0x61945374u);
        char serial[129] = {};
        for (uint32_t i = 0; i < 128; i += 4) {
            const uint32_t w = in_dword(r + 4 + i);
            std::memcpy(serial + i, &w, 4);
        }
        EXPECT_STREQ(serial, "1a2b3c4d");
    });
}

TEST(HsuBamSm, OnlyEventsTheCurrentStateTakesWithoutAFatalErrorAreAcceptable) {
    run(0, [] {
        platform_up();
        hsu_bam_sm_init();
        const uint32_t rise = HSU_BAM_SM_EVENT(1, HSU_HOST_READY_RISE_EVT);
        const uint32_t fall = HSU_BAM_SM_EVENT(1, HSU_HOST_READY_FALL_EVT);
        const uint32_t configured = HSU_BAM_SM_EVENT(2, HSU_BUS_CONFIGURED_EVT);
        const uint32_t suspend = HSU_BAM_SM_EVENT(2, HSU_BUS_SUSPEND_EVT);
        // State 3 (flow disabled): rise and configured pass; the guard
        // discards the rest of their classes.
        EXPECT_EQ(hsu_bam_sm_state(), 3);
        for (uint32_t e : {rise, fall, configured, suspend}) EXPECT_EQ(hsu_bam_sm_event_acceptable(e), 1) << e;
        // Unknown ids, a wrong class, a class with no way out of the state.
        for (uint32_t e : {0u, 11u, HSU_BAM_SM_EVENT(2, 1), HSU_BAM_SM_EVENT(1, 3), HSU_BAM_SM_EVENT(5, 9)})
            EXPECT_EQ(hsu_bam_sm_event_acceptable(e), 0) << e;
        hsu_bam_sm_transition(rise);
        EXPECT_EQ(hsu_bam_sm_state(), 5);
        hsu_bam_sm_transition(configured);
        EXPECT_EQ(hsu_bam_sm_state(), 1);
        // Configured: a second rise would reach state 3's entry, which takes
        // only a fall.
        EXPECT_EQ(hsu_bam_sm_event_acceptable(rise), 0);
        EXPECT_EQ(hsu_bam_sm_event_acceptable(fall), 1);
        EXPECT_EQ(hsu_bam_sm_event_acceptable(suspend), 1);
        EXPECT_EQ(hsu_bam_sm_event_acceptable(HSU_BAM_SM_EVENT(3, HSU_IPA_DATA_ACTIVITY_EVT)), 1);   // discarded
        hsu_bam_sm_transition(suspend);
        EXPECT_EQ(hsu_bam_sm_state(), 7);
        hsu_bam_sm_transition(fall);
        EXPECT_EQ(hsu_bam_sm_state(), 3);
    });
}

TEST(HsuBamSm, InStateThreeSuspendIsDiscardedAndConfiguredJumpsToFlowEnabled) {
    run(0, [] {
        platform_up();
        hsu_bam_sm_init();
        hsu_bam_sm_transition(HSU_BAM_SM_EVENT(2, HSU_BUS_SUSPEND_EVT));
        EXPECT_EQ(hsu_bam_sm_state(), 3);
        hsu_bam_sm_transition(HSU_BAM_SM_EVENT(2, HSU_BUS_CONFIGURED_EVT));
        EXPECT_EQ(hsu_bam_sm_state(), 1);
        EXPECT_EQ(hsu_bam_sm_previous_state(), 3);
        // State 1's entry ran with previous state 3: the pipes were reset
        // and enabled.
        EXPECT_EQ(hsu_al_bam_ul_enabled(), 1);
        EXPECT_EQ(hsu_al_bam_dl_enabled(), 1);
    });
}

TEST(HsuBamSm, AResetInFlowEnabledReturnsToStateThreeWithThePipesEnabled) {
    run(0, [] {
        platform_up();
        hsu_bam_sm_init();
        // Configured from state 3: the pipes are enabled.
        hsu_bam_sm_transition(HSU_BAM_SM_EVENT(2, HSU_BUS_CONFIGURED_EVT));
        ASSERT_EQ(hsu_bam_sm_state(), 1);
        ASSERT_EQ(hsu_al_bam_ul_enabled(), 1);
        hsu_bam_sm_transition(HSU_BAM_SM_EVENT(2, HSU_BUS_RESET_EVT));
        EXPECT_EQ(hsu_bam_sm_state(), 3);
        EXPECT_EQ(hsu_al_bam_ul_enabled(), 1);
        EXPECT_EQ(hsu_al_bam_dl_enabled(), 1);
    });
}

TEST(HsuBamSm, ABusResetBecomesAnEventOnlyOnceTheTracePipeExists) {
    run(0, [] {
        platform_up();
        hsu_bam_sm_init();
        hsu_bam_sm_transition(HSU_BAM_SM_EVENT(1, HSU_HOST_READY_RISE_EVT));
        hsu_bam_sm_transition(HSU_BAM_SM_EVENT(2, HSU_BUS_CONFIGURED_EVT));
        ASSERT_EQ(hsu_bam_sm_state(), 1);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_RESET);
        settle();
        EXPECT_EQ(hsu_bam_sm_state(), 1);
        EXPECT_EQ(hsu_bam_sm_mark_trace_pipe(), 1);
        hsu_bus_mode_notify(0, HSU_BUS_MODE_CONFIGURED);
        settle();
        hsu_bus_mode_notify(0, HSU_BUS_MODE_RESET);
        settle();
        EXPECT_EQ(hsu_bam_sm_state(), 3);
    });
}

TEST(HsuBamSmDeathTest, AnEventTheStateCannotTakeIsFatal) {
    EXPECT_DEATH(run(0, [] {
                     platform_up();
                     hsu_bam_sm_init();
                     hsu_bam_sm_transition(HSU_BAM_SM_EVENT(1, HSU_HOST_READY_RISE_EVT));
                     hsu_bam_sm_transition(HSU_BAM_SM_EVENT(2, HSU_BUS_CONFIGURED_EVT));
                     hsu_bam_sm_transition(HSU_BAM_SM_EVENT(1, HSU_HOST_READY_RISE_EVT));
                 }),
                 "hsu_bam_sm");
}

}  // namespace
