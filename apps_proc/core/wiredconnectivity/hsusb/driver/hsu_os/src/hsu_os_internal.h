// The USB OS abstraction's state: the giant lock, sync objects, mutex slots,
// the interrupt lock, the USB thread slot, the timer table and the bus record.
#pragma once

#include "dal.h"
#include "dsr.h"
#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"
#include "hsu_timer.h"
#include "timer.h"
#include "zvrt.h"

namespace hsu_os {

// One waiter of a sync object: its wake-up comes on its own signal.
struct Waiter {
    bool occupied;
    uint8_t state;          // 0 waiting, 1 timed out, 2 woken
    uint8_t object;         // index of its sync object
    zvrt_signal signal;
    hsu_timer_handle timer;
};
constexpr uint8_t kWaiting = 0, kTimedOut = 1, kWoken = 2;
constexpr uint32_t kWakeBit = 1u;

struct SyncObject {
    bool allocated;
    int32_t count;          // 1: a wake-up is pending; negative: waiters
    uint32_t cursor;
    Waiter waiters[HSU_OS_SYNC_WAITERS];
};

struct MutexSlot {
    bool allocated;
    bool locked;
};

struct TimerEntry {
    bool in_use;
    uint8_t key;
    uint32_t flags;
    hsu_timer_cb cb;
    void *data;
    uint32_t refs;
    timer_client os;
    uint32_t running_time;
};

struct IsrClient {
    hsu_os_isr_fn isr;
    void *isr_ctx;
    hsu_os_dsr_fn dsr;
    void *dsr_ctx;
    uint32_t events;        // posted by the platform, taken by the client
    bool queued;            // its deferred routine is due
};

enum class LastBusEvent : uint8_t { None, Suspend, Resume };

struct Bus {
    hsu_os_bus_platform platform;
    hsu_os_bus_lpm_state lpm;
    hsu_timer_handle lpm_entry_timer, rm_wakeup_timer, disconnect_timer, spare_timer;
    IsrClient clients[HSU_OS_ISR_CLIENTS];
    uint32_t isr_count;
    dsr_obj *lpm_dsr;
    dsr_obj *client_dsr;
    zvrt_mutex lock;
    bool lock_created;
    dal_device_handle intc;
    bool irq_registered;
    // The service routine took the core and power-event lines away while
    // the core slept; setting the lines up again clears it.
    bool lines_parked;
    LastBusEvent last_event;
};

struct State {
    bool initialised;
    // Giant lock: the holder's depth and, at depth 1, where it was taken.
    zvrt_mutex giant;
    bool giant_created;
    uint32_t depth;
    const char *file;
    uint32_t line;
    zvrt_thread holder;
    SyncObject sync[HSU_OS_SYNC_OBJECTS];
    MutexSlot mutex[HSU_OS_MUTEX_SLOTS];
    uint32_t intlock_saved;
    uint32_t intlock_nesting;
    struct {
        bool taken;
        hsu_os_thread_entry entry;
        void *arg;
    } thread;
    TimerEntry timers[HSU_TIMER_ENTRIES];
    uint32_t ms_last, ms_wraps;
    Bus bus;
};
extern State g;

// Releases the giant lock completely if the caller holds it; the depth to
// give back to restore().
uint32_t giant_release_all();
void giant_restore(uint32_t depth);

// Tests: everything back to the state of a fresh process.
void reset();

}  // namespace hsu_os
