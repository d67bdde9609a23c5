// Interrupt controller device over a GIC version 2 (distributor and CPU
// interface).
#include "intc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dal_attach.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "kernel_boot.h"
#include "memheap.h"
#include "mpmint.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Distributor registers.
constexpr uint32_t GICD_CTLR = 0x000;
constexpr uint32_t GICD_TYPER = 0x004;
// Set and clear registers come in pairs with one bit per id: writing 1 acts on that id and writing
// 0 changes nothing, so no read is needed first.
constexpr uint32_t GICD_ISENABLER = 0x100;
constexpr uint32_t GICD_ICENABLER = 0x180;
constexpr uint32_t GICD_ISPENDR = 0x200;
constexpr uint32_t GICD_ICPENDR = 0x280;
// One byte per id, as in GICD_ITARGETSR, so the id itself is the byte offset.
constexpr uint32_t GICD_IPRIORITYR = 0x400;
constexpr uint32_t GICD_ITARGETSR = 0x800;
// Two bits per id, 16 ids to a word; the upper bit of each pair selects edge.
constexpr uint32_t GICD_ICFGR = 0xC00;
constexpr uint32_t GICD_SGIR = 0xF00;
// Target filter 2 sends the software interrupt only to the processor that writes the register.
constexpr uint32_t SGIR_TO_SELF = 2u << 24;
// CPU interface registers.
constexpr uint32_t GICC_CTLR = 0x00;
constexpr uint32_t GICC_PMR = 0x04;
constexpr uint32_t GICC_HPPIR = 0x18;
// The id is the low 10 bits of the register.
constexpr uint32_t k_id_mask = 0x3FF;
// A bit mask as GICD_ITARGETSR takes it: bit 0 is CPU interface 0.
constexpr uint32_t k_this_cpu = 1;

// The software side of one interrupt, indexed by id. Priority, trigger, name and wake-up line
// outlive a handler, so a later registration can fall back on them.
struct irq_entry {
    uint8_t mpm_line;
    uint8_t priority;
    uint8_t trigger;
    uint8_t flags;
    intc_isr isr;
    void *ctx;
    const char *name;
};

struct intc_dev {
    dal_device_ctx base;
};

struct intc_state {
    dal_driver_ctx drv;
    intc_dev dev;
    dal_client_ctx client;
    const intc_config_data *config;
    // Owned, with count entries. Null before init and after deinit, which makes valid() refuse
    // every id.
    irq_entry *table;
    uint32_t count;
    uint32_t dist;    // distributor base
    uint32_t cpu;     // CPU-interface base
    intc_log_hook hook;
};

intc_state g_intc;

// "Interrupt Controller Log" records.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
    if (g_intc.hook == nullptr) return;
    char text[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Several callers log from inside their IntLock, so the hook can run with interrupts off.
    g_intc.hook(text);
}

// Every table or controller change runs with interrupts off (zvrt::IntLock).

bool valid(uint32_t id) { return g_intc.table != nullptr && id < g_intc.count; }

// Word that holds the id's bit: id 37 in GICD_ISENABLER is word 1, at 0x104, and bit_of(37) is bit
// 5, 0x20.
uint32_t bit_reg(uint32_t reg, uint32_t id) { return g_intc.dist + reg + 4 * (id / 32); }
uint32_t bit_of(uint32_t id) { return 1u << (id % 32); }

bool hw_enabled(uint32_t id) { return (in_dword(bit_reg(GICD_ISENABLER, id)) & bit_of(id)) != 0; }
bool hw_pending(uint32_t id) { return (in_dword(bit_reg(GICD_ISPENDR, id)) & bit_of(id)) != 0; }
void hw_enable(uint32_t id) { out_dword(bit_reg(GICD_ISENABLER, id), bit_of(id)); }
void hw_disable(uint32_t id) { out_dword(bit_reg(GICD_ICENABLER, id), bit_of(id)); }
// Drops a latched pending state; a level interrupt whose line is still asserted stays pending.
void hw_clear(uint32_t id) { out_dword(bit_reg(GICD_ICPENDR, id), bit_of(id)); }

// A line that is a wake-up input keeps its trigger and enable in the
// wake-up controller too, so that it still wakes the chip from deep sleep.
void mpm_trigger(const irq_entry &e) {
    if ((e.flags & INTC_FLAG_MPM) == 0) return;
    // The wake-up controller takes the trigger as two flags: rising gives edge 1, high 1; falling
    // 1, 0; high level 0, 1; low level 0, 0.
    const bool edge = e.trigger == INTC_TRIGGER_RISING || e.trigger == INTC_TRIGGER_FALLING;
    const bool high = e.trigger == INTC_TRIGGER_HIGH || e.trigger == INTC_TRIGGER_RISING;
    mpmint_config_int(e.mpm_line, edge ? 1 : 0, high ? 1 : 0);
}

// Does nothing for an interrupt without a wake-up line, so callers need not check.
void mpm_enable(const irq_entry &e, bool on) {
    if ((e.flags & INTC_FLAG_MPM) == 0) return;
    if (on) mpmint_enable_int(e.mpm_line);
    else mpmint_disable_int(e.mpm_line);
}

bool hw_is_edge(uint32_t id) {
    const uint32_t reg = g_intc.dist + GICD_ICFGR + 4 * (id / 16);
    // For id 37 this is word 2 (0xC08) and bit 11: 37 % 16 = 5, and 2 << 10 = 0x800.
    return (in_dword(reg) & (2u << (2 * (id % 16)))) != 0;
}

// Level or edge in the distributor; an enabled line is disabled around the
// change so that it is never signalled half-configured.
void hw_set_trigger(uint32_t id, uint32_t trigger) {
    // Read before the change, so that a line that was off is not switched on at the end.
    const bool was_enabled = hw_enabled(id);
    if (was_enabled) hw_disable(id);
    const uint32_t reg = g_intc.dist + GICD_ICFGR + 4 * (id / 16);
    const uint32_t edge_bit = 2u << (2 * (id % 16));
    // The word is shared with 15 other ids, so it is read, changed in one bit and written back;
    // the callers' IntLock keeps an interrupt handler from changing it in between.
    const uint32_t cfg = in_dword(reg);
    const bool edge = trigger == INTC_TRIGGER_RISING || trigger == INTC_TRIGGER_FALLING;
    out_dword(reg, edge ? (cfg | edge_bit) : (cfg & ~edge_bit));
    if (was_enabled) hw_enable(id);
}

dal_result invalid(uint32_t id, const char *text) {
    (void)id;
    log_line("%s", text);
    return DAL_ERROR;
}

// Stores the handler and programs the line, leaving it enabled. A second call for a registered id
// replaces handler, context and trigger but not the priority.
dal_result op_register(dal_device_handle, uint32_t id, intc_isr isr, void *ctx, uint32_t flags) {
    zvrt::IntLock off;
    if (!valid(id) || isr == nullptr) {
        log_line("Interrupt Controller: Invalid interrupt. Could not Register Interrupt for "
                 "interrupt id %d",
                 static_cast<int>(id));
        return DAL_ERROR;
    }
    irq_entry &e = g_intc.table[id];
    // A zero field falls back to the entry: flags 0x20000004 give priority 0x20 and a rising edge,
    // while flags 0 keep both stored values.
    const uint32_t priority = (flags >> 24) != 0 ? (flags >> 24) : e.priority;
    const uint32_t trigger = (flags & 7u) != 0 ? (flags & 7u) : e.trigger;
    // The priority is written to the distributor only here, on the first registration or the first
    // after an unregister.
    if ((e.flags & INTC_FLAG_REGISTERED) == 0) {
        e.priority = static_cast<uint8_t>(priority);
        out_byte(g_intc.dist + GICD_IPRIORITYR + id, e.priority);
    }
    // Handler and context are in place before the line is enabled, because dispatch disables an id
    // that has no handler.
    e.isr = isr;
    e.ctx = ctx;
    e.flags |= INTC_FLAG_REGISTERED;
    e.trigger = static_cast<uint8_t>(trigger);
    hw_set_trigger(id, trigger);
    out_byte(g_intc.dist + GICD_ITARGETSR + id, static_cast<uint8_t>(k_this_cpu));
    // Discards what was latched before now, including under the old trigger, so that the new
    // handler does not start with a stale interrupt.
    hw_clear(id);
    hw_enable(id);
    mpm_trigger(e);
    mpm_enable(e, true);
    return DAL_SUCCESS;
}

// Turns the line off here and in the wake-up controller, then forgets the handler. An id that was
// never registered is accepted too.
dal_result op_unregister(dal_device_handle, uint32_t id) {
    zvrt::IntLock off;
    if (!valid(id)) {
        return invalid(id, "Interrupt Controller: Invalid interrupt data. Could not Unregister "
                           "Interrupt");
    }
    irq_entry &e = g_intc.table[id];
    hw_clear(id);
    hw_disable(id);
    mpm_enable(e, false);
    e.isr = nullptr;
    e.ctx = nullptr;
    // Clears this one flag, so a wake-up mapping stays for the next registration. The priority can
    // be set again from then on.
    e.flags &= static_cast<uint8_t>(~INTC_FLAG_REGISTERED);
    return DAL_SUCCESS;
}

dal_result op_clear(dal_device_handle, uint32_t id) {
    zvrt::IntLock off;
    if (!valid(id)) return invalid(id, "Interrupt Controller: Invalid interrupt. Could not clear it.");
    hw_clear(id);
    return DAL_SUCCESS;
}

dal_result op_enable(dal_device_handle, uint32_t id) {
    zvrt::IntLock off;
    if (!valid(id)) return invalid(id, "Interrupt Controller: Invalid interrupt. Could not Enable it");
    hw_enable(id);
    mpm_enable(g_intc.table[id], true);
    return DAL_SUCCESS;
}

dal_result op_disable(dal_device_handle, uint32_t id) {
    zvrt::IntLock off;
    if (!valid(id)) return invalid(id, "Interrupt Controller: Invalid interrupt. Could not Disable it");
    hw_disable(id);
    mpm_enable(g_intc.table[id], false);
    return DAL_SUCCESS;
}

dal_result op_trigger(dal_device_handle, uint32_t id) {
    zvrt::IntLock off;
    if (!valid(id)) return DAL_ERROR;
    // Ids 0..15 are software-generated interrupts, whose pending bits cannot be set through
    // GICD_ISPENDR; they need a write to GICD_SGIR.
    if (id < 16) {
        out_dword(g_intc.dist + GICD_SGIR, SGIR_TO_SELF | id);
    } else {
        out_dword(bit_reg(GICD_ISPENDR, id), bit_of(id));
    }
    return DAL_SUCCESS;
}

// The answer is the result code itself, so an invalid id returns the same as "not pending" and
// differs only by its log record.
dal_result op_pending_status(dal_device_handle, uint32_t id) {
    zvrt::IntLock off;
    if (!valid(id)) {
        return invalid(id, "Interrupt Controller: Invalid interrupt. Could not get its status.");
    }
    return hw_pending(id) ? DAL_SUCCESS : DAL_ERROR;
}

dal_result op_unsupported(dal_device_handle) { return DAL_ERROR; }

// Works with or without a handler. The stored trigger is what a later registration with trigger 0
// uses, and mpm_trigger reads it, so it is updated before that call.
dal_result op_set_trigger(dal_device_handle, uint32_t id, uint32_t trigger) {
    zvrt::IntLock off;
    if (!valid(id)) {
        return invalid(id, "Interrupt Controller: Invalid interrupt. Could not set the trigger for it");
    }
    hw_set_trigger(id, trigger);
    g_intc.table[id].trigger = static_cast<uint8_t>(trigger);
    mpm_trigger(g_intc.table[id]);
    return DAL_SUCCESS;
}

// Stricter than op_pending_status: a pending interrupt that is disabled reports 0.
dal_result op_is_pending(dal_device_handle, uint32_t id, uint32_t *out) {
    zvrt::IntLock off;
    if (!valid(id) || out == nullptr) {
        return invalid(id, "Interrupt Controller: Invalid interrupt. Could not get its pending status.");
    }
    *out = hw_pending(id) && hw_enabled(id) ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_is_enabled(dal_device_handle, uint32_t id, uint32_t *out) {
    zvrt::IntLock off;
    if (!valid(id) || out == nullptr) {
        return invalid(id, "Interrupt Controller: Invalid interrupt. Could not get its enabled status.");
    }
    *out = hw_enabled(id) ? 1 : 0;
    return DAL_SUCCESS;
}

// Ties the interrupt to a line of the wake-up controller. The order of mapping and registering is
// free: whichever comes second passes the settings on.
dal_result op_map_mpm(dal_device_handle, uint32_t id, uint32_t mpm_line) {
    zvrt::IntLock off;
    if (!valid(id)) {
        log_line("Interrupt Controller: Invalid interrupt. Could not map it as an MPM interrupt "
                 "for interrupt id %d.",
                 static_cast<int>(id));
        return DAL_ERROR;
    }
    irq_entry &e = g_intc.table[id];
    e.mpm_line = static_cast<uint8_t>(mpm_line);
    e.flags |= INTC_FLAG_MPM;
    if (e.flags & INTC_FLAG_REGISTERED) {
        mpm_trigger(e);
        // Copies the current state, since a registered interrupt may have been disabled since.
        mpm_enable(e, hw_enabled(id));
    }
    return DAL_SUCCESS;
}

dal_result op_any_pending(dal_device_handle, uint32_t *out) {
    if (out == nullptr || g_intc.table == nullptr) return DAL_ERROR;
    // Reads the highest-priority pending interrupt without acknowledging it. 1023 means none, and
    // 1022 stands for one that this read may not identify; both report 0.
    const uint32_t id = in_dword(g_intc.cpu + GICC_HPPIR) & k_id_mask;
    *out = (id == 1022 || id == 1023) ? 0 : 1;
    return DAL_SUCCESS;
}

dal_result op_power_notify(dal_device_handle, uint32_t) { return DAL_SUCCESS; }
dal_result op_noop(dal_device_handle, uint32_t) { return DAL_SUCCESS; }

// Reads the distributor, which knows no polarity: a falling edge reads back as INTC_TRIGGER_RISING
// and a low level as INTC_TRIGGER_HIGH.
dal_result op_get_trigger(dal_device_handle, uint32_t id, uint32_t *out) {
    zvrt::IntLock off;
    if (!valid(id) || out == nullptr) {
        log_line("Interrupt Controller: Invalid interrupt data Could not get the trigger for "
                 "interrupt id %d",
                 static_cast<int>(id));
        return DAL_ERROR;
    }
    *out = hw_is_edge(id) ? INTC_TRIGGER_RISING : INTC_TRIGGER_HIGH;
    return DAL_SUCCESS;
}

// Searches from id 0, so the lowest id wins if a name occurs twice. Only configured interrupts
// have a name.
dal_result op_id_by_name(dal_device_handle, const char *name, uint32_t *out) {
    if (out == nullptr) return DAL_ERROR;
    *out = INTC_INVALID_ID;
    if (name == nullptr || g_intc.table == nullptr) return DAL_ERROR;
    for (uint32_t id = 0; id < g_intc.count; ++id) {
        const char *n = g_intc.table[id].name;
        if (n != nullptr && std::strcmp(n, name) == 0) {
            *out = id;
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

// Writes its records through log_line; the ulog argument is not used.
dal_result op_log_state(dal_device_handle, void *) {
    if (g_intc.table == nullptr) return DAL_ERROR;
    log_line("Interrupt State log ");
    log_line("This log contains Interrupt state of those interrupts that are either fired (i.e. "
             "Raw hw status shows the interrupt has fired) or enabled");
    for (uint32_t id = 0; id < g_intc.count; ++id) {
        const bool enabled = hw_enabled(id);
        const bool fired = hw_pending(id);
        if (!enabled && !fired) continue;
        log_line("Interrupt: %d Enabled:%d Fired: %d Trigger: %d ", static_cast<int>(id),
                 enabled ? 1 : 0, fired ? 1 : 0, static_cast<int>(g_intc.table[id].trigger));
    }
    return DAL_SUCCESS;
}

// Builds the handler table from the configuration, finds the controller's registers, then resets
// and enables the controller with interrupts off. Missing configuration or memory is fatal.
dal_result intc_init(dal_device_handle h) {
    dal_std_fetch_props(h);
    dal_prop_value v{};
    if (dal_sys_get_property_value(&dal_handle_device(h)->props, "INTERRUPT_CONFIG_DATA", 0, &v) != 0) {
        ERR_FATAL(0, 0, 0);
    }
    const intc_config_data *cfg = static_cast<const intc_config_data *>(v.val.structure);
    g_intc.config = cfg;
    // Zeroed, so every entry starts without handler, name or flags; the loops below fill in only
    // what differs.
    irq_entry *table = static_cast<irq_entry *>(sys_calloc(cfg->count, sizeof(irq_entry)));
    if (table == nullptr) ERR_FATAL(cfg->count, 0, 0);
    for (uint32_t id = 0; id < cfg->count; ++id) {
        table[id].priority = INTC_DEFAULT_PRIORITY;
        table[id].trigger = INTC_TRIGGER_HIGH;
    }
    for (const intc_config_irq *c = cfg->irqs; c->id != INTC_INVALID_ID; ++c) {
        // Configured ids at or above the count have no table entry and are skipped.
        if (c->id >= cfg->count) continue;
        table[c->id].priority = c->priority;
        table[c->id].name = c->name;
    }

    uint32_t base = cfg->controller->base;
    dal_device_handle hwio = nullptr;
    // If the mapping device cannot be attached, the physical base is used as it is; once attached,
    // a base it does not know is fatal.
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) == DAL_SUCCESS) {
        uint32_t mapped = 0;
        if (hwio_map_region_by_address(hwio, base, &mapped) != DAL_SUCCESS) ERR_FATAL(base, 0, 0);
        base = mapped;
        dal_device_detach(hwio);
    }
    g_intc.dist = base + cfg->controller->dist_offset;
    g_intc.cpu = base + cfg->controller->cpu_offset;

    {
        zvrt::IntLock off;
        // The table is filled before it is published here, and the dispatcher is registered only
        // after that, so dispatch does not see a half-built entry.
        g_intc.count = cfg->count;
        g_intc.table = table;
        // The kernel's interrupt entry acknowledges and ends each interrupt;
        // this device only runs the handlers.
        zvrt_irq_dispatcher_register(intc_dispatch);
        // The low 5 bits give the number of lines in blocks of 32, less one: a value of 7 means (7
        // + 1) * 32 = 256. This can differ from the configured count, and the loops below go by
        // the hardware.
        const uint32_t lines = ((in_dword(g_intc.dist + GICD_TYPER) & 0x1Fu) + 1) * 32;
        // All 32 bits of each clear-pending word, so that no id is left
        // pending from before start-up.
        for (uint32_t i = 0; i < lines / 32; ++i) out_dword(g_intc.dist + GICD_ICPENDR + 4 * i, ~0u);
        // Lines stay off until a driver registers or enables them, so nothing fires without an
        // owner when the controller is switched on below.
        for (uint32_t id = 0; id < lines; ++id) hw_disable(id);
        if (cfg->grouping == 1) {
            out_dword(g_intc.dist + GICD_CTLR, 3);
            out_dword(g_intc.cpu + GICC_CTLR, 3);
        } else {
            out_dword(g_intc.dist + GICD_CTLR, 1);
            out_dword(g_intc.cpu + GICC_CTLR, 1);
        }
        // The lowest priority mask, which lets through every priority below 255; a mask of 0 would
        // block them all.
        out_dword(g_intc.cpu + GICC_PMR, 255);
    }
    // The wake-up controller's way back into this device. The lambda passes priority 0, so the
    // interrupt keeps the priority it has. The table is static, as only its address is handed
    // over.
    static constexpr mpmint_controller_ops kWakeupOps = {
        intc_map_mpm, intc_trigger,
        [](dal_device_handle dev, uint32_t id, void (*isr)(void *), void *ctx, uint32_t trigger) {
            return intc_register_isr(dev, id, isr, ctx, INTC_FLAGS(0, trigger));
        }};
    mpmint_controller_register(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &kWakeupOps);
    return DAL_SUCCESS;
}

// The last client gone: the table goes, and interrupts are ignored until a
// new first attach programs the controller again.
dal_result intc_deinit(dal_device_handle) {
    irq_entry *table;
    {
        // The pointer and the count change together with interrupts off, so dispatch sees either
        // the whole table or none. The memory is freed after the lock, when nothing here refers to
        // it any more.
        zvrt::IntLock off;
        table = g_intc.table;
        g_intc.table = nullptr;
        g_intc.count = 0;
    }
    sys_free(table);
    return DAL_SUCCESS;
}

// Declared ahead because k_iface and this function refer to each other.
dal_result intc_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Slots are filled by position, so the order must match dal_intc_interface. op_clear appears
// twice, for clear and clear_again.
constexpr dal_intc_interface k_iface = {
    {intc_attach, dal_std_detach, intc_init, intc_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_register, op_unregister, op_clear, op_enable, op_disable, op_trigger, op_clear,
    op_pending_status, op_unsupported, op_set_trigger, op_is_pending, op_is_enabled,
    op_map_mpm, op_any_pending, op_power_notify, op_noop, op_get_trigger, op_id_by_name,
    op_log_state,
};

dal_result intc_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g_intc.drv, nullptr, &g_intc.dev, sizeof(intc_dev),
                                &g_intc.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_INTERRUPT_CONTROLLER};

const dal_intc_interface *iface(dal_device_handle h) { return dal_local_iface<dal_intc_interface>(h); }

}  // namespace

extern "C" {

const dal_driver_info dal_intc_driver_info = {intc_attach, 1, k_ids};

// Called by the kernel's interrupt entry, not through a handle. Null table or an id beyond it
// answers 0 and leaves the line alone.
uint32_t intc_dispatch(uint32_t id) {
    if (g_intc.table == nullptr || id >= g_intc.count) return 0;
    const irq_entry &e = g_intc.table[id];
    if (e.isr != nullptr) {
        e.isr(e.ctx);
        return 0;
    }
    // Without a handler nobody would quiet the source, and a level interrupt would fire again at
    // once.
    hw_disable(id);
    return 1;
}

void intc_log_hook_set(intc_log_hook hook) { g_intc.hook = hook; }

// Expands to the whole body of a wrapper: it needs a handle named h and at least one argument
// after the operation. A handle without an interface gives DAL_ERROR.
#define INTC_CALL(op, ...)                                \
    const dal_intc_interface *i = iface(h);               \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result intc_register_isr(dal_device_handle h, uint32_t id, intc_isr isr, void *ctx, uint32_t flags) {
    INTC_CALL(register_isr, id, isr, ctx, flags);
}
dal_result intc_unregister_isr(dal_device_handle h, uint32_t id) { INTC_CALL(unregister_isr, id); }
dal_result intc_clear(dal_device_handle h, uint32_t id) { INTC_CALL(clear, id); }
dal_result intc_enable(dal_device_handle h, uint32_t id) { INTC_CALL(enable, id); }
dal_result intc_disable(dal_device_handle h, uint32_t id) { INTC_CALL(disable, id); }
dal_result intc_trigger(dal_device_handle h, uint32_t id) { INTC_CALL(trigger, id); }
dal_result intc_pending_status(dal_device_handle h, uint32_t id) { INTC_CALL(pending_status, id); }
dal_result intc_set_trigger(dal_device_handle h, uint32_t id, uint32_t trigger) { INTC_CALL(set_trigger, id, trigger); }
dal_result intc_is_pending(dal_device_handle h, uint32_t id, uint32_t *out) { INTC_CALL(is_pending, id, out); }
dal_result intc_is_enabled(dal_device_handle h, uint32_t id, uint32_t *out) { INTC_CALL(is_enabled, id, out); }
dal_result intc_map_mpm(dal_device_handle h, uint32_t id, uint32_t mpm_line) { INTC_CALL(map_mpm, id, mpm_line); }
dal_result intc_any_pending(dal_device_handle h, uint32_t *out) { INTC_CALL(any_pending, out); }
dal_result intc_get_trigger(dal_device_handle h, uint32_t id, uint32_t *out) { INTC_CALL(get_trigger, id, out); }
dal_result intc_id_by_name(dal_device_handle h, const char *name, uint32_t *out) { INTC_CALL(id_by_name, name, out); }
dal_result intc_log_state(dal_device_handle h, void *ulog) { INTC_CALL(log_state, ulog); }

}  // extern "C"
