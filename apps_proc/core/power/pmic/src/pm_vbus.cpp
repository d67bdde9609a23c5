// VBUS detection: GPIO 1 of the PMIC follows the connector's VBUS; its
// interrupt (both edges) queues a deferred routine that reports the level,
// read from the pin or from the source its registrant gives, to the
// registered callback.
#include "dsr.h"
#include "pm_internal.h"
#include "pmic.h"
#include "spmi_device.h"
#include "zvrt_guard.h"

namespace pmic {

namespace {

constexpr uint32_t kGpio1 = 0xC000;
constexpr uint32_t kPeriph = kGpio1 >> 8;
// GPIO 1's registers.
constexpr uint32_t kIrqRt = kGpio1 + 0x10, kIrqType = kGpio1 + 0x11, kIrqHigh = kGpio1 + 0x12,
                   kIrqLow = kGpio1 + 0x13, kIrqClear = kGpio1 + 0x14, kIrqEnSet = kGpio1 + 0x15,
                   kIrqLatched = kGpio1 + 0x18, kModeCtl = kGpio1 + 0x40, kPull = kGpio1 + 0x42,
                   kEnCtl = kGpio1 + 0x46;
// The pull setting of the pin when a charger chip shares the line.
constexpr uint8_t kChargerPull = 5;

struct Vbus {
    bool registered;
    pmapp_vbus_cb cb;
    pm_vbus_level_fn level;   // null: the pin's own level
    dsr_obj *dsr;
    bool known;
    uint32_t state;   // the level last reported
    uint32_t lost;    // interrupts whose routine could not be queued
};
Vbus v;

uint32_t slave() { return g.primary[0]; }

// Whether an edge latched since the last clear, and the level. A cable
// pulled and put back before this runs has had two edges although the
// level is what was last reported: the listener hears the other level
// first, so that no edge is lost to it.
//
// The latch is cleared before the level is read. An edge that comes after
// the latch was read but before it is cleared sets no new latch (the bit is
// still set) and raises no new interrupt; the clear takes it with the one
// read. Reading the level only after the clear still sees where that edge
// left the line, and an edge after the clear latches afresh and brings its
// own report. Read before the clear, the level could miss a cable put back
// in that window, and the listener would never hear it return.
void report(dsr_obj *, void *, void *) {
    uint8_t latched = 0, level = 0;
    if (pm_comm_read_byte(slave(), kIrqLatched, &latched, 0) != PM_ERR_FLAG_SUCCESS) return;
    latched &= 0x01;
    bool known;
    {
        zvrt::IntLock lock;
        known = v.known;
    }
    // Nothing latched: an earlier run of this routine took the edge that
    // queued it, and an edge after the read brings its own run.
    if (known && !latched) return;
    if (latched) pm_comm_write_byte(slave(), kIrqClear, latched, 0);
    pm_vbus_level_fn source;
    {
        zvrt::IntLock lock;
        source = v.level;
    }
    if (source != nullptr) {
        // The source could not tell: the last state stays.
        const int l = source();
        if (l < 0) return;
        level = l != 0 ? 1 : 0;
    } else {
        if (pm_comm_read_byte(slave(), kIrqRt, &level, 0) != PM_ERR_FLAG_SUCCESS) return;
        level &= 0x01;
    }
    pmapp_vbus_cb cb;
    bool bounced;
    {
        zvrt::IntLock lock;
        cb = v.cb;
        bounced = v.known && latched && level == v.state;
        v.known = true;
        v.state = level;
    }
    if (cb == nullptr) return;
    if (bounced) cb(level ^ 1u);
    cb(level);
}

void isr(void *, uint32_t) {
    if (dsr_enqueue(v.dsr, nullptr) == 0) {
        zvrt::IntLock lock;
        ++v.lost;
    }
}

}  // namespace

void vbus_forget() { v = Vbus{}; }

}  // namespace pmic

using namespace pmic;

extern "C" {

int pm_vbus_register(pmapp_vbus_cb cb, pm_vbus_level_fn level) {
    if (v.registered) return 0;
    if (cb == nullptr) return int(PM_ERR_FLAG_NULL_POINTER);
    if (!g.ready || g.spmi == nullptr) return int(PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    // Both edges, cleared, enabled; the pin a digital input. With a charger
    // chip on the line, its pull setting too. (Both edges in either case:
    // the pin follows the cable both ways, and a pin that interrupted on the
    // rise only would never tell of a cable pulled.)
    const struct {
        uint32_t address;
        uint8_t value;
        bool with_charger_only;
    } setup[] = {{kIrqType, 1, false}, {kIrqHigh, 1, false},  {kIrqLow, 1, false},  {kPull, kChargerPull, true},
                 {kIrqClear, 1, false}, {kIrqEnSet, 1, false}, {kModeCtl, 0, false}, {kEnCtl, 0x80, false}};
    for (const auto &w : setup) {
        if (w.with_charger_only && level == nullptr) continue;
        const pm_err_flag_type e = pm_comm_write_byte(slave(), w.address, w.value, 0);
        if (e != PM_ERR_FLAG_SUCCESS) return int(e);
    }
    if (dsr_create(&v.dsr, report, nullptr, 2, DSR_KIND_ISR) != 1) return int(PM_ERR_FLAG_DSR_CREATE);
    v.cb = cb;
    v.level = level;
    v.known = false;
    if (Spmi_RegisterIsr(g.spmi, (slave() << 8) | kPeriph, 0xFF, isr, nullptr) != SPMI_SUCCESS) {
        dsr_destroy(v.dsr);
        v = Vbus{};
        return int(PM_ERR_FLAG_INT_REGISTER);
    }
    v.registered = true;
    // The caller learns the present state at once.
    report(nullptr, nullptr, nullptr);
    return 0;
}

uint32_t pm_vbus_state(void) {
    zvrt::IntLock lock;
    return v.known ? v.state : 0;
}

void pm_vbus_unregister(void) {
    if (!v.registered) return;
    Spmi_UnregisterIsr(g.spmi, (slave() << 8) | kPeriph, 0xFF);
    pm_comm_write_byte(slave(), kIrqEnSet + 1, 1, 0);   // the interrupt off
    dsr_destroy(v.dsr);
    v = Vbus{};
}

}  // extern "C"
