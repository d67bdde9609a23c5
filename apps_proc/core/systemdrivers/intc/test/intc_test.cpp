// Interrupt controller driver on the chip's interrupt-controller model.
#include "intc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "sim_chip.h"
#include "zvrt.h"

namespace {

// Runs the interrupt controller driver against the simulated chip and checks both its answers and
// the distributor's registers. Each test body runs inside with_intc, which hooks the driver's log
// into g_log, attaches the device and creates the g_fired semaphore. A test registers on_line,
// raises or pulses a line on the model, and sees the result through the globals on_line fills or
// through the driver's own queries. These globals are shared by the tests, but with_intc resets
// only the log and the semaphore.
std::vector<std::string> g_log;
TX_SEMAPHORE g_fired;
int g_in_interrupt;
void *g_ctx_seen;

void on_line(void *ctx) {
    g_in_interrupt = zvrt_in_interrupt_context();
    g_ctx_seen = ctx;
    sim_irq_lower(40);
    tx_semaphore_put(&g_fired);
}

// An ASSERT failing in the body returns from the body alone, so the detach and the semaphore
// delete still run. One failing on the attach leaves the outer lambda and skips the body; the log
// hook is still taken off after the run.
void with_intc(const std::function<void(dal_device_handle)> &body) {
    g_log.clear();
    intc_log_hook_set([](const char *t) { g_log.emplace_back(t); });
    dalsys_test::run([&] {
        // Starts at 0, so a get blocks until on_line has put once.
        tx_semaphore_create(&g_fired, "fired", 0);
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach_ex(nullptr, DAL_DEVICE_ID_INTERRUPT_CONTROLLER,
                                       DAL_INTERFACE_VERSION_1_0, &h),
                  DAL_SUCCESS);
        body(h);
        dal_device_detach(h);
        tx_semaphore_delete(&g_fired);
    });
    intc_log_hook_set(nullptr);
}

// Priorities take one byte per interrupt id, so the id is the byte offset.
uint8_t dist_priority(uint32_t id) { return in_byte(SIM_GICD_BASE + GICD_IPRIORITYR + id); }

TEST(Intc, ModelRaisingALineRunsItsHandlerInInterruptContext) {
    with_intc([](dal_device_handle h) {
        int ctx = 0;
        ASSERT_EQ(intc_register_isr(h, 40, on_line, &ctx, 0), DAL_SUCCESS);
        // The same query gives 0 in the test's thread, which gives the 1 recorded by the handler
        // its meaning.
        EXPECT_EQ(zvrt_in_interrupt_context(), 0);
        sim_irq_raise(40);
        // Waits without a limit: an interrupt that is never delivered hangs the test here instead
        // of failing an expectation.
        ASSERT_EQ(tx_semaphore_get(&g_fired, TX_WAIT_FOREVER), TX_SUCCESS);
        EXPECT_EQ(g_in_interrupt, 1);
        EXPECT_EQ(g_ctx_seen, &ctx);
        uint32_t enabled = 0;
        ASSERT_EQ(intc_is_enabled(h, 40, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 1u);
        // Unregistered, it is disabled and stays quiet.
        ASSERT_EQ(intc_unregister_isr(h, 40), DAL_SUCCESS);
        ASSERT_EQ(intc_is_enabled(h, 40, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 0u);
    });
}

TEST(Intc, LineWithoutHandlerIsDisabledAfterItFires) {
    with_intc([](dal_device_handle h) {
        ASSERT_EQ(intc_set_trigger(h, 41, INTC_TRIGGER_RISING), DAL_SUCCESS);
        // Routed to this processor as the boot chain leaves it, but never
        // registered here.
        out_byte(SIM_GICD_BASE + GICD_ITARGETSR + 41, 1);
        ASSERT_EQ(intc_enable(h, 41), DAL_SUCCESS);
        sim_irq_pulse(41);
        // No handler exists to signal the semaphore, so one tick of sleep leaves time for the
        // interrupt to be taken and the line disabled.
        tx_thread_sleep(1);
        // Starts at the opposite of the expected value, so a query that writes nothing cannot
        // pass.
        uint32_t enabled = 1;
        ASSERT_EQ(intc_is_enabled(h, 41, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 0u);
    });
}

TEST(Intc, TriggerChangeKeepsAnEnabledLineEnabled) {
    with_intc([](dal_device_handle h) {
        ASSERT_EQ(intc_register_isr(h, 45, on_line, nullptr, 0), DAL_SUCCESS);
        // The readback tells only edge from level: both edges report 4 and both levels 2. The rows
        // alternate between the two kinds, so each step has to change what is reported.
        struct row {
            uint32_t set, reported;
        };
        for (const row r : {row{INTC_TRIGGER_RISING, 4}, row{INTC_TRIGGER_LOW, 2},
                            row{INTC_TRIGGER_FALLING, 4}, row{INTC_TRIGGER_HIGH, 2}}) {
            SCOPED_TRACE(r.set);
            ASSERT_EQ(intc_set_trigger(h, 45, r.set), DAL_SUCCESS);
            uint32_t enabled = 0, trigger = 0;
            ASSERT_EQ(intc_is_enabled(h, 45, &enabled), DAL_SUCCESS);
            EXPECT_EQ(enabled, 1u);
            ASSERT_EQ(intc_get_trigger(h, 45, &trigger), DAL_SUCCESS);
            EXPECT_EQ(trigger, r.reported);
        }
        intc_unregister_isr(h, 45);
    });
}

TEST(Intc, RegistrationPriorities) {
    with_intc([](dal_device_handle h) {
        // Flags 0: the configured priority, or 160 for an unconfigured id;
        // level trigger by default.
        ASSERT_EQ(intc_register_isr(h, 19, on_line, nullptr, 0), DAL_SUCCESS);
        ASSERT_EQ(intc_register_isr(h, 50, on_line, nullptr, 0), DAL_SUCCESS);
        EXPECT_EQ(dist_priority(19), 0x88);
        EXPECT_EQ(dist_priority(50), 160);
        uint32_t trigger = 0;
        ASSERT_EQ(intc_get_trigger(h, 50, &trigger), DAL_SUCCESS);
        EXPECT_EQ(trigger, 2u);
        // A second registration keeps the priority already programmed.
        ASSERT_EQ(intc_register_isr(h, 50, on_line, nullptr, INTC_FLAGS(0x40, INTC_TRIGGER_RISING)),
                  DAL_SUCCESS);
        // Of the second call's flags only the trigger is applied: 0x40 is ignored and 160 stays,
        // while the reported trigger goes from 2 to 4.
        EXPECT_EQ(dist_priority(50), 160);
        ASSERT_EQ(intc_get_trigger(h, 50, &trigger), DAL_SUCCESS);
        EXPECT_EQ(trigger, 4u);
        // A first registration with a priority takes it.
        ASSERT_EQ(intc_register_isr(h, 51, on_line, nullptr, INTC_FLAGS(0x40, 0)), DAL_SUCCESS);
        EXPECT_EQ(dist_priority(51), 0x40);
        for (uint32_t id : {19u, 50u, 51u}) intc_unregister_isr(h, id);
    });
}

TEST(Intc, SoftwareTriggerAndPendingQueries) {
    with_intc([](dal_device_handle h) {
        // Not enabled, so it stays pending without being taken.
        EXPECT_EQ(intc_pending_status(h, 60), DAL_ERROR);
        ASSERT_EQ(intc_trigger(h, 60), DAL_SUCCESS);
        // The result code itself is the answer here: DAL_SUCCESS means pending, DAL_ERROR not
        // pending. intc_is_pending instead writes its answer and counts only enabled lines.
        EXPECT_EQ(intc_pending_status(h, 60), DAL_SUCCESS);
        uint32_t pending = 1;
        ASSERT_EQ(intc_is_pending(h, 60, &pending), DAL_SUCCESS);
        EXPECT_EQ(pending, 0u);   // pending but not enabled
        ASSERT_EQ(intc_clear(h, 60), DAL_SUCCESS);
        EXPECT_EQ(intc_pending_status(h, 60), DAL_ERROR);
    });
}

TEST(Intc, InvalidIdsAndNames) {
    with_intc([](dal_device_handle h) {
        // Drops whatever the attach logged, so that entry 0 is the first refused registration.
        g_log.clear();
        EXPECT_EQ(intc_register_isr(h, INTC_INVALID_ID, on_line, nullptr, 0), DAL_ERROR);
        EXPECT_EQ(intc_register_isr(h, 282, on_line, nullptr, 0), DAL_ERROR);
        // A valid id with a null handler is refused and logged as well, which makes the third
        // message.
        EXPECT_EQ(intc_register_isr(h, 40, nullptr, nullptr, 0), DAL_ERROR);
        ASSERT_EQ(g_log.size(), 3u);
        EXPECT_EQ(g_log[0], "Interrupt Controller: Invalid interrupt. Could not Register Interrupt "
                            "for interrupt id 2147483647");
        EXPECT_EQ(intc_enable(h, 282), DAL_ERROR);
        EXPECT_EQ(intc_unregister_isr(h, INTC_INVALID_ID), DAL_ERROR);
        uint32_t id = 0;
        EXPECT_EQ(intc_id_by_name(h, "WDT_barkInt", &id), DAL_SUCCESS);
        EXPECT_EQ(id, 19u);
        EXPECT_EQ(intc_id_by_name(h, "no_such_irq", &id), DAL_ERROR);
        // A failed lookup overwrites the 19 left by the previous one, so the caller does not keep
        // a stale id.
        EXPECT_EQ(id, INTC_INVALID_ID);
        // Ids at or above the count never reach the table.
        intc_dispatch(282);
        intc_dispatch(1023);
    });
}

}  // namespace
