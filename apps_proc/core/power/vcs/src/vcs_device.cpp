// The device "VCS": its initialisation on the first attach and the CPU
// corner operation; the start-up function "vcs".
#include "err.h"
#include "npa.h"
#include "npa_resource.h"
#include "vcs_internal.h"
#include "vcs_testing.h"

namespace vcs_drv {

namespace {

// Attaches the rail device and passes a CPU's corner on as a request on its rail. The first attach
// builds the rails, and its result is kept in g_dev and decides whether a handle is given.
// VCS_SetCPUCorner then goes through the handle's interface table to the operation here. In stub
// mode the operations report success without doing anything.
dal_result op_unsupported(dal_device_handle) { return g.stub ? DAL_SUCCESS : VCS_ERROR_UNSUPPORTED; }

dal_result op_set_cpu_corner(dal_device_handle, uint32_t cpu, uint32_t corner) {
    if (g.stub) return DAL_SUCCESS;
    if (cpu >= VCS_MAX_CPUS || corner >= VCS_CORNER_COUNT) return VCS_ERROR_BAD_ARGUMENT;
    Cpu *c = nullptr;
    // A CPU is found by its board index, which need not be its position in the array.
    for (uint32_t i = 0; i < g.n_cpus; ++i)
        if (g.cpus[i].def->index == cpu) c = &g.cpus[i];
    if (c == nullptr || c->rail == nullptr) return VCS_ERROR_UNSUPPORTED;
    // Tested before the client and handle, so an unchanged corner succeeds even on a rail without
    // a handle.
    if (c->corner == corner) return DAL_SUCCESS;
    if (c->client == nullptr || c->rail->handle == nullptr) return VCS_ERROR_FAILED;
    npa_resource_lock(c->rail->handle);
    // Only a lower corner is marked, for example 7 to 4; a raise from 4 to 7 goes out without the
    // attribute.
    if (corner < c->corner) npa_set_request_attribute(c->client, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_scalar_request(c->client, corner);
    c->corner = uint8_t(corner);
    npa_resource_unlock(c->rail->handle);
    return DAL_SUCCESS;
}

struct Device {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    dal_result init_result;
};
Device g_dev;

// Declared early because the table and the function refer to each other.
dal_result vcs_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_vcs_interface k_iface = {
    {vcs_attach, dal_std_detach, [](dal_device_handle) { return DAL_SUCCESS; }, dal_std_deinit, dal_std_open,
     dal_std_close, dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_unsupported, op_unsupported, op_set_cpu_corner,
};

dal_result vcs_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // The rails are built on the first attach.
    if (!g.ready) g_dev.init_result = init();
    if (g_dev.init_result != DAL_SUCCESS) return g_dev.init_result;
    if (g_dev.drv.devices == nullptr) g_dev.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(dal_device_ctx), 0, 0, &g_dev.dev};
    return dal_fw_attach_static(name, id, &g_dev.drv, &g_dev.client, &k_iface.base, out);
}

}  // namespace

}  // namespace vcs_drv

using namespace vcs_drv;

extern "C" {

const dal_driver_info dal_vcs_driver_info = {vcs_attach, 0, nullptr};

dal_result VCS_SetCPUCorner(dal_device_handle h, uint32_t cpu, uint32_t corner) {
    const dal_vcs_interface *i = dal_local_iface<dal_vcs_interface>(h);
    return i != nullptr ? i->set_cpu_corner(h, cpu, corner) : DAL_ERROR;
}

void vcs(void) {
    dal_device_handle h = nullptr;
    const dal_result rc = dal_string_device_attach(VCS_DEVICE_NAME, &h);
    if (rc != DAL_SUCCESS || h == nullptr) ERR_FATAL(rc, 0, 0);
}

void vcs_testing_use_bsp(const VCSBSPConfig *bsp) {
    use_test_bsp(bsp);
    forget();
    // Drops the stored result and empties drv.devices, so the next attach fills the driver context
    // again.
    g_dev = Device{};
}

}  // extern "C"
