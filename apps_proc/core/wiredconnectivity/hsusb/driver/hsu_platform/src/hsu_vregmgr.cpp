// The regulator and VBUS manager: the USB supply's power vote and power
// pin, and the PMIC's VBUS reports turned into bus events on the
// adaptation-layer task. The vote's client comes once the PMIC's resource
// exists; a supply turned on before is voted then.
#include "err.h"
#include "hsu_al_task.h"
#include "hsu_lpm.h"
#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "hsu_platform.h"
#include "hsu_platform_internal.h"
#include "hsu_vregmgr.h"
#include "npa.h"
#include "pmapp_vbus.h"
#include "tlmm.h"

namespace {

constexpr uint32_t kModeOff = 0, kModeActive = 1;
constexpr uint32_t kEventLow = 1, kEventHigh = 2;
// The USB supply's power pin: GPIO 29, an output with its pull-up.
constexpr uint32_t kPowerPin = 0x2007C1D0u;
static_assert(TLMM_GPIO_NUMBER(kPowerPin) == 29, "USB power pin");

struct Vreg {
    npa_client_handle client;
    dal_device_handle pins;
    bool on;
    bool vbus_known;
    bool vbus_high;
};
Vreg g;

void power_pin(bool on) {
    if (on) {
        if (tlmm_configure_gpio(g.pins, kPowerPin, 1) != DAL_SUCCESS || tlmm_gpio_out(g.pins, kPowerPin, 1) != DAL_SUCCESS)
            ERR_FATAL(TLMM_GPIO_NUMBER(kPowerPin), 1, 0);
    } else if (tlmm_gpio_out(g.pins, kPowerPin, 0) != DAL_SUCCESS || tlmm_configure_gpio(g.pins, kPowerPin, 0) != DAL_SUCCESS) {
        ERR_FATAL(TLMM_GPIO_NUMBER(kPowerPin), 0, 0);
    }
}

void handle_vbus(void *arg) {
    const bool high = arg != nullptr;
    if (g.vbus_known && high == g.vbus_high) {
        if (high) HSU_ULOG(HSU_LOG_BUS, "high_pmic_usb_vbus, dupe_filtered, core_index %u", 0u);
        else HSU_ULOG(HSU_LOG_BUS, "low_pmic_usb_vbus, dupe_filtered, core_index %u", 0u);
        return;
    }
    hsu_lpm_udc_exit(0, 0);
    g.vbus_known = true;
    g.vbus_high = high;
    if (high) HSU_ULOG(HSU_LOG_BUS, "high_pmic_usb_vbus, core_index %u", 0u);
    else HSU_ULOG(HSU_LOG_BUS, "low_pmic_usb_vbus, core_index %u", 0u);
    hsu_os_bus_post_client_events(0, high ? kEventHigh : kEventLow);
    hsu_os_hs_isr(0);
}

// The supply's client, once the PMIC's resource exists, takes up the vote.
void supply_ready(void *, unsigned int, void *, unsigned int) {
    if (g.client != nullptr) return;
    g.client = npa_create_sync_client("/pmic/client/usb_hs1", "hsusb", NPA_CLIENT_REQUIRED);
    if (g.client != nullptr && g.on) npa_issue_scalar_request(g.client, kModeActive);
}

}  // namespace

namespace hsu_platform {
bool vbus_high() { return g.vbus_high; }
}  // namespace hsu_platform

extern "C" {

void hsu_vregmgr_init(void) {
    if (hsu_platform::no_power_control()) {
        g.on = true;
        return;
    }
    g.on = false;
    if (g.client == nullptr) npa_resource_available_cb("/pmic/client/usb_hs1", supply_ready, nullptr);
    if (g.pins == nullptr && dal_device_attach(DAL_DEVICE_ID_TLMM, &g.pins) != DAL_SUCCESS) ERR_FATAL(0, 1, 0);
}

void hsu_vregmgr_turn_on(uint32_t) {
    if (hsu_platform::no_power_control()) return;
    if (!g.on) {
        if (g.client != nullptr) npa_issue_scalar_request(g.client, kModeActive);
        HSU_ULOG(HSU_LOG_BUS, "pmic_npa_mode_id_usb_hs_peri_lpm_0_active, vreg_id %u", 0u);
        g.on = true;
    }
    power_pin(true);
}

void hsu_vregmgr_turn_off(uint32_t) {
    if (hsu_platform::no_power_control() || !g.on) return;
    power_pin(false);
    if (g.client != nullptr) npa_issue_scalar_request(g.client, kModeOff);
    HSU_ULOG(HSU_LOG_BUS, "pmic_npa_mode_id_usb_power_off, vreg_id %u", 0u);
    g.on = false;
}

void hsu_vregmgr_pmic_vbus_register(void) {
    g.vbus_known = false;
    g.vbus_high = false;
    if (pmapp_usb_vbus_register(hsusb_vregmgr_vbus_callback) != 0) ERR_FATAL(0, 0, 0);
}

void hsusb_vregmgr_vbus_callback(uint32_t level) {
    HSU_ULOG(HSU_LOG_BUS, "pmic_usb_vbus_isr, is_high %u", level);
    hsu_al_task_queue_command(handle_vbus, level ? reinterpret_cast<void *>(1) : nullptr);
}

int hsu_vregmgr_is_vbus_high(void) { return g.vbus_high ? 1 : 0; }

}  // extern "C"
