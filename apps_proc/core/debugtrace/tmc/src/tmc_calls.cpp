// Calls of the trace memory controller's operations through a handle.
#include "tmc.h"

namespace {

const dal_tmc_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_tmc_interface>(h);
}

}  // namespace

#define TMC_CALL(op, ...)                                     \
    const dal_tmc_interface *i = iface(h);                    \
    return i != nullptr && i->op != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

extern "C" {

dal_result tmc_get_mode(dal_device_handle h, uint32_t *mode) { TMC_CALL(get_mode, mode); }
dal_result tmc_read(dal_device_handle h, uint8_t *buffer, uint32_t size, uint32_t *count) {
    TMC_CALL(read, buffer, size, count);
}
dal_result tmc_flush(dal_device_handle h, uint32_t flags) { TMC_CALL(flush, flags); }
dal_result tmc_etb_register_snapshot(dal_device_handle h, uint8_t *buffer, uint32_t size) {
    TMC_CALL(etb_register_snapshot, buffer, size);
}
dal_result tmc_etr_register_snapshot(dal_device_handle h, uint8_t *buffer, uint32_t size) {
    TMC_CALL(etr_register_snapshot, buffer, size);
}

}  // extern "C"
