// The GPIO monitor: "blv_gpio_monitor" polls the watched inputs every
// interval and posts each level change to the customer module.
#include <string.h>

#include "blv_board.h"
#include "blv_gpio.h"
#include "blv_gpio_state.h"
#include "blv_gpio_testing.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_print.h"
#include "memheap.h"

namespace blv_gpio_internal {
// Watches a small table of GPIO inputs and posts a message through the message loop when one
// changes level. Module calls set the interval and the pin modes in g_monitor; the monitor thread
// rereads the table when its timer expires or the interval changes. One event group carries both
// wake-up bits and the token that guards the table, so the group must exist, with the token in it,
// before the thread runs.
Monitor g_monitor;
}  // namespace blv_gpio_internal

namespace {

using namespace blv_gpio_internal;

constexpr uint32_t kStackBytes = 1024;
constexpr uint32_t kPriority = 151;
constexpr uint32_t kMsPerTick = 10;
constexpr blv_msg_id kLevelChanged = 3;   // "OEM_HWD_INT_MSG"

void poll_expired(uint32_t) { tx_event_flags_set(&g_monitor.events, kPollTimer, TX_OR); }

// Rounds up to whole ticks, so a poll never comes early: 100 ms gives 10 ticks, 101 ms gives 11.
uint32_t ticks_of(uint32_t ms) {
    const uint32_t ticks = (ms + kMsPerTick - 1) / kMsPerTick;
    return ticks == 0 ? 1 : ticks;
}

void arm_poll() {
    // ThreadX changes only an inactive timer, so it is stopped first. The reschedule value 0 makes
    // it one-shot; the thread arms it again for each pass, so passes cannot pile up.
    tx_timer_deactivate(&g_monitor.poll);
    const uint16_t interval = g_monitor.interval_ms;
    if (interval == 0) return;
    tx_timer_change(&g_monitor.poll, ticks_of(interval), 0);
    tx_timer_activate(&g_monitor.poll);
}

void poll_once() {
    for (uint32_t i = 0; i < g_monitor.entries; ++i) {
        TableToken token;
        Entry &e = g_monitor.table[i];
        if (e.mode != BLV_GPIO_MODE_INPUT) continue;
        const int32_t level = blv_gpio_get_value(e.gpio, 0);
        if (level == e.level) continue;
        e.level = level;
        const uint32_t payload[2] = {e.gpio, uint32_t(level)};
        blv_loop_msg_enqueue(kLevelChanged, payload, sizeof payload);
    }
}

void monitor_thread(uint32_t) {
    // The levels found at start become the baseline and are not posted as changes.
    for (uint32_t i = 0; i < g_monitor.entries; ++i) {
        TableToken token;
        Entry &e = g_monitor.table[i];
        if (e.mode == BLV_GPIO_MODE_INPUT) e.level = blv_gpio_get_value(e.gpio, 1);
    }
    for (;;) {
        arm_poll();
        uint32_t got = 0;
        // TX_OR_CLEAR takes just the two wake-up bits and leaves the table token alone. An
        // interval change also runs one poll straight away.
        tx_event_flags_get(&g_monitor.events, kPollTimer | kIntervalChanged, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
        poll_once();
    }
}

}  // namespace

extern "C" {

uint16_t at_getGpioReadInterval(void) { return g_monitor.interval_ms; }

void at_setGpioReadInterval(uint16_t ms) {
    // Stored before the flag is set, because the woken thread reads it in arm_poll. Before
    // start-up the value just waits for the thread's first arm_poll.
    g_monitor.interval_ms = ms;
    if (g_monitor.events_made) tx_event_flags_set(&g_monitor.events, kIntervalChanged, TX_OR);
}

void blv_gpio_monitor_mode_set(uint32_t gpio, uint32_t mode) {
    TableToken token;
    if (Entry *e = entry_of(gpio)) {
        e->mode = mode;
        e->level = kLevelUnknown;
    }
}

uint32_t blv_gpio_monitor_mode_get(uint32_t gpio) {
    const Entry *e = entry_of(gpio);
    return e != nullptr ? e->mode : BLV_GPIO_MODE_NONE;
}

int blv_gpio_monitor_init(void) {
    if (g_monitor.running) return 0;
    g_monitor.entries = blv_board_standalone_get() ? 3 : 2;
    if (tx_event_flags_create(&g_monitor.events, "gpio monitor event") != TX_SUCCESS) return -1;
    g_monitor.stack = sys_malloc(kStackBytes);
    if (g_monitor.stack == nullptr) {
        blv_printf("Error: fail to malloc for blv gpio monitor\r\n");
        tx_event_flags_delete(&g_monitor.events);
        return -1;
    }
    tx_timer_create(&g_monitor.poll, "gpio monitor poll", poll_expired, 0, 1, 0, 0);
    g_monitor.events_made = true;
    // Puts the token in the group before the thread starts, since its first step is to take it.
    tx_event_flags_set(&g_monitor.events, kTableToken, TX_OR);
    if (tx_thread_create(&g_monitor.thread, "blv_gpio_monitor", monitor_thread, 0, g_monitor.stack, kStackBytes,
                         kPriority, kPriority, 0, 1) != TX_SUCCESS) {
        g_monitor.events_made = false;
        tx_timer_delete(&g_monitor.poll);
        tx_event_flags_delete(&g_monitor.events);
        sys_free(g_monitor.stack);
        g_monitor.stack = nullptr;
        return -1;
    }
    g_monitor.running = true;
    blv_thread_list_add(&g_monitor.thread);
    return 0;
}

}  // extern "C"

void blv_gpio_testing_forget() {
    if (g_monitor.running) {
        // The thread must be ended before the events it waits on and the stack it runs on are
        // released.
        tx_thread_terminate(&g_monitor.thread);
        tx_thread_delete(&g_monitor.thread);
        tx_timer_deactivate(&g_monitor.poll);
        tx_timer_delete(&g_monitor.poll);
        tx_event_flags_delete(&g_monitor.events);
        sys_free(g_monitor.stack);
    }
    g_monitor = Monitor{};
}
