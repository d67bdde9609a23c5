// The flash device in the driver framework: clients, the interface table
// and its calls into the driver's operations.
#include <string.h>

#include "flash_internal.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace flash {

namespace {

// Connects the flash driver to the DAL framework and forwards client calls to the operations table
// of the attached device. flash_attach gives a client a handle embedded in its own ClientCtx. A
// public call such as flash_read_pages finds the interface table through that handle, the slot
// function there goes to call, and call invokes the matching DriverOps member with the client
// context. flash_init prepares the device and runs the probes; while a device has no operations
// table, its calls return FLASH_FAIL. g_drv holds the device contexts and the client list, which
// is changed under an IntLock.
constexpr uint32_t kDevices = 2;

struct Driver {
    dal_driver_ctx drv;
    DeviceCtx devices[kDevices];
    ClientCtx *clients;
};
Driver g_drv;

// Steps back from the embedded client member to the ClientCtx around it. This holds only for
// handles made by flash_attach, which stores the address of that member in the handle record.
ClientCtx *client_of(dal_device_handle h) {
    if (h == nullptr || h->client == nullptr) return nullptr;
    // The handle sits inside the client context.
    return reinterpret_cast<ClientCtx *>(reinterpret_cast<uint8_t *>(h->client) - offsetof(ClientCtx, client));
}

DeviceCtx *device_of(dal_device_handle h) { return reinterpret_cast<DeviceCtx *>(dal_handle_device(h)); }

// Declared ahead because k_iface lists flash_attach, while flash_attach itself stores the address
// of k_iface in new handles.
dal_result flash_attach(const char *name, dal_device_id id, dal_device_handle *out);

uint32_t flash_detach(dal_device_handle h) {
    ClientCtx *c = client_of(h);
    const uint32_t left = dal_fw_release(&c->client);
    if (left == 0) {
        zvrt::IntLock lock;
        // p points at the link rather than the node, so removing the head of the list needs no
        // special case. The client is unlinked before it is freed, so a walk of the list cannot
        // reach freed memory.
        for (ClientCtx **p = &g_drv.clients; *p != nullptr; p = &(*p)->next) {
            if (*p == c) {
                *p = c->next;
                break;
            }
        }
    }
    if (left == 0) {
        // flash_close sets work to null after freeing it, so a client that was closed first is not
        // freed twice here. The handle lies inside c and is dead once c is freed.
        if (c->work) sys_free(c->work);
        sys_free(c);
    }
    return left;
}

dal_result flash_init(dal_device_handle h) {
    DeviceCtx *d = device_of(h);
    // The first client: a fresh device context, then the probe list.
    const dal_device_ctx base = d->base;
    // Clears the driver's part of the context, including the ops pointer, and spares the
    // framework's base at its start.
    memset(reinterpret_cast<uint8_t *>(d) + sizeof(dal_device_ctx), 0, sizeof(DeviceCtx) - sizeof(dal_device_ctx));
    d->base = base;
    // Zero would pass for a real value after the memset, so both entries are set to -1.
    d->mibib[0] = d->mibib[1] = -1;
    if (zvrt_mutex_init(&d->lock) != 0) return FLASH_FAIL;
    d->lock_made = true;
    dal_std_fetch_props(h);
    // The reset must come before flash_probe_list_for, which otherwise would answer from the
    // cached result of an earlier start.
    flash_dal_config_reset();  // the table is looked at again for a new start
    const ProbeList *list = flash_probe_list_for(d->base.id);
    if (list == nullptr) return FLASH_FAIL;
    for (uint32_t i = 0; i < list->count; ++i) {
        // Null entries are skipped and the first probe that returns FLASH_OK ends the search. An
        // empty list falls through to FLASH_FAIL, so init also fails when the NAND is not to be
        // served.
        if (list->probes[i] != nullptr && list->probes[i](d) == FLASH_OK) return FLASH_OK;
    }
    return FLASH_FAIL;
}

dal_result flash_deinit(dal_device_handle h) {
    DeviceCtx *d = device_of(h);
    flash_nand_release(d);
    // The lock is destroyed after flash_nand_release has finished, and lock_made keeps a repeated
    // deinit from destroying it again.
    if (d->lock_made) zvrt_mutex_destroy(&d->lock);
    d->lock_made = false;
    flash_dal_config_reset();
    return FLASH_OK;
}

// Frees the client's work buffer but leaves the client attached and on the list; flash_detach
// removes it.
dal_result flash_close(dal_device_handle h) {
    ClientCtx *c = client_of(h);
    if (c->work) sys_free(c->work);
    c->work = nullptr;
    return FLASH_OK;
}

dal_result flash_info_get(dal_device_handle, dal_device_info *info, uint32_t size) {
    // The size is checked before anything is written. On success only version is filled in, and
    // the caller's other fields keep their contents.
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = FLASH_INTERFACE_VERSION;
    return DAL_SUCCESS;
}

dal_result not_provided(dal_device_handle) { return FLASH_FAIL; }
dal_result fixed_slot(dal_device_handle) { return FLASH_PROBE_FAIL; }
dal_result no_power_event(dal_device_handle, uint32_t, uint32_t) { return FLASH_FAIL; }
dal_result no_sys_request(dal_device_handle, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
    return FLASH_FAIL;
}

// The device's own slots go to the driver's table; an empty one answers -1.
template <auto Member, typename... A>
dal_result call(dal_device_handle h, A... a) {
    ClientCtx *c = client_of(h);
    // Member is a compile-time pointer to a DriverOps member, so one template serves all the
    // slots. Each link from handle to table entry is tested in turn before the entry is called.
    if (c == nullptr || c->dev == nullptr || c->dev->ops == nullptr || c->dev->ops->*Member == nullptr)
        return FLASH_FAIL;
    return (c->dev->ops->*Member)(c, a...);
}

dal_result slot_open_partition(dal_device_handle h, const char *name) {
    return call<&DriverOps::open_partition>(h, name);
}
dal_result slot_get_info(dal_device_handle h, uint32_t flag, flash_info *info) {
    return call<&DriverOps::get_info>(h, flag, info);
}
dal_result slot_erase(dal_device_handle h, flash_erase_req *r, uint32_t n) {
    return call<&DriverOps::erase_blocks>(h, r, n);
}
dal_result slot_set_state(dal_device_handle h, uint32_t b, uint32_t s) {
    return call<&DriverOps::block_set_state>(h, b, s);
}
dal_result slot_get_state(dal_device_handle h, uint32_t b, uint32_t *s) {
    return call<&DriverOps::block_get_state>(h, b, s);
}
dal_result slot_write(dal_device_handle h, uint32_t k, flash_buffers *b, const flash_page_req *p) {
    return call<&DriverOps::write_pages>(h, k, b, p);
}
dal_result slot_read(dal_device_handle h, uint32_t k, flash_buffers *b, const flash_page_req *p) {
    return call<&DriverOps::read_pages>(h, k, b, p);
}
dal_result slot_copy(dal_device_handle h, const flash_copy_req *r, uint32_t n) {
    return call<&DriverOps::copy_pages>(h, r, n);
}
dal_result slot_unique_id(dal_device_handle h, void *b, uint32_t l, uint32_t *o) {
    return call<&DriverOps::read_unique_id>(h, b, l, o);
}

// The entries are matched to the interface by position, so a slot added or moved in
// dal_flash_interface has to be moved here too.
constexpr dal_flash_interface k_iface = {
    {flash_attach, flash_detach, flash_init, flash_deinit, dal_std_open, flash_close, flash_info_get,
     no_power_event, no_sys_request},
    slot_open_partition, slot_get_info, not_provided, slot_erase, not_provided, not_provided, not_provided,
    slot_set_state, slot_get_state, slot_write, not_provided, fixed_slot, slot_read, not_provided, slot_copy,
    slot_unique_id, not_provided, not_provided,
};

dal_result flash_attach(const char *, dal_device_id id, dal_device_handle *out) {
    *out = nullptr;
    // The driver context is filled at the first attach; a non-null devices pointer marks it as
    // done.
    if (g_drv.drv.devices == nullptr)
        g_drv.drv = dal_driver_ctx{nullptr, nullptr, kDevices, sizeof(DeviceCtx), 0, 0, g_drv.devices};
    // Zeroed memory matters: work starts as null, which flash_detach and flash_close take to mean
    // that there is nothing to free.
    ClientCtx *c = static_cast<ClientCtx *>(sys_calloc(1, sizeof(ClientCtx)));
    if (c == nullptr) return FLASH_NO_MEMORY;
    if (dal_fw_attach_to_device(id, &g_drv.drv, &c->client) != DAL_SUCCESS) {
        sys_free(c);
        return DAL_ERROR;
    }
    // The handle record ties the magic, the interface table and the client together; client_of
    // depends on its last field.
    c->client.handle = dal_handle_record{DAL_HANDLE_MAGIC, &k_iface.base, &c->client};
    c->dev = reinterpret_cast<DeviceCtx *>(c->client.dev);
    c->ecc_mode = FLASH_ECC_MAIN_SPARE;
    // This reference is the one that flash_detach gives back. When the count reaches zero, the
    // client is unlinked and freed.
    dal_fw_add_ref(&c->client);
    {
        zvrt::IntLock lock;
        c->next = g_drv.clients;
        g_drv.clients = c;
    }
    *out = &c->client.handle;
    return DAL_SUCCESS;
}

constexpr dal_device_id k_ids[] = {FLASH_DEVICE_ID_NAND, FLASH_DEVICE_ID_OTHER};

const dal_flash_interface *iface(dal_device_handle h) { return dal_local_iface<dal_flash_interface>(h); }

}  // namespace

}  // namespace flash

using namespace flash;

extern "C" {

// The 2 is the number of entries in k_ids and must change with it.
const dal_driver_info dal_flash_driver_info = {flash_attach, 2, k_ids};

// Forms the whole body of a public function: it declares i, returns, and expects the handle
// parameter to be called h. A handle without an interface table yields FLASH_FAIL.
#define FLASH_CALL(op, ...)                                   \
    const dal_flash_interface *i = iface(h);                  \
    return i != nullptr ? i->op(h, __VA_ARGS__) : FLASH_FAIL

dal_result flash_open_partition(dal_device_handle h, const char *name) { FLASH_CALL(open_partition, name); }
dal_result flash_get_info(dal_device_handle h, uint32_t flag, flash_info *info) { FLASH_CALL(get_info, flag, info); }
dal_result flash_erase_blocks(dal_device_handle h, flash_erase_req *reqs, uint32_t count) {
    FLASH_CALL(erase_blocks, reqs, count);
}
dal_result flash_block_set_state(dal_device_handle h, uint32_t block, uint32_t state) {
    FLASH_CALL(block_set_state, block, state);
}
dal_result flash_block_get_state(dal_device_handle h, uint32_t block, uint32_t *state) {
    FLASH_CALL(block_get_state, block, state);
}
dal_result flash_write_pages(dal_device_handle h, uint32_t kind, flash_buffers *buffers, const flash_page_req *pages) {
    FLASH_CALL(write_pages, kind, buffers, pages);
}
dal_result flash_read_pages(dal_device_handle h, uint32_t kind, flash_buffers *buffers, const flash_page_req *pages) {
    FLASH_CALL(read_pages, kind, buffers, pages);
}
dal_result flash_copy_pages(dal_device_handle h, const flash_copy_req *reqs, uint32_t count) {
    FLASH_CALL(copy_pages, reqs, count);
}
dal_result flash_read_unique_id(dal_device_handle h, void *buffer, uint32_t length, uint32_t *out_length) {
    FLASH_CALL(read_unique_id, buffer, length, out_length);
}

}  // extern "C"
