// The "regression" group: one constant table in the order the console
// numbers it, and what the rows share.
#include "blv_regression.h"

#include <string.h>

#include "blv_print.h"
#include "blv_test_util.h"
#include "regression_rows.h"
#include "zv_rtos.h"

namespace blv_reg {

// The division rounds up: 1 to 10 ms give one tick, 11 ms give two, and 300000 ms give 30000. Zero
// stays zero ticks. The calling thread is suspended meanwhile, so this belongs in thread context.
void sleep_ms(uint32_t ms) {
    // Ticks of 10 ms, rounded up so that a wait is never shorter than asked.
    tx_thread_sleep((ms + 9) / 10);
}

// Holds the low 32 bits of the uptime, so it wraps after about 49.7 days. Measure a wait as the
// unsigned difference of two readings rather than by comparing them, since the difference stays
// right across the wrap.
uint32_t uptime_ms() { return get_uptime_msecs(); }

namespace {

// Builds a row whose texts follow from its name by joining string literals, so name must be a
// literal and not a variable. ROW(cm_gettime, "cm_gettime") gets the usage text "cm_gettime_usage"
// and the description "description of cm_gettime function". Rows whose usage or description
// differs from this pattern are written out in full in the table. The macro is undefined again
// after the table.
#define ROW(fn, name) {fn, 0, name, name "_usage", "description of " name " function", nullptr}

// regression_command_tables: the group's rows, both halves in one table.
const zvcli_command_row kRows[] = {
    ROW(test_regression, "test_regression"),
    ROW(net_dns_query, "network_dns_query"),
    ROW(net_tcp_ip, "network_tcp_socket_send_remote_ip"),
    ROW(net_tcp_name, "network_tcp_socket_send_remote_domain"),
    ROW(net_udp_ip, "network_udp_socket_send_remote_ip"),
    ROW(net_udp_ip_connect, "network_udp_socket_send_remote_ip_connect"),
    ROW(net_udp_ip_connect_return, "network_udp_socket_send_remote_ip_connect_return"),
    ROW(net_udp_ip_return, "network_udp_socket_send_remote_ip_return"),
    ROW(net_udp_name, "network_udp_socket_send_remote_domain"),
    ROW(net_udp_name_connect, "network_udp_socket_send_remote_domain_connect"),
    ROW(net_udp_name_connect_return, "network_udp_socket_send_remote_domain_connect_return"),
    ROW(net_udp_name_return, "network_udp_socket_send_remote_domain_return"),
    ROW(cm_get_srv_type, "cm_get_srv_type"),
    ROW(cm_read_bsid, "cm_readBsidWithNeighbor"),
    ROW(cm_psw_info, "cm_get_OemPswInfo"),
    ROW(cm_network_info, "cm_get_networkInfo"),
    ROW(cm_workmode_on, "cm_setworkmode_on"),
    ROW(cm_workmode_off, "cm_setworkmode_off"),
    ROW(cm_ip_address, "cm_get_ip_address"),
    ROW(cm_service_msg, "cm_get_service_msgcallback"),
    ROW(cm_set_edrx, "cm_setModemeDrx"),
    ROW(cm_get_edrx, "cm_getModemeDrx"),
    ROW(cm_lte_neighbors, "cm_readLteNeighbors"),
    ROW(cm_lte_neighbors_wpn, "cm_readLteNeighborsWPN"),
    ROW(cm_gettime, "cm_gettime"),
    ROW(cm_pdn_status, "cm_pdn_status"),
    ROW(gnss_wwan_coexistence, "cm_set_edrx_to_test_gnss_wwan_coexistence"),
    ROW(gps_start_stop, "gps_start_stop"),
    ROW(gps_start_suspend_resume_restart_stop, "gps_start_suspend_resume_restart_stop"),
    ROW(gps_delete, "gps_delete"),
    ROW(gps_nitz_inject_time_and_vorn, "gps_nitz_inject_time_and_vorn"),
    ROW(gps_priority_and_loaded, "gps_priority_and_loaded"),
    {watchdog_pet_nopet_reboot, 0, "watchdog_pet_nopet_reboot", "watchdog_pet_nopet_reboot",
     "description of watchdog_pet_nopet_reboot function", nullptr},
    ROW(platform_gpio_monitor, "platform_gpio_monitor"),
    ROW(platform_pin_loopback, "platform_pin7_pin8_gpio_uart_loopback"),
    ROW(platform_i2c_mcu, "platform_i2c_mcu_send_data"),
    ROW(uart_provision_baudrate, "uart_set_provision_uart_baudrate"),
    {uart_prov_app_mux, 0, "uart_prov_app_mux", "uart_prov_app_mux", "test uart provision/app mux", nullptr},
    {fota_set_url, 0, "fota_set_fota_url", "fota_set_fota_url <URL>", "Set server url for FOTA update", nullptr},
    {fota_trigger, 0, "fota_trigger", "fota_trigger", "Trigger FOTA daemon to check/update image", nullptr},
    ROW(power_deepsleep, "power_deepsleep"),
    ROW(blv_util_sms_send_msg, "sms_send_msg"),
    ROW(sms_send_loopback, "sms_send_loopback"),
    ROW(hw_support, "hw_support"),
    ROW(wpn_get_location, "wpn_get_location"),
    {deepsleep_heartbeat_delay, 0, "deepsleep_heartbeat_delay", "deepsleep_heartbeat_delay",
     "description of deepsleep_heartbeat_delay function", nullptr},
    {file_ops_shutdown, 0, "file_ops_shutdown", "", "", nullptr},
};

#undef ROW

// The row count is computed from the array, so a row added to or removed from kRows needs no
// change here. The group points at kRows without copying it; both are constants with static
// lifetime, so the pointers stay valid as long as the program runs.
const zvcli_command_group kGroup = {"regression", sizeof kRows / sizeof kRows[0], kRows};

}  // namespace

// Takes no parameters and touches no service, so a pass shows that the console reaches this group
// and that debug output works.
int32_t test_regression(uint32_t, zvcli_parameter *) {
    blv_printf("Hello regression function\n\r");
    return kPass;
}

}  // namespace blv_reg

// Returns the same constant object on every call, so the caller has nothing to free. The C linkage
// matches the declaration in the header and lets C code register the group.
extern "C" const zvcli_command_group *blv_regression_group(void) { return &blv_reg::kGroup; }
