// Helpers of the trace block drivers.
#include "dal_attach.h"
#include "hwio.h"
#include "zvdss_drv_internal.h"

namespace zvdss_drv {

// Gives the trace drivers their common steps: claiming a block, mapping its register page, reading
// typed device properties and attaching to the framework. A claim writes the tag until the block
// reads back exactly that tag, at most 1000 times, and returns either way. Callers pair it with
// release() while the block's lock is open.
void claim(uint32_t base, uint32_t tag) {
    // The tags read back at once on this chip; a bounded loop all the same.
    for (int i = 0; i < 1000; ++i) {
        out_dword(base + ZVDSS_CLAIMSET, tag);
        if (in_dword(base + ZVDSS_CLAIMCLR) == tag) return;
    }
}

void release(uint32_t base, uint32_t tag) { out_dword(base + ZVDSS_CLAIMCLR, tag); }

uint32_t map_page(uint32_t phys) {
    uint32_t virt = 0;
    // The mask rounds down to the page start, so callers add the offset within the page
    // themselves.
    return hwio_map_region(phys & ~(ZVDSS_PAGE_SIZE - 1), ZVDSS_PAGE_SIZE, 0, &virt) == 0 ? virt : 0;
}

uint32_t prop_number(dal_device_handle h, const char *name, uint32_t fallback) {
    dal_prop_value v{};
    // A property of another type counts as missing, so the union is never read through the wrong
    // member.
    if (dal_sys_get_property_value(&dal_handle_device(h)->props, name, 0, &v) != 0 ||
        v.kind != DAL_PROP_TYPE_NUMBER)
        return fallback;
    return v.val.number;
}

const void *prop_table(dal_device_handle h, const char *name, uint32_t *length) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(&dal_handle_device(h)->props, name, 0, &v) != 0 ||
        v.kind != DAL_PROP_TYPE_STRUCT_PTR)
        return nullptr;
    if (length != nullptr) *length = v.length;
    return v.val.structure;
}

dal_result info(dal_device_handle, dal_device_info *out, uint32_t size) {
    // The size is checked first so that a short buffer is left untouched.
    if (out == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    out->version = ZVDSS_INTERFACE_VERSION;
    return DAL_SUCCESS;
}

dal_result attach(Driver &d, const char *name, dal_device_id id, const dal_interface *iface,
                  dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &d.drv, nullptr, &d.dev, sizeof(dal_device_ctx),
                                &d.client, iface, out);
}

}  // namespace zvdss_drv

