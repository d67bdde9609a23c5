// Application interface of the GPIO interrupts, for kernel callers and user
// modules.
#include "zvapi_gpioint.h"

#include "txm_module.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

namespace {

// A handler registered through this interface; a module's runs through its
// callback object's trampoline, and only that module may act on the GPIO.
struct registration {
    // Null means the GPIO is free in this table. For a module's registration it holds module_isr,
    // never the module's own address.
    gpioint_isr handler;
    // Set only once the driver has accepted the handler, so the ownership check and the stop hook
    // skip slots still being filled.
    bool by_module;
    txm_module_instance *owner;
    zvrt_callback_trampoline trampoline;
    uint32_t context;
};

struct zvapi_state {
    bool ready;
    dal_device_handle h;
    // Indexed by GPIO number. module_isr recovers the number from a slot's position, so entries
    // must not be moved or compacted.
    registration regs[GPIOINT_GPIOS];
};

zvapi_state g_api;

int32_t result(dal_result r) { return r == DAL_SUCCESS ? ZVAPI_GPIOINT_OK : ZVAPI_GPIOINT_FAILED; }

// The context is the GPIO's slot in g_api.regs, so pointer subtraction gives its number:
// &g_api.regs[12] yields 12. A cleared slot has a null trampoline, and an interrupt that finds one
// does nothing.
void module_isr(void *ctx) {
    const registration &r = *static_cast<const registration *>(ctx);
    const uint32_t gpio = uint32_t(&r - g_api.regs);
    if (r.trampoline != nullptr) r.trampoline(gpio, r.context, 0, 0, 0, 0, 0, 0);
}

// Configures a callback object for the module's handler, fills the slot, then registers module_isr
// through the kernel entry point, which records the handler.
int32_t register_for_module(uint32_t gpio, uint32_t callback, uint32_t context, uint32_t trigger) {
    if (!g_api.ready) return ZVAPI_GPIOINT_FAILED;
    if (trigger > GPIOINT_TRIGGER_DUAL_EDGE) return ZVAPI_GPIOINT_BAD_ARGUMENT;
    if (gpio >= GPIOINT_GPIOS) return ZVAPI_GPIOINT_FAILED;
    zvrt_callback_trampoline tramp = nullptr;
    const int32_t r =
        zvrt_zvapi_callback_configure(ZVAPI_GPIOINT_CALLBACK_ID, gpio, 0, 0, callback, &tramp, 0);
    if (r == ZVRT_CALLBACK_NOT_MODULE_MEMORY) return ZVAPI_GPIOINT_BAD_ARGUMENT;
    txm_module_instance *caller = txm_module_current();
    if (r != 0 || tramp == nullptr || caller == nullptr) return ZVAPI_GPIOINT_FAILED;
    registration &reg = g_api.regs[gpio];
    // Must come before the slot is written: going on with a taken GPIO would overwrite its
    // holder's trampoline and owner, and the failure path below would then wipe them.
    if (reg.handler != nullptr) return ZVAPI_GPIOINT_FAILED;
    {
        // Filled before registration because the interrupt may fire as soon as the driver accepts
        // module_isr, which reads these fields.
        zvrt::IntLock off;
        reg.trampoline = tramp;
        reg.context = context;
        reg.owner = caller;
    }
    const int32_t rc = zvapi_GPIOINT_Register_Interrupt(gpio, module_isr, &reg, trigger);
    if (rc == ZVAPI_GPIOINT_OK) {
        reg.by_module = true;
    } else {
        zvrt::IntLock off;
        // The handler was null on entry, so clearing the whole slot discards only what this call
        // wrote.
        reg = registration{};
    }
    return rc;
}

// The calling module registered the GPIO.
bool module_owns(uint32_t gpio) {
    if (gpio >= GPIOINT_GPIOS || !g_api.regs[gpio].by_module) return false;
    txm_module_instance *caller = txm_module_current();
    return caller != nullptr && g_api.regs[gpio].owner == caller;
}

// A stopping module's GPIOs are let go: its callback objects are gone with
// it, and a slot they free may already serve another module. Runs under the
// manager's mutex, after the module's threads are gone.
void on_module_stop(txm_module_instance *m) {
    for (uint32_t gpio = 0; gpio < GPIOINT_GPIOS; ++gpio) {
        registration &reg = g_api.regs[gpio];
        // Kernel registrations have by_module false and outlive any module.
        if (!reg.by_module || reg.owner != m) continue;
        // Deregistration comes before clearing because the driver is given the recorded handler.
        // The lock below is taken anew for each released GPIO, not held over the whole scan.
        gpioint_deregister_isr(g_api.h, gpio, reg.handler);
        zvrt::IntLock off;
        reg = registration{};
    }
}

}  // namespace

extern "C" {

// Empties the table, so it must run before any registration. Until the attach succeeds, the other
// calls return ZVAPI_GPIOINT_FAILED or ZVAPI_GPIOINT_BAD_ARGUMENT.
void zvapi_gpioint(void) {
    g_api = zvapi_state{};
    g_api.ready = dal_device_attach(DAL_DEVICE_ID_GPIOINT, &g_api.h) == DAL_SUCCESS;
    txm_module_stop_hook_add(on_module_stop);
}

// Leaves by_module false, so a GPIO registered directly by the kernel stays out of modules' reach.
// The trigger is checked before the GPIO: trigger 5 is a bad argument even with a GPIO out of
// range.
int32_t zvapi_GPIOINT_Register_Interrupt(uint32_t gpio, gpioint_isr callback, void *context,
                                         uint32_t trigger) {
    if (!g_api.ready) return ZVAPI_GPIOINT_FAILED;
    if (trigger > GPIOINT_TRIGGER_DUAL_EDGE) return ZVAPI_GPIOINT_BAD_ARGUMENT;
    if (gpio >= GPIOINT_GPIOS || callback == nullptr) return ZVAPI_GPIOINT_FAILED;
    const int32_t r = result(gpioint_register_isr(g_api.h, gpio, trigger, callback, context));
    if (r == ZVAPI_GPIOINT_OK) g_api.regs[gpio].handler = callback;
    return r;
}

int32_t zvapi_GPIOINT_Deregister_Interrupt(uint32_t gpio) {
    if (!g_api.ready || gpio >= GPIOINT_GPIOS || g_api.regs[gpio].handler == nullptr)
        return ZVAPI_GPIOINT_FAILED;
    const int32_t r = result(gpioint_deregister_isr(g_api.h, gpio, g_api.regs[gpio].handler));
    // Clears ownership along with the handler, so a second deregistration fails and the stop hook
    // passes over the GPIO. If the driver refuses, the slot is kept.
    if (r == ZVAPI_GPIOINT_OK) g_api.regs[gpio] = registration{};
    return r;
}

// Needs no registration in this table; whether the GPIO is acceptable is left to the driver, whose
// refusal becomes ZVAPI_GPIOINT_FAILED.
int32_t zvapi_GPIOINT_Set_Trigger(uint32_t gpio, uint32_t trigger) {
    if (!g_api.ready) return ZVAPI_GPIOINT_FAILED;
    if (trigger > GPIOINT_TRIGGER_DUAL_EDGE) return ZVAPI_GPIOINT_BAD_ARGUMENT;
    return result(gpioint_set_trigger(g_api.h, gpio, trigger));
}

int32_t zvapi_GPIOINT_Enable_Interrupt(uint32_t gpio) {
    return g_api.ready ? result(gpioint_enable(g_api.h, gpio)) : ZVAPI_GPIOINT_FAILED;
}

int32_t zvapi_GPIOINT_Disable_Interrupt(uint32_t gpio) {
    return g_api.ready ? result(gpioint_disable(g_api.h, gpio)) : ZVAPI_GPIOINT_FAILED;
}

int32_t zvapi_GPIOINT_Trigger_Interrupt(uint32_t gpio) {
    return g_api.ready ? result(gpioint_trigger(g_api.h, gpio)) : ZVAPI_GPIOINT_FAILED;
}

int32_t zvapi_GPIOINT_Is_Interrupt_Pending(uint32_t gpio, uint32_t *pending) {
    if (!g_api.ready) return ZVAPI_GPIOINT_FAILED;
    if (pending == nullptr) return ZVAPI_GPIOINT_BAD_ARGUMENT;
    return result(gpioint_is_pending(g_api.h, gpio, pending));
}

// word0 is the GPIO. word1 depends on the call: the handler's address, the new trigger, or the
// module's address for the pending result. Only registration uses a0 (context) and a1 (trigger).
int32_t zvapi_gpioint_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                               uint32_t a1, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t) {
    if (id == ZVAPI_GPIOINT_REGISTER) return register_for_module(word0, word1, a0, a1);
    // Tested ahead of ownership, so trigger 5 on a GPIO the module does not own reports a bad
    // argument rather than a failure.
    if (id == ZVAPI_GPIOINT_SET_TRIGGER && word1 > GPIOINT_TRIGGER_DUAL_EDGE)
        return ZVAPI_GPIOINT_BAD_ARGUMENT;
    if (!g_api.ready || !module_owns(word0)) return ZVAPI_GPIOINT_FAILED;
    switch (id) {
    case ZVAPI_GPIOINT_DEREGISTER: return zvapi_GPIOINT_Deregister_Interrupt(word0);
    case ZVAPI_GPIOINT_SET_TRIGGER: return zvapi_GPIOINT_Set_Trigger(word0, word1);
    case ZVAPI_GPIOINT_ENABLE: return zvapi_GPIOINT_Enable_Interrupt(word0);
    case ZVAPI_GPIOINT_DISABLE: return zvapi_GPIOINT_Disable_Interrupt(word0);
    case ZVAPI_GPIOINT_TRIGGER: return zvapi_GPIOINT_Trigger_Interrupt(word0);
    case ZVAPI_GPIOINT_IS_PENDING: {
        // The driver writes to a kernel local, and zvrt_copy_to_user delivers it to the module's
        // address. If the query fails, nothing is copied.
        uint32_t pending = 0;
        const int32_t r = zvapi_GPIOINT_Is_Interrupt_Pending(word0, &pending);
        if (r != ZVAPI_GPIOINT_OK) return r;
        return zvrt_copy_to_user(word1, sizeof pending, &pending, sizeof pending) == 0
                   ? ZVAPI_GPIOINT_OK
                   : ZVAPI_GPIOINT_BAD_ARGUMENT;
    }
    default: return ZVAPI_GPIOINT_FAILED;
    }
}

}  // extern "C"
