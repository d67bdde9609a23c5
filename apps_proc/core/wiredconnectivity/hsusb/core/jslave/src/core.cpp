// The device core: core contexts, registration of the controller driver and
// of the function drivers, interface numbering, enable and disable, bus
// events from the controller driver, permission to enumerate and
// reconfiguration.
#include <string.h>

#include <initializer_list>

#include "core_internal.h"
#include "err.h"
#include "hsu_lpm.h"
#include "hsu_os_bus.h"
#include "hsu_vregmgr.h"

namespace jslave {

// The state shared by all the cores: the array core_init allocates, its length, and the flag
// without which core_register_dcd refuses. Pointers to cores handed out elsewhere point into this
// array, so they end with core_uninit.
Registry g;

namespace {

// Filled by position, so the order must match the fields of core_dcd_callbacks. Events without a
// handler here stay null.
const core_dcd_callbacks kCallbacks = {
    core_handle_ep0, core_disconnect, nullptr, core_suspend, core_resume, nullptr, core_enable, core_disable,
};

// Null comes back both for a null source and for lack of memory, so a caller that needs to know
// compares the copy with the source.
char *copy_string(const char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(JOS_MALLOC(uint32_t(n)));
    if (p != nullptr) memcpy(p, s, n);
    return p;
}

void free_string(const char *s) {
    if (s != nullptr) JOS_FREE(const_cast<char *>(s));
}

// Deep copies of the device information and the configuration parameters,
// so that callers' records need not outlive the call. False without memory
// (what was copied is freed).
bool copy_device_info(core_device_info *dst, const core_device_info *src) {
    *dst = src != nullptr ? *src : core_device_info{};
    // The assignment above also copied the caller's pointers. They are cleared before the copying,
    // so that what ends up in dst belongs to dst and free_device_info can't free the caller's
    // strings.
    dst->product = dst->manufacturer = dst->serial_number = dst->config_string = nullptr;
    if (src == nullptr) return true;
    dst->product = copy_string(src->product);
    dst->manufacturer = copy_string(src->manufacturer);
    dst->serial_number = copy_string(src->serial_number);
    dst->config_string = copy_string(src->config_string);
    // Missing memory shows as a null copy of a string that wasn't null. The copies that did
    // succeed are left in dst, and the callers release them: core_init through core_uninit,
    // core_reconfig through free_device_info.
    return (src->product == nullptr || dst->product != nullptr) &&
           (src->manufacturer == nullptr || dst->manufacturer != nullptr) &&
           (src->serial_number == nullptr || dst->serial_number != nullptr) &&
           (src->config_string == nullptr || dst->config_string != nullptr);
}

// The record is emptied afterwards, so freeing it a second time does nothing. The record itself
// stays with the caller.
void free_device_info(core_device_info *info) {
    free_string(info->product);
    free_string(info->manufacturer);
    free_string(info->serial_number);
    free_string(info->config_string);
    *info = core_device_info{};
}

// The count must be the one the array was built with, or less while it is still being built. A
// null array is accepted.
void free_config_params(core_config_param *params, uint8_t count) {
    if (params == nullptr) return;
    for (uint8_t i = 0; i < count; ++i) {
        if (params[i].fds != nullptr) JOS_FREE(const_cast<core_fd_entry *>(params[i].fds));
        free_string(params[i].config_string);
    }
    JOS_FREE(params);
}

// 0, or -12 with the messages of the reconfiguration's copies.
int copy_config_params(const core_device_params *p, core_config_param **out) {
    *out = nullptr;
    // No configurations is a success with a null array, so callers must take the result from the
    // return value and not from the pointer.
    if (p->config_count == 0 || p->configs == nullptr) return 0;
    auto *params = static_cast<core_config_param *>(JOS_MALLOC(sizeof(core_config_param) * p->config_count));
    if (params == nullptr) {
        CORE_LOG("CORE, failed_allocate_new config_param array");
        return HSU_OS_ENOMEM;
    }
    for (uint8_t i = 0; i < p->config_count; ++i) {
        const core_config_param &src = p->configs[i];
        params[i] = src;
        // The caller's pointer is cleared before this entry's allocation can fail. Cleanup covers
        // i + 1 entries, so a failure at i = 1 frees entries 0 and 1 and leaves the unfilled rest
        // alone.
        params[i].fds = nullptr;
        params[i].config_string = copy_string(src.config_string);
        if (src.fd_count != 0) {
            auto *fds = static_cast<core_fd_entry *>(JOS_MALLOC(uint32_t(sizeof(core_fd_entry) * src.fd_count)));
            if (fds == nullptr) {
                CORE_LOG("CORE, failed_allocate_new fd_instance array");
                free_config_params(params, uint8_t(i + 1));
                return HSU_OS_ENOMEM;
            }
            memcpy(fds, src.fds, sizeof(core_fd_entry) * src.fd_count);
            params[i].fds = fds;
        }
    }
    *out = params;
    return 0;
}

// The class drivers' inits, given by the USB start-up before the stack
// starts (the class drivers sit above the core).
core_class_inits g_class_inits;

// An init that was not supplied is an error and not a skip, so a configuration that names an
// absent class driver can't come up without it.
int class_init(int (*init)(core_ctx *), core_ctx *core, uint8_t type) {
    if (init != nullptr) return init(core);
    CORE_LOG("CORE, no_class_driver_for_FD_type %u", type);
    return HSU_OS_EINVAL;
}

// Runs the driver's init once per requested instance. A vendor function brings its own init, and
// the other types use the table given through core_set_class_inits. The init runs while
// in_config_build is set, which is when core_register_fd accepts a driver.
int init_fd(core_ctx *core, const core_fd_entry &e) {
    for (uint8_t i = 0; i < e.count; ++i) {
        int rc;
        switch (e.type) {
        case DEVICE_TYPE_ACM: rc = class_init(g_class_inits.acm, core, e.type); break;
        case DEVICE_TYPE_ECM: rc = class_init(g_class_inits.ecm, core, e.type); break;
        case DEVICE_TYPE_OBEX: rc = class_init(g_class_inits.obex, core, e.type); break;
        case DEVICE_TYPE_VENDOR:
            if (e.init == nullptr) {
                CORE_LOG("CORE, got_DEVICE_TYPE_VENDOR_with_no_init_callback");
                return HSU_OS_EINVAL;
            }
            rc = e.init(core);
            break;
        default:
            CORE_LOG("CORE, unknown_FD_type %u", e.type);
            rc = HSU_OS_EINVAL;
            break;
        }
        // The first failure stops the rest. Instances that did register stay in the list, and
        // init_fds takes them down through uninit_fds.
        if (rc != 0) return rc;
    }
    return 0;
}

// Per-interface arrays of every configuration, interfaces numbered.
int register_finish(core_ctx *core) {
    // Needs the complete driver lists, so init_fds sets this state only after every configuration
    // has been built.
    if (core->state != CORE_FD_CONFIGURED) {
        CORE_LOG("CORE, called_before_CORE_FD_CONFIGURED, state %u", core->state);
        return -1;
    }
    for (uint8_t c = 0; c < core->config_list_count; ++c) {
        Config &cfg = core->configs[c];
        if (cfg.iface_count == 0) continue;
        cfg.ifaces = static_cast<Iface *>(JOS_MALLOC(sizeof(Iface) * cfg.iface_count));
        if (cfg.ifaces == nullptr) {
            // The arrays of earlier configurations are freed and their pointers cleared, because
            // free_config_list will go over the same configurations and would free them again.
            for (uint8_t k = 0; k < c; ++k) {
                if (core->configs[k].ifaces != nullptr) JOS_FREE(core->configs[k].ifaces);
                core->configs[k].ifaces = nullptr;
            }
            return HSU_OS_ENOMEM;
        }
        // Counts through all functions of the configuration: drivers with 2 and 1 interfaces take
        // positions 0, 1 and 2. It starts again at 0 for the next configuration.
        uint8_t running = 0;
        for (FdRecord *fd = cfg.fds; fd != nullptr; fd = fd->next) {
            for (uint8_t k = 0; k < fd->desc->iface_count; ++k, ++running) {
                core_interface &ifc = fd->desc->ifaces[k];
                if (ifc.number == CORE_IFACE_NUMBER_AUTO) {
                    // Numbers come either all from the core or all from the drivers, as
                    // fd_numbering says. An interface that doesn't fit the chosen way is a fatal
                    // error, since mixed numbering could give two interfaces the same number.
                    if (core->fd_numbering) ERR_FATAL(running, c, 0);
                    // Written into the driver's own description, so a description that is
                    // registered again must be set back to CORE_IFACE_NUMBER_AUTO first.
                    ifc.number = running;
                } else if (!core->fd_numbering) {
                    ERR_FATAL(ifc.number, running, c);
                }
                Iface &out = cfg.ifaces[running];
                out = Iface{};
                out.request = ifc.request;
                out.number = ifc.number;
                // Position within the function, not in the configuration. build_config writes the
                // association descriptor where it is 0.
                out.position = k;
                out.fd = fd;
                out.iface = &ifc;
                out.cur_alt = &ifc.alts[0];
                ifc.cur_alt = 0;
            }
        }
        // Interfaces in number order, whatever order their drivers came in.
        for (uint8_t i = 1; i < cfg.iface_count; ++i)
            for (uint8_t j = i; j > 0 && cfg.ifaces[j - 1].number > cfg.ifaces[j].number; --j) {
                // Insertion sort by swapping whole records, so links to driver and interface move
                // with the number. This order is also the order in which build_config describes
                // the interfaces, and with numbers running from 0 it makes the position equal to
                // the number.
                Iface t = cfg.ifaces[j];
                cfg.ifaces[j] = cfg.ifaces[j - 1];
                cfg.ifaces[j - 1] = t;
            }
    }
    core->state = CORE_REGISTERED;
    return 0;
}

// Frees the lists and arrays but doesn't call the drivers; uninit_fds does that first, while the
// records still exist. The drivers' descriptions are not freed, as they belong to the drivers.
void free_config_list(core_ctx *core) {
    if (core->configs == nullptr) return;
    for (uint8_t c = 0; c < core->config_list_count; ++c) {
        Config &cfg = core->configs[c];
        if (cfg.ifaces != nullptr) JOS_FREE(cfg.ifaces);
        for (FdRecord *fd = cfg.fds; fd != nullptr;) {
            // Read before the record is freed, since the link is part of it.
            FdRecord *next = fd->next;
            JOS_FREE(fd);
            fd = next;
        }
    }
    JOS_FREE(core->configs);
    core->configs = nullptr;
    core->config_list_count = 0;
}

// The index is the place in the array, not the controller's own index, for which
// core_of_controller exists. Null when out of range or before core_init.
core_ctx *core_at(uint8_t core_index) {
    return g.cores != nullptr && core_index < g.count ? &g.cores[core_index] : nullptr;
}

void present_again(core_ctx *core) {
    if (core->dcd_ops != nullptr && core->dcd_ops->vbus_connect != nullptr) core->dcd_ops->vbus_connect(core->dcd);
}

// Carries out what core_reconfig prepared. The old configuration is closed and taken down, the new
// one built from new_params, and the device is then presented to the host again. A failure skips
// the presenting and reaches the caller through the callback.
void core_reconfig_task(void *arg) {
    auto *core = static_cast<core_ctx *>(arg);
    // Comes first because it frees by the old config_count, which is overwritten a few steps
    // further on.
    free_params(core);
    core->config_params = core->new_params.configs != nullptr
                              ? const_cast<core_config_param *>(core->new_params.configs)
                              : nullptr;
    core->config_count = core->new_params.config_count;
    core->full_speed_only = core->new_params.full_speed_only;
    core->handlers = core->new_params.handlers;
    core->fd_numbering = core->new_params.fd_numbering;
    // The array now belongs to config_params. Without the clearing, core_unregister_dcd would free
    // it a second time.
    core->new_params.configs = nullptr;
    // Done while the old configurations still exist, before uninit_fds frees them.
    chp9_handle_set_configuration(core, 0);
    // The table points into the old device information and configuration strings, so it is emptied
    // before the new drivers add theirs.
    clear_strings(core);
    uninit_fds(core);
    int rc = init_fds(core);
    if (rc == 0) {
        // The old information is given up only after the new functions came up. By now the string
        // table no longer points to it.
        free_device_info(&core->device_info);
        // The strings change owner with this copy, so afterwards only the record that carried them
        // is freed, not the strings.
        core->device_info = *core->new_params.device_info;
        JOS_FREE(const_cast<core_device_info *>(core->new_params.device_info));
        core->new_params.device_info = nullptr;
        // uninit_fds and init_fds have changed the state, so the saved one decides. A core that
        // was enabled or beyond, such as suspended, comes back as enabled with its strings
        // registered again; a lower state is restored as it was.
        if (core->saved_state >= CORE_ENABLED) {
            register_device_strings(core);
            core->state = CORE_ENABLED;
        } else {
            core->state = core->saved_state;
        }
        present_again(core);
    }
    // Cleared before the callback, so that the callback may itself ask for another
    // reconfiguration.
    core->reconfig_in_progress = 0;
    if (core->reconfig_cb != nullptr) core->reconfig_cb(core->reconfig_arg, rc);
}

}  // namespace

// Controller index and place in the array can differ, because host controllers get no core: with a
// host at index 0 and a device at index 1, core 0 has controller index 1.
core_ctx *core_of_controller(uint8_t controller_index) {
    for (uint8_t i = 0; g.cores != nullptr && i < g.count; ++i)
        if (g.cores[i].controller_index == controller_index) return &g.cores[i];
    return nullptr;
}

// Takes only the plain members. Device information and configurations need deep copies, which have
// their own functions.
void copy_params(core_ctx *core, const core_device_params *p) {
    core->full_speed_only = p->full_speed_only;
    core->config_count = p->config_count;
    core->handlers = p->handlers;
    core->fd_numbering = p->fd_numbering;
}

// Frees by config_count, so call it before that changes. The count itself is left as it is.
void free_params(core_ctx *core) {
    free_config_params(core->config_params, core->config_count);
    core->config_params = nullptr;
}

// curr_config counts from 1, and 0 means that the host hasn't selected a configuration. Null
// covers that and a value past the list.
Config *current_config(core_ctx *core) {
    if (core->curr_config == 0 || core->curr_config > core->config_list_count) return nullptr;
    return &core->configs[core->curr_config - 1];
}

// Searches by interface number in the selected configuration only, so without one there is nothing
// to find.
Iface *find_iface(core_ctx *core, uint8_t number) {
    Config *cfg = current_config(core);
    if (cfg == nullptr || cfg->ifaces == nullptr) return nullptr;
    for (uint8_t i = 0; i < cfg->iface_count; ++i)
        if (cfg->ifaces[i].number == number) return &cfg->ifaces[i];
    return nullptr;
}

// Builds every configuration from config_params by running the driver inits, then numbers the
// interfaces. The state must be CORE_DCD_REGISTERED and the controller's operations must be set,
// because core_register_fd, called from the inits, checks the one and uses the other.
int init_fds(core_ctx *core) {
    // With no configurations one record is still requested, which avoids an allocation of zero
    // bytes whose null result would look like a failure.
    core->configs = static_cast<Config *>(JOS_MALLOC(sizeof(Config) * (core->config_count ? core->config_count : 1)));
    if (core->configs == nullptr) {
        CORE_LOG("CORE, failed_allocating_config_list");
        return HSU_OS_ENOMEM;
    }
    // Set before the inits run, so that uninit_fds can walk the list if one of them fails.
    core->config_list_count = core->config_count;
    for (uint8_t c = 0; c < core->config_count; ++c) {
        const core_config_param &p = core->config_params[c];
        core->curr_config = uint8_t(c + 1);
        // Opens core_register_fd and core_get_available_iface and tells them which configuration
        // they work on, counted from 1 so that 0 can mean that none is being built.
        core->in_config_build = uint8_t(c + 1);
        for (uint32_t f = 0; f < p.fd_count; ++f) {
            const int rc = init_fd(core, p.fds[f]);
            if (rc != 0) {
                CORE_LOG("CORE, failed_init_FD, type %u", p.fds[f].type);
                // Both markers are reset before the cleanup, so nothing can register into a
                // configuration that is being taken down.
                core->in_config_build = 0;
                core->curr_config = 0;
                uninit_fds(core);
                return rc;
            }
        }
        core->configs[c].string_slot =
            p.config_string != nullptr ? core_add_string_descriptor(core, p.config_string, CORE_STRING_CONFIG) : 0;
    }
    core->in_config_build = 0;
    core->curr_config = 0;
    // register_finish refuses any other state, so this has to come before the call.
    core->state = CORE_FD_CONFIGURED;
    const int rc = register_finish(core);
    if (rc != 0) CORE_LOG("CORE, register_finish_failed");
    return rc;
}

// Undoes init_fds and leaves the core ready for another one. It needs the controller's operations
// to free pipes, so dcd_ops must still be set.
void uninit_fds(core_ctx *core) {
    for (uint8_t c = 0; core->configs != nullptr && c < core->config_list_count; ++c) {
        Config &cfg = core->configs[c];
        for (FdRecord *fd = cfg.fds; fd != nullptr; fd = fd->next) {
            for (uint8_t i = 0; i < fd->desc->iface_count; ++i) {
                core_interface &ifc = fd->desc->ifaces[i];
                for (uint8_t a = 0; a < ifc.alt_count; ++a)
                    for (uint8_t p = 0; p < ifc.alts[a].pipe_count; ++p)
                        if (core->dcd_ops->free_pipe != nullptr) core->dcd_ops->free_pipe(core->dcd, &ifc.alts[a].pipes[p]);
            }
            // Called after the driver's pipes were freed, because the loop above reads the pipes
            // from the driver's own description.
            if (fd->ops->uninit != nullptr) fd->ops->uninit(fd->ctx);
        }
        if (cfg.string_slot != 0) core_release_string_descriptor(core, cfg.string_slot);
    }
    free_config_list(core);
    // Back to the state in which core_register_fd accepts drivers, which a reconfiguration relies
    // on.
    core->state = CORE_DCD_REGISTERED;
    core->has_iad = 0;
    // Registration only ever lowers this value, so it has to start at the top again or a slow
    // function would keep limiting the ones that replace it.
    core->max_speed = CORE_SPEED_HIGH;
}

// The slots point to the strings inside device_info, so that information must not be freed while
// they are in use. A missing string gets slot 0, which the device descriptor reports as no string.
void register_device_strings(core_ctx *core) {
    const core_device_info &d = core->device_info;
    core->product_slot = d.product ? core_add_string_descriptor(core, d.product, CORE_STRING_PRODUCT) : 0;
    core->manufacturer_slot =
        d.manufacturer ? core_add_string_descriptor(core, d.manufacturer, CORE_STRING_MANUFACTURER) : 0;
    core->serial_slot = d.serial_number ? core_add_string_descriptor(core, d.serial_number, CORE_STRING_SERIAL) : 0;
}

// Passes the value on to the one registered listener, if there is one.
void notify_config(core_ctx *core, int configured) {
    if (core->config_notify != nullptr) core->config_notify(core->config_notify_arg, configured);
}

// Overwrites the registry without freeing what it points to; core_uninit does the releasing.
void reset() {
    g = Registry{};
}

}  // namespace jslave

using jslave::g;

extern "C" {

// The record is copied, and null clears it. It has to be set before core_register_dcd, which runs
// the inits.
void core_set_class_inits(const core_class_inits *inits) {
    jslave::g_class_inits = inits != nullptr ? *inits : core_class_inits{};
}

// ---- the stack --------------------------------------------------------------------

int core_init(const jslave_controller *controllers, uint8_t count) {
    // Two controllers with the same index couldn't be told apart by core_of_controller, which
    // returns the first match. The check comes before any allocation, so there is nothing to undo.
    for (uint8_t i = 0; i < count; ++i)
        for (uint8_t j = uint8_t(i + 1); j < count; ++j)
            if (controllers[i].index == controllers[j].index) {
                CORE_LOG("CORE, received_duplicated_controller_indices");
                return HSU_OS_EINVAL;
            }
    uint8_t n = 0;
    for (uint8_t i = 0; i < count; ++i)
        if (controllers[i].kind != JSLAVE_CONTROLLER_HOST) ++n;
    // Device controllers beyond the limit get no core; the loop below stops at n. No device
    // controller at all is still a success, with a null array.
    if (n > jslave::kMaxCores) n = jslave::kMaxCores;
    g.cores = n != 0 ? static_cast<core_ctx *>(JOS_MALLOC(sizeof(core_ctx) * n)) : nullptr;
    if (n != 0 && g.cores == nullptr) {
        CORE_LOG("CORE, failed_to_allocate_cores_list");
        return HSU_OS_ENOMEM;
    }
    g.count = n;
    uint8_t k = 0;
    for (uint8_t i = 0; i < count && k < n; ++i) {
        const jslave_controller &c = controllers[i];
        if (c.kind == JSLAVE_CONTROLLER_HOST) continue;
        core_ctx *core = &g.cores[k++];
        memset(core, 0, sizeof *core);
        // k has already moved on, so k - 1 is this core's place in the array: 0 for the first
        // device controller, however many hosts stand before it.
        core->bus_index = k - 1u;
        core->controller_index = c.index;
        core->speed = CORE_SPEED_UNKNOWN;
        core->max_speed = CORE_SPEED_HIGH;
        core->not_configured = 1;
        // Parameters are optional here. A core without them has no configurations until
        // core_reconfig supplies some.
        if (c.params != nullptr) {
            jslave::copy_params(core, c.params);
            if (!jslave::copy_device_info(&core->device_info, c.params->device_info) ||
                jslave::copy_config_params(c.params, &core->config_params) != 0) {
                core_uninit();
                return HSU_OS_ENOMEM;
            }
        }
        // A failure here stops the system, unlike the copies above, whose failure undoes the start
        // and is returned.
        if (jdma_alloc(CORE_EP0_BUFFER_SIZE, 32, &core->ep0_buf, &core->ep0_buf_phys, 0, &core->ep0_buf_dma) != 0)
            ERR_FATAL(CORE_EP0_BUFFER_SIZE, k, 0);
    }
    g.initialised = true;
    return 0;
}

// Each controller driver is unregistered first, because taking down the functions needs the
// parameters, strings and operations that are released after it.
void core_uninit(void) {
    for (uint8_t i = 0; g.cores != nullptr && i < g.count; ++i) {
        core_ctx *core = &g.cores[i];
        if (core->dcd_ops != nullptr) core_unregister_dcd(core);
        jslave::free_params(core);
        jslave::free_device_info(&core->device_info);
        if (core->ep0_buf_dma != nullptr) jdma_free(core->ep0_buf_dma);
    }
    if (g.cores != nullptr) JOS_FREE(g.cores);
    g = jslave::Registry{};
}

int core_register_dcd(jdevice_t dcd, const core_dcd_ops *ops, core_ctx **out) {
    // core_init must have run, since it creates the cores that drivers are matched with.
    if (!g.initialised) {
        CORE_LOG("CORE, attempt_reg_DCD_at_wrong_core_state 0x%02X", 0);
        return -1;
    }
    core_ctx *core = nullptr;
    for (uint8_t i = 0; g.cores != nullptr && i < g.count; ++i)
        if (g.cores[i].dcd_ops == nullptr) {
            // The first core without a driver is taken, so drivers and cores pair up in the order
            // in which the drivers register, not by controller index.
            core = &g.cores[i];
            break;
        }
    if (core == nullptr) {
        CORE_LOG("CORE, core_is_null");
        return HSU_OS_EINVAL;
    }
    *out = core;
    int rc = 0;
    // A block that runs once, so that a break from any step leads to the single cleanup after it.
    do {
        core->ep0_req = core_request_alloc(jslave::kCoreReqSize, nullptr);
        if (core->ep0_req == nullptr) {
            CORE_LOG("CORE, cannot_allocte_mem_for_core_req");
            rc = HSU_OS_ENOMEM;
            break;
        }
        if ((rc = jtask_init(&core->remote_wakeup_task, 0)) != 0) {
            CORE_LOG("CORE, cannot_init_remote_wakeup_task, rc %u", rc);
            break;
        }
        if ((rc = jtask_init(&core->reconfig_task, 0)) != 0) {
            CORE_LOG("CORE, cannot_init_reconfig_task, rc %u", rc);
            break;
        }
        if ((rc = jtask_init(&core->function_wake_task, 0)) != 0) {
            CORE_LOG("CORE, cannot_init_function_wake_tNotification_task, rc %u", rc);
            break;
        }
        // State, handle and operations have to be in place before init_fds, because the function
        // drivers registered inside it check the state and allocate pipes through the operations.
        core->state = CORE_DCD_REGISTERED;
        core->not_configured = 1;
        core->max_speed = CORE_SPEED_HIGH;
        core->has_iad = 0;
        core->dcd = dcd;
        core->dcd_ops = ops;
        if ((rc = jslave::init_fds(core)) != 0) break;
        // Handed over last, so the controller driver gets no way to report bus events until the
        // functions are ready.
        ops->set_core_callbacks(dcd, &jslave::kCallbacks);
    } while (false);
    if (rc != 0) {
        CORE_LOG("CORE, failed");
        // Works for any half-finished start, since it tests each resource before releasing it. It
        // also clears dcd_ops, which makes the core available again. The core has already been
        // stored in *out, so callers must go by the return value.
        core_unregister_dcd(core);
    }
    return rc;
}

void core_unregister_dcd(core_ctx *core) {
    if (core == nullptr) return;
    // The functions go first, as freeing their pipes needs the controller's operations. If
    // init_fds has already cleaned up after a failure, configs is null and this is skipped.
    if (core->dcd_ops != nullptr && core->configs != nullptr) jslave::uninit_fds(core);
    jslave::clear_strings(core);
    // The loop goes over the addresses of the task pointers, so that each can also be set to null.
    // This comes before new_params is released, because the reconfiguration task reads it.
    for (jtask **t : {&core->remote_wakeup_task, &core->reconfig_task, &core->function_wake_task}) {
        if (*t != nullptr) jtask_uninit(*t);
        *t = nullptr;
    }
    if (core->ep0_long_req != nullptr) {
        core_request_free(core->ep0_long_req);
        core->ep0_long_req = nullptr;
    }
    if (core->ep0_req != nullptr) core_request_free(core->ep0_req);
    core->ep0_req = nullptr;
    // Still set if a reconfiguration was asked for but didn't finish. After a completed one the
    // pointer is null, because the task took the contents over.
    if (core->new_params.device_info != nullptr) {
        jslave::free_device_info(const_cast<core_device_info *>(core->new_params.device_info));
        JOS_FREE(const_cast<core_device_info *>(core->new_params.device_info));
        core->new_params.device_info = nullptr;
    }
    jslave::free_config_params(const_cast<core_config_param *>(core->new_params.configs),
                               core->new_params.config_count);
    core->new_params.configs = nullptr;
    core->dcd = nullptr;
    // Null marks the core as free for the next core_register_dcd.
    core->dcd_ops = nullptr;
    core->state = 0;
}

// ---- function drivers --------------------------------------------------------------

int core_register_fd(core_ctx *core, const core_fd_ops *ops, void *ctx) {
    // Accepted only from inside a driver init that init_fds runs; in_config_build names the
    // configuration the function is added to.
    if (core == nullptr || core->state != CORE_DCD_REGISTERED || core->in_config_build == 0) {
        CORE_LOG("CORE, reg_FD_at_wrong_core_state 0x%02X", core != nullptr ? core->state : 0);
        return -1;
    }
    core_fd_desc *desc = ops != nullptr && ops->get_desc != nullptr ? ops->get_desc(ctx) : nullptr;
    if (desc == nullptr) {
        CORE_LOG("CORE, get_no_pipe_config_from_FD");
        return HSU_OS_EINVAL;
    }
    // Obtained before any pipe is allocated, so running out of memory here leaves nothing to give
    // back to the controller driver.
    auto *fd = static_cast<jslave::FdRecord *>(JOS_MALLOC(sizeof(jslave::FdRecord)));
    if (fd == nullptr) {
        CORE_LOG("CORE, cannot_alloc_memory_for_FD_structure");
        return HSU_OS_ENOMEM;
    }
    jslave::Config &cfg = core->configs[core->in_config_build - 1];
    for (uint8_t i = 0; i < desc->iface_count; ++i) {
        core_interface &ifc = desc->ifaces[i];
        // Gives the number register_finish will assign later, since both count in order of
        // registration. With 2 interfaces already there, a driver bringing two more gets 2 and 3.
        const uint8_t number = ifc.number == CORE_IFACE_NUMBER_AUTO ? uint8_t(cfg.iface_count + i) : ifc.number;
        for (uint8_t a = 0; a < ifc.alt_count; ++a)
            for (uint8_t p = 0; p < ifc.alts[a].pipe_count; ++p) {
                core_pipe &pipe = ifc.alts[a].pipes[p];
                jslave::pipe_queue_reset(&pipe);
                pipe.state = CORE_PIPE_DISABLED;
                const int rc = core->dcd_ops->alloc_pipe(core->dcd, &pipe, core->in_config_build, number, a);
                if (rc != 0) {
                    CORE_LOG("CORE, error_allocating_pipe_for_FD, rc %u", rc);
                    JOS_FREE(fd);
                    return rc;
                }
            }
    }
    // Raised only after the loop, because the numbers above are counted from the old value.
    cfg.iface_count = uint8_t(cfg.iface_count + desc->iface_count);
    // The slowest function limits the whole device. With a limit of full speed, get_descriptor
    // refuses the other-speed configuration.
    if (desc->max_speed < core->max_speed) core->max_speed = desc->max_speed;
    if (desc->iad != nullptr) core->has_iad = 1;
    *fd = jslave::FdRecord{nullptr, 1, ops, desc, ctx};
    // Added at the end, not the front, because the order of the list decides the interface
    // numbers.
    jslave::FdRecord **tail = &cfg.fds;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = fd;
    return 0;
}

// The number the next registered interface would get in the configuration being built. Outside a
// driver init there is no such configuration, and the call is fatal.
uint8_t core_get_available_iface(core_ctx *core) {
    if (core == nullptr || core->in_config_build == 0) ERR_FATAL(0, 0, 0);
    return core->configs[core->in_config_build - 1].iface_count;
}

// ---- enable and disable -------------------------------------------------------------

int core_enable(core_ctx *core) {
    if (core == nullptr) {
        CORE_LOG("CORE, core_is_null");
        return HSU_OS_EINVAL;
    }
    // Only CORE_REGISTERED leads on to the enabling. An enabled core counts as success and nothing
    // is repeated, and the other states return -1.
    switch (core->state) {
    case CORE_DCD_REGISTERED: CORE_LOG("CORE, enable_core_before_FDs_registerd"); return -1;
    case CORE_FD_CONFIGURED: CORE_LOG("CORE, enable_core_before_register_finish_was_called"); return -1;
    case CORE_ENABLED: return 0;
    case CORE_REGISTERED: break;
    default: CORE_LOG("CORE, enable_core_at_unknown_state"); return -1;
    }
    if (core->has_iad) {
        // 0xEF, 0x02, 0x01 is the standard device class for functions grouped by association
        // descriptors; it tells the host to look for them. It replaces whatever class the
        // parameters gave.
        core->device_info.dev_class = 0xEF;
        core->device_info.dev_subclass = 0x02;
        core->device_info.dev_protocol = 0x01;
    }
    jslave::register_device_strings(core);
    // Set before the controller is started, because core_handle_ep0 turns away setup packets in
    // any other state and the host may send one at once.
    core->state = CORE_ENABLED;
    return core->dcd_ops->enable(core->dcd, uint8_t(core->full_speed_only));
}

// Closes the configuration while the controller still runs, then stops the controller. The core
// falls back to CORE_REGISTERED with its functions kept, so core_enable can follow without a new
// registration.
void core_disable(core_ctx *core) {
    if (core == nullptr || core->state < CORE_REGISTERED || core->state > CORE_SUSPENDED) return;
    jslave::chp9_handle_set_configuration(core, 0);
    core->dcd_ops->disable(core->dcd);
    core->state = CORE_REGISTERED;
}

// An index without a core becomes null, which core_enable answers with an error and core_disable
// ignores.
int jslave_enable(uint8_t core_index) { return core_enable(jslave::core_at(core_index)); }

void jslave_disable(uint8_t core_index) { core_disable(jslave::core_at(core_index)); }

// Looks the core up by controller index. There is room for one listener, so a second call replaces
// the first.
void core_set_config_notify(uint8_t controller_index, core_config_notify_fn fn, void *arg) {
    core_ctx *core = jslave::core_of_controller(controller_index);
    if (core == nullptr) return;
    core->config_notify = fn;
    core->config_notify_arg = arg;
}

// ---- bus events from the controller driver ----------------------------------------------

int core_handle_ep0(core_ctx *core, const uint8_t *setup, uint8_t speed) {
    // Counted for every setup packet, even one refused below. The number goes down with the
    // command to post_command_reply, so a reply can be matched with the packet it answers.
    ++core->ep0_seq;
    if (core->state != CORE_ENABLED) {
        CORE_LOG("CORE, ep0_msg_at_wrong_core_state 0x%02X", core->state);
        return -1;
    }
    if (setup == nullptr) {
        CORE_LOG("CORE, bad_buffer(0x%08X) passed_to_handle_ep0", 0);
        return HSU_OS_EINVAL;
    }
    // The speed is learned from the setup packets, and the system is told only when it changes. It
    // is stored before the command is handled, since the descriptors depend on it.
    if (speed != core->speed) {
        core->speed = speed;
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SPEED_CHANGE, core->bus_index);
    }
    // An unknown speed is recorded and reported like any other, but the packet is dropped and
    // counts as success.
    if (speed == CORE_SPEED_UNKNOWN) {
        CORE_LOG("disc_skip_ep0_hndler");
        return 0;
    }
    // The override takes the packet whole, and its result is returned; chapter 9 handling doesn't
    // see it.
    if (core->ep0_override != nullptr) {
        CORE_LOG("ep0_handler_not_empty");
        return core->ep0_override(core, setup);
    }
    return jslave::chp9_handle_usb_command(core, setup, core->ep0_seq);
}

void core_disconnect(core_ctx *core) {
    if (core->state < CORE_REGISTERED || core->state > CORE_SUSPENDED)
        CORE_LOG("CORE, usb_disconnect_at_wrong_core_state 0x%02X", core->state);
    // Remote wakeup is a permission given by the host, so it ends with the connection.
    core->remote_wakeup_enabled = 0;
    jslave::chp9_handle_set_configuration(core, 0);
    core->dcd_ops->abort_ep(core->dcd, nullptr);
    // Also leaves the suspended state, so that setup packets of the next connection are accepted.
    core->state = CORE_ENABLED;
}

void core_suspend(core_ctx *core) {
    // While this state lasts core_handle_ep0 refuses packets, and jslave_resume acts only in it.
    core->state = CORE_SUSPENDED;
    if (core->ep0_req != nullptr) core->ep0_req->status = CORE_REQ_READY;
    if (jslave::Config *cfg = jslave::current_config(core)) {
        for (jslave::FdRecord *fd = cfg->fds; fd != nullptr; fd = fd->next) {
            if (fd->disabled) continue;
            // A function counts as suspended if at least one of its interfaces is marked. Its
            // driver is then skipped, so that it doesn't get a second suspend for the same pause.
            bool func_suspended = false;
            for (uint8_t i = 0; i < cfg->iface_count; ++i)
                if (cfg->ifaces[i].fd == fd && cfg->ifaces[i].marks.suspended) func_suspended = true;
            if (func_suspended) {
                CORE_LOG("skip_already_func_susp, fd 0x%X, fd_context 0x%x", fd, fd->ctx);
                continue;
            }
            if (fd->ops->suspend != nullptr) fd->ops->suspend(fd->ctx);
        }
    }
    // Sent even if no configuration is selected and no driver was told.
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, core->bus_index);
}

// ---- enumeration ----------------------------------------------------------------------------

void core_allow_enumeration(uint8_t controller_index) {
    core_ctx *core = jslave::core_of_controller(controller_index);
    if (core == nullptr || core->dcd_ops == nullptr) return;
    // Without bus power there is no host to enumerate, so the request is dropped, not stored. It
    // has to be made again once power is there. Disallowing has no such condition.
    if (!hsu_vregmgr_is_vbus_high()) {
        CORE_LOG("vbus_not_high");
        return;
    }
    CORE_LOG("core_number %u", controller_index);
    core->dcd_ops->allow_enumeration(core->dcd);
}

void core_disallow_enumeration(uint8_t controller_index) {
    core_ctx *core = jslave::core_of_controller(controller_index);
    if (core == nullptr || core->dcd_ops == nullptr) return;
    CORE_LOG("core_number %u", controller_index);
    core->dcd_ops->disallow_enumeration(core->dcd);
}

// ---- queries -------------------------------------------------------------------------------

core_ctx *core_get_by_index(uint8_t core_index) { return jslave::core_at(core_index); }

// 0 means either that no configuration is selected or that there is no such core.
uint8_t core_get_curr_configuration(uint8_t core_index) {
    core_ctx *core = jslave::core_at(core_index);
    if (core == nullptr) {
        CORE_LOG("CORE, core_is_null");
        return 0;
    }
    return core->curr_config;
}

// Takes the controller's own index, while core_get_speed takes the place in the array. Both give
// CORE_SPEED_UNKNOWN for a core that doesn't exist.
uint8_t core_get_speed_by_controller(uint8_t controller_index) {
    core_ctx *core = jslave::core_of_controller(controller_index);
    return core != nullptr ? core->speed : uint8_t(CORE_SPEED_UNKNOWN);
}

uint8_t core_get_speed(uint8_t core_index) {
    core_ctx *core = jslave::core_at(core_index);
    return core != nullptr ? core->speed : uint8_t(CORE_SPEED_UNKNOWN);
}

// Reports only whether the core is suspended. 0 covers all other states and a missing core.
uint8_t jslave_device_state(uint8_t core_index) {
    core_ctx *core = jslave::core_at(core_index);
    return core != nullptr && core->state == CORE_SUSPENDED ? uint8_t(JSLAVE_DEVICE_SUSPENDED) : uint8_t(0);
}

void jslave_resume(uint8_t core_index) {
    core_ctx *core = jslave::core_at(core_index);
    if (core != nullptr && core->state == CORE_SUSPENDED) core_resume(core);
}

uint8_t core_max_speed(core_ctx *core) { return core->max_speed; }
int core_is_suspended(core_ctx *core) { return core->state == CORE_SUSPENDED; }
uint8_t core_controller_index(core_ctx *core) { return core->controller_index; }
uint32_t core_bus_index(core_ctx *core) { return core->bus_index; }

uint8_t core_iface_count(core_ctx *core) {
    jslave::Config *cfg = jslave::current_config(core);
    return cfg != nullptr ? cfg->iface_count : 0;
}

// Works on the first configuration whether or not it is selected, so the marks can be cleared
// after the host has deselected it.
void core_clear_function_marks(core_ctx *core) {
    if (core->configs == nullptr || core->config_list_count == 0 || core->configs[0].ifaces == nullptr) return;
    for (uint8_t i = 0; i < core->configs[0].iface_count; ++i) {
        core_iface_marks &m = core->configs[0].ifaces[i].marks;
        m.suspended = m.remote_wakeup_enabled = m.wake_pending = m.wake_requested = 0;
    }
}

int core_any_function_remote_wakeup(core_ctx *core) {
    jslave::Config *cfg = jslave::current_config(core);
    for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i)
        if (cfg->ifaces[i].marks.remote_wakeup_enabled) return 1;
    return 0;
}

// The argument is a place in the sorted array, not looked up as a number. The two agree when the
// numbers run from 0 without gaps, as they do when the core assigns them. The pointer is valid
// until the functions are taken down.
core_iface_marks *core_iface_marks_of(core_ctx *core, uint8_t iface) {
    jslave::Config *cfg = jslave::current_config(core);
    if (cfg == nullptr || iface >= cfg->iface_count) return nullptr;
    return &cfg->ifaces[iface].marks;
}

// A null handler brings back the normal chapter 9 handling. A reconfiguration also removes the
// override.
void core_set_ep0_override(uint8_t core_index, core_ep0_override_fn handler) {
    core_ctx *core = jslave::core_at(core_index);
    if (core == nullptr) ERR_FATAL(core_index, 0, 0);
    core->ep0_override = handler;
}

// ---- reconfiguration ------------------------------------------------------------------------

int core_reconfig(uint8_t core_index, const core_device_params *params, core_reconfig_cb cb, void *arg) {
    core_ctx *core = jslave::core_at(core_index);
    if (core == nullptr || core->dcd_ops == nullptr || params == nullptr) {
        CORE_LOG("CORE, core_is_null, core_index %u", core_index);
        return HSU_OS_EINVAL;
    }
    // new_params holds a single set of parameters, so a second request would overwrite copies that
    // the task still has to use.
    if (core->reconfig_in_progress) {
        CORE_LOG("CORE, reconfig_already_in_progress");
        return HSU_OS_EINVAL;
    }
    core_config_param *configs = nullptr;
    // Everything is copied before the core is touched, so a lack of memory leaves the running
    // configuration as it is, and the caller may drop its parameters on return.
    if (jslave::copy_config_params(params, &configs) != 0) return HSU_OS_ENOMEM;
    auto *info = static_cast<core_device_info *>(JOS_MALLOC(sizeof(core_device_info)));
    if (info == nullptr || !jslave::copy_device_info(info, params->device_info)) {
        CORE_LOG("CORE, failed_allocate_new device_info");
        if (info != nullptr) {
            jslave::free_device_info(info);
            JOS_FREE(info);
        }
        jslave::free_config_params(configs, params->config_count);
        return HSU_OS_ENOMEM;
    }
    // Takes over the plain members. The two pointers are then replaced by the core's own copies,
    // because the task runs after this call has returned.
    core->new_params = *params;
    core->new_params.configs = configs;
    core->new_params.device_info = info;
    // Kept because taking the functions down and building them again changes the state.
    core->saved_state = core->state;
    core->reconfig_in_progress = 1;
    core->reconfig_cb = cb;
    core->reconfig_arg = arg;
    core->ep0_override = nullptr;
    core->dcd_ops->cancel_pending_connect(core->dcd);
    // The switch happens later in the task, so 0 only means that it was scheduled. The outcome
    // comes through the callback.
    JTASK_SCHEDULE(core->reconfig_task, jslave::kReconfigDelayMs, jslave::core_reconfig_task, core);
    return 0;
}

// ---- data-buffer manager ------------------------------------------------------------------

int core_dbm_init(core_ctx *core) {
    // A null core gives 0, the same as success, here and in the other three data-buffer calls, so
    // callers can't use the result to detect a missing core.
    if (core == nullptr) return 0;
    CORE_LOG("core 0x%08X", core);
    return core->dcd_ops->dbm_init(core->dcd);
}

int core_dbm_ep_init(core_ctx *core, uint8_t dbm_ep) {
    if (core == nullptr) return 0;
    CORE_LOG("dbm_ep_num %u", dbm_ep);
    return core->dcd_ops->dbm_ep_init(core->dcd, dbm_ep);
}

int core_dbm_ep_reset(core_ctx *core, uint8_t dbm_ep) {
    if (core == nullptr) return 0;
    CORE_LOG("dbm_ep_num %u", dbm_ep);
    return core->dcd_ops->dbm_ep_reset(core->dcd, dbm_ep);
}

// Both parameter sets go to the controller driver as they are, without a check here.
int core_set_bam_pipe_params_for_dbm(core_ctx *core, const core_bam_pipe_params *producer,
                                     const core_bam_pipe_params *consumer) {
    if (core == nullptr) return 0;
    CORE_LOG("connection 0x%08X", producer);
    return core->dcd_ops->set_bam_pipe_params(core->dcd, producer, consumer);
}

}  // extern "C"
