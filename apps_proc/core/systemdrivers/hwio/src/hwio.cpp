// Register mapping device: regions of the "BaseMap" table by name or address.
#include "hwio.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dal_attach.h"
#include "err.h"
#include "memheap.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Resolves region names, sub-region names and physical addresses to the address at which a driver
// reaches the registers, and counts the uses of each region mapped on demand. Init takes the
// region table from the device's properties and allocates one map_state per region, so an index
// means the same region in both arrays. The two lookups find an index and hand it to map_region;
// do_unmap goes back from an address to its region and drops one use. This state lives in the
// single g_hwio, and the exported calls that take a handle reach it through the device's interface
// table.
struct map_state {
    uint32_t virt;      // 0 when not mapped
    uint16_t uses;
};

struct hwio_dev {
    dal_device_ctx base;
};

struct hwio_state {
    dal_driver_ctx drv;
    hwio_dev dev;
    dal_client_ctx client;
    zvrt_mutex mutex;
    // Points into the property data and is not owned here; maps below is allocated by init and
    // freed by deinit.
    const hwio_region *regions;
    // Regions before the null name that ends the table. It is 0 before init and after deinit, so
    // the loops over it then touch neither array.
    uint32_t count;
    map_state *maps;
    hwio_log_hook hook;
};

hwio_state g_hwio;

// "HWIO Log" records.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
    if (g_hwio.hook == nullptr) return;
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    // Text that does not fit is cut to 159 characters and the terminator.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_hwio.hook(text);
}

// Maps one region; regions with a fixed address need nothing. Without a
// page-table service on this host a region is reached at its physical
// address, so on-demand mapping keeps only the use count.
dal_result map_region(uint32_t i, uint32_t *out) {
    const hwio_region &r = g_hwio.regions[i];
    if (r.virt_fixed != 0) {
        *out = r.virt_fixed;
        return DAL_SUCCESS;
    }
    // Guards virt and uses together. The log hook runs with this mutex held.
    zvrt::MutexGuard lock(&g_hwio.mutex);
    map_state &m = g_hwio.maps[i];
    if (m.uses == 0) {
        if (m.virt != 0) log_line("HWIO mapping already exists: %s @ 0x%08x", r.name, m.virt);
        m.virt = r.phys;
    }
    // An address of 0 cannot be told from "not mapped", so a region whose physical address is 0 is
    // refused before its use is counted.
    if (m.virt == 0) {
        log_line("HWIO mapping failed: %s @ 0x%08x", r.name, r.phys);
        *out = 0;
        return DAL_ERROR;
    }
    ++m.uses;
    log_line("HWIO mapping: %s, physical address 0x%08x, virtual address 0x%08x", r.name, r.phys,
             m.virt);
    *out = m.virt;
    return DAL_SUCCESS;
}

// Result 0 means an on-demand region that nobody has mapped; do_unmap skips those.
uint32_t region_address(uint32_t i) {
    const hwio_region &r = g_hwio.regions[i];
    return r.virt_fixed != 0 ? r.virt_fixed : g_hwio.maps[i].virt;
}

// Finds the sub-region that starts exactly at offset; an offset in the middle of one does not
// match. A region without a list (null subs) gives null.
const hwio_sub_region *sub_at(const hwio_region &r, uint32_t offset) {
    for (const hwio_sub_region *s = r.subs; s != nullptr && s->name != nullptr; ++s) {
        if (s->offset == offset) return s;
    }
    return nullptr;
}

// A leading "+" searches the sub-regions of every region in table order, and any other name is
// compared with region names only. *out is cleared first, so it reads 0 after a failure.
dal_result do_map_named(dal_device_handle, const char *name, uint32_t *out) {
    if (out == nullptr) return DAL_ERROR;
    *out = 0;
    if (name == nullptr || g_hwio.regions == nullptr) return DAL_ERROR;
    if (name[0] == '+') {
        for (uint32_t i = 0; i < g_hwio.count; ++i) {
            const hwio_region &r = g_hwio.regions[i];
            for (const hwio_sub_region *s = r.subs; s != nullptr && s->name != nullptr; ++s) {
                // The table holds sub-region names without the "+", so the comparison starts one
                // character in.
                if (std::strcmp(s->name, name + 1) != 0) continue;
                uint32_t base = 0;
                // The use is counted on the whole region, as sub-regions have no state of their
                // own.
                if (map_region(i, &base) != DAL_SUCCESS) return DAL_ERROR;
                *out = base + s->offset;
                return DAL_SUCCESS;
            }
        }
    } else {
        for (uint32_t i = 0; i < g_hwio.count; ++i) {
            if (std::strcmp(g_hwio.regions[i].name, name) == 0) return map_region(i, out);
        }
    }
    log_line("HWIO: Unable to find \"%s\"", name);
    return DAL_ERROR;
}

// Accepts the start of a region or the exact start of one of its sub-regions. With a region at
// 0x01900000 and a sub-region at offset 0x37000, 0x01937000 matches and gives the region's base +
// 0x37000, while 0x01937004 matches only if another entry starts there.
dal_result do_map_by_address(dal_device_handle, uint32_t phys, uint32_t *out) {
    if (out == nullptr) return DAL_ERROR;
    *out = 0;
    for (uint32_t i = 0; i < g_hwio.count; ++i) {
        const hwio_region &r = g_hwio.regions[i];
        // Wraps around when phys lies below the region; the phys < r.phys test rejects that case
        // before the offset is used.
        uint32_t offset = phys - r.phys;
        if (phys == r.phys) {
            offset = 0;
        } else if (phys < r.phys || offset >= r.size || sub_at(r, offset) == nullptr) {
            continue;
        }
        uint32_t base = 0;
        if (map_region(i, &base) != DAL_SUCCESS) return DAL_ERROR;
        *out = base + offset;
        return DAL_SUCCESS;
    }
    log_line("HWIO: Unable to find address \"0x%08x\"", phys);
    return DAL_ERROR;
}

// Takes any address the lookups can return, a region's or a sub-region's, and drops one use of the
// region that holds it. Each successful mapping of an on-demand region therefore needs its own
// unmap.
dal_result do_unmap(dal_device_handle, uint32_t virt) {
    if (virt == 0) return DAL_ERROR;
    for (uint32_t i = 0; i < g_hwio.count; ++i) {
        const hwio_region &r = g_hwio.regions[i];
        const uint32_t base = region_address(i);
        if (base == 0) continue;
        const uint32_t offset = virt - base;
        if (virt != base && (virt < base || offset >= r.size || sub_at(r, offset) == nullptr)) {
            continue;
        }
        // Fixed regions were never counted by map_region, so there is nothing to undo.
        if (r.virt_fixed != 0) return DAL_SUCCESS;
        zvrt::MutexGuard lock(&g_hwio.mutex);
        map_state &m = g_hwio.maps[i];
        if (m.uses == 0) return DAL_ERROR;
        // Only the last user resets the address; until then the others keep a valid mapping.
        if (--m.uses == 0) m.virt = 0;
        return DAL_SUCCESS;
    }
    return DAL_ERROR;
}

// Adds one use to every on-demand region, so a later unmap by another client does not bring the
// count to 0.
dal_result do_map_all(dal_device_handle) {
    zvrt::MutexGuard lock(&g_hwio.mutex);
    for (uint32_t i = 0; i < g_hwio.count; ++i) {
        map_state &m = g_hwio.maps[i];
        if (g_hwio.regions[i].virt_fixed != 0) continue;
        if (m.virt == 0) m.virt = g_hwio.regions[i].phys;
        // Stays at 65535 instead of wrapping to 0, which would read as unused.
        if (m.uses != 0xFFFF) ++m.uses;
    }
    return DAL_SUCCESS;
}

// Runs before any mapping call can succeed. Without a "BaseMap" property it fails and leaves the
// state untouched.
dal_result hwio_init(dal_device_handle h) {
    dal_std_fetch_props(h);
    dal_prop_value v{};
    if (dal_sys_get_property_value(&dal_handle_device(h)->props, "BaseMap", 0, &v) != 0) {
        return DAL_ERROR;
    }
    zvrt_mutex_init(&g_hwio.mutex);
    g_hwio.regions = static_cast<const hwio_region *>(v.val.structure);
    g_hwio.count = 0;
    while (g_hwio.regions[g_hwio.count].name != nullptr) ++g_hwio.count;
    // The extra entry keeps the request above zero bytes for an empty table, so a null result can
    // only mean that the memory ran out. Zeroed entries mean unmapped and unused.
    g_hwio.maps = static_cast<map_state *>(sys_calloc(g_hwio.count + 1, sizeof(map_state)));
    if (g_hwio.maps == nullptr) ERR_FATAL(g_hwio.count, 0, 0);
    return DAL_SUCCESS;
}

// Undone when the last client detaches.
dal_result hwio_deinit(dal_device_handle) {
    sys_free(g_hwio.maps);
    g_hwio.maps = nullptr;
    g_hwio.regions = nullptr;
    g_hwio.count = 0;
    zvrt_mutex_destroy(&g_hwio.mutex);
    return DAL_SUCCESS;
}

// Declared ahead because k_iface holds this function and its body in turn needs k_iface.
dal_result hwio_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_hwio_interface k_iface = {
    {hwio_attach, dal_std_detach, hwio_init, hwio_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    do_map_named,
    do_map_by_address,
    do_unmap,
    do_map_all,
};

dal_result hwio_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g_hwio.drv, nullptr, &g_hwio.dev, sizeof(hwio_dev),
                                &g_hwio.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_HWIO};

const dal_hwio_interface *iface(dal_device_handle h) { return dal_local_iface<dal_hwio_interface>(h); }

}  // namespace

extern "C" {

const dal_driver_info dal_hwio_driver_info = {hwio_attach, 1, k_ids};

dal_result hwio_map_named_region(dal_device_handle h, const char *name, uint32_t *out) {
    const dal_hwio_interface *i = iface(h);
    return i != nullptr ? i->map_named_region(h, name, out) : DAL_ERROR;
}
dal_result hwio_map_region_by_address(dal_device_handle h, uint32_t phys, uint32_t *out) {
    const dal_hwio_interface *i = iface(h);
    return i != nullptr ? i->map_region_by_address(h, phys, out) : DAL_ERROR;
}
dal_result hwio_unmap_region(dal_device_handle h, uint32_t virt) {
    const dal_hwio_interface *i = iface(h);
    return i != nullptr ? i->unmap_region(h, virt) : DAL_ERROR;
}
dal_result hwio_map_all_regions(dal_device_handle h) {
    const dal_hwio_interface *i = iface(h);
    return i != nullptr ? i->map_all_regions(h) : DAL_ERROR;
}

// Works without the table or an attached device and counts no use, so it needs no unmap. A size of
// 0 is refused, with *out left as it was.
int32_t hwio_map_region(uint32_t phys, uint32_t size, int, uint32_t *out) {
    if (out == nullptr || size == 0) return DAL_ERROR;
    *out = phys;
    return 0;
}

void hwio_log_hook_set(hwio_log_hook hook) { g_hwio.hook = hook; }

}  // extern "C"
