// The board's answers and the platform side of the core's bus record.
#include "hsu_conf_sel.h"
#include "hsu_lpm.h"
#include "hsu_os_bus.h"
#include "hsu_platform.h"
#include "hsu_platform_internal.h"
#include "hsu_vregmgr.h"

namespace hsu_platform {

// Kind 4 alone counts here, so on a kind 5 board the regulator code still drives the supply vote
// and power pin.
bool no_power_control() { return hsu_platform_kind() == HSU_PLATFORM_EMULATION_4; }

}  // namespace hsu_platform

namespace {

// The core index is ignored, as the regulator manager keeps one VBUS level.
int is_connected(uint32_t) { return hsu_vregmgr_is_vbus_high(); }

}  // namespace

extern "C" {

uint8_t hsu_platform_kind(void) { return hsu_conf_sel_platform()->kind; }

int hsu_platform_is_hs_only(void) { return 1; }

void hsu_platform_init(uint32_t) {
    // Must precede the turn-on, which drives the power pin through the pin-driver handle attached
    // here.
    hsu_vregmgr_init();
    hsu_vregmgr_turn_on(0);
    hsu_clkmgr_init();
    hsu_lpm_udc_init();
    hsu_lpm_gpio_remote_wakeup_gpio_init();
}

void hsu_platform_attach_bus(uint32_t core) {
    // Settings are read at this call, so they must be loaded before. The last field is inverted:
    // low-power mode enabled gives 0.
    const hsu_os_bus_platform p = {
        hsu_lpm_udc_enter,
        hsu_lpm_udc_exit,
        is_connected,
        hsu_platform_init,
        hsu_conf_sel_nv_value(HSU_NV_REMOTE_WAKEUP_DELAY),
        uint8_t(hsu_conf_sel_nv_value(HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND)),
        uint8_t(hsu_conf_sel_lpm_enabled() ? 0 : 1),
    };
    hsu_os_bus_set_platform(core, &p);
}

}  // extern "C"
