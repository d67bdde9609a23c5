// The OS bus layer: bus events and the remote wake-up delay, the interrupt
// path from the controller model's lines, register access and low-power
// mode, in virtual time.
#include "hsu_os_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsu_bus_mode.h"
#include "hsu_os_internal.h"
#include "hsu_os_testing.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_usb.h"
#include "zvrt_guard.h"

namespace {

using hsu_os_test::fakes;
using hsu_os_test::kMs;
using hsu_os_test::run;
using hsu_os_test::start_os;
using testing::ExitedWithCode;

// A platform that records what the bus layer asks of it.
struct Platform {
    static inline int cable = 1;
    static inline std::vector<std::string> calls;
    static void lpm_enter(uint32_t core, uint32_t kind) {
        calls.push_back("enter " + std::to_string(kind) + " at " + std::to_string(sim_clock_now() / kMs));
        hsu_os_bus_lpm(core)->lpm_active = 1;
    }
    static void lpm_exit(uint32_t core, uint32_t kind) {
        calls.push_back("exit " + std::to_string(kind));
        hsu_os_bus_lpm(core)->lpm_active = 0;
    }
    static int is_connected(uint32_t) { return cable; }
    static void install(uint32_t delay_ms = 0) {
        cable = 1;
        calls.clear();
        hsu_os_bus_platform p{};
        p.lpm_enter = lpm_enter;
        p.lpm_exit = lpm_exit;
        p.is_connected = is_connected;
        p.remote_wakeup_delay_ms = delay_ms;
        hsu_os_bus_set_platform(0, &p);
    }
};

// The stack's start with the test platform; the test body then runs without
// the giant lock, as an adaptation-layer caller would.
void start_bus(uint32_t delay_ms = 0) {
    Platform::install(delay_ms);
    start_os();
    HSU_GIANT_UNLOCK();
}

std::vector<uint32_t> modes() {
    std::vector<uint32_t> out;
    for (const auto &m : fakes().modes) out.push_back(m.mode);
    return out;
}

TEST(HsuOsRemoteWakeup, ThreeMillisecondsAfterSuspendItIsDelayedSevenAndAtFifteenItProceeds) {
    run([] {
        start_bus();
        fakes().device_state = JSLAVE_DEVICE_SUSPENDED;
        const uint64_t t0 = sim_clock_now();
        EXPECT_EQ(hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0), 0);
        ASSERT_EQ(fakes().events.size(), 1u);
        EXPECT_EQ(fakes().events[0].id, 1413u);
        EXPECT_EQ(fakes().events[0].payload, (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(modes(), std::vector<uint32_t>{HSU_BUS_MODE_SUSPENDED});
        hsu_os_sleep(3);
        EXPECT_EQ(hsu_os_notify(HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP, 0), HSU_OS_ETIMEDOUT);
        EXPECT_EQ(Platform::calls, std::vector<std::string>{"exit 0"});
        EXPECT_TRUE(hsu_os_bus_lpm(0)->rm_wakeup_pending);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_BUS, "remaining_time 7, min_delay 10"));
        hsu_os_sleep(20);
        // The core's remote wake-up is started from the timer, 10 ms after
        // the suspend.
        EXPECT_EQ(fakes().wakeups, std::vector<uint64_t>{t0 + 10 * kMs});
        EXPECT_FALSE(hsu_os_bus_lpm(0)->rm_wakeup_pending);

        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME, 0);
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0);
        hsu_os_sleep(15);
        EXPECT_EQ(hsu_os_notify(HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP, 0), 0);
        hsu_os_sleep(2000);
        EXPECT_EQ(fakes().wakeups.size(), 1u);
        // The wake-up cancelled the scheduled low-power entry.
        EXPECT_EQ(Platform::calls, (std::vector<std::string>{"exit 0", "exit 0"}));
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsRemoteWakeup, WithoutACableItIsRefused) {
    run([] {
        start_bus();
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0);
        Platform::cable = 0;
        EXPECT_EQ(hsu_os_notify(HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP, 0), -1);
        EXPECT_TRUE(Platform::calls.empty());
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsRemoteWakeup, AConfiguredDelayWakesTheHostAfterItOrResumesTheCore) {
    run([] {
        start_bus(50);
        fakes().device_state = JSLAVE_DEVICE_SUSPENDED;
        const uint64_t t0 = sim_clock_now();
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0);
        hsu_os_sleep(60);
        EXPECT_EQ(fakes().wakeups, std::vector<uint64_t>{t0 + 50 * kMs});
        // Not suspended when the timer fires: the core's resume runs.
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME, 0);
        fakes().device_state = 1;
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0);
        hsu_os_sleep(60);
        EXPECT_EQ(fakes().resumes, 1);
        EXPECT_EQ(fakes().wakeups.size(), 1u);
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsNotify, BusEventsBecomeBusModesAndASuspendCountsOnlyAfterAResume) {
    run([] {
        start_bus();
        const uint64_t t0 = sim_clock_now();
        for (uint32_t e : {HSU_OS_NOTIFY_DEVICE_CONNECT, HSU_OS_NOTIFY_DEVICE_RESET,
                           HSU_OS_NOTIFY_DEVICE_CONFIGURED, HSU_OS_NOTIFY_DEVICE_SUSPEND,
                           HSU_OS_NOTIFY_DEVICE_SUSPEND, HSU_OS_NOTIFY_DEVICE_RESUME,
                           HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED, HSU_OS_NOTIFY_DEVICE_SPEED_CHANGE,
                           HSU_OS_NOTIFY_DEVICE_UNCONFIGURED})
            EXPECT_EQ(hsu_os_notify(e, 0), 0) << e;
        EXPECT_EQ(modes(), (std::vector<uint32_t>{HSU_BUS_MODE_CONNECTED, HSU_BUS_MODE_RESET,
                                                  HSU_BUS_MODE_CONFIGURED, HSU_BUS_MODE_SUSPENDED,
                                                  HSU_BUS_MODE_RESUMING, HSU_BUS_MODE_RESUMED,
                                                  HSU_BUS_MODE_UNCONFIGURED}));
        ASSERT_EQ(fakes().events.size(), 2u);
        EXPECT_EQ(fakes().events[0].id, 1413u);
        EXPECT_EQ(fakes().events[1].id, 1414u);
        EXPECT_EQ(fakes().events[1].payload, (std::vector<uint8_t>{1, 0}));
        // A disconnect (VBUS loss carries bit 16) disallows enumeration and
        // enters low-power mode a second later.
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_DISCONNECT | 1u << 16, 0);
        EXPECT_EQ(fakes().disallows, 1);
        EXPECT_EQ(fakes().modes.back().mode, uint32_t(HSU_BUS_MODE_DISCONNECTED));
        hsu_os_sleep(1000);
        EXPECT_EQ(Platform::calls, std::vector<std::string>{"enter 0 at " + std::to_string(t0 / kMs + 1000)});
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsNotifyDeathTest, ACoreOtherThanZeroIsFatal) {
    EXPECT_EXIT(run([] {
                    start_bus();
                    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESET, 1);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_bus.cpp:");
}

// ---- the interrupt path ---------------------------------------------------------

constexpr uint32_t kEvents = 0x81F00000u;

// Events from the model: a bus reset gives two device events.
void controller_up(const hsu_os_bus_resource *regs) {
    hsu_os_bus_write32(regs, SIM_USB_GEVNTADRLO(0), kEvents);
    hsu_os_bus_write32(regs, SIM_USB_GEVNTSIZ(0), 256);
    hsu_os_bus_write32(regs, SIM_USB_DEVTEN, 0x7);
    hsu_os_bus_write32(regs, SIM_USB_DCTL, SIM_USB_DCTL_RUN_STOP);
    sim_chip_usb_port().set_cable(true);
}

struct Client {
    const hsu_os_bus_resource *regs = nullptr;
    std::vector<uint32_t> isr_counts;
    std::vector<std::string> dsr_threads;
    int dsr_in_isr = 0;
    TX_SEMAPHORE done;
    // The controller driver's way: read the event count, acknowledge it, and
    // ask for the deferred routine when there was any.
    // Where the client's posted events go when a test looks at them.
    static inline uint32_t *events = nullptr;
    static int isr(void *p) {
        auto *c = static_cast<Client *>(p);
        const uint32_t count = hsu_os_bus_read32(c->regs, SIM_USB_GEVNTCOUNT(0));
        c->isr_counts.push_back(count);
        if (events != nullptr) {
            *events |= hsu_os_bus_take_client_events(0, p);
            if (*events != 0 && count == 0) return 1;
        }
        if (count == 0) return 0;
        hsu_os_bus_write32(c->regs, SIM_USB_GEVNTCOUNT(0), count);
        return 1;
    }
    // The stack started with this client registered and the controller
    // presenting events.
    void start() {
        start_bus();
        tx_semaphore_create(&done, "done", 0);
        regs = hsu_os_bus_resource_get(0, HSU_OS_RES_MEMORY, 0);
        ASSERT_EQ(hsu_os_bus_isr_register(0, isr, this, dsr, this), 0);
        controller_up(regs);
    }
    static void dsr(void *p) {
        auto *c = static_cast<Client *>(p);
        char name[ZVRT_THREAD_NAME_LEN] = {};
        zvrt_thread_get_name(name, sizeof name);
        c->dsr_threads.push_back(name);
        c->dsr_in_isr += zvrt_in_interrupt_context();
        tx_semaphore_put(&c->done);
    }
};

TEST(HsuOsInterrupt, TheCoreLineRunsTheClientsServiceRoutineThenItsDeferredRoutine) {
    run([] {
        Client c;
        c.start();
        EXPECT_EQ(c.regs->base, SIM_USB_BASE);
        EXPECT_EQ(hsu_os_bus_resource_get(0, HSU_OS_RES_IRQ, 0)->base, SIM_USB_IRQ_CORE);
        sim_chip_usb_port().bus_reset(sim_usb::Speed::High);
        ASSERT_EQ(tx_semaphore_get(&c.done, 100), uint32_t(TX_SUCCESS));
        EXPECT_EQ(c.isr_counts, std::vector<uint32_t>{8});
        EXPECT_EQ(c.dsr_in_isr, 0);
        EXPECT_EQ(c.dsr_threads.size(), 1u);
        EXPECT_GE(fakes().sw_vote_clears, 1);
        // The two places: a third client is refused, a core other than 0 too.
        EXPECT_EQ(hsu_os_bus_isr_register(0, Client::isr, nullptr, Client::dsr, nullptr), 0);
        EXPECT_EQ(hsu_os_bus_isr_register(0, Client::isr, &c.done, Client::dsr, nullptr), -1);
        EXPECT_EQ(hsu_os_bus_isr_register(1, Client::isr, &c, Client::dsr, &c), -1);
        EXPECT_EQ(hsu_os_bus_isr_unregister(0, Client::isr, nullptr), 0);
        // The platform's VBUS reports wait for the client.
        hsu_os_bus_post_client_events(0, 2);
        EXPECT_EQ(hsu_os_bus_take_client_events(0, &c), 2u);
        EXPECT_EQ(hsu_os_bus_take_client_events(0, &c), 0u);
        EXPECT_EQ(hsu_os_bus_isr_unregister(0, Client::isr, &c), 0);
        // With nobody registered the line stays with the controller.
        sim_chip_usb_port().bus_reset(sim_usb::Speed::High);
        hsu_os_sleep(10);
        EXPECT_EQ(c.isr_counts.size(), 1u);
        tx_semaphore_delete(&c.done);
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsInterrupt, InLowPowerModeTheLineWakesTheCoreFirstAndTheClientAfter) {
    run([] {
        Client c;
        c.start();
        hsu_os_bus_lpm(0)->lpm_active = 1;
        sim_chip_usb_port().bus_reset(sim_usb::Speed::High);
        ASSERT_EQ(tx_semaphore_get(&c.done, 100), uint32_t(TX_SUCCESS));
        // The low-power routine left low-power mode and set the lines up
        // again; only then did the client see the events.
        EXPECT_EQ(Platform::calls, std::vector<std::string>{"exit 0"});
        EXPECT_EQ(c.isr_counts, std::vector<uint32_t>{8});
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_BUS, "hsu_os_lpm_dsr, exit_lpm_intr"));
        EXPECT_TRUE(hsu_os_bus_lpm(0)->disconnect_timer_armed);
        EXPECT_EQ(hsu_os_bus_isr_unregister(0, Client::isr, &c), 0);
        tx_semaphore_delete(&c.done);
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

// The platform's VBUS report while the core sleeps: it raises no line of
// the controller, so only the low-power routine can pass it on.
TEST(HsuOsInterrupt, AVbusReportPostedWhileTheCoreSleepsIsServedOnceItIsAwake) {
    run([] {
        Client c;
        c.start();
        ASSERT_EQ(tx_semaphore_get(&c.done, 0), uint32_t(TX_NO_INSTANCE));
        hsu_os_bus_lpm(0)->lpm_active = 1;
        uint32_t seen = 0;
        Client::events = &seen;
        hsu_os_bus_post_client_events(0, 2);
        {
            zvrt::IntLock masked;   // as the interrupt path runs
            hsu_os_hs_isr(0);
        }
        ASSERT_EQ(tx_semaphore_get(&c.done, 100), uint32_t(TX_SUCCESS));
        EXPECT_EQ(Platform::calls, std::vector<std::string>{"exit 0"});
        EXPECT_EQ(seen, 2u);
        EXPECT_EQ(hsu_os_bus_take_client_events(0, &c), 0u);
        Client::events = nullptr;
        EXPECT_EQ(hsu_os_bus_isr_unregister(0, Client::isr, &c), 0);
        tx_semaphore_delete(&c.done);
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

// The line woke the sleeping core, and before the low-power routine ran
// something else woke it too (a register access, as a remote wake-up's look
// at the link makes): the routine finds the core awake and must still set
// up the lines the service routine took away, or the controller's events
// (the host's resume among them) would never be served again.
TEST(HsuOsInterrupt, TheLinesComeBackWhenTheCoreWokeBeforeTheLowPowerRoutineRan) {
    run([] {
        Client c;
        c.start();
        hsu_os_bus_lpm(0)->lpm_active = 1;
        {
            zvrt::IntLock masked;   // as the interrupt path runs
            hsu_os_hs_isr(0);
            EXPECT_EQ(hsu_os_bus_read32(c.regs, SIM_USB_GCOREID), SIM_USB_CORE_ID);
        }
        EXPECT_EQ(hsu_os_bus_lpm(0)->lpm_active, 0);
        sim_chip_usb_port().bus_reset(sim_usb::Speed::High);
        ASSERT_EQ(tx_semaphore_get(&c.done, 100), uint32_t(TX_SUCCESS));
        EXPECT_EQ(c.isr_counts, std::vector<uint32_t>{8});
        EXPECT_EQ(hsu_os_bus_isr_unregister(0, Client::isr, &c), 0);
        tx_semaphore_delete(&c.done);
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsRegisters, AccessInLowPowerModeWakesTheCoreAndSchedulesEntryAgain) {
    run([] {
        start_bus();
        const hsu_os_bus_resource *regs = hsu_os_bus_resource_get(0, HSU_OS_RES_MEMORY, 0);
        EXPECT_EQ(hsu_os_bus_read32(regs, SIM_USB_GCOREID), SIM_USB_CORE_ID);
        EXPECT_TRUE(Platform::calls.empty());
        hsu_os_bus_lpm(0)->lpm_active = 1;
        hsu_os_bus_write16(regs, SIM_USB_DCFG, 0x1234);
        EXPECT_EQ(Platform::calls, std::vector<std::string>{"exit 0"});
        EXPECT_TRUE(hsu_os_bus_lpm(0)->lpm_entry_pending);
        EXPECT_TRUE(hsu_os_bus_lpm(0)->disconnect_timer_armed);
        EXPECT_EQ(hsu_os_bus_read16(regs, SIM_USB_DCFG), 0x1234u);
        EXPECT_EQ(hsu_os_bus_read8(regs, SIM_USB_DCFG + 1), 0x12u);
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsRegistersDeathTest, AnUnalignedOrOutOfRangeAccessIsFatal) {
    EXPECT_EXIT(run([] {
                    start_bus();
                    hsu_os_bus_read32(hsu_os_bus_resource_get(0, HSU_OS_RES_MEMORY, 0), SIM_USB_DCTL + 2);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_bus.cpp:");
    EXPECT_EXIT(run([] {
                    start_bus();
                    hsu_os_bus_write16(hsu_os_bus_resource_get(0, HSU_OS_RES_MEMORY, 0), 0x100000, 0);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_bus.cpp:");
    EXPECT_EXIT(run([] { hsu_os_bus_resource_get(0, HSU_OS_RES_MEMORY, 7); }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_bus.cpp:");
}

TEST(HsuOsCores, OneCoreOfTypeTwoServedByTheDriverOfKey0x508) {
    EXPECT_EQ(hsu_os_core_count(), 1u);
    ASSERT_NE(hsu_os_core_get(0), nullptr);
    EXPECT_STREQ(hsu_os_core_get(0)->name, "UDC USB Core");
    EXPECT_EQ(hsu_os_core_get(0)->driver_key, 0x508u);
    EXPECT_EQ(hsu_os_core_type(0), 2u);
    EXPECT_EQ(hsu_os_core_get(1), nullptr);
    EXPECT_EQ(hsu_os_core_type(1), HSU_OS_CORE_TYPE_NONE);
}

}  // namespace
