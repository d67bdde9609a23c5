// Registry, attach and detach, and the reference counting every driver uses.
#include "dal.h"
#include "dal_attach.h"

#include <cstring>

#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// More than the drivers of every list the registry can hold in this system.
constexpr uint32_t k_driver_slots = 64;

// Statically zeroed, which gives every table its meaning at start: a null registry or drivers slot
// is a free one, and mutex_created is false until dal_fw_init runs.
struct dal_state {
    bool mutex_created;
    zvrt_mutex mutex;   // serialises attach, Init, De-init and detach of every device
    const dal_module_driver_list *registry[DAL_REGISTRY_SLOTS];
    // Driver contexts in use since the framework started, so that its end
    // can forget their devices.
    dal_driver_ctx *drivers[k_driver_slots];
};

dal_state g_dal;

// Steps by the driver's own record size, because each record may carry driver fields after its
// leading dal_device_ctx. The index is not checked here; callers stay below num_devices.
dal_device_ctx *device_at(dal_driver_ctx *drv, uint32_t i) {
    return reinterpret_cast<dal_device_ctx *>(static_cast<uint8_t *>(drv->devices) +
                                              static_cast<size_t>(i) * drv->device_ctx_size);
}

void remember_driver(dal_driver_ctx *drv) {
    dal_driver_ctx **free_slot = nullptr;
    for (dal_driver_ctx *&slot : g_dal.drivers) {
        if (slot == drv) return;
        if (slot == nullptr && free_slot == nullptr) free_slot = &slot;
    }
    if (free_slot != nullptr) *free_slot = drv;
}

// Device contexts and the drivers' own state outlive the framework; without
// this a device left attached at its end would never see Init again.
void forget_devices() {
    // Taken by reference so that the slot itself is emptied at the end of the pass. Only
    // bookkeeping is reset: neither De-init nor driver_deinit is called, and drv->devices stays
    // set.
    for (dal_driver_ctx *&drv : g_dal.drivers) {
        if (drv == nullptr) continue;
        // With this at 0 the next attach goes through driver_first_use in full, which records the
        // driver again and repeats its driver_init.
        drv->initialised = 0;
        drv->refs = 0;
        for (uint32_t i = 0; i < drv->num_devices; ++i) {
            dal_device_ctx *dev = device_at(drv, i);
            // Client contexts cannot be reached from here and keep their old dev pointer and
            // count. A zero here is how bind_client recognises them later.
            dev->refs = 0;
            dev->id = 0;
            dev->index = 0;
            dev->driver = nullptr;
            dev->name = nullptr;
        }
        drv = nullptr;
    }
}

// Both attach paths call this before they search the contexts. It acts again after dal_fw_release
// has dropped the driver's last reference, since that also clears initialised.
void driver_first_use(dal_driver_ctx *drv) {
    if (drv->initialised != 0) return;
    remember_driver(drv);
    drv->refs = 0;
    drv->initialised = 1;
    for (uint32_t i = 0; i < drv->num_devices; ++i) {
        device_at(drv, i)->id = 0;
        device_at(drv, i)->name = nullptr;
    }
    if (drv->driver_init != nullptr) drv->driver_init(drv);
}

// A bound client always holds references on its device context; one whose
// context has none was bound before the framework last ended.
void bind_client(dal_client_ctx *client, dal_device_ctx *dev) {
    // The count restarts at 0 so that the dal_fw_add_ref that follows brings it to 1. A client
    // that is still bound keeps its context, count and access mode.
    if (client->dev == nullptr || client->dev->refs == 0) {
        client->refs = 0;
        client->access_mode = 0;
        client->dev = dev;
    }
}

// Searches in slot order and returns the first match, so a list in a lower slot wins if two claim
// the same id. The caller must hold the framework mutex, under which registry slots change.
const dal_driver_info *find_driver(dal_device_id id) {
    for (const dal_module_driver_list *list : g_dal.registry) {
        if (list == nullptr) continue;
        for (uint32_t d = 0; d < list->count; ++d) {
            const dal_driver_info *info = list->drivers[d];
            for (uint32_t i = 0; i < info->num_ids; ++i) {
                if (info->ids[i] == id) return info;
            }
        }
    }
    return nullptr;
}

// After the driver's attach: Init on the device's first reference; a failed
// Init takes the reference back and leaves no handle.
dal_result finish_attach(dal_result r, dal_device_handle *out) {
    // A driver that reports success but leaves no handle is turned into DAL_ERROR, so success from
    // here comes with a non-null handle.
    if (r != DAL_SUCCESS || *out == nullptr) {
        *out = nullptr;
        return r != DAL_SUCCESS ? r : DAL_ERROR;
    }
    dal_device_handle h = *out;
    // The driver's attach has already counted this client, so 1 means nobody else holds the
    // device. A second client makes it 2 and Init is skipped.
    if (h->client->dev->refs == 1) {
        const dal_result init = h->iface->init(h);
        if (init != DAL_SUCCESS) {
            // Calls the driver's slot directly instead of dal_device_detach, which would run
            // De-init on a device whose Init failed and would lock the mutex the caller already
            // holds.
            h->iface->detach(h);
            *out = nullptr;
            return init;
        }
    }
    return DAL_SUCCESS;
}

// Compatible when the majors agree and the device is not older than asked.
dal_result check_version(uint32_t version, dal_device_handle *out) {
    dal_device_info info{};
    if ((*out)->iface->info(*out, &info, sizeof info) != DAL_SUCCESS) return DAL_ERROR;
    // For a device reporting 0x00010000, a request for 0x00010000 passes, 0x00010001 fails as
    // newer than the device, and 0x00020000 fails on the major.
    if ((version >> 16) == (info.version >> 16) && info.version >= version) return DAL_SUCCESS;
    // The attach has released the mutex by now, so the full detach can lock it again. It also runs
    // De-init if this was the only reference.
    dal_device_detach(*out);
    *out = nullptr;
    return DAL_ERROR_INCOMPATIBLE_VERSION;
}

}  // namespace

extern "C" {

// Has to come before any registry, attach or detach call, since those lock this mutex. The flag
// keeps a repeated call from initialising it again.
void dal_fw_init(void) {
    if (!g_dal.mutex_created) {
        zvrt_mutex_init(&g_dal.mutex);
        g_dal.mutex_created = true;
    }
}

// The registry is left as it is, so lists added earlier are still found after the next
// dal_fw_init.
void dal_fw_deinit(void) {
    forget_devices();
    if (g_dal.mutex_created) {
        zvrt_mutex_destroy(&g_dal.mutex);
        g_dal.mutex_created = false;
    }
}

// Stores the pointer, not a copy, so the list must stay valid until it is removed. Adding the same
// list twice uses two slots; with all 32 taken the result is DAL_ERROR.
dal_result dal_registry_add(const dal_module_driver_list *list) {
    zvrt::MutexGuard lock(&g_dal.mutex);
    for (const dal_module_driver_list *&slot : g_dal.registry) {
        if (slot == nullptr) {
            slot = list;
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

dal_result dal_registry_remove(const dal_module_driver_list *list) {
    zvrt::MutexGuard lock(&g_dal.mutex);
    for (const dal_module_driver_list *&slot : g_dal.registry) {
        // Without the null test, a null list would match the first free slot and report success.
        // One call clears one slot.
        if (slot == list && list != nullptr) {
            slot = nullptr;
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

dal_result dal_device_attach(dal_device_id id, dal_device_handle *out) {
    if (out == nullptr) return DAL_ERROR;
    *out = nullptr;
    // Held through the driver's attach and Init, so a second client cannot get a handle while the
    // first one's Init is still running.
    zvrt::MutexGuard lock(&g_dal.mutex);
    const dal_driver_info *info = find_driver(id);
    // A record without attach operation only carries properties.
    if (info == nullptr || info->attach == nullptr) return DAL_ERROR_DEVICE_NOT_FOUND;
    return finish_attach(info->attach(nullptr, id, out), out);
}

dal_result dal_string_device_attach(const char *name, dal_device_handle *out) {
    if (out == nullptr) return DAL_ERROR;
    *out = nullptr;
    zvrt::MutexGuard lock(&g_dal.mutex);
    // Named devices come from the device configuration, not from the registry, so their driver
    // needs no registered list.
    const dal_string_device *dev = dal_sys_find_string_device(name);
    if (dev == nullptr || dev->driver == nullptr || dev->driver->attach == nullptr) {
        return DAL_ERROR_DEVICE_NOT_FOUND;
    }
    // The table's copy of the name outlives the caller's buffer.
    return finish_attach(dev->driver->attach(dev->name, 0, out), out);
}

dal_result dal_device_attach_ex(const char *name, dal_device_id id, uint32_t version,
                                dal_device_handle *out) {
    // A name takes precedence; the id is then ignored.
    const dal_result r =
        name != nullptr ? dal_string_device_attach(name, out) : dal_device_attach(id, out);
    return r != DAL_SUCCESS ? r : check_version(version, out);
}

dal_result dal_string_device_attach_ex(const char *name, uint32_t version,
                                       dal_device_handle *out) {
    const dal_result r = dal_string_device_attach(name, out);
    return r != DAL_SUCCESS ? r : check_version(version, out);
}

dal_result dal_device_detach(dal_device_handle h) {
    if (h == nullptr) return DAL_ERROR;
    zvrt::MutexGuard lock(&g_dal.mutex);
    // De-init must come before the detach, which clears the context's id, name and driver. A
    // client without references has a null dev, so De-init is skipped for it.
    if (h->client->dev != nullptr && h->client->dev->refs == 1) h->iface->deinit(h);
    h->iface->detach(h);
    return DAL_SUCCESS;
}

dal_result dal_device_open(dal_device_handle h, uint32_t mode) {
    const dal_interface *i = dal_local_iface<dal_interface>(h);
    return i != nullptr ? i->open(h, mode) : DAL_ERROR;
}

dal_result dal_device_close(dal_device_handle h) {
    const dal_interface *i = dal_local_iface<dal_interface>(h);
    return i != nullptr ? i->close(h) : DAL_ERROR;
}

dal_result dal_device_info_get(dal_device_handle h, dal_device_info *info) {
    const dal_interface *i = dal_local_iface<dal_interface>(h);
    return i != nullptr ? i->info(h, info, sizeof *info) : DAL_ERROR;
}

// Only binds the client to a context and takes no reference; the driver's attach has to follow
// with dal_fw_add_ref, as dal_fw_attach_static does.
dal_result dal_fw_attach_to_device(dal_device_id id, dal_driver_ctx *drv, dal_client_ctx *client) {
    driver_first_use(drv);
    dal_device_ctx *found = nullptr;
    dal_device_ctx *free_ctx = nullptr;
    // Counts down without the unsigned index wrapping: with 3 contexts it visits 2, 1, 0, and with
    // none it does not run. If 0 and 2 are free, free_ctx ends at 0.
    for (uint32_t i = drv->num_devices; i-- > 0;) {
        dal_device_ctx *dev = device_at(drv, i);
        if (dev->id == id) {
            found = dev;
            break;
        }
        // A context is free only when neither an id nor a name holds it, so
        // that a driver serving both never hands one device's context to
        // another.
        if (dev->id == 0 && dev->name == nullptr) free_ctx = dev;  // ends at the lowest
    }
    if (found == nullptr) {
        if (free_ctx == nullptr) return DAL_ERROR;
        found = free_ctx;
        found->refs = 0;
        found->id = id;
        // The byte offset divided by the record size: a context 64 bytes into an array of 32-byte
        // records gets index 2.
        found->index = static_cast<uint32_t>(
            (reinterpret_cast<uint8_t *>(found) - static_cast<uint8_t *>(drv->devices)) /
            drv->device_ctx_size);
        found->driver = drv;
    }
    bind_client(client, found);
    return DAL_SUCCESS;
}

dal_result dal_fw_attach_to_string_device(const char *name, dal_driver_ctx *drv,
                                          dal_client_ctx *client) {
    driver_first_use(drv);
    dal_device_ctx *found = nullptr;
    dal_device_ctx *free_ctx = nullptr;
    for (uint32_t i = 0; i < drv->num_devices; ++i) {
        dal_device_ctx *dev = device_at(drv, i);
        // Compares the text, so the same name held at another address still finds its device.
        if (dev->name != nullptr && std::strcmp(dev->name, name) == 0) {
            found = dev;
            break;
        }
        if (dev->name == nullptr && dev->id == 0 && free_ctx == nullptr) free_ctx = dev;
    }
    if (found == nullptr) {
        if (free_ctx == nullptr) return DAL_ERROR;
        found = free_ctx;
        found->refs = 0;
        found->id = 0;
        found->index = static_cast<uint32_t>(
            (reinterpret_cast<uint8_t *>(found) - static_cast<uint8_t *>(drv->devices)) /
            drv->device_ctx_size);
        found->driver = drv;
        // Only the pointer is kept, so the name must outlive the attachment. The id stays 0, and
        // the non-null name is what marks the context as taken.
        found->name = name;
    }
    bind_client(client, found);
    return DAL_SUCCESS;
}

// Needs a bound client. The three counts rise together, but a driver's count is the sum over its
// devices: two devices with one client each give 2.
uint32_t dal_fw_add_ref(dal_client_ctx *client) {
    ++client->dev->refs;
    ++client->dev->driver->refs;
    return ++client->refs;
}

uint32_t dal_fw_release(dal_client_ctx *client) {
    // Keeps an extra release from wrapping the counts below zero; dev is already null at that
    // point.
    if (client->refs == 0) return 0;
    dal_device_ctx *dev = client->dev;
    dal_driver_ctx *drv = dev->driver;
    // The driver goes first, so driver_deinit still sees the device context with its id and name
    // in place.
    if (--drv->refs == 0) {
        drv->initialised = 0;
        if (drv->driver_deinit != nullptr) drv->driver_deinit(drv);
    }
    if (--dev->refs == 0) {
        dev->id = 0;
        dev->index = 0;
        dev->driver = nullptr;
        dev->name = nullptr;
    }
    // Clearing dev makes bind_client bind afresh on the next attach.
    if (--client->refs == 0) client->dev = nullptr;
    return client->refs;
}

dal_result dal_fw_attach_static(const char *name, dal_device_id id, dal_driver_ctx *drv,
                                dal_client_ctx *client, const dal_interface *iface,
                                dal_device_handle *out) {
    const dal_result r = name != nullptr ? dal_fw_attach_to_string_device(name, drv, client)
                                         : dal_fw_attach_to_device(id, drv, client);
    if (r != DAL_SUCCESS) {
        *out = nullptr;
        return r;
    }
    // Rewritten with the same values at each attach when the driver passes the same table. All
    // clients of the driver share this one record and so get equal handles.
    client->handle = dal_handle_record{DAL_HANDLE_MAGIC, iface, client};
    dal_fw_add_ref(client);
    *out = &client->handle;
    return DAL_SUCCESS;
}

dal_result dal_fw_attach_single(const char *name, dal_device_id id, dal_driver_ctx *drv,
                                dal_result (*driver_deinit)(dal_driver_ctx *drv), void *dev,
                                uint32_t dev_size, dal_client_ctx *client, const dal_interface *iface,
                                dal_device_handle *out) {
    // A null devices pointer marks a driver context not yet set up, so drv must start zeroed.
    // Repeating the set-up later would wipe live reference counts.
    if (drv->devices == nullptr) *drv = dal_driver_ctx{nullptr, driver_deinit, 1, dev_size, 0, 0, dev};
    return dal_fw_attach_static(name, id, drv, client, iface, out);
}

uint32_t dal_std_detach(dal_device_handle h) { return dal_fw_release(h->client); }

// Only works while the device is attached, because the last release clears both the name and the
// id it looks up by.
dal_result dal_std_fetch_props(dal_device_handle h) {
    dal_device_ctx *dev = h->client->dev;
    return dev->name != nullptr ? dal_sys_get_property_handle_str(dev->name, &dev->props)
                                : dal_sys_get_property_handle(dev->id, &dev->props);
}

dal_result dal_std_deinit(dal_device_handle) { return DAL_SUCCESS; }
dal_result dal_std_open(dal_device_handle, uint32_t) { return DAL_SUCCESS; }
dal_result dal_std_close(dal_device_handle) { return DAL_SUCCESS; }

dal_result dal_std_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    // A record smaller than dal_device_info is refused. Only version is written, so the caller
    // sets the other fields beforehand, as check_version does by zeroing.
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = DAL_INTERFACE_VERSION_1_0;
    return DAL_SUCCESS;
}

dal_result dal_std_power_event(dal_device_handle, uint32_t, uint32_t) { return DAL_SUCCESS; }

dal_result dal_std_sys_request(dal_device_handle, uint32_t, const void *, uint32_t, void *,
                               uint32_t, uint32_t *) {
    return DAL_ERROR;
}

}  // extern "C"
