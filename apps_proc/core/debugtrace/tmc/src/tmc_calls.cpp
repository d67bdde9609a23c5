// Calls of the trace memory controller's operations through a handle.
#include "tmc.h"

namespace {

// Forwards the public tmc_ calls to the operation table behind a device handle. The table is
// looked up anew on each call, and either a null table or a null entry in it ends in DAL_ERROR, so
// a driver may leave operations out of its table.
const dal_tmc_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_tmc_interface>(h);
}

}  // namespace

// Expands to a declaration and a return, so it must be the whole body of a function whose handle
// is named h.
#define TMC_CALL(op, ...)                                     \
    const dal_tmc_interface *i = iface(h);                    \
    return i != nullptr && i->op != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

extern "C" {

dal_result tmc_get_mode(dal_device_handle h, uint32_t *mode) { TMC_CALL(get_mode, mode); }
dal_result tmc_read(dal_device_handle h, uint8_t *buffer, uint32_t size, uint32_t *count) {
    TMC_CALL(read, buffer, size, count);
}
dal_result tmc_flush(dal_device_handle h, uint32_t flags) { TMC_CALL(flush, flags); }
dal_result tmc_set_mode(dal_device_handle h, uint32_t mode) { TMC_CALL(set_mode, mode); }
dal_result tmc_set_etr_buffer(dal_device_handle h, uint32_t phys, uint32_t words) {
    TMC_CALL(set_etr_buffer, phys, words);
}
// Written out because TMC_CALL puts a comma after h and so needs at least one further argument.
dal_result tmc_enable(dal_device_handle h) {
    const dal_tmc_interface *i = iface(h);
    return i != nullptr && i->enable != nullptr ? i->enable(h) : DAL_ERROR;
}
dal_result tmc_disable(dal_device_handle h) {
    const dal_tmc_interface *i = iface(h);
    return i != nullptr && i->disable != nullptr ? i->disable(h) : DAL_ERROR;
}
dal_result tmc_set_parameter(dal_device_handle h, uint32_t kind, uint32_t value) {
    TMC_CALL(set_parameter, kind, value);
}
dal_result tmc_etb_register_snapshot(dal_device_handle h, uint8_t *buffer, uint32_t size) {
    TMC_CALL(etb_register_snapshot, buffer, size);
}
dal_result tmc_etr_register_snapshot(dal_device_handle h, uint8_t *buffer, uint32_t size) {
    TMC_CALL(etr_register_snapshot, buffer, size);
}

}  // extern "C"
