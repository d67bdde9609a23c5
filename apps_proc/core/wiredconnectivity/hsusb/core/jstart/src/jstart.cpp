// Start and stop of the USB device stack.
#include <string.h>

#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "jstart.h"
#include "jstart_internal.h"

namespace jstart {

namespace {

// What a start has done so far; a failure undoes it, last step first.
struct Progress {
    // Also set when there are no controllers and nothing was allocated, which is why undo tests
    // the pointer as well.
    bool kinds = false;
    bool drivers = false;
    bool core = false;
    bool hardware = false;
    // When an enable fails this is the index of the failing controller: a failure at 2 makes undo
    // visit 1 and 0, not 2 itself.
    uint32_t cores_enabled = 0;   // controllers walked by the enable step
};

bool is_device_kind(uint8_t kind) {
    // Decides whether the device core is started at all. It is wider than enabled_at_start: a lone
    // JSLAVE_CONTROLLER_DEVICE_4 brings the core up but is not enabled by the start.
    return kind == JSLAVE_CONTROLLER_USB3_DEVICE || kind == JSLAVE_CONTROLLER_DEVICE_3 ||
           kind == JSLAVE_CONTROLLER_DEVICE_4;
}

// Kinds 2 and 3 with a core type are enabled at start.
bool enabled_at_start(const jslave_controller &c) {
    return (c.kind == JSLAVE_CONTROLLER_USB3_DEVICE || c.kind == JSLAVE_CONTROLLER_DEVICE_3) &&
           c.params != nullptr && c.params->core_type != 0;
}

int run_driver_tables() {
    for (uint32_t i = 0; i < g.registration_count; ++i) {
        jdriver_registration &r = g.registrations[i];
        if (r.reg == nullptr) continue;
        const int rc = r.reg();
        if (rc != 0) return rc;
        // Set only after success, so when entry 2 fails jdrivers_uninit unregisters 1 and 0 but
        // not 2.
        r.registered = 1;
    }
    for (const jdriver_init_fn *fn = g.init_table; fn != nullptr && *fn != nullptr; ++fn) {
        const int rc = (*fn)();
        if (rc != 0) return rc;
    }
    return 0;
}

// The OS bus layer's hardware: a controller device for each of its cores,
// attached to the controller driver of the core's key.
int hw_init() {
    const uint32_t cores = hsu_os_core_count();
    // Cores beyond kMaxControllers get no device, as g.hw has no slot for them.
    for (uint32_t i = 0; i < cores && i < kMaxControllers; ++i) {
        const hsu_os_core_entry *e = hsu_os_core_get(i);
        // The core index itself travels in the pointer argument, so core 0 arrives as null and
        // drivers must not read that as a missing argument. A failed attach leaves the slot null,
        // and hw_uninit then skips it.
        const int rc = add_generic_controller_ex(e->driver_key, reinterpret_cast<void *>(uintptr_t{i}), &g.hw[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

void hw_uninit() {
    for (uint32_t i = kMaxControllers; i-- > 0;) {
        if (g.hw[i] == nullptr) continue;
        remove_generic_controller_ex(g.hw[i]);
        g.hw[i] = nullptr;
    }
}

// Enabled cores from the last to the first, then the hardware, the core,
// the drivers, the list and the OS layer.
void undo(const Progress &p) {
    for (uint32_t i = p.cores_enabled; i-- > 0;) {
        const jslave_controller &c = g.controllers[i];
        // The count includes controllers the enable step passed over, so the same test is repeated
        // to disable just those that were enabled.
        if (enabled_at_start(c)) jslave_disable(c.index);
    }
    // Hardware goes before the drivers, because detaching calls through driver records that
    // jdrivers_uninit frees.
    if (p.hardware) hw_uninit();
    if (p.core) core_uninit();
    if (p.drivers) jdrivers_uninit();
    if (p.kinds && g.kinds != nullptr) {
        JOS_FREE(g.kinds);
        g.kinds = nullptr;
    }
    jos_uninit();
}

}  // namespace

}  // namespace jstart

using jstart::g;

extern "C" {

void jstart_set_driver_tables(jdriver_registration *registrations, uint32_t count,
                              const jdriver_init_fn *init_table) {
    g.registrations = registrations;
    g.registration_count = registrations != nullptr ? count : 0;
    g.init_table = init_table;
    // Marks even null tables as a deliberate choice, so jstart_stack does not put the system's
    // tables in their place.
    g.tables_set = true;
}

int jstart_stack(const jstart_args *args) {
    jos_debug_levels_reset();
    if (args == nullptr) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, no_arguments");
        return HSU_OS_EINVAL;
    }
    if (!g.tables_set)
        jstart_set_driver_tables(jstart::system_registrations, jstart::system_registration_count,
                                 jstart::system_init_table);
    // Comes before the first JOS_MALLOC. A failure here returns directly, since there is nothing
    // for undo to take back yet.
    int rc = jos_init(args->pools);
    if (rc != 0) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, err_start_jos, rc %u", rc);
        return rc;
    }
    jstart::Progress p;
    const uint8_t count = args->controller_count <= jstart::kMaxControllers
                              ? args->controller_count
                              : uint8_t(jstart::kMaxControllers);
    g.controller_count = count;
    // Clears what an earlier start left behind; hw_uninit treats every non-null slot as an
    // attached device.
    memset(g.controllers, 0, sizeof g.controllers);
    memset(g.hw, 0, sizeof g.hw);
    bool device_kind = false;
    // Runs once; each break leads to the shared exit below, where rc chooses between success and
    // undo.
    do {
        g.kinds = count != 0 ? static_cast<uint8_t *>(JOS_MALLOC(count)) : nullptr;
        if (count != 0 && g.kinds == nullptr) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, failed_storing_init_options");
            rc = HSU_OS_ENOMEM;
            break;
        }
        p.kinds = true;
        for (uint8_t i = 0; i < count; ++i) {
            // The entry is copied, but its params pointer still refers to the caller's data, which
            // is read again at stop and so must live as long as the stack.
            g.controllers[i] = args->controllers[i];
            g.kinds[i] = args->controllers[i].kind;
            device_kind = device_kind || jstart::is_device_kind(g.kinds[i]);
        }
        p.drivers = true;   // what registered before a failure is unloaded too
        if ((rc = jstart::run_driver_tables()) != 0) break;
        if (device_kind) {
            if ((rc = core_init(g.controllers, count)) != 0) {
                HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, err_start_slave, rc %u", rc);
                break;
            }
            p.core = true;
        }
        p.hardware = true;   // devices attached before a failure are removed too
        if ((rc = jstart::hw_init()) != 0) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, err_running_hw_init, rc %u", rc);
            break;
        }
        for (; p.cores_enabled < count; ++p.cores_enabled) {
            const jslave_controller &c = g.controllers[p.cores_enabled];
            if (!jstart::enabled_at_start(c)) continue;
            if ((rc = jslave_enable(c.index)) != 0) {
                HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, err_running_jslave_enable, core %u, rc %u", c.index, rc);
                // Leaves only the for loop, before the counter moves on; rc then carries the
                // failure to the exit.
                break;
            }
        }
    } while (false);
    if (rc == 0) {
        g.started = true;
        return 0;
    }
    jstart::undo(p);
    HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, err_start_stack, rc %u", rc);
    return rc;
}

void jstop_stack(void) {
    // Makes a stop without a successful start, or a second stop, do nothing.
    if (!g.started) return;
    for (uint32_t i = g.controller_count; i-- > 0;) {
        const jslave_controller &c = g.controllers[i];
        if (jstart::enabled_at_start(c)) jslave_disable(c.index);
    }
    jstart::hw_uninit();
    core_uninit();
    jdrivers_uninit();
    if (g.kinds != nullptr) {
        JOS_FREE(g.kinds);
        g.kinds = nullptr;
    }
    jos_uninit();
    // Taken after everything has been released, so that memory in normal use does not show up as a
    // leak.
    jos_mem_leak_dump();
    g.started = false;
}

}  // extern "C"
