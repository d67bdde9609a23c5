// PENDING: the USB platform (clocks, PHY, low-power mode, regulators,
// bus-mode listeners) is not built yet. Until it is, a bus mode is an F3
// message, there is no low-power vote to drop, the board is the production
// chip, VBUS is reported present, the PHY stays in its high-speed mode and
// there is no remote-wake-up GPIO.
#include "hsu_bus_mode.h"
#include "hsu_lpm.h"
#include "hsu_platform.h"
#include "hsu_vregmgr.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

extern "C" {

void hsu_bus_mode_notify(uint32_t core, uint32_t mode) {
    MSG_LOG(MSG_LVL_LOW, "USB core %u bus mode %u (no listeners yet)", core, mode);
}

void hsu_lpm_clear_sw_vote(uint32_t) {}

void hsu_lpm_udc_set_ss_phy_mode(uint32_t, int) {}

int hsu_lpm_udc_is_ss_phy_mode(uint32_t) { return 0; }

void hsu_lpm_udc_handle_l2(uint32_t, uint32_t) {}

void hsu_lpm_gpio_remote_wakeup_gpio_low(void) {}

void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void) {}

uint8_t hsu_platform_kind(void) { return HSU_PLATFORM_PRODUCTION; }

int hsu_platform_is_hs_only(void) { return 1; }

int hsu_vregmgr_is_vbus_high(void) { return 1; }

}  // extern "C"
