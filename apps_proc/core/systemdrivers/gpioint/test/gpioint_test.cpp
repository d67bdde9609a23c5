// GPIO interrupts on the chip's pin block and interrupt controller, with
// the board driving the pins.
#include "gpioint.h"
#include "zv_build_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "busywait.h"
#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "intc.h"
#include "memory_map_testing.h"
#include "mpmint_testing.h"
#include "npa_testing.h"
#include "clock_driver.h"
#include "sim_tlmm.h"
#include "ulog_text.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zvapi_gpioint.h"
#include "zvrt_module_test.h"

#ifdef MY_MODULE_UDOM
#include <fstream>
#include <iterator>

#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zvrt_callback.h"
#endif

namespace {

constexpr char kLog[] = "GPIOInt Log";

// The body runs with the start-up init done and a client attached.
void run(const std::function<void(dal_device_handle)> &body) {
    dalsys_test::run([&] {
        ulog_text::forget_all();
        busywait();
        npa_testing_forget_all();
        clk_regime();
        gpioint();
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_GPIOINT, &h), DAL_SUCCESS);
        body(h);
        dal_device_detach(h);
    });
}

// The board drives a pin; an interrupt it causes is taken before this returns.
void drive(uint32_t pin, int level) {
    ASSERT_EQ(sim_tlmm_set_input(pin, level), 0);
    sim_kernel_preempt_point();
}

uint32_t pin_status(uint32_t pin) { return in_dword(SIM_TLMM_PIN(pin) + SIM_TLMM_INTR_STATUS); }
uint32_t intr_cfg(uint32_t pin) { return in_dword(SIM_TLMM_PIN(pin) + SIM_TLMM_INTR_CFG); }
uint32_t line_reg(uint32_t k) { return in_dword(SIM_TLMM_DIR_CONN_BASE + 4 * k); }

bool in_interrupt() {
    const uint32_t s = tx_thread_system_state();
    return s != 0 && s != TX_INITIALIZE_IN_PROGRESS && s != TX_INITIALIZE_ALMOST_DONE;
}

// What a handler saw.
struct Probe {
    uint32_t pin = 0;
    int calls = 0;
    bool in_interrupt = true;
    uint32_t status_at_entry = 0;
    int release_to = -2;   // a level the handler puts on its pin (-2: none)
};

void probe_isr(void *ctx) {
    auto *p = static_cast<Probe *>(ctx);
    ++p->calls;
    p->in_interrupt = p->in_interrupt && in_interrupt();
    p->status_at_entry = pin_status(p->pin);
    if (p->release_to != -2) sim_tlmm_set_input(p->pin, p->release_to);
}

// The active level a trigger waits for and the idle one.
int idle_level(uint32_t trigger) {
    return trigger == GPIOINT_TRIGGER_LOW || trigger == GPIOINT_TRIGGER_FALLING ? 1 : 0;
}

// Fires the trigger on the pin from its idle level, and back.
void fire(uint32_t pin, uint32_t trigger) {
    drive(pin, idle_level(trigger));
    drive(pin, 1 - idle_level(trigger));
    drive(pin, idle_level(trigger));
}

TEST(GpioIntDeathTest, AttachingBeforeTheStartUpInitFails) {
    EXPECT_EXIT(dalsys_test::run([] {
                    dal_device_handle h = nullptr;
                    const bool refused = dal_device_attach(DAL_DEVICE_ID_GPIOINT, &h) == DAL_ERROR &&
                                         h == nullptr;
                    gpioint();
                    const bool then = dal_device_attach(DAL_DEVICE_ID_GPIOINT, &h) == DAL_SUCCESS;
                    _exit(refused && then ? 0 : 1);
                }),
                testing::ExitedWithCode(0), "");
}

TEST(GpioInt, TheFirstEightGpiosTakeTheDirectConnectLinesAndTheNinthTheSummaryLine) {
    run([](dal_device_handle h) {
        Probe probes[9];
        dal_device_handle intc = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &intc), DAL_SUCCESS);
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t pin = 10 + k, trigger = k % 4;
            probes[k].pin = pin;
            drive(pin, idle_level(trigger));
            ASSERT_EQ(gpioint_register_isr(h, pin, trigger, probe_isr, &probes[k]), DAL_SUCCESS);
            // Line k (interrupt 248 - k) carries the pin; its polarity is set
            // for the high and rising triggers.
            const uint32_t pol = trigger == 0 || trigger == 2 ? SIM_TLMM_DIR_CONN_POL_HIGH : 0;
            EXPECT_EQ(line_reg(k), pin | pol) << k;
            EXPECT_EQ(intr_cfg(pin) & (SIM_TLMM_INTR_DIR_CONN | SIM_TLMM_INTR_ENABLE),
                      SIM_TLMM_INTR_DIR_CONN);
            uint32_t enabled = 0;
            ASSERT_EQ(intc_is_enabled(intc, 248 - k, &enabled), DAL_SUCCESS);
            EXPECT_EQ(enabled, 1u) << "interrupt " << 248 - k;
            ASSERT_EQ(gpioint_is_enabled(h, pin, &enabled), DAL_SUCCESS);
            EXPECT_EQ(enabled, 1u);
        }
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t trigger = k % 4;
            // Level handlers take their pin back to idle, as a device would.
            if (trigger < 2) probes[k].release_to = idle_level(trigger);
            fire(10 + k, trigger);
            EXPECT_EQ(probes[k].calls, 1) << k;
            EXPECT_TRUE(probes[k].in_interrupt) << k;
        }
        // None is free: asked for, a line is refused; not asked for, the
        // summary line serves.
        probes[8].pin = 18;
        EXPECT_EQ(gpioint_register_isr_ex(h, 18, GPIOINT_TRIGGER_RISING, probe_isr, &probes[8],
                                          GPIOINT_FLAG_DIRECT_CONNECT | GPIOINT_FLAG_PRIORITY(0x40)),
                  DAL_ERROR);
        EXPECT_TRUE(ulog_text::has(kLog, "GPIOIntr_RegisterIsr:GPIO Configuration failed! for gpio 18"));
        ASSERT_EQ(gpioint_register_isr(h, 18, GPIOINT_TRIGGER_RISING, probe_isr, &probes[8]),
                  DAL_SUCCESS);
        const uint32_t cfg = intr_cfg(18);
        EXPECT_EQ(cfg & SIM_TLMM_INTR_DIR_CONN, 0u);
        EXPECT_EQ(cfg & SIM_TLMM_INTR_TARGET_MASK, SIM_TLMM_TARGET_APPS << SIM_TLMM_INTR_TARGET_SHIFT);
        fire(18, GPIOINT_TRIGGER_RISING);
        EXPECT_EQ(probes[8].calls, 1);
        gpioint_event ev[4];
        ASSERT_EQ(gpioint_events(ev, 4), 1u);   // the summary line's only
        EXPECT_EQ(ev[0].gpio, 18u);

        // A line given back is taken by the next GPIO.
        ASSERT_EQ(gpioint_deregister_isr(h, 13, probe_isr), DAL_SUCCESS);
        EXPECT_EQ(intr_cfg(13) & SIM_TLMM_INTR_DIR_CONN, 0u);
        Probe late{20};
        ASSERT_EQ(gpioint_register_isr_ex(h, 20, GPIOINT_TRIGGER_HIGH, probe_isr, &late,
                                          GPIOINT_FLAG_DIRECT_CONNECT),
                  DAL_SUCCESS);
        EXPECT_EQ(line_reg(3), 20u | SIM_TLMM_DIR_CONN_POL_HIGH);
        dal_device_detach(intc);
    });
}

TEST(GpioInt, BothEdgesNeverTakeADirectConnectLine) {
    run([](dal_device_handle h) {
        Probe dual{30}, high{31};
        ASSERT_EQ(gpioint_register_isr(h, 30, GPIOINT_TRIGGER_DUAL_EDGE, probe_isr, &dual), DAL_SUCCESS);
        EXPECT_EQ(intr_cfg(30) & SIM_TLMM_INTR_DIR_CONN, 0u);
        EXPECT_EQ(gpioint_register_isr_ex(h, 32, GPIOINT_TRIGGER_DUAL_EDGE, probe_isr, &dual,
                                          GPIOINT_FLAG_DIRECT_CONNECT),
                  DAL_ERROR);
        // The first free line goes to the next GPIO that can use one.
        ASSERT_EQ(gpioint_register_isr(h, 31, GPIOINT_TRIGGER_HIGH, probe_isr, &high), DAL_SUCCESS);
        EXPECT_EQ(line_reg(0), 31u | SIM_TLMM_DIR_CONN_POL_HIGH);
        drive(30, 1);
        drive(30, 0);
        EXPECT_EQ(dual.calls, 2);
        // A line cannot take both edges: such a trigger change is refused.
        EXPECT_EQ(gpioint_set_trigger(h, 31, GPIOINT_TRIGGER_DUAL_EDGE), DAL_ERROR);
    });
}

TEST(GpioInt, AnEdgeIsClearedBeforeItsHandlerALevelAfter) {
    run([](dal_device_handle h) {
        // Eight GPIOs hold the lines, so that these two are on the summary line.
        Probe holders[8];
        for (uint32_t k = 0; k < 8; ++k)
            ASSERT_EQ(gpioint_register_isr(h, 50 + k, GPIOINT_TRIGGER_RISING, probe_isr, &holders[k]),
                      DAL_SUCCESS);
        Probe edge{40}, level{41};
        level.release_to = 0;
        drive(40, 0);
        drive(41, 0);
        ASSERT_EQ(gpioint_register_isr(h, 40, GPIOINT_TRIGGER_RISING, probe_isr, &edge), DAL_SUCCESS);
        ASSERT_EQ(gpioint_register_isr(h, 41, GPIOINT_TRIGGER_HIGH, probe_isr, &level), DAL_SUCCESS);
        drive(40, 1);
        EXPECT_EQ(edge.calls, 1);
        EXPECT_EQ(edge.status_at_entry, 0u);
        drive(41, 1);
        EXPECT_EQ(level.calls, 1);   // once: its handler took the level away
        EXPECT_EQ(level.status_at_entry, 1u);
        EXPECT_EQ(pin_status(41), 0u);
        uint32_t pending = 1;
        ASSERT_EQ(gpioint_is_pending(h, 41, &pending), DAL_SUCCESS);
        EXPECT_EQ(pending, 0u);
        gpioint_event ev[8];
        ASSERT_EQ(gpioint_events(ev, 8), 2u);
        EXPECT_EQ(ev[0].gpio, 40u);
        EXPECT_EQ(ev[1].gpio, 41u);
        EXPECT_LE(ev[0].timestamp, ev[1].timestamp);
    });
}

TEST(GpioInt, AGpioFiringWithoutAHandlerIsDisabledAfterItsFirstOccurrence) {
    run([](dal_device_handle) {
        // A pin left enabled for this processor (by the boot chain) that
        // nobody registered.
        const uint32_t pin = 44;
        drive(pin, 0);
        out_dword(SIM_TLMM_PIN(pin) + SIM_TLMM_INTR_CFG,
                  SIM_TLMM_INTR_ENABLE | SIM_TLMM_INTR_POL_HIGH | 1u << SIM_TLMM_INTR_DET_SHIFT |
                      SIM_TLMM_TARGET_APPS << SIM_TLMM_INTR_TARGET_SHIFT);
        drive(pin, 1);
        EXPECT_EQ(intr_cfg(pin) & SIM_TLMM_INTR_ENABLE, 0u);
        drive(pin, 0);
        drive(pin, 1);
        gpioint_event ev[4];
        ASSERT_EQ(gpioint_events(ev, 4), 1u);
        EXPECT_EQ(ev[0].gpio, pin);
    });
}

TEST(GpioInt, ThePowerVoteIsHeldWhileANonWakeUpInterruptIsEnabled) {
    run([](dal_device_handle h) {
        auto vote = [] {
            npa_testing_client c{};
            EXPECT_EQ(npa_testing_find("/xo/cxo", "tramp_gpio", &c), 0);
            EXPECT_EQ(c.type, NPA_CLIENT_REQUIRED);
            return c.active ? int(c.state) : -1;   // -1: no request
        };
        EXPECT_EQ(vote(), -1);
        Probe a{2}, b{3}, w{4};
        ASSERT_EQ(gpioint_register_isr(h, 2, GPIOINT_TRIGGER_RISING, probe_isr, &a), DAL_SUCCESS);
        EXPECT_EQ(vote(), 1);
        ASSERT_EQ(gpioint_register_isr(h, 3, GPIOINT_TRIGGER_DUAL_EDGE, probe_isr, &b), DAL_SUCCESS);
        ASSERT_EQ(gpioint_disable(h, 2), DAL_SUCCESS);
        EXPECT_EQ(vote(), 1);
        ASSERT_EQ(gpioint_disable(h, 2), DAL_SUCCESS);   // twice changes nothing
        ASSERT_EQ(gpioint_disable(h, 3), DAL_SUCCESS);
        EXPECT_EQ(vote(), -1);
        ASSERT_EQ(gpioint_enable(h, 3), DAL_SUCCESS);
        EXPECT_EQ(vote(), 1);
        ASSERT_EQ(gpioint_deregister_isr(h, 3, probe_isr), DAL_SUCCESS);
        EXPECT_EQ(vote(), -1);

        // A wake-up GPIO goes to the wake-up controller instead: its input's
        // enable and trigger bits in the power processor's message RAM.
        mpmint_init();   // maps GPIO 4 to input 20 (and the other wake-up GPIOs)
        ASSERT_EQ(gpioint_map_mpm(h, 4, 20), DAL_SUCCESS);
        ASSERT_EQ(gpioint_register_isr(h, 4, GPIOINT_TRIGGER_FALLING, probe_isr, &w), DAL_SUCCESS);
        EXPECT_EQ(vote(), -1);
        EXPECT_TRUE(mpmint_testing_bit(MPMINT_OFF_ENABLE, 20));
        EXPECT_EQ(mpmint_testing_block_trigger(20), MPMINT_TRIGGER_DETECT_A);   // edge, falling
        ASSERT_EQ(gpioint_set_trigger(h, 4, GPIOINT_TRIGGER_DUAL_EDGE), DAL_ERROR);   // on a line
        drive(4, 1);   // idle for the low level
        ASSERT_EQ(gpioint_set_trigger(h, 4, GPIOINT_TRIGGER_LOW), DAL_SUCCESS);
        EXPECT_EQ(mpmint_testing_block_trigger(20), 0u);   // level, low
        ASSERT_EQ(gpioint_disable(h, 4), DAL_SUCCESS);
        EXPECT_FALSE(mpmint_testing_bit(MPMINT_OFF_ENABLE, 20));
        // A GPIO that no input serves loses its vote when mapped, and the
        // wake-up controller only warns.
        Probe c{3};
        ASSERT_EQ(gpioint_register_isr(h, 3, GPIOINT_TRIGGER_RISING, probe_isr, &c), DAL_SUCCESS);
        EXPECT_EQ(vote(), 1);
        ASSERT_EQ(gpioint_map_mpm(h, 3, 33), DAL_SUCCESS);
        EXPECT_EQ(vote(), -1);
        EXPECT_TRUE(ulog_text::has("MPM Driver log", "WARNING: Invalid GPIO config request (GPIO id: 3)"));
        EXPECT_FALSE(mpmint_testing_bit(MPMINT_OFF_ENABLE, 33));
    });
}

TEST(GpioInt, SoftwareTriggerClearAndQueriesOnBothPaths) {
    run([](dal_device_handle h) {
        Probe direct{5}, summary{6};
        drive(5, 0);
        ASSERT_EQ(gpioint_register_isr(h, 5, GPIOINT_TRIGGER_RISING, probe_isr, &direct), DAL_SUCCESS);
        ASSERT_EQ(gpioint_register_isr(h, 6, GPIOINT_TRIGGER_DUAL_EDGE, probe_isr, &summary),
                  DAL_SUCCESS);
        EXPECT_EQ(gpioint_trigger(h, 7), DAL_ERROR);
        EXPECT_TRUE(ulog_text::has(kLog, "GPIOIntr_TriggerInterrupt:This GPIO 7 does not have a client "));
        for (Probe *p : {&direct, &summary}) {
            ASSERT_EQ(gpioint_trigger(h, p->pin), DAL_SUCCESS);
            sim_kernel_preempt_point();
            EXPECT_EQ(p->calls, 1) << p->pin;
            // Disabled, a trigger stays pending until it is cleared.
            ASSERT_EQ(gpioint_disable(h, p->pin), DAL_SUCCESS);
            ASSERT_EQ(gpioint_trigger(h, p->pin), DAL_SUCCESS);
            sim_kernel_preempt_point();
            uint32_t pending = 1, enabled = 1;
            EXPECT_EQ(p->calls, 1) << p->pin;
            ASSERT_EQ(gpioint_is_enabled(h, p->pin, &enabled), DAL_SUCCESS);
            EXPECT_EQ(enabled, 0u);
            ASSERT_EQ(gpioint_clear(h, p->pin), DAL_SUCCESS);
            ASSERT_EQ(gpioint_enable(h, p->pin), DAL_SUCCESS);
            sim_kernel_preempt_point();
            EXPECT_EQ(p->calls, 1) << p->pin;
            ASSERT_EQ(gpioint_is_pending(h, p->pin, &pending), DAL_SUCCESS);
            EXPECT_EQ(pending, 0u);
        }
        // The raw status of a summary GPIO.
        uint32_t set = 1;
        ASSERT_EQ(gpioint_is_set(h, 6, &set), DAL_SUCCESS);
        EXPECT_EQ(set, 0u);
        // A new trigger on the direct line: the falling edge now.
        ASSERT_EQ(gpioint_set_trigger(h, 5, GPIOINT_TRIGGER_FALLING), DAL_SUCCESS);
        drive(5, 1);
        EXPECT_EQ(direct.calls, 1);
        drive(5, 0);
        EXPECT_EQ(direct.calls, 2);

        // Another handler for a registered GPIO, an unknown one for
        // deregistration, and GPIOs beyond the block are refused.
        Probe other{5};
        EXPECT_EQ(gpioint_register_isr(h, 5, GPIOINT_TRIGGER_RISING,
                                       [](void *) {}, &other),
                  DAL_ERROR);
        EXPECT_TRUE(ulog_text::has(kLog, "GPIOIntr_RegisterIsr:This GPIO 5 is already assigned"));
        EXPECT_EQ(gpioint_deregister_isr(h, 5, [](void *) {}), DAL_ERROR);
        uint32_t out = 0;
        const std::function<dal_result()> bad[] = {
            [&] { return gpioint_register_isr(h, 63, 0, probe_isr, &other); },
            [&] { return gpioint_deregister_isr(h, 63, probe_isr); },
            [&] { return gpioint_set_trigger(h, 63, 0); },
            [&] { return gpioint_set_trigger(h, 5, 5); },
            [&] { return gpioint_enable(h, 63); },
            [&] { return gpioint_disable(h, 63); },
            [&] { return gpioint_trigger(h, 63); },
            [&] { return gpioint_clear(h, 63); },
            [&] { return gpioint_is_enabled(h, 63, &out); },
            [&] { return gpioint_is_pending(h, 5, nullptr); },
            [&] { return gpioint_map_mpm(h, 63, 1); },
            [&] { return gpioint_register_isr(h, 8, 5, probe_isr, &other); },
        };
        for (size_t i = 0; i < std::size(bad); ++i) EXPECT_EQ(bad[i](), DAL_ERROR) << i;
        EXPECT_TRUE(ulog_text::has(kLog, "GPIOIntr_RegisterIsr : This GPIO 63 is not supported"));
    });
}

TEST(GpioInt, TheApplicationInterfaceRefusesBadTriggersAndPointersAndChangesNothing) {
    using zvapi_test::call;
    using zvrt_module_test::Module;
    run([](dal_device_handle h) {
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        zvapi_gpioint();
        Module m;
        const uint32_t callback = zvrt_module_test::kCode + 0x100;
        auto untouched = [&](uint32_t gpio) {
            uint32_t enabled = 1;
            ASSERT_EQ(gpioint_is_enabled(h, gpio, &enabled), DAL_SUCCESS);
            EXPECT_EQ(enabled, 0u);
            EXPECT_EQ(intr_cfg(gpio), 0u);
            npa_testing_client c{};
            ASSERT_EQ(npa_testing_find("/xo/cxo", "tramp_gpio", &c), 0);
            EXPECT_EQ(c.requests, 0u);
        };
        EXPECT_EQ(call(ZVAPI_GPIOINT_REGISTER, 12, callback, {0, 5}), ZVAPI_GPIOINT_BAD_ARGUMENT);
        untouched(12);
        // A handler outside the module's code is a bad argument; a good one
        // still needs a callback object, which only a module the manager
        // started gets (below, GpioIntModule).
        EXPECT_EQ(call(ZVAPI_GPIOINT_REGISTER, 12, zvrt_module_test::kKernelData, {0, 2}),
                  ZVAPI_GPIOINT_BAD_ARGUMENT);
        EXPECT_EQ(call(ZVAPI_GPIOINT_REGISTER, 12, callback, {0, 2}), ZVAPI_GPIOINT_FAILED);
        untouched(12);
        EXPECT_EQ(call(ZVAPI_GPIOINT_SET_TRIGGER, 12, 5), ZVAPI_GPIOINT_BAD_ARGUMENT);
        // A module acts only on the GPIOs it registered.
        Probe kernel_side{13};
        ASSERT_EQ(zvapi_GPIOINT_Register_Interrupt(13, probe_isr, &kernel_side, 3), ZVAPI_GPIOINT_OK);
        for (uint32_t id : {ZVAPI_GPIOINT_DEREGISTER, ZVAPI_GPIOINT_DISABLE, ZVAPI_GPIOINT_TRIGGER})
            EXPECT_EQ(call(id, 13), ZVAPI_GPIOINT_FAILED) << id;
        EXPECT_EQ(call(ZVAPI_GPIOINT_IS_PENDING, 13, zvrt_module_test::kData), ZVAPI_GPIOINT_FAILED);
        uint32_t enabled = 0;
        ASSERT_EQ(gpioint_is_enabled(h, 13, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 1u);

        // Kernel callers: the same checks.
        EXPECT_EQ(zvapi_GPIOINT_Register_Interrupt(14, probe_isr, &kernel_side, 5),
                  ZVAPI_GPIOINT_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_GPIOINT_Set_Trigger(13, 5), ZVAPI_GPIOINT_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_GPIOINT_Is_Interrupt_Pending(13, nullptr), ZVAPI_GPIOINT_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_GPIOINT_Trigger_Interrupt(13), ZVAPI_GPIOINT_OK);
        sim_kernel_preempt_point();
        EXPECT_EQ(kernel_side.calls, 1);
        ASSERT_EQ(zvapi_GPIOINT_Deregister_Interrupt(13), ZVAPI_GPIOINT_OK);
        EXPECT_EQ(zvapi_GPIOINT_Deregister_Interrupt(13), ZVAPI_GPIOINT_FAILED);
    });
}

#ifdef MY_MODULE_UDOM
// ---- a real module under the module manager --------------------------------------------

namespace module_side {

using namespace my_module;

modmgr_test::Commands g_commands;
std::vector<std::vector<uint32_t>> g_calls;   // what the module's handler got

uint32_t start(const uint32_t *, uint32_t) { g_commands.serve(); }
uint32_t handler(const uint32_t *args, uint32_t count) {
    g_calls.emplace_back(args, args + count);
    return 0;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, handler},
};
const sim_module_program kProgram = {"probe", kFunctions, 4};

// A module call with its argument block in the scratch area of the module at
// `base`.
int32_t call_at(uint32_t base, uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> a) {
    return modmgr_test::call_with_block(kScratch - kBase + base, id, w0, w1, std::move(a));
}
int32_t call(uint32_t id, uint32_t w0, uint32_t w1 = 0, std::vector<uint32_t> a = {}) {
    return call_at(kBase, id, w0, w1, std::move(a));
}

// A second module of the same image at another base, with its own start
// thread.
constexpr uint32_t kOtherBase = 0x60100000;
constexpr uint32_t other(uint32_t va) { return va - kBase + kOtherBase; }
int32_t other_call(uint32_t id, uint32_t w0, uint32_t w1 = 0, std::vector<uint32_t> a = {}) {
    return call_at(kOtherBase, id, w0, w1, std::move(a));
}
modmgr_test::Commands g_other_commands;
uint32_t other_start(const uint32_t *, uint32_t) { g_other_commands.serve(); }
const sim_module_function kOtherFunctions[] = {
    {other(kShell), sim_module_lib_shell},
    {other(kStart), other_start},
    {other(kCallbackLoop), sim_module_lib_callback_loop},
    {other(kOnCallback), handler},
};
const sim_module_program kOtherProgram = {"other", kOtherFunctions, 4};

// The manager with both programs, on a chip whose GPIO interface is up.
std::vector<uint8_t> set_up() {
    kernel_boot_test::memory_map_up(0x81900000);
    zvapi_dispatch_init();
    zvapi_gpioint();
    modmgr_test::watch_exceptions();
    modmgr_test::start_manager();
    sim_module_program_register(&kProgram);
    sim_module_program_register(&kOtherProgram);
    g_commands.reset();
    g_other_commands.reset();
    g_calls.clear();
    std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace module_side

// A module's handler runs on its callback thread with the GPIO and its
// context, through the module's callback object.
TEST(GpioIntModule, AModulesHandlerRunsOnItsCallbackThreadWithTheGpioAndItsContext) {
    using namespace module_side;
    run([](dal_device_handle) {
        const std::vector<uint8_t> image = set_up();
        static txm_module_instance m;
        modmgr_test::start_module(&m, "probe", image);
        g_commands.run([] {
            EXPECT_EQ(call(ZVAPI_GPIOINT_REGISTER, 12, kOnCallback, {0x77, GPIOINT_TRIGGER_RISING}), ZVAPI_GPIOINT_OK);
        });
        fire(12, GPIOINT_TRIGGER_RISING);
        for (int i = 0; i < 100 && g_calls.empty(); ++i) tx_thread_sleep(1);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0][0], 12u);
        EXPECT_EQ(g_calls[0][1], 0x77u);
        zvrt_callback_stats s{};
        zvrt_callback_stats_get(&s);
        EXPECT_EQ(s.used, 1u);
        g_commands.run([] { EXPECT_EQ(call(ZVAPI_GPIOINT_DEREGISTER, 12), ZVAPI_GPIOINT_OK); });
        fire(12, GPIOINT_TRIGGER_RISING);
        tx_thread_sleep(10);
        EXPECT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(txm_module_manager_stop(&m), 0u);
    });
}

// A module acts only on its own GPIOs; one that stops lets go of them, so
// an edge reaches no module through a callback slot that may serve another
// by now, and the GPIO can be registered again.
TEST(GpioIntModule, AModulesGpiosAreItsOwnAndGoWhenItStops) {
    using namespace module_side;
    run([](dal_device_handle h) {
        const std::vector<uint8_t> image = set_up();
        static txm_module_instance m, second;
        modmgr_test::start_module(&m, "probe", image);
        modmgr_test::start_module(&second, "other", modmgr_test::image_at(image, kOtherBase));
        g_commands.run([] {
            EXPECT_EQ(call(ZVAPI_GPIOINT_REGISTER, 12, kOnCallback, {0x77, GPIOINT_TRIGGER_RISING}), ZVAPI_GPIOINT_OK);
        });
        g_other_commands.run([] {
            for (uint32_t id : {ZVAPI_GPIOINT_DEREGISTER, ZVAPI_GPIOINT_DISABLE, ZVAPI_GPIOINT_TRIGGER})
                EXPECT_EQ(other_call(id, 12), ZVAPI_GPIOINT_FAILED) << id;
            EXPECT_EQ(other_call(ZVAPI_GPIOINT_REGISTER, 12, other(kOnCallback), {0x78, GPIOINT_TRIGGER_RISING}),
                      ZVAPI_GPIOINT_FAILED);
        });
        uint32_t enabled = 0;
        ASSERT_EQ(gpioint_is_enabled(h, 12, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 1u);

        EXPECT_EQ(txm_module_manager_stop(&m), 0u);
        ASSERT_EQ(gpioint_is_enabled(h, 12, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 0u);
        // The other module takes the freed callback slot and the GPIO.
        g_other_commands.run([] {
            EXPECT_EQ(other_call(ZVAPI_GPIOINT_REGISTER, 12, other(kOnCallback), {0x78, GPIOINT_TRIGGER_RISING}),
                      ZVAPI_GPIOINT_OK);
        });
        fire(12, GPIOINT_TRIGGER_RISING);
        for (int i = 0; i < 100 && g_calls.empty(); ++i) tx_thread_sleep(1);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0][1], 0x78u);
        EXPECT_EQ(txm_module_manager_stop(&second), 0u);
        Probe kernel_side{12};
        EXPECT_EQ(zvapi_GPIOINT_Register_Interrupt(12, probe_isr, &kernel_side, 3), ZVAPI_GPIOINT_OK);
        EXPECT_EQ(zvapi_GPIOINT_Deregister_Interrupt(12), ZVAPI_GPIOINT_OK);
    });
}
#endif

}  // namespace
