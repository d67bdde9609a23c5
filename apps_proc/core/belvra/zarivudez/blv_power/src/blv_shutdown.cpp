// Shutdown coordination: every registered service stops and acknowledges
// before the module resets or powers off.
#include "blv_power_debug.h"
#include "blv_power_state.h"
#include "blv_print.h"

namespace {

using blv_power_internal::g_power;

// Only slots 0 to 2 have names of their own. Slots 3 to 31 may be registered too, but they share
// the last text, so a log line does not tell them apart.
const char *slot_name(uint32_t slot) {
    // The order must follow blv_shutdown_event, whose values index this table.
    static const char *const kNames[] = {"BLV_SHUTDOWN_EVENT_BLV_SCRUB", "BLV_SHUTDOWN_EVENT_BLV_SMS",
                                         "BLV_SHUTDOWN_EVENT_BLV_CM"};
    return slot < BLV_SHUTDOWN_EVENT_NUM ? kNames[slot] : "BLV_SHUTDOWN_EVENT_NUM";
}

// Prints only while the kernel module's debug switch is on, and evaluates its arguments only then,
// so no argument may have a needed side effect. An uptime of 12045 ms prints as [12.045].
#define SHUTDOWN_LOG(fmt, ...)                                                                          \
    do {                                                                                                \
        if (blv_debug_level_get(BLV_LOG_KERNEL)) {                                                      \
            const uint32_t ms_ = get_uptime_msecs();                                                    \
            blv_printf("[%u.%03u][%s] %s: " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),            \
                       blv_log_module_names[BLV_LOG_KERNEL], __func__, ##__VA_ARGS__);                  \
        }                                                                                               \
    } while (0)

}  // namespace

extern "C" {

// A service owes an acknowledgement from the moment it registers. Registering a slot again
// replaces its callback and still leaves one bit owed.
int blv_shutdown_register(uint32_t slot, blv_shutdown_cb callback) {
    if (slot >= BLV_SHUTDOWN_SLOTS || callback == nullptr) return -1;
    g_power.callbacks[slot] = callback;
    g_power.pending |= 1u << slot;
    return 0;
}

// Called by a service once it has stopped. It only sets the slot's bit in the event group; the
// checker, waiting on that group, takes the bit out of pending.
int blv_shutdown_ack(uint32_t slot) {
    if (slot >= BLV_SHUTDOWN_SLOTS) return -1;
    // acks_ready is tested first because the group does not exist until the checker creates it; an
    // earlier acknowledgement is refused, not remembered.
    if (!g_power.acks_ready || tx_event_flags_set(&g_power.acks, 1u << slot, TX_OR) != TX_SUCCESS) {
        SHUTDOWN_LOG("Err: tx_event_flag_set\n\r");
        return -1;
    }
    SHUTDOWN_LOG("shutdown ack - %s\n\r", slot_name(slot));
    return 0;
}

int blv_shutdown_checker(void) {
    // The exchange admits one run. The flag is not lowered on the error paths below, so a run that
    // failed is not repeated either.
    if (g_power.checker_started.exchange(true)) {
        // Printed whatever the debug switch: a second reset request is worth seeing.
        const uint32_t ms = get_uptime_msecs();
        blv_printf("[%u.%03u][%s] %s: Warn: shutdown checker is start, skip\n\r", unsigned(ms / 1000),
                   unsigned(ms % 1000), blv_log_module_names[BLV_LOG_KERNEL], __func__);
        SHUTDOWN_LOG("blv shutdown err\n\r");
        return -1;
    }
    SHUTDOWN_LOG("shutdwon: init event flags\n\r");
    if (tx_event_flags_create(&g_power.acks, "blv_shutdown event flags") != TX_SUCCESS) {
        SHUTDOWN_LOG("Err: init blv_shutdown\n\r");
        SHUTDOWN_LOG("blv shutdown err\n\r");
        return -1;
    }
    // Raised before the callbacks run, since a service may acknowledge from inside its own
    // callback.
    g_power.acks_ready = true;
    SHUTDOWN_LOG("shutdown: run callbacks\n\r");
    // The callbacks run one after another in the caller's thread, in slot order, so one that
    // blocks holds up the rest. A failing result is only logged: that service still owes its
    // acknowledgement.
    for (uint32_t slot = 0; slot < BLV_SHUTDOWN_SLOTS; ++slot)
        if (blv_shutdown_cb cb = g_power.callbacks[slot]) {
            // Every callback runs, whether its line is printed or not.
            const int rc = cb(0);
            SHUTDOWN_LOG("shutdown - %s = %s\n\r", slot_name(slot), rc == 0 ? "OK" : "FAIL");
        }
    SHUTDOWN_LOG("shutdown: blocking for acks\n\r");
    if (g_power.pending.load() == 0) {
        SHUTDOWN_LOG("blv shutdown done\n\r");
        g_power.done = true;
        return 0;
    }
    // Each pass waits for any of the bits still owed, with a fresh timeout. An answer at tick 100
    // followed by silence therefore ends the wait at tick 1100, not 1000.
    while (uint32_t pending = g_power.pending.load()) {
        uint32_t got = 0;
        // TX_OR leaves the bits set in the group; asking only for what is still pending keeps an
        // answered slot from ending the next wait at once.
        const uint32_t rc = tx_event_flags_get(&g_power.acks, pending, TX_OR, &got, BLV_SHUTDOWN_ACK_WAIT_TICKS);
        if (rc == TX_SUCCESS) {
            // With slots 1 and 2 owed, pending is 0x6; an answer from slot 2 gives got 0x4 and
            // leaves 0x2.
            g_power.pending &= ~got;
            continue;
        }
        // A service that never answers must not hold every reset and
        // power-off back: name it and go on without it.
        for (uint32_t slot = 0; slot < BLV_SHUTDOWN_SLOTS; ++slot)
            if (pending & (1u << slot)) {
                const uint32_t ms = get_uptime_msecs();
                blv_printf("[%u.%03u][%s] %s: shutdown: no ack from %s\n\r", unsigned(ms / 1000), unsigned(ms % 1000),
                           blv_log_module_names[BLV_LOG_KERNEL], __func__, slot_name(slot));
            }
        // The silent slots are written off, which lets the loop end and the shutdown count as
        // done.
        g_power.pending &= ~pending;
        // TX_NO_EVENTS is the plain timeout and goes on. Any other result is a kernel error: done
        // stays false, so blv_shutdown_status_ready_get keeps answering 0.
        if (rc != TX_NO_EVENTS) {
            SHUTDOWN_LOG("Err: get event failed\n\r");
            SHUTDOWN_LOG("blv shutdown err\n\r");
            return -1;
        }
    }
    SHUTDOWN_LOG("shutdown: received all acks\n\r");
    SHUTDOWN_LOG("blv shutdown done\n\r");
    // This is what blv_shutdown_status_ready_get reports; it is set only once nothing is owed any
    // more.
    g_power.done = true;
    return 0;
}

}  // extern "C"
