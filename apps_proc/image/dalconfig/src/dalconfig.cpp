// The system's driver list and its device-configuration database.
#include "dalsys.h"

#include <array>

#include "dalconfig_devices.h"

namespace {

using namespace dalconfig;

// Registry order decides which record serves an id listed twice.
constexpr const dal_driver_info *k_system_drivers[] = {
    &dal_spmi_driver_info, &dal_i2c_driver_info,          &k_uart_props,         &dal_spi_driver_info,
    &zvdss_cti_driver_info, &zvdss_hwevent_driver_info, &zvdss_stm_driver_info, &zvdss_stm_ports_driver_info,
    &zvdss_funnel_driver_info,        &dal_tmc_driver_info, &zvdss_tpda_driver_info, &zvdss_tpdm_driver_info,
    &dal_adc_driver_info, &dal_vadc_driver_info,         &dal_tsens_driver_info,              &dal_flash_driver_info,
    &dal_gpioint_driver_info, &dal_intc_driver_info, &dal_chipinfo_driver_info, &dal_chippower_driver_info,
    &dal_clock_driver_info, &dal_hwio_driver_info, &dal_ipcint_driver_info,
    &dal_platforminfo_driver_info, &dal_pwm_driver_info, &dal_timetick_driver_info,
    &dal_timetick_vote_driver_info, &dal_tlmm_driver_info,
    &dal_vcs_driver_info,
};
// The length in k_system_list is a plain 29, so a driver added to or dropped from the array stops
// the build here until both numbers are changed.
static_assert(std::size(k_system_drivers) == 29);

constexpr dal_module_driver_list k_system_list = {29, k_system_drivers};

// Joins the property sections built from k_devices with the table that their structure properties
// index.
const dal_props_db k_db = system_db::db(k_structs.data());

// The one chip this image runs on.
const dal_db_select k_select[] = {{0x2013, &k_db, {}}, {0, nullptr, {}}};

}  // namespace

extern "C" {

// The framework comes up first, and the configuration is set before the drivers are registered, so
// it is already in place when they join the registry.
void dalsys(void) {
    dal_fw_init();
    dal_sys_config_set(k_select);
    dal_registry_add(&k_system_list);
}

// Undoes the start in reverse: the same list object leaves the registry while the framework is
// still up.
void dal_sys_deinit(void) {
    dal_registry_remove(&k_system_list);
    dal_fw_deinit();
}

}  // extern "C"
