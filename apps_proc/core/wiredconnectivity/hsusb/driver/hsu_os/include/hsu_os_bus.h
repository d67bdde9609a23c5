/*
 * The OS bus layer of the USB stack: the core table, the per-core bus record
 * with its register resources, interrupt clients and low-power-mode timers,
 * and bus event notification.
 *
 * One core (index 0, "UDC USB Core"): the device controller core with its
 * high-speed PHY, interrupts 75 (core), 168 (PHY wake-up) and 74 (power
 * events). A core index other than 0 is a fatal error.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_OS_CORES 1u

/* ---- core table ------------------------------------------------------------- */
#define HSU_OS_CORE_KIND_HS_DEVICE 4u    /* device controller core with high-speed PHY */
#define HSU_OS_CORE_TYPE_NONE 3u

typedef struct hsu_os_bus_resource {
    uint32_t type;      /* HSU_OS_RES_MEMORY or HSU_OS_RES_IRQ */
    uint32_t key;
    uint32_t base;      /* physical address, or the interrupt number */
    uint32_t size;
} hsu_os_bus_resource;
#define HSU_OS_RES_MEMORY 1u
#define HSU_OS_RES_IRQ 3u

typedef struct hsu_os_core_entry {
    const char *name;
    uint32_t core_type;          /* controller kind of the stack start (2) */
    uint32_t driver_key;         /* key of the controller driver that serves it */
    uint32_t kind;               /* HSU_OS_CORE_KIND_* */
    uint32_t resource_count;
    const hsu_os_bus_resource *resources;
    uint32_t irq;
} hsu_os_core_entry;

uint32_t hsu_os_core_count(void);
/* The entry of an index below the count, else null. */
const hsu_os_core_entry *hsu_os_core_get(uint32_t index);
/* The entry's core type, or HSU_OS_CORE_TYPE_NONE. */
uint32_t hsu_os_core_type(uint32_t index);

/* The core's resource of a type and key (fatal when missing). */
const hsu_os_bus_resource *hsu_os_bus_resource_get(uint32_t core, uint32_t type, uint32_t key);

/* Register access at an offset of a memory resource. An offset not aligned
 * to the width or not below the resource's size is fatal. A core in
 * low-power mode is taken out of it first and its entry scheduled again
 * afterwards. */
uint8_t hsu_os_bus_read8(const hsu_os_bus_resource *r, uint32_t offset);
uint16_t hsu_os_bus_read16(const hsu_os_bus_resource *r, uint32_t offset);
uint32_t hsu_os_bus_read32(const hsu_os_bus_resource *r, uint32_t offset);
void hsu_os_bus_write8(const hsu_os_bus_resource *r, uint32_t offset, uint8_t value);
void hsu_os_bus_write16(const hsu_os_bus_resource *r, uint32_t offset, uint16_t value);
void hsu_os_bus_write32(const hsu_os_bus_resource *r, uint32_t offset, uint32_t value);

/* ---- the platform side of the bus record ------------------------------------ */
/* Low-power entry and exit take the request kind (0 software, 1 PHY L2
 * event, 2 PHY P3 event). The settings are the USB settings of those names. */
typedef struct hsu_os_bus_platform {
    void (*lpm_enter)(uint32_t core, uint32_t kind);
    void (*lpm_exit)(uint32_t core, uint32_t kind);
    int (*is_connected)(uint32_t core);
    void (*platform_init)(uint32_t core);
    uint32_t remote_wakeup_delay_ms;
    uint8_t reconnect_on_reset_during_suspend;
    uint8_t disable_lpm;
} hsu_os_bus_platform;
/* Given by the USB start-up before the stack starts (copied). */
void hsu_os_bus_set_platform(uint32_t core, const hsu_os_bus_platform *platform);
/* Runs the platform initialisation operation. */
void hsu_os_bus_platform_init(uint32_t core);

/* ---- interrupts ------------------------------------------------------------- */
/* The client's service routine runs in interrupt context and answers 1 when
 * its deferred routine should run (in a deferred-service worker). */
typedef int (*hsu_os_isr_fn)(void *ctx);
typedef void (*hsu_os_dsr_fn)(void *ctx);
#define HSU_OS_ISR_CLIENTS 2u

/* 0, or -1 (core other than 0, no service routine, both places taken, the
 * interrupt set-up failed). The first client sets the interrupts up. */
int hsu_os_bus_isr_register(uint32_t core, hsu_os_isr_fn isr, void *isr_ctx, hsu_os_dsr_fn dsr,
                            void *dsr_ctx);
/* The last client takes them down again. */
int hsu_os_bus_isr_unregister(uint32_t core, hsu_os_isr_fn isr, void *isr_ctx);
/* Events for every client (the platform's VBUS report: 1 low, 2 high); a
 * client takes and clears its own. */
void hsu_os_bus_post_client_events(uint32_t core, uint32_t events);
uint32_t hsu_os_bus_take_client_events(uint32_t core, void *isr_ctx);

/* Registers (or deregisters) the core's interrupts with the interrupt
 * controller. Every failure is fatal. */
void hsu_os_bus_interrupt_init(uint32_t core);
void hsu_os_bus_interrupt_uninit(uint32_t core);
void hsu_os_bus_deregister_lfps_irq(uint32_t core);
void hsu_os_bus_deregister_pwr_event_irq(uint32_t core);
void hsu_os_bus_deregister_phy_irq(uint32_t core);

/* The interrupt path of every line of the core, and the low-power deferred
 * routine it queues. */
void hsu_os_hs_isr(uint32_t core);
void hsu_os_lpm_dsr(uint32_t core);

/* ---- bus events -------------------------------------------------------------- */
enum {
    HSU_OS_NOTIFY_DEVICE_CONNECT = 0,
    HSU_OS_NOTIFY_DEVICE_DISCONNECT = 1,
    HSU_OS_NOTIFY_DEVICE_SUSPEND = 2,
    HSU_OS_NOTIFY_DEVICE_RESUME = 3,
    HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED = 4,
    HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP = 5,
    HSU_OS_NOTIFY_DEVICE_CONFIGURED = 6,
    HSU_OS_NOTIFY_DEVICE_UNCONFIGURED = 7,
    HSU_OS_NOTIFY_DEVICE_RESET = 8,
    HSU_OS_NOTIFY_DEVICE_SPEED_CHANGE = 9,
};
/* The core's bus event; the remote wake-up request answers 0 (go on), -11
 * (too soon after the suspend: retried by timer) or -1 (no cable). The low
 * 16 bits are the event; the upper bits are left to the caller's use. */
int hsu_os_notify(uint32_t event, uint32_t core);
/* 0, or -22 for a core other than 0. */
int hsu_os_bus_suspend(uint32_t core);
int hsu_os_bus_resume(uint32_t core);

/* ---- low-power-mode timers ---------------------------------------------------- */
#define HSU_OS_LPM_ENTRY_DELAY_MS 1000u
#define HSU_OS_REMOTE_WAKEUP_MIN_DELAY_MS 10u
void hsu_os_bus_schedule_lpm_entry(uint32_t core);
void hsu_os_bus_cancel_scheduled_lpm_entry(uint32_t core);
/* start: schedule entry and stop the disconnected timer; stop: cancel both. */
void hsu_os_bus_lpm_timer_control(uint32_t core, int start);
/* Arms the disconnected low-power timer (after the core starts). */
void hsu_os_bus_start_disconnect_timer(uint32_t core);
/* Allows or disallows low-power mode; allowing arms the disconnected timer. */
void hsu_os_bus_lpm_allow(uint32_t core, int allow);

/* The low-power fields of the bus record. The platform's low-power entry
 * and exit change them under the bus lock (hsu_os_bus_lock). */
typedef struct hsu_os_bus_lpm_state {
    uint8_t lpm_enabled;          /* low-power mode allowed */
    uint8_t lpm_active;           /* the core is in low-power mode */
    uint8_t connected_at_lpm;     /* cable state when it was entered */
    uint8_t lpm_entry_pending;
    uint8_t lpm_exit_by_wakeup;   /* left for a remote wake-up */
    uint8_t rm_wakeup_pending;
    uint8_t disconnect_timer_armed;
    uint32_t suspend_time;        /* ms, of the last suspend */
} hsu_os_bus_lpm_state;
hsu_os_bus_lpm_state *hsu_os_bus_lpm(uint32_t core);
void hsu_os_bus_lock(uint32_t core);
void hsu_os_bus_unlock(uint32_t core);

/* Bus init and uninit (run by hsu_os_abstract_init/uninit). */
int hsu_os_bus_init(void);
void hsu_os_bus_uninit(void);

#ifdef __cplusplus
}

// Holds a core's bus lock for a scope (C++ callers).
class HsuBusLock {
public:
    explicit HsuBusLock(uint32_t core) : core_(core) { hsu_os_bus_lock(core_); }
    ~HsuBusLock() { hsu_os_bus_unlock(core_); }
    HsuBusLock(const HsuBusLock &) = delete;
    HsuBusLock &operator=(const HsuBusLock &) = delete;

private:
    uint32_t core_;
};
#endif
