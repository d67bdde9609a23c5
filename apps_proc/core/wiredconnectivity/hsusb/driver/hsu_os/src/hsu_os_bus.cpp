// The OS bus layer: core table, register resources, interrupt clients and
// their deferred routines, and the low-power-mode timers.
#include "hsu_os_bus.h"

#include <string.h>

#include <initializer_list>

#include "err.h"
#include "event.h"
#include "hsu_al_task.h"
#include "hsu_bus_mode.h"
#include "hsu_log.h"
#include "hsu_lpm.h"
#include "hsu_os_internal.h"
#include "hw_io.h"
#include "intc.h"
#include "jslave.h"
#include "time_svc.h"
#include "zvrt_guard.h"

namespace hsu_os {

namespace {

constexpr uint32_t kIrqCore = 75;
constexpr uint32_t kIrqPhyWake = 168;
constexpr uint32_t kIrqPowerEvent = 74;
constexpr uint32_t kIrqLfps = 235;
constexpr uint8_t kDsrPriority = 2;
// Time from arming to the check for a missing cable.
constexpr uint32_t kDisconnectTimerMs = 1000;
// Pause in the low-power routine before the interrupt set-up is handed to the adaptation task.
constexpr uint32_t kDeferredIrqInitMs = 2;

// The controller and its wrapper lie in one megabyte from 0x01A00000.
constexpr hsu_os_bus_resource kCore0Resources[] = {
    {HSU_OS_RES_MEMORY, 0, 0x01A00000u, 0x00100000u},
    {HSU_OS_RES_IRQ, 0, kIrqCore, 1},
};

// The stack start's controller kind 2 (the USB 3 core's device controller),
// served by the controller driver of key 0x508.
constexpr hsu_os_core_entry kCores[HSU_OS_CORES] = {
    {"UDC USB Core", 2, 0x508, HSU_OS_CORE_KIND_HS_DEVICE, 2, kCore0Resources, kIrqCore},
};

// The one place where a core index is checked for most calls here: an index other than 0 is fatal,
// so callers use the result without a check of their own.
Bus &bus(uint32_t core) {
    if (core != 0) ERR_FATAL(core, 0, 0);
    return g.bus;
}

// Finds the core by the address of the resource, not by its contents: the pointer must be one into
// the table, as hsu_os_bus_resource_get returns it. A caller's own copy of an entry with the same
// values is fatal.
uint32_t core_of(const hsu_os_bus_resource *r) {
    for (uint32_t c = 0; c < HSU_OS_CORES; ++c) {
        const hsu_os_core_entry &e = kCores[c];
        if (r >= e.resources && r < e.resources + e.resource_count) return c;
    }
    ERR_FATAL(0, 0, 0);
}

using BusLock = HsuBusLock;

// The context is the core index itself carried in the pointer, not an address; register_irq packs
// it the same way.
void irq_handler(void *ctx) { hsu_os_hs_isr(uint32_t(reinterpret_cast<uintptr_t>(ctx))); }

void register_irq(Bus &b, uint32_t core, uint32_t id, uint32_t trigger) {
    if (intc_register_isr(b.intc, id, irq_handler, reinterpret_cast<void *>(uintptr_t{core}),
                          INTC_FLAGS(0, trigger)) != DAL_SUCCESS)
        ERR_FATAL(id, core, 0);
}

// Without an attached controller nothing can have been registered, so the call does nothing; a
// refusal by the controller is fatal.
void deregister_irq(Bus &b, uint32_t id) {
    if (b.intc != nullptr && intc_unregister_isr(b.intc, id) != DAL_SUCCESS) ERR_FATAL(id, 0, 0);
}

// With no platform operation the cable counts as unplugged: the disconnect timer may then enter
// low-power mode, and a remote wake-up request is refused with -1.
bool cable_in(Bus &b, uint32_t core) {
    return b.platform.is_connected != nullptr && b.platform.is_connected(core) != 0;
}

// Passes request kind 0, software. The platform's operation is the one that changes lpm_active, so
// callers that need the earlier state read it before this call.
void lpm_exit(Bus &b, uint32_t core) {
    if (b.platform.lpm_exit != nullptr) b.platform.lpm_exit(core, 0);
}

void lpm_enter(Bus &b, uint32_t core) {
    if (b.platform.lpm_enter != nullptr) b.platform.lpm_enter(core, 0);
}

// ---- timer callbacks (adaptation task, giant lock held) ----------------------

// The interrupt path clears the pending flag when the core turns busy (it
// cannot reach the timer services from an interrupt): a timer that fires
// after that enters nothing.
void lpm_entry_timer_cb(void *) {
    Bus &b = bus(0);
    if (!b.lpm.lpm_entry_pending) return;
    lpm_enter(b, 0);
}

// The flag is checked again because the callback runs as a command of the adaptation task: a timer
// cancelled after it fired may still have its command waiting. The cable is asked for now, since
// it may have come back within the second.
void disconnect_timer_cb(void *) {
    Bus &b = bus(0);
    if (b.lpm.disconnect_timer_armed && !cable_in(b, 0)) lpm_enter(b, 0);
}

// Serves both uses of the timer: the configured delay after a suspend and the retry of a wake-up
// request that came too soon.
void hsu_os_bus_rm_wakeup_timer_cb(void *) {
    Bus &b = bus(0);
    const uint8_t pending = b.lpm.rm_wakeup_pending;
    b.lpm.rm_wakeup_pending = 0;
    HSU_ULOG(HSU_LOG_BUS, "is_remote_wakeup_pending %u", pending);
    // Without a pending request and without a configured delay the firing is a leftover, for
    // example from before a resume, and is ignored.
    if (!pending && b.platform.remote_wakeup_delay_ms == 0) return;
    // If the device is still suspended the host is signalled; in any other state the stack is
    // asked to resume instead.
    if (jslave_device_state(0) == JSLAVE_DEVICE_SUSPENDED) {
        jslave_wakeup_host(0);
    } else {
        // The adaptation task already holds the giant lock for this callback. The lock is
        // recursive, so this goes one level deeper and comes back.
        HsuGiantGuard lock(__FILE_NAME__, __LINE__);
        jslave_resume(0);
    }
}

void spare_timer_cb(void *) {}

// Gives the interrupt set-up the signature of an adaptation-task command; the argument is the core
// index packed in a pointer.
void deferred_irq_init(void *arg) {
    hsu_os_bus_interrupt_init(uint32_t(reinterpret_cast<uintptr_t>(arg)));
}

// ---- deferred routines ----------------------------------------------------------

void lpm_dsr_cb(dsr_obj *, void *, void *payload) {
    hsu_os_lpm_dsr(uint32_t(reinterpret_cast<uintptr_t>(payload)));
}

// Runs the deferred routine of every client whose service routine asked.
void client_dsr_cb(dsr_obj *, void *, void *) {
    // Goes over both places, not just the registered ones: an empty place has queued false and is
    // passed over.
    Bus &b = bus(0);
    for (IsrClient &c : b.clients) {
        bool due;
        {
            // The flag is read and cleared with interrupts masked, but the routine runs outside
            // the lock. An interrupt during the routine sets the flag again and queues another
            // pass, so its request is not lost.
            zvrt::IntLock lock;
            due = c.queued;
            c.queued = false;
        }
        if (due && c.dsr != nullptr) c.dsr(c.dsr_ctx);
    }
}

// Runs every client's service routine and queues the deferred routines of
// those that asked (interrupt context, or interrupts masked).
void run_clients(Bus &b, uint32_t core) {
    bool any = false;
    for (uint32_t i = 0; i < b.isr_count; ++i) {
        IsrClient &c = b.clients[i];
        // A client needs both routines by the time an interrupt comes; one without a deferred
        // routine stops here.
        if (c.isr == nullptr || c.dsr == nullptr) ERR_FATAL(core, i, 0);
        // The answer must be exactly 1; another non-zero value does not count as a request.
        if (c.isr(c.isr_ctx) == 1) {
            c.queued = true;
            any = true;
        }
    }
    // One queued object serves both clients, because the flags say whose routine is due.
    if (any) dsr_enqueue(b.client_dsr, nullptr);
}

bool client_events_pending(const Bus &b) {
    zvrt::IntLock lock;
    for (uint32_t i = 0; i < b.isr_count; ++i)
        if (b.clients[i].events != 0) return true;
    return false;
}

void report_bus_event(uint32_t id) {
    const uint8_t payload[2] = {1, 0};
    event_report_payload(id, sizeof payload, payload);
}

// Common path of the register accesses: checks the offset, wakes a sleeping core, makes the access
// and schedules low-power entry again. With rearm_disconnect it restarts the disconnect timer too.
// A core that was awake keeps its timers as they are.
template <typename T, typename F>
T with_core_awake(const hsu_os_bus_resource *r, uint32_t offset, bool rearm_disconnect, F access) {
    // Checking the start is enough: the offset is aligned and the resource size is a multiple of
    // each width used here. A 32-bit access at 0xFFFFC is the last one allowed, and 0x100000 is
    // fatal.
    if (r == nullptr || r->type != HSU_OS_RES_MEMORY || offset % sizeof(T) != 0 || offset >= r->size)
        ERR_FATAL(offset, sizeof(T), r != nullptr ? r->size : 0);
    const uint32_t core = core_of(r);
    Bus &b = bus(core);
    // Kept from before the wake-up, which changes lpm_active; read afterwards, it would no longer
    // tell that the core has to be sent back to sleep.
    const bool asleep = b.lpm.lpm_active != 0;
    if (asleep) lpm_exit(b, core);
    T value = access(r->base + offset);
    if (asleep) {
        hsu_os_bus_schedule_lpm_entry(core);
        if (rearm_disconnect) hsu_os_bus_start_disconnect_timer(core);
    }
    return value;
}

}  // namespace

}  // namespace hsu_os

using hsu_os::Bus;
using hsu_os::g;

extern "C" {

// ---- core table and resources ------------------------------------------------------

uint32_t hsu_os_core_count(void) { return HSU_OS_CORES; }

const hsu_os_core_entry *hsu_os_core_get(uint32_t index) {
    return index < HSU_OS_CORES ? &hsu_os::kCores[index] : nullptr;
}

uint32_t hsu_os_core_type(uint32_t index) {
    const hsu_os_core_entry *e = hsu_os_core_get(index);
    return e != nullptr ? e->core_type : HSU_OS_CORE_TYPE_NONE;
}

const hsu_os_bus_resource *hsu_os_bus_resource_get(uint32_t core, uint32_t type, uint32_t key) {
    // Called for its check alone: the index must be valid before the table is read with it.
    hsu_os::bus(core);
    const hsu_os_core_entry &e = hsu_os::kCores[core];
    for (uint32_t i = 0; i < e.resource_count; ++i) {
        if (e.resources[i].type == type && e.resources[i].key == key) return &e.resources[i];
    }
    ERR_FATAL(core, type, key);
}

uint8_t hsu_os_bus_read8(const hsu_os_bus_resource *r, uint32_t offset) {
    return hsu_os::with_core_awake<uint8_t>(r, offset, false, [](uint32_t a) { return in_byte(a); });
}

uint16_t hsu_os_bus_read16(const hsu_os_bus_resource *r, uint32_t offset) {
    return hsu_os::with_core_awake<uint16_t>(r, offset, false, [](uint32_t a) { return in_word(a); });
}

uint32_t hsu_os_bus_read32(const hsu_os_bus_resource *r, uint32_t offset) {
    return hsu_os::with_core_awake<uint32_t>(r, offset, false, [](uint32_t a) { return in_dword(a); });
}

// The lambda hands the value back to fit the common path, which returns what the access gives; the
// result is dropped.
void hsu_os_bus_write8(const hsu_os_bus_resource *r, uint32_t offset, uint8_t value) {
    hsu_os::with_core_awake<uint8_t>(r, offset, false, [&](uint32_t a) {
        out_byte(a, value);
        return value;
    });
}

void hsu_os_bus_write16(const hsu_os_bus_resource *r, uint32_t offset, uint16_t value) {
    hsu_os::with_core_awake<uint16_t>(r, offset, true, [&](uint32_t a) {
        out_word(a, value);
        return value;
    });
}

void hsu_os_bus_write32(const hsu_os_bus_resource *r, uint32_t offset, uint32_t value) {
    hsu_os::with_core_awake<uint32_t>(r, offset, false, [&](uint32_t a) {
        out_dword(a, value);
        return value;
    });
}

// ---- platform -------------------------------------------------------------------------

void hsu_os_bus_set_platform(uint32_t core, const hsu_os_bus_platform *platform) {
    // Null clears all operations and settings. The record is kept by hsu_os_bus_init, so it can be
    // given before the stack starts.
    Bus &b = hsu_os::bus(core);
    b.platform = platform != nullptr ? *platform : hsu_os_bus_platform{};
    b.lpm.lpm_enabled = b.platform.disable_lpm ? 0 : 1;
}

void hsu_os_bus_platform_init(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    if (b.platform.platform_init != nullptr) b.platform.platform_init(core);
}

hsu_os_bus_lpm_state *hsu_os_bus_lpm(uint32_t core) { return &hsu_os::bus(core).lpm; }

// The mutex is made by hsu_os_bus_init, which must have run before.
void hsu_os_bus_lock(uint32_t core) { zvrt_mutex_lock(&hsu_os::bus(core).lock); }

void hsu_os_bus_unlock(uint32_t core) { zvrt_mutex_unlock(&hsu_os::bus(core).lock); }

// ---- interrupts --------------------------------------------------------------------------

void hsu_os_bus_interrupt_init(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    // With no client there is nobody to serve the lines. This also covers a set-up queued to the
    // adaptation task that runs after the last client has gone.
    if (b.isr_count == 0) return;
    // The controller is attached once and the handle kept for later rounds.
    if (b.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &b.intc) != DAL_SUCCESS)
        ERR_FATAL(core, 0, 0);
    // The core and power-event lines are level triggered and stay raised until served; the PHY
    // wake-up is taken on its rising edge.
    hsu_os::register_irq(b, core, hsu_os::kIrqCore, INTC_TRIGGER_HIGH);
    if (hsu_os::kCores[core].kind == HSU_OS_CORE_KIND_HS_DEVICE) {
        hsu_os::register_irq(b, core, hsu_os::kIrqPhyWake, INTC_TRIGGER_RISING);
        hsu_os::register_irq(b, core, hsu_os::kIrqPowerEvent, INTC_TRIGGER_HIGH);
    } else {
        HSU_ULOG(HSU_LOG_BUS, "write core idx %u", core);
    }
    b.irq_registered = true;
    b.lines_parked = false;
}

// The PHY and power-event lines of a high-speed core stay registered: they
// are what wakes the core out of low-power mode.
void hsu_os_bus_interrupt_uninit(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    b.lines_parked = false;   // taken down on purpose: nothing to set up again
    // Makes a second call harmless: deregistering a line that is already gone could be refused,
    // and a refusal is fatal.
    if (!b.irq_registered) return;
    hsu_os::deregister_irq(b, hsu_os::kIrqCore);
    if (hsu_os::kCores[core].kind == 0) {
        hsu_os::deregister_irq(b, hsu_os::kIrqPhyWake);
        hsu_os::deregister_irq(b, hsu_os::kIrqPowerEvent);
    } else {
        HSU_ULOG(HSU_LOG_BUS, "write core idx %u", core);
    }
    b.irq_registered = false;
}

// Drops this one line and leaves irq_registered as it was, as do the two calls below.
void hsu_os_bus_deregister_lfps_irq(uint32_t core) { hsu_os::deregister_irq(hsu_os::bus(core), hsu_os::kIrqLfps); }
void hsu_os_bus_deregister_pwr_event_irq(uint32_t core) {
    hsu_os::deregister_irq(hsu_os::bus(core), hsu_os::kIrqPowerEvent);
}
void hsu_os_bus_deregister_phy_irq(uint32_t core) { hsu_os::deregister_irq(hsu_os::bus(core), hsu_os::kIrqPhyWake); }

int hsu_os_bus_isr_register(uint32_t core, hsu_os_isr_fn isr, void *isr_ctx, hsu_os_dsr_fn dsr,
                            void *dsr_ctx) {
    if (core != 0 || isr == nullptr) return -1;
    Bus &b = g.bus;
    if (b.isr_count >= HSU_OS_ISR_CLIENTS) return -1;
    // Both deferred objects are made before the client is entered, because the interrupt path
    // queues them. They are made once and kept for later clients.
    if (b.lpm_dsr == nullptr &&
        !dsr_create(&b.lpm_dsr, hsu_os::lpm_dsr_cb, nullptr, hsu_os::kDsrPriority, DSR_KIND_ISR))
        return -1;
    if (b.client_dsr == nullptr &&
        !dsr_create(&b.client_dsr, hsu_os::client_dsr_cb, nullptr, hsu_os::kDsrPriority, DSR_KIND_ISR))
        return -1;
    {
        // Masked, so the interrupt path cannot see the raised count before the client's entry is
        // filled in.
        zvrt::IntLock lock;
        b.clients[b.isr_count++] = {isr, isr_ctx, dsr, dsr_ctx, 0, false};
    }
    // Comes after the count was raised, since the set-up does nothing while there are no clients.
    if (b.isr_count == 1) hsu_os_bus_interrupt_init(core);
    return 0;
}

int hsu_os_bus_isr_unregister(uint32_t core, hsu_os_isr_fn isr, void *isr_ctx) {
    if (core != 0) return -1;
    Bus &b = g.bus;
    for (uint32_t i = 0; i < b.isr_count; ++i) {
        // Routine and context must both match, so one routine can be registered twice with
        // different contexts.
        if (b.clients[i].isr != isr || b.clients[i].isr_ctx != isr_ctx) continue;
        // For the last client the core line goes first, while the entry is still valid, so an
        // interrupt until then still finds its client.
        if (b.isr_count == 1) hsu_os_bus_interrupt_uninit(core);
        zvrt::IntLock lock;
        // Closes the gap so the entries stay contiguous from 0, as the loops up to isr_count need.
        // Removing the first of two moves the second to place 0 with its events and queued flag,
        // then clears place 1.
        for (uint32_t j = i; j + 1 < b.isr_count; ++j) b.clients[j] = b.clients[j + 1];
        b.clients[--b.isr_count] = {};
        return 0;
    }
    return -1;
}

void hsu_os_bus_post_client_events(uint32_t core, uint32_t events) {
    Bus &b = hsu_os::bus(core);
    zvrt::IntLock lock;
    // Events add up until the client takes them: 1 and then 2 posted before a take are read as 3.
    // An event posted twice is seen once.
    for (uint32_t i = 0; i < b.isr_count; ++i) b.clients[i].events |= events;
}

// Finds the client by its context alone, and reads and clears in one masked step, so an event
// posted in between is not lost. An unknown context gets 0.
uint32_t hsu_os_bus_take_client_events(uint32_t core, void *isr_ctx) {
    Bus &b = hsu_os::bus(core);
    zvrt::IntLock lock;
    for (uint32_t i = 0; i < b.isr_count; ++i) {
        if (b.clients[i].isr_ctx != isr_ctx) continue;
        const uint32_t events = b.clients[i].events;
        b.clients[i].events = 0;
        return events;
    }
    return 0;
}

void hsu_os_hs_isr(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    hsu_lpm_clear_sw_vote(core);
    const bool asleep = b.lpm.lpm_active != 0;
    if (b.lpm.lpm_entry_pending || asleep) {
        // Clearing the flag is what calls off a scheduled entry from here: the timer itself goes
        // on, and its callback then does nothing.
        b.lpm.lpm_entry_pending = 0;
        dsr_enqueue(b.lpm_dsr, reinterpret_cast<void *>(uintptr_t{core}));
    }
    if (asleep) {
        // Nothing serves the level lines until the low-power routine has
        // woken the core and set them up again: a line left with its handler
        // would come straight back and keep that routine from ever running.
        // Without a handler the controller keeps it disabled.
        if (b.intc != nullptr) {
            intc_unregister_isr(b.intc, hsu_os::kIrqCore);
            intc_unregister_isr(b.intc, hsu_os::kIrqPowerEvent);
            b.lines_parked = true;
        }
        // The clients are not run, because their registers are out of reach while the core sleeps.
        // hsu_os_lpm_dsr wakes it and sets the lines up again.
        return;
    }
    hsu_os::run_clients(b, core);
}

void hsu_os_lpm_dsr(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    // Held through the whole routine, so that the check of lpm_active and the wake-up that follows
    // are not split by another holder of the bus lock.
    hsu_os::BusLock lock(core);
    b.lpm.lpm_entry_pending = 0;
    if (b.lpm.lpm_active) {
        HSU_ULOG(HSU_LOG_BUS, "exit_lpm_intr");
        // The lines come down before the core wakes and are set up afresh after it, so the clients
        // are not called halfway through the exit.
        hsu_os_bus_interrupt_uninit(core);
        hsu_os::lpm_exit(b, core);
        // With reconnect-on-reset set, no configured wake-up delay and the cable in when the core
        // went to sleep, the set-up is left to the adaptation task after 2 ms. The disconnect
        // timer is not started on this path.
        if (core == 0 && b.platform.reconnect_on_reset_during_suspend &&
            b.platform.remote_wakeup_delay_ms == 0 && b.lpm.connected_at_lpm) {
            hsu_os_sleep(hsu_os::kDeferredIrqInitMs);
            hsu_al_task_queue_command(hsu_os::deferred_irq_init, reinterpret_cast<void *>(uintptr_t{core}));
        } else {
            hsu_os_bus_interrupt_init(core);
            if (core == 0) hsu_os_bus_start_disconnect_timer(core);
        }
    } else {
        // Something else woke the core after the service routine had taken
        // the lines away (a register access, a remote wake-up): they are set
        // up again here, or the controller's events (the host's resume
        // among them) would never be served again.
        if (b.lines_parked) {
            HSU_ULOG(HSU_LOG_BUS, "core_already_awake, lines_restored");
            hsu_os_bus_interrupt_init(core);
        }
        // An interrupt with the cable in means the bus is in use, so the scheduled entry is
        // stopped.
        if (hsu_timer_is_running(b.lpm_entry_timer) && hsu_os::cable_in(b, core)) {
            HSU_ULOG(HSU_LOG_BUS, "cacnel lpm_entry_timer HSU int in LPM pend");
            hsu_timer_cancel(b.lpm_entry_timer);
        }
    }
    // Events posted while the core slept (the platform's VBUS reports) were
    // kept from the clients and raise no line of the controller: the
    // clients hear of them now, or a replugged cable would never be seen.
    if (!b.lpm.lpm_active && hsu_os::client_events_pending(b)) {
        // The service routines expect interrupt context, so masking stands in for it and keeps the
        // real interrupt from running them at the same time.
        zvrt::IntLock masked;
        hsu_os::run_clients(b, core);
    }
}

// ---- bus events -------------------------------------------------------------------------

int hsu_os_bus_suspend(uint32_t core) {
    if (core != 0) return HSU_OS_EINVAL;
    Bus &b = g.bus;
    // The low-power entry scheduled below takes over from the disconnect timer.
    b.lpm.disconnect_timer_armed = 0;
    hsu_timer_cancel(b.disconnect_timer);
    const uint32_t delay = b.platform.remote_wakeup_delay_ms;
    // A configured delay asks for a wake-up by itself after each suspend; one that is already
    // pending keeps its timer.
    if (delay != 0 && !b.lpm.rm_wakeup_pending) {
        HSU_ULOG(HSU_LOG_BUS, "explicit_remote_wakeup_delay %ums", delay);
        b.lpm.rm_wakeup_pending = 1;
        hsu_timer_start(b.rm_wakeup_timer, delay, HSU_TIMER_UNIT_MS);
    }
    // The remote wake-up request measures its minimum delay from this time.
    b.lpm.suspend_time = timetick_get();
    hsu_os::report_bus_event(1413);
    hsu_bus_mode_notify(core, HSU_BUS_MODE_SUSPENDED);
    hsu_os_bus_schedule_lpm_entry(core);
    return 0;
}

int hsu_os_bus_resume(uint32_t core) {
    if (core != 0) return HSU_OS_EINVAL;
    Bus &b = g.bus;
    HSU_ULOG(HSU_LOG_BUS, "os_bus_resume, core %u, dev_mode_b %u", core, b.lpm.lpm_active);
    // The core must not fall asleep during the resume, so the entry is called off first. A waiting
    // remote wake-up is dropped below, as the bus is already coming back.
    hsu_os_bus_cancel_scheduled_lpm_entry(core);
    hsu_timer_cancel(b.rm_wakeup_timer);
    b.lpm.rm_wakeup_pending = 0;
    hsu_bus_mode_notify(core, HSU_BUS_MODE_RESUMING);
    return 0;
}

// A remote wake-up never starts sooner than 10 ms after the suspend: an
// earlier request is retried from the remote-wake-up timer.
static int remote_wakeup_request(Bus &b, uint32_t core) {
    if (!hsu_os::cable_in(b, core)) return -1;
    hsu_os_bus_cancel_scheduled_lpm_entry(core);
    // Set before the exit so that the platform's operation can see why the core is being woken.
    b.lpm.lpm_exit_by_wakeup = 1;
    // The core is woken even when the request turns out to be too early, so it is awake when the
    // retry comes.
    hsu_os::lpm_exit(b, core);
    const uint32_t now = timetick_get();
    // The millisecond counter has wrapped since the suspend. The measurement starts again from
    // now, so elapsed is 0 and the full 10 ms are waited.
    if (now < b.lpm.suspend_time) {
        HSU_ULOG(HSU_LOG_BUS, "suspend_to_remote_wakeup_elapsed_time, xcp_tick_wrapped_around, time_stamp %ums",
                 now);
        b.lpm.suspend_time = now;
    }
    const uint32_t elapsed = now - b.lpm.suspend_time;
    if (elapsed >= HSU_OS_REMOTE_WAKEUP_MIN_DELAY_MS) return 0;
    // For a suspend at 5000 and a request at 5004, elapsed is 4 and the timer runs for the
    // remaining 6 ms. At 5010 the request would have gone through with 0.
    const uint32_t remaining = HSU_OS_REMOTE_WAKEUP_MIN_DELAY_MS - elapsed;
    hsu_timer_start(b.rm_wakeup_timer, remaining, HSU_TIMER_UNIT_MS);
    // The timer callback needs this flag: without it, and with no configured delay, the retry
    // would be ignored.
    b.lpm.rm_wakeup_pending = 1;
    HSU_ULOG(HSU_LOG_BUS, "remote_wakup_min_delay_timer_scheduled, remaining_time %u, min_delay %u",
             remaining, HSU_OS_REMOTE_WAKEUP_MIN_DELAY_MS);
    return HSU_OS_ETIMEDOUT;
}

int hsu_os_notify(uint32_t event, uint32_t core) {
    Bus &b = hsu_os::bus(core);
    HSU_ULOG(HSU_LOG_BUS, "hsu_os_notify_entry, core_index %u", core);
    // The caller's upper bits are masked off: 0x00020008 is handled as event 8, a reset.
    switch (event & 0xFFFFu) {
    case HSU_OS_NOTIFY_DEVICE_CONNECT:
        // Core 0 is the current core: its enumeration is the adaptation
        // layer's to allow.
        hsu_bus_mode_notify(core, HSU_BUS_MODE_CONNECTED);
        break;
    case HSU_OS_NOTIFY_DEVICE_DISCONNECT:
        // The disconnect is now known, so the timer that looks for a missing cable is stopped and
        // low-power entry is scheduled directly.
        b.lpm.disconnect_timer_armed = 0;
        hsu_timer_cancel(b.disconnect_timer);
        core_disallow_enumeration(uint8_t(core));
        hsu_os_bus_schedule_lpm_entry(core);
        hsu_bus_mode_notify(core, HSU_BUS_MODE_DISCONNECTED);
        break;
    case HSU_OS_NOTIFY_DEVICE_SUSPEND:
        // A repeated suspend with no resume event in between is dropped; otherwise it would move
        // suspend_time and start the entry delay again.
        if (b.last_event != hsu_os::LastBusEvent::Suspend) hsu_os_bus_suspend(core);
        b.last_event = hsu_os::LastBusEvent::Suspend;
        break;
    case HSU_OS_NOTIFY_DEVICE_RESUME:
        hsu_os_bus_resume(core);
        b.last_event = hsu_os::LastBusEvent::Resume;
        break;
    case HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED:
        hsu_os::report_bus_event(1414);
        hsu_bus_mode_notify(core, HSU_BUS_MODE_RESUMED);
        break;
    // This case passes on its own result; the other events answer 0.
    case HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP: return remote_wakeup_request(b, core);
    case HSU_OS_NOTIFY_DEVICE_CONFIGURED: hsu_bus_mode_notify(core, HSU_BUS_MODE_CONFIGURED); break;
    case HSU_OS_NOTIFY_DEVICE_UNCONFIGURED: hsu_bus_mode_notify(core, HSU_BUS_MODE_UNCONFIGURED); break;
    case HSU_OS_NOTIFY_DEVICE_RESET: hsu_bus_mode_notify(core, HSU_BUS_MODE_RESET); break;
    default: break;   // speed change and unknown events: nothing
    }
    return 0;
}

// ---- low-power-mode timers ------------------------------------------------------------

void hsu_os_bus_schedule_lpm_entry(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    // The flag and the timer go together: the callback enters low-power mode if the flag is still
    // set one second later. The timer is created without the no-restart flag, so scheduling again
    // while it runs is allowed.
    b.lpm.lpm_entry_pending = 1;
    hsu_timer_start(b.lpm_entry_timer, HSU_OS_LPM_ENTRY_DELAY_MS, HSU_TIMER_UNIT_MS);
}

void hsu_os_bus_cancel_scheduled_lpm_entry(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    // Cleared as well as cancelling the timer, because a callback already queued to the adaptation
    // task can no longer be stopped by the timer service.
    b.lpm.lpm_entry_pending = 0;
    hsu_timer_cancel(b.lpm_entry_timer);
}

// The disconnect timer is stopped in both cases; start decides whether low-power entry is
// scheduled or called off.
void hsu_os_bus_lpm_timer_control(uint32_t core, int start) {
    Bus &b = hsu_os::bus(core);
    if (start) {
        hsu_os_bus_schedule_lpm_entry(core);
        b.lpm.disconnect_timer_armed = 0;
        hsu_timer_cancel(b.disconnect_timer);
    } else {
        hsu_os_bus_cancel_scheduled_lpm_entry(core);
        b.lpm.disconnect_timer_armed = 0;
        hsu_timer_cancel(b.disconnect_timer);
    }
}

void hsu_os_bus_start_disconnect_timer(uint32_t core) {
    Bus &b = hsu_os::bus(core);
    // Set before the start, since the callback does nothing without it.
    b.lpm.disconnect_timer_armed = 1;
    hsu_timer_start(b.disconnect_timer, hsu_os::kDisconnectTimerMs, HSU_TIMER_UNIT_MS);
}

void hsu_os_bus_lpm_allow(uint32_t core, int allow) {
    Bus &b = hsu_os::bus(core);
    // Disallowing changes this flag alone and leaves running timers as they are.
    b.lpm.lpm_enabled = allow ? 1 : 0;
    if (allow) hsu_os_bus_start_disconnect_timer(core);
}

// ---- bus init and uninit ----------------------------------------------------------------

int hsu_os_bus_init(void) {
    Bus &b = g.bus;
    const hsu_os_bus_platform platform = b.platform;
    memset(&b.lpm, 0, sizeof b.lpm);
    b.lines_parked = false;
    // The low-power fields were just zeroed, so the permission is worked out again from the
    // platform's setting, which outlives a stop and start.
    b.lpm.lpm_enabled = platform.disable_lpm ? 0 : 1;
    b.last_event = hsu_os::LastBusEvent::None;
    // A timer is found again by its key, callback and data, so a later start gets the same timers
    // back and takes no new entries. All four call back with the giant lock held.
    b.lpm_entry_timer =
        hsu_timer_create(HSU_TIMER_KEY_LPM_ENTRY, HSU_TIMER_FLAG_AL_TASK, hsu_os::lpm_entry_timer_cb, nullptr);
    b.rm_wakeup_timer = hsu_timer_create(HSU_TIMER_KEY_RM_WAKEUP, HSU_TIMER_FLAG_AL_TASK,
                                         hsu_os::hsu_os_bus_rm_wakeup_timer_cb, nullptr);
    b.disconnect_timer = hsu_timer_create(HSU_TIMER_KEY_LPM_DISCONNECT, HSU_TIMER_FLAG_AL_TASK,
                                          hsu_os::disconnect_timer_cb, nullptr);
    b.spare_timer = hsu_timer_create(HSU_TIMER_KEY_SPARE, HSU_TIMER_FLAG_AL_TASK, hsu_os::spare_timer_cb, nullptr);
    // Made on the first start and kept, since the stop does not destroy it.
    if (!b.lock_created) {
        if (zvrt_mutex_init(&b.lock) != 0) return HSU_OS_ENOMEM;
        b.lock_created = true;
    }
    // No GPIOs of this platform report VDD or VBUS levels.
    HSU_ULOG(HSU_LOG_BUS, "gpio_vdd_logging_not_configured");
    return 0;
}

void hsu_os_bus_uninit(void) {
    Bus &b = g.bus;
    // A handle of 0 means the timer was not created, as when the stop comes without a start.
    for (hsu_timer_handle h : {b.lpm_entry_timer, b.rm_wakeup_timer, b.disconnect_timer, b.spare_timer})
        if (h != 0) hsu_timer_cancel(h);
    // A callback already waiting in the adaptation task must find its flag clear, or it could
    // still send the core to low-power mode after the stop.
    b.lpm.lpm_entry_pending = 0;
    b.lpm.disconnect_timer_armed = 0;
    b.lpm.rm_wakeup_pending = 0;
}

}  // extern "C"
