// The system monitor's start-up: its messages, its interrupt and drivers,
// and the task that serves subsystem control.
#include "chippower.h"
#include "err.h"
#include "hsu_state_cb.h"
#include "intc.h"
#include "pm.h"
#include "rcinit.h"
#include "sys_m_internal.h"
#include "zvmi_csi.h"
#include "zvmi_ssctl_v02.h"

namespace sys_m {

namespace {

// The modem's watchdog bites: its interrupt to this processor.
constexpr uint32_t kModemWdogIrq = 56;
// Already holds the "ssr:return:" prefix, so it is passed on its own, with no second part.
constexpr char kWdogReason[] = "ssr:return:RDX-DSPSW:Wdog bite";
constexpr uint32_t kLogSize = 4096;

void modem_wdog_bite(void *) {
    // Written before the fatal error is raised, because the fatal-error service keeps this reason
    // only if it finds it marked as a peer's.
    write_peer_reason(kWdogReason, nullptr);
    ERR_FATAL(0, 0, 0);
}

void power_key_held() {
    if (external_flag()) {
        SYS_M_MSG(MSG_LVL_HIGH, "power key held: the external host decides");
        return;
    }
    SYS_M_MSG(MSG_LVL_HIGH, "power key held: power off");
    sys_m_request_poweroff();
}

void usb_state(uint32_t mode, void *) {
    // The link is offered only in the configured state; other modes are ignored, and repeated
    // reports are absorbed by host_link_setup().
    if (mode == HSU_BUS_MODE_CONFIGURED) host_link_setup();
}

}  // namespace

}  // namespace sys_m

using namespace sys_m;

extern "C" {

void tms_utils_msg_init(void) {
    // A log that already exists is kept, so a second call creates no other.
    if (g.ulog == nullptr) ulog_core_log_create(&g.ulog, "sys_m", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_INT);
    g.msg_enabled = true;
}

void sys_m_init(void) {
    g.hibernation_min_ms = SYS_M_HIBERNATION_MIN_MS;
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS ||
        intc_register_isr(g.intc, kModemWdogIrq, modem_wdog_bite, nullptr, INTC_FLAGS(0, INTC_TRIGGER_RISING)) !=
            DAL_SUCCESS)
        ERR_FATAL(kModemWdogIrq, 0, 0);
    // final_step() restarts the chip through this handle, so going on without it is fatal here
    // rather than at the restart.
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_POWER, &g.chip_power) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    // A long press of the power key powers the chip off.
    const pm_err_flag_type key = pm_pwrkey_long_press_register(power_key_held);
    if (key != PM_ERR_FLAG_SUCCESS) ERR_FATAL(key, 0, 0);
    if (external_flag()) {
        if (hsu_register_state_cb(usb_state, nullptr) == 0) ERR_FATAL(0, 0, 0);
        // Gives a host that asks for the reason the bare prefix until there is a real one. It is
        // not marked as a peer's reason, so the fatal-error service may still write its own.
        write_reason("ssr:return:", nullptr);
    }
    diag_init();
    if (external_flag()) SYS_M_MSG(MSG_LVL_MED, "initialised for an external host");
    else SYS_M_MSG(MSG_LVL_MED, "initialised");
}

void sys_m_zvmi_task(uint32_t) {
    // May live on the task's stack, as the task never returns and the framework can go on
    // signalling it.
    zvrt_signal signal;
    zvrt_signal_init_default(&signal);
    zvmi_csi_os_params os = {&signal, kSigZvmi};
    const zvmi_csi_service_handle service = zvmi_ssctl_v02_service_register(&os);
    if (service == 0) SYS_M_MSG(MSG_LVL_ERROR, "subsystem control not offered");
    rcinit_task_handshake();
    for (;;) {
        // The bit is cleared as the wait returns, before the event is handled, so one that arrives
        // during the handling wakes the task again.
        zvrt_signal_wait(&signal, kSigZvmi, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        zvmi_csi_handle_event(service, &os);
    }
}

}  // extern "C"
