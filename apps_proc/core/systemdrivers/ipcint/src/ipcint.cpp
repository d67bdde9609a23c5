// Inter-processor interrupt device: one register, one bit per target and kind.
#include "ipcint.h"

#include "dal_attach.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"

namespace {

// Rings another processor by writing a one-bit mask to a single register. ipcint_init reads the
// own processor's code and the register address from the device properties into g_ipc, and must
// have run before a trigger is sent. The exported functions fetch the interface from the handle
// and call through it to the op_ functions, which look the target up in k_targets.
constexpr uint32_t k_kinds = 4;

// First bit of each target processor's four kinds.
struct target_row {
    uint32_t target;
    uint32_t first_bit;
};
// The bit is first_bit plus kind: target 9 with kind 1 gives 17. Targets 4 and 8 share bits 0 to
// 3, and 6 and 11 share 8 to 11, so a bit does not identify one target code.
constexpr target_row k_targets[] = {
    {2, 12}, {4, 0}, {8, 0}, {6, 8}, {11, 8}, {9, 16}, {12, 4},
};

struct ipcint_dev {
    dal_device_ctx base;
};

struct ipcint_state {
    dal_driver_ctx drv;
    ipcint_dev dev;
    dal_client_ctx client;
    // Code of the processor this runs on; op_trigger refuses it as a target.
    uint32_t source;
    uint32_t reg;
};

ipcint_state g_ipc;

// Null for an unknown target or a kind above 3. The kind check keeps the sum within the row's four
// bits: kind 4 of target 2 would be bit 16, which is kind 0 of target 9.
const target_row *find(uint32_t target, uint32_t kind) {
    if (kind >= k_kinds) return nullptr;
    for (const target_row &r : k_targets) {
        if (r.target == target) return &r;
    }
    return nullptr;
}

dal_result op_trigger(dal_device_handle, uint32_t target, uint32_t kind) {
    const target_row *r = find(target, kind);
    if (target == g_ipc.source || r == nullptr) return DAL_ERROR;
    // A plain write of one bit, with no read before it. Target 12 with kind 2 writes 1 << 6, or
    // 0x40.
    out_dword(g_ipc.reg, 1u << (r->first_bit + kind));
    return DAL_SUCCESS;
}

// The source is ignored: the ring goes out as this processor's own, whatever code is passed.
// op_supported_from does compare it.
dal_result op_trigger_from(dal_device_handle h, uint32_t, uint32_t target, uint32_t kind) {
    return op_trigger(h, target, kind);
}

dal_result op_supported(dal_device_handle, uint32_t target, uint32_t kind) {
    return find(target, kind) != nullptr ? DAL_SUCCESS : DAL_ERROR;
}

dal_result op_supported_from(dal_device_handle h, uint32_t source, uint32_t target, uint32_t kind) {
    return source != g_ipc.source ? DAL_ERROR : op_supported(h, target, kind);
}

// A missing property is fatal. The caller passes its own line, which tells the three lookups in
// ipcint_init apart.
uint32_t required(const dal_prop_handle *props, const char *name, int line) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(props, name, 0, &v) != 0) ERR_FATAL(line, 0, 0);
    return v.val.number;
}

dal_result ipcint_init(dal_device_handle h) {
    // Must come before the lookups, which read the properties it fetches into the device context.
    dal_std_fetch_props(h);
    const dal_prop_handle *props = &dal_handle_device(h)->props;
    g_ipc.source = required(props, "SourceProc", __LINE__);
    uint32_t base = required(props, "IPCINT_PHYSICAL_ADDRESS", __LINE__);
    const uint32_t offset = required(props, "IPCINT_OFFSET", __LINE__);
    dal_device_handle hwio = nullptr;
    // If the HWIO device does not attach, the configured address is used as it stands. If it does
    // attach, a failed mapping is fatal.
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) == DAL_SUCCESS) {
        uint32_t mapped = 0;
        if (hwio_map_region_by_address(hwio, base, &mapped) != DAL_SUCCESS) ERR_FATAL(base, 0, 0);
        base = mapped;
        dal_device_detach(hwio);
    }
    g_ipc.reg = base + offset;
    return DAL_SUCCESS;
}

// Declared ahead because the table below names it and its body names the table.
dal_result ipcint_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_ipcint_interface k_iface = {
    {ipcint_attach, dal_std_detach, ipcint_init, dal_std_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_trigger, op_trigger_from, op_supported, op_supported_from,
};

dal_result ipcint_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // The null argument stands where a driver-wide deinit would go; this driver passes none.
    return dal_fw_attach_single(name, id, &g_ipc.drv, nullptr, &g_ipc.dev, sizeof(ipcint_dev),
                                &g_ipc.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_IPC_INT};

const dal_ipcint_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_ipcint_interface>(h);
}

}  // namespace

extern "C" {

const dal_driver_info dal_ipcint_driver_info = {ipcint_attach, 1, k_ids};

dal_result ipcint_trigger(dal_device_handle h, uint32_t target, uint32_t kind) {
    const dal_ipcint_interface *i = iface(h);
    // A handle that yields no interface ends in DAL_ERROR before the table is touched.
    return i != nullptr ? i->trigger(h, target, kind) : DAL_ERROR;
}
dal_result ipcint_trigger_from(dal_device_handle h, uint32_t source, uint32_t target, uint32_t kind) {
    const dal_ipcint_interface *i = iface(h);
    return i != nullptr ? i->trigger_from(h, source, target, kind) : DAL_ERROR;
}
dal_result ipcint_is_supported(dal_device_handle h, uint32_t target, uint32_t kind) {
    const dal_ipcint_interface *i = iface(h);
    return i != nullptr ? i->supported(h, target, kind) : DAL_ERROR;
}
dal_result ipcint_is_supported_from(dal_device_handle h, uint32_t source, uint32_t target,
                                    uint32_t kind) {
    const dal_ipcint_interface *i = iface(h);
    return i != nullptr ? i->supported_from(h, source, target, kind) : DAL_ERROR;
}

}  // extern "C"
