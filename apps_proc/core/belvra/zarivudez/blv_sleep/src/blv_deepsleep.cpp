// The deep-sleep cycle of the device application, run in the customer
// module's thread; the wake-up bit comes from the cycle's timer, the wake
// GPIO's interrupt or another thread.
#include <stdarg.h>

#include "blv_gpio.h"
#include "blv_i2c.h"
#include "blv_loop.h"
#include "blv_power_debug.h"
#include "blv_print.h"
#include "blv_sleep.h"
#include "blv_sleep_testing.h"
#include "blv_uart.h"
#include "blv_uart2.h"
#include "gpioint.h"
#include "zv_rtos.h"
#include "zvapi_gpioint.h"

namespace {

// Bit 30 of the event group. It is the one bit the cycle waits on, so the timer, the wake GPIO's
// interrupt and a suspend from another thread all end the sleep in the same way.
constexpr uint32_t kWakeUp = 0x40000000u;
constexpr uint32_t kTicksPerSecond = 100;
constexpr uint32_t kSuspendI2c = 0, kSuspendUart = 1, kSuspendUart2 = 2;

struct DeepSleep {
    TX_EVENT_FLAGS_GROUP events;   // "deep_sleep_event"
    bool ready;
    // Zero is accepted and becomes a sleep of one tick when the timer is created.
    uint16_t seconds = 5;
    // Set for the whole cycle, including power-down and power-up. It turns away a nested start and
    // tells at_MonDeepSleepSuspend that there is a sleep to end.
    volatile bool in_progress;
    // Runs on from cycle to cycle; a cycle finds its own interrupts by comparing with the value it
    // saw at its start.
    uint32_t irq_count;            // interrupts of the wake GPIO since boot
    TX_TIMER timer;
};

DeepSleep g_ds;

void ds_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ds_log(const char *fmt, ...) {
    if (!blv_debug_level_get(BLV_LOG_POWER)) return;
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    blv_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The uptime is read once so that both fields belong to the same moment: 12345 ms prints as
    // "12.345".
    const uint32_t ms = get_uptime_msecs();
    blv_printf("[%u.%03u][%s] %s", unsigned(ms / 1000), unsigned(ms % 1000), blv_log_module_names[BLV_LOG_POWER],
               line);
}

void wake_up() {
    // Before the init the event group does not exist, so a wake-up without ready must not touch
    // it.
    if (g_ds.ready) tx_event_flags_set(&g_ds.events, kWakeUp, TX_OR);
}

void timer_expired(uint32_t) { wake_up(); }

// Interrupt context: count and wake only; the cycle prints the line for
// each counted interrupt once it runs again, as printing waits for the port.
void wake_gpio_isr(void *context) {
    // The context is the counter given to blv_ds_irq_register, which is why that function refuses
    // a null one.
    ++*static_cast<uint32_t *>(context);
    wake_up();
}

bool suspend_flag(uint32_t peripheral) { return blv_power_debug_suspend_flag_get(peripheral) != 0; }

void alive(const char *peripheral) {
    ds_log("[%s] [DBG] %s alive\n\r", "at_MonDeepSleepResume", peripheral);
}

}  // namespace

extern "C" {

int blv_MonDeepSleep_init(void) {
    // A second call succeeds without creating the group again.
    if (g_ds.ready) return 0;
    if (tx_event_flags_create(&g_ds.events, "deep_sleep_event") != TX_SUCCESS) {
        ds_log("Error: [%s]: fail to create tx event flag\n\r", "blv_MonDeepSleep_init");
        return -1;
    }
    g_ds.ready = true;
    // The board controller announcing a frame ends a sleep.
    blv_i2c_wake_handler_set([] { at_MonDeepSleepSuspend(); });
    return 0;
}

void at_configDeepSleepTime(uint16_t seconds) {
    g_ds.seconds = seconds;
    ds_log("set DS time to %u secs\r\n", unsigned(seconds));
}

int at_MonDeepSleepSuspend(void) {
    if (g_ds.in_progress) wake_up();
    return 0;
}

int blv_ds_irq_register(uint32_t gpio, uint32_t *counter) {
    ds_log("register irq for pin %d\n\r", int(gpio));
    if (counter == nullptr ||
        zvapi_GPIOINT_Register_Interrupt(gpio, wake_gpio_isr, counter, GPIOINT_TRIGGER_RISING) != ZVAPI_GPIOINT_OK) {
        blv_printf("Error: zvapi_GPIOINT_Register_Interrupt()\r\n");
        return -1;
    }
    return 0;
}

int blv_ds_irq_deregister(uint32_t gpio) {
    if (zvapi_GPIOINT_Deregister_Interrupt(gpio) != ZVAPI_GPIOINT_OK) {
        blv_printf("Error: zvapi_GPIOINT_Deregister_Interrupt()\r\n");
        return -1;
    }
    return 0;
}

int at_MonDeepSleepResume(void) {
    if (!g_ds.ready || g_ds.in_progress) return 0;
    // The wait below leaves the wake-up bit set, so the bit of the last cycle is cleared here, or
    // this sleep would end at once. Clearing it before the power-down also means that a wake-up
    // during the preparations stays set and ends the wait immediately.
    tx_event_flags_set(&g_ds.events, ~kWakeUp, TX_AND);
    g_ds.in_progress = true;
    blv_heartbeat_stop();

    // The level at the pin as it is: making it an input first would lose
    // the level it drives.
    const int control_level = blv_gpio_get_value(BLV_DS_CONTROL_GPIO, 0);
    blv_gpio_set_value(BLV_DS_CONTROL_GPIO, 0, 1);

    const bool i2c = suspend_flag(kSuspendI2c), uart = suspend_flag(kSuspendUart), uart2 = suspend_flag(kSuspendUart2);
    if (i2c) blv_i2c_suspend();
    else alive("I2C");
    // The interval is saved before 0 stops the polling, so that the restore can bring back the
    // caller's own value.
    const uint16_t interval = at_getGpioReadInterval();
    at_setGpioReadInterval(0);
    const uint32_t irqs_before = g_ds.irq_count;
    const bool irq = blv_ds_irq_register(BLV_DS_WAKE_GPIO, &g_ds.irq_count) == 0;
    if (uart2) _at_Uart2Suspend();
    else alive("UART2");
    // Stays true when UART 1 is kept alive, which is why such a cycle returns 1.
    bool uart_ok = true;
    if (uart) uart_ok = blv_uart_suspend() == 0;
    else alive("UART1");

    // Taking and releasing the lock is a gate: while a tester holds it the cycle waits here, with
    // the peripherals already down. The timer is created afterwards, so the time spent at the gate
    // does not shorten the sleep.
    blv_power_debug_lock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP);
    blv_power_debug_unlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP);

    // 5 seconds give 500 ticks; the largest setting, 65535, gives 6,553,500, which fits in 32
    // bits.
    const uint32_t ticks = uint32_t(g_ds.seconds) * kTicksPerSecond;
    // A one-shot timer, started at creation. Should the creation fail, nothing would be certain to
    // end the wait, so the wait is skipped and the peripherals are restored straight away.
    if (tx_timer_create(&g_ds.timer, "deep_sleep_timer", timer_expired, 0, ticks == 0 ? 1 : ticks, 0, 1) ==
        TX_SUCCESS) {
        uint32_t got = 0;
        tx_event_flags_get(&g_ds.events, kWakeUp, TX_OR, &got, TX_WAIT_FOREVER);
        tx_timer_deactivate(&g_ds.timer);
        tx_timer_delete(&g_ds.timer);
    }

    // The resume stands first in the condition so that it runs even after a failed suspend; either
    // failure makes the result 0.
    if (uart) uart_ok = blv_uart_resume() == 0 && uart_ok;
    if (uart2) _at_Uart2Resume();
    if (irq) blv_ds_irq_deregister(BLV_DS_WAKE_GPIO);
    // Printed after UART 1 is back and the interrupt is deregistered. Comparing with != keeps the
    // number of lines right even if the counter wraps.
    for (uint32_t n = irqs_before; n != g_ds.irq_count; ++n) ds_log("ISR\n\r");
    at_setGpioReadInterval(interval);
    if (i2c) blv_i2c_resume();
    ds_log("Finished DS mode!!! irq cnt is %d\n\r", int(g_ds.irq_count));

    blv_gpio_set_value(BLV_DS_CONTROL_GPIO, uint32_t(control_level), 1);
    blv_heartbeat_start();
    // Cleared last, so that another start is refused until everything is restored.
    g_ds.in_progress = false;
    return uart_ok ? 1 : 0;
}

}  // extern "C"

void blv_sleep_testing_forget() {
    // The handler goes first, so that no frame reaches the state while it is being reset.
    blv_i2c_wake_handler_set(nullptr);
    g_ds = DeepSleep{};
}
