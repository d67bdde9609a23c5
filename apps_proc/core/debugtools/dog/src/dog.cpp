// Watchdog service: the hardware kick, the task "dog" and its client table.
#include <cstring>

#include "busywait.h"
#include "dog.h"
#include "dog_internal.h"
#include "err.h"
#include "hw_io.h"
#include "intc.h"
#include "rcevt.h"
#include "rcinit.h"
#include "timetick.h"
#include "zvrt_guard.h"

namespace dog_impl {

// Keeps the hardware watchdog from expiring and turns a silent client into a fatal error. dog_task
// does both from one loop: a timer signal leads to a kick, and each full round of kicks is
// followed by a pass over the client table. All state is in this one object, so dog_init has to
// run first, as it clears the object and creates the locks. Registration, removal and the
// countdown share table_lock, while enable_lock lets one thread at a time switch the watchdog on
// or off.
dog_state g;

namespace {

#define DOG_FATAL(v1, v2, v3) ERR_FATAL_IN("dog", v1, v2, v3)

void reg_write(uint32_t offset, uint32_t value) { out_dword(DOG_HW_BASE + offset, value); }

void free_slot(dog_slot &s) {
    std::memset(s.name, ' ', kNameLen - 1);
    s.name[kNameLen - 1] = '\0';
    // The countdown and the search for a free slot go by the key; the other fields are just put
    // back to their resting values.
    s.count = kFree;
    s.timeout = 0;
    s.key = kFree;
    s.flag = 0;
}

// The slot a handle names, or -1.
int32_t slot_of(dog_report_type handle) {
    // Undoes the XOR made at registration: 0x600DF1D3 gives slot 3. A handle of 0 turns into a
    // huge unsigned number and fails the range test.
    const uint32_t slot = handle ^ DOG_HANDLE_XOR;
    return slot < DOG_MAX_CLIENTS ? static_cast<int32_t>(slot) : -1;
}

void hw_enable() {
    reg_write(DOG_HW_ENABLE, g.enable_value);
    reg_write(DOG_HW_BITE_TIME, DOG_BITE_TIME);
}

// Runs out once for each call, so the task has to start it again after each kick; if the task
// hangs, the kicks stop with it.
void start_kick_timer(uint32_t ms) { timer_set(&g.kick_timer, ms, 0, T_MSEC); }

void bark_isr(void *) {
    // Restarts the count before the fatal path runs. Bark comes at 12288 and bite at 12787, so
    // without this kick only 499 counts would be left for it.
    dog_hw_kick();
    DOG_FATAL(0, 0, 0);
}

// Once a second (once every kTimeScale seconds). A count reaches 0 after
// timeout seconds without a report; the next second finds it still 0 and
// declares the client starved, so none is declared before its whole
// timeout has passed.
void count_down_clients() {
    zvrt::MutexGuard lock(&g.table_lock);
    // Stopping the monitor freezes the counts where they are; they go on from there when it
    // resumes.
    if (!g.monitoring) return;
    for (uint32_t i = 0; i < DOG_MAX_CLIENTS; ++i) {
        dog_slot &s = g.slots[i];
        if (s.key == kFree) continue;
        if (s.count != 0) {
            --s.count;
        } else if (s.timeout != 0 && s.flag == 0) {
            DOG_FATAL(i, s.timeout, 0);
        } else {
            // Reached with a timeout of 0 or a nonzero flag: the count is refilled, so such a
            // client goes round again and is never declared starved.
            s.count = 255;
        }
    }
}

}  // namespace
}  // namespace dog_impl

using namespace dog_impl;

extern "C" {

void dog_init(void) {
    std::memset(&g, 0, sizeof g);
    // Needed after the clearing above, because a key of 0 would read as a taken slot.
    for (dog_slot &s : g.slots) free_slot(s);
    zvrt_mutex_init(&g.table_lock);
    zvrt_mutex_init(&g.enable_lock);
    g.monitoring = 1;
    g.startup_guard = 1;
    g.enable_value = 1;
    // Applies when the watchdog is disabled before the timers are defined and enabled afterwards:
    // no remaining time was saved then.
    g.saved_kick_ms = kKickMs;
}

void dog_task(uint32_t) {
    zvrt_signal_init_default(&g.sig);
    timer_def(&g.kick_timer, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, &g.sig, kSigKick);
    timer_def(&g.guard_timer, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, &g.sig, kSigGuard);
    // From here on dog_hw_enable_set may stop and start the kick timer; before this it leaves the
    // timer alone.
    g.timers_defined = true;
    const rcevt_sigex start_up_done = {&g.sig, kSigInitGroups};
    if (!rcevt_register_signal_by_name("initgroups", RCEVT_SIGEX_TYPE_SIGZVRT, &start_up_done))
        DOG_FATAL(kSigInitGroups, 0, 0);
    rcinit_task_handshake();

    reg_write(DOG_HW_BARK_TIME, DOG_BARK_TIME);
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS ||
        intc_register_isr(g.intc, DOG_HW_BARK_IRQ, bark_isr, nullptr,
                          INTC_FLAGS(0, INTC_TRIGGER_RISING)) != DAL_SUCCESS)
        DOG_FATAL(DOG_HW_BARK_IRQ, 0, 0);
    hw_enable();
    start_kick_timer(kKickMs);
    if (g.startup_guard) timer_set(&g.guard_timer, kGuardMs * kTimeScale, 0, T_MSEC);
    dog_hw_kick();

    for (;;) {
        const uint32_t bits = zvrt_signal_wait(&g.sig, kSigKick | kSigInitGroups | kSigGuard,
                                               ZVRT_SIGNAL_ATTR_WAIT_ANY);
        if (bits & kSigKick) {
            zvrt_signal_clear(&g.sig, kSigKick);
            dog_hw_kick();
            start_kick_timer(kKickMs);
        }
        // Tested after the kick, so a kick due at the same wake-up is still made, and before the
        // guard, so a start-up that finishes just as the guard expires is not fatal.
        if (bits & kSigInitGroups) break;
        if (bits & kSigGuard) {
            zvrt_signal_clear(&g.sig, kSigGuard);
            DOG_FATAL(kGuardMs, 0, 0);  // start-up did not finish in time
        }
    }
    zvrt_signal_clear(&g.sig, kSigInitGroups);
    dog_hw_kick();

    for (;;) {
        // Ten periods of 100 ms make the second between countdowns. The wait names only the kick
        // bit, so a guard timer that expires later has no effect.
        for (uint32_t i = 0; i < 10 * kTimeScale; ++i) {
            start_kick_timer(kKickMs);
            zvrt_signal_wait(&g.sig, kSigKick, ZVRT_SIGNAL_ATTR_WAIT_ANY);
            dog_hw_kick();
            zvrt_signal_clear(&g.sig, kSigKick);
        }
        count_down_clients();
    }
}

dog_report_type dog_register_client(uint32_t key, uint32_t timeout_ms) {
    char name[kNameLen] = {};
    if (zvrt_thread_get_name(name, sizeof name) <= 0) DOG_FATAL(key, timeout_ms, 0);
    // Widened to 64 bits so that adding 500 cannot overflow. 1499 ms gives 1 s and 499 ms gives 0.
    const uint32_t seconds = static_cast<uint32_t>((uint64_t{timeout_ms} + 500) / 1000);
    zvrt::MutexGuard lock(&g.table_lock);
    int32_t slot = -1;
    // The whole table is searched for the key before a free slot is considered; otherwise a client
    // registering again could get a second slot below its first.
    for (uint32_t i = 0; i < DOG_MAX_CLIENTS && slot < 0; ++i)
        if (g.slots[i].key == key) slot = static_cast<int32_t>(i);
    for (uint32_t i = 0; i < DOG_MAX_CLIENTS && slot < 0; ++i)
        if (g.slots[i].key == kFree) slot = static_cast<int32_t>(i);
    if (slot < 0) DOG_FATAL(key, DOG_MAX_CLIENTS, 0);
    dog_slot &s = g.slots[slot];
    std::memset(s.name, 0, kNameLen);
    std::memcpy(s.name, name, std::strlen(name));
    s.key = key;
    s.flag = 0;
    s.timeout = seconds;
    s.count = seconds;
    return static_cast<uint32_t>(slot) ^ DOG_HANDLE_XOR;
}

void dog_report(dog_report_type handle) {
    const int32_t slot = slot_of(handle);
    if (slot < 0) return;
    g.slots[slot].count = g.slots[slot].timeout;
}

uint32_t dog_get_report_period(dog_report_type handle) {
    const int32_t slot = slot_of(handle);
    if (slot < 0) DOG_FATAL(handle, 0, 0);
    dog_report(handle);
    const uint32_t timeout = g.slots[slot].timeout;
    switch (timeout) {
    case 2: return 485;
    case 60: return 5045;
    // 125 ms for each second of timeout, so 10 s gives 1250 and a timeout of 0 gives 0.
    default: return timeout * 125;
    }
}

void dog_deregister_client(dog_report_type handle) {
    const int32_t slot = slot_of(handle);
    if (slot < 0) DOG_FATAL(handle, 0, 0);
    zvrt::MutexGuard lock(&g.table_lock);
    free_slot(g.slots[slot]);
}

void dog_monitor_set(uint32_t stop) {
    zvrt::MutexGuard lock(&g.table_lock);
    g.monitoring = stop ? 0 : 1;
}

void dog_hw_kick(void) {
    // Keeps the test and the write together on this core, so an interrupt cannot come between
    // them.
    zvrt::IntLock lock;
    if (!g.frozen) reg_write(DOG_HW_RESET, 1);
}

void dog_hw_enable_set(uint32_t disable) {
    disable = disable ? 1 : 0;
    // The kick timer belongs to the timer service, whose lock another thread
    // may hold: it is stopped and started before the interrupts are masked,
    // which only the register writes need.
    zvrt::MutexGuard one_at_a_time(&g.enable_lock);
    dog_hw_kick();
    // A repeated call skips the timer, so a second disable does not overwrite the saved time. If
    // 50 ms were left when it was stopped, the first kick after enabling comes 50 ms later.
    if (disable != g.disabled) {
        if (g.timers_defined) {
            if (disable) g.saved_kick_ms = timer_clr(&g.kick_timer, T_MSEC);
            else start_kick_timer(g.saved_kick_ms);
        }
        g.disabled = disable;
    }
    zvrt::IntLock lock;
    if (disable) {
        // The settling time lies between the kick above and the disable, and on the other path
        // between the enable and its kick.
        busywait_us(kSettleUs);
        if (!g.frozen) reg_write(DOG_HW_ENABLE, 0);
    } else {
        hw_enable();
        busywait_us(kSettleUs);
        dog_hw_kick();
    }
}

uint32_t dog_hw_status(void) { return (in_dword(DOG_HW_BASE + DOG_HW_STATUS) >> 1) & 1u; }

void dog_hw_bark_time_long(void) { reg_write(DOG_HW_BARK_TIME, DOG_BARK_TIME_LONG); }

void dog_force_bite(void) {
    // Enabled first, so the bite also comes when the watchdog was switched off.
    reg_write(DOG_HW_ENABLE, 1);
    reg_write(DOG_HW_BITE_TIME, 1);
    for (;;) dog_hw_status();  // the reset takes the core from here
}

void dog_force_bite_freeze(void) {
    // The saved state is dropped because the function never returns, so interrupts stay masked
    // until the reset.
    zvrt_intlock_save();
    // Frozen first: nothing on the way down may kick the bite away.
    g.frozen = 1;
    dog_force_bite();
}

int dog_register_event_signal(const char *name, zvrt_signal *signal, uint32_t mask) {
    if (!name || !signal) return 0;
    const rcevt_sigex sigex = {signal, mask};
    return rcevt_register_signal_by_name(name, RCEVT_SIGEX_TYPE_SIGZVRT, &sigex) ? 1 : 0;
}

}  // extern "C"
