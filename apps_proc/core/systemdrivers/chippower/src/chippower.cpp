// Chip power device: the reset and power-off sequences.
#include "chippower.h"

#include <new>

#include "busywait.h"
#include "dal_attach.h"
#include "dog.h"
#include "err.h"
#include "hw_io.h"
#include "memheap.h"
#include "msg.h"
#include "pm.h"
#include "scm.h"
#include "smsm.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kPsHold = 0x004AB000u;
// What this processor's shared-state entry says once it powers off.
constexpr uint32_t kSmsmPoweringOff = 0x40000u;
// The secure world's boot-service call that tells it the chip is going
// down, with its argument pair.
constexpr uint32_t kSecureShutdownCall = 0x02000109u;
// The power-on block's PS_HOLD reset control and the power-on triggers.
constexpr uint16_t kPsHoldResetCtl = 0x85A;
constexpr uint16_t kPonTriggers = 0x880;
constexpr uint32_t kPmicSettleUs = 310;

struct node {
    node *next;
    chippower_cb cb;
    void *data;
};

struct chippower_dev {
    dal_device_ctx base;
};

struct chippower_state {
    dal_driver_ctx drv;
    chippower_dev dev;
    dal_client_ctx client;
    bool ready;
    zvrt_mutex mutex;
    node *callbacks;   // newest first
};

chippower_state g_cp;

dal_result cp_init(dal_device_handle) {
    if (!g_cp.ready) {
        zvrt_mutex_init(&g_cp.mutex);
        g_cp.ready = true;
    }
    return DAL_SUCCESS;
}

// Each client once, newest first, taken off the list as it is called.
void tell_clients(uint32_t kind) {
    for (;;) {
        node *n;
        {
            zvrt::MutexGuard held(&g_cp.mutex);
            n = g_cp.callbacks;
            if (n != nullptr) g_cp.callbacks = n->next;
        }
        if (n == nullptr) return;
        n->cb(n->data, kind, 0, 0);
        sys_free(n);
    }
}

[[noreturn]] void power_down() {
    // The watchdog goes off while interrupts still run (its kick timer is the
    // timer service's); after PS_HOLD drops nothing but the kicks below runs.
    dog_hw_enable_set(1);
    zvrt_intlock_save();
    dload_clear_magic();
    scm_call_args args{};
    args.param_info = 2;
    args.args[0] = 1;
    args.args[1] = 0;
    scm_call2(kSecureShutdownCall, &args);
    out_dword(kPsHold, 0);
    for (;;) dog_hw_kick();
}

[[noreturn]] void op_reset(dal_device_handle, uint32_t) {
    MSG_LOG(MSG_LVL_HIGH, "chip power: reset");
    tell_clients(CHIPPOWER_RESET);
    pm_pon_ps_hold_cfg(0, PM_PON_RESET_HARD);
    power_down();
}

[[noreturn]] void op_power_off(dal_device_handle, uint32_t) {
    MSG_LOG(MSG_LVL_HIGH, "chip power: power off");
    tell_clients(CHIPPOWER_POWER_OFF);
    smsm_state_set(SMSM_APPS_STATE, kSmsmPoweringOff);
    pm_comm_write_byte_mask(0, kPsHoldResetCtl, 0x80, 0, 0);
    busywait_us(kPmicSettleUs);
    pm_comm_write_byte_mask(0, kPsHoldResetCtl, 0x0F, 4, 0);
    pm_comm_write_byte_mask(0, kPsHoldResetCtl, 0x80, 0x80, 0);
    pm_comm_write_byte_mask(0, kPonTriggers, 0x02, 0, 0);
    power_down();
}

dal_result op_register(dal_device_handle, chippower_cb cb, void *data) {
    if (cb == nullptr) return DAL_ERROR;
    auto *n = static_cast<node *>(sys_malloc(sizeof(node)));
    if (n == nullptr) return DAL_ERROR;
    *n = node{nullptr, cb, data};
    zvrt::MutexGuard held(&g_cp.mutex);
    n->next = g_cp.callbacks;
    g_cp.callbacks = n;
    return DAL_SUCCESS;
}

dal_result cp_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_chippower_interface k_iface = {
    {cp_attach, dal_std_detach, cp_init, dal_std_deinit, dal_std_open, dal_std_close, dal_std_info,
     dal_std_power_event, dal_std_sys_request},
    op_reset, op_power_off, op_register,
};

dal_result cp_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g_cp.drv, nullptr, &g_cp.dev, sizeof(chippower_dev),
                                &g_cp.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_CHIP_POWER};

const dal_chippower_interface *iface(dal_device_handle h) { return dal_local_iface<dal_chippower_interface>(h); }

}  // namespace

extern "C" {

const dal_driver_info dal_chippower_driver_info = {cp_attach, 1, k_ids};

void chippower_reset(dal_device_handle h, uint32_t arg) {
    const dal_chippower_interface *i = iface(h);
    if (i != nullptr) i->reset(h, arg);
    ERR_FATAL(0, 0, 0);   // not a chip power handle
}

void chippower_power_off(dal_device_handle h, uint32_t arg) {
    const dal_chippower_interface *i = iface(h);
    if (i != nullptr) i->power_off(h, arg);
    ERR_FATAL(0, 0, 0);
}

dal_result chippower_register_callback(dal_device_handle h, chippower_cb cb, void *data) {
    const dal_chippower_interface *i = iface(h);
    return i != nullptr ? i->register_cb(h, cb, data) : DAL_ERROR;
}

}  // extern "C"
