// PENDING: the trace memory controller's driver. A stand-in device that can
// be attached only once a test has registered the operations behind it;
// the other operations answer DAL_ERROR. The controller's real driver
// replaces this file.
#include "../testing/tmc_pending_testing.h"
#include "tmc.h"

namespace {

// Stands in for the controller by passing mode, read, flush and snapshot calls to a registered
// table of functions. The table must be registered before attach, which otherwise finds no device.
// It is checked again on each call, so withdrawing it makes handles already attached answer
// DAL_ERROR.
struct PendingTmc {
    const tmc_pending_ops *ops;
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
};

PendingTmc g_tmc;

dal_result init(dal_device_handle) { return DAL_SUCCESS; }

dal_result get_mode(dal_device_handle, uint32_t *mode) {
    return g_tmc.ops && g_tmc.ops->get_mode ? g_tmc.ops->get_mode(mode) : DAL_ERROR;
}
dal_result read(dal_device_handle, uint8_t *buffer, uint32_t size, uint32_t *count) {
    return g_tmc.ops && g_tmc.ops->read ? g_tmc.ops->read(buffer, size, count) : DAL_ERROR;
}
dal_result flush(dal_device_handle, uint32_t flags) {
    return g_tmc.ops && g_tmc.ops->flush ? g_tmc.ops->flush(flags) : DAL_ERROR;
}
// Serves both snapshot operations; the set number tells the registered function which block is
// meant, 0 the buffer and 1 the router.
dal_result snapshot(uint32_t set, uint8_t *buffer, uint32_t size) {
    return g_tmc.ops && g_tmc.ops->register_snapshot
               ? g_tmc.ops->register_snapshot(set, buffer, size)
               : DAL_ERROR;
}
dal_result etb_snapshot(dal_device_handle, uint8_t *buffer, uint32_t size) {
    return snapshot(0, buffer, size);
}
dal_result etr_snapshot(dal_device_handle, uint8_t *buffer, uint32_t size) {
    return snapshot(1, buffer, size);
}

dal_result attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_tmc_interface k_iface = {
    {attach, dal_std_detach, init, dal_std_deinit, dal_std_open, dal_std_close, dal_std_info,
     dal_std_power_event, dal_std_sys_request},
    get_mode, nullptr, nullptr, nullptr, nullptr, nullptr, read, flush, nullptr, nullptr,
    etb_snapshot, etr_snapshot,
};

dal_result attach(const char *name, dal_device_id id, dal_device_handle *out) {
    if (g_tmc.ops == nullptr) {
        *out = nullptr;
        return DAL_ERROR_DEVICE_NOT_FOUND;
    }
    // Filled on the first attach only; later ones reuse the context as it then stands.
    if (g_tmc.drv.devices == nullptr)
        g_tmc.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(dal_device_ctx), 0, 0, &g_tmc.dev};
    return dal_fw_attach_static(name, id, &g_tmc.drv, &g_tmc.client, &k_iface.base, out);
}

}  // namespace

// The real driver defines the same symbol, so a program can link only one of the two.
extern "C" const dal_driver_info dal_tmc_driver_info = {attach, 0, nullptr};

// Keeps the pointer, not a copy, so the table must outlive its registration.
void tmc_pending_register(const tmc_pending_ops *ops) { g_tmc.ops = ops; }
