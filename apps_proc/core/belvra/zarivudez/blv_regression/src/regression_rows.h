// What the regression rows share: results, waits, the message handler
// each test registers for its run, and the rows' entry points.
#pragma once

#include <stdint.h>

#include "blv_loop.h"
#include "zvcli.h"

namespace blv_reg {

// Gives the regression rows one shared signature, so a console table can call them all alike with
// the typed words as parameters and get a result code back. Bad arguments do not map to one code:
// file_ops_shutdown without a delay returns kUsage, while cm_pdn_status and sms_send_loopback
// print their usage and return kFail.
constexpr int32_t kPass = 0, kFail = 1, kUsage = 2;

void sleep_ms(uint32_t ms);
// A 32-bit millisecond count wraps after about 49.7 days, so measure spans by unsigned
// subtraction.
uint32_t uptime_ms();

// The test's message handler for as long as it lives.
class Listening {
public:
    explicit Listening(blv_loop_handler handler) { at_msgHandleCallBackStart(handler); }
    // The stop call names no handler, so keep one Listening alive at a time.
    ~Listening() { at_msgHandleCallBackStop(); }
    // A copy's destructor would stop the handler while the original still needs it.
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;
};

// Rows of the network, connection-manager and location tests.
int32_t net_dns_query(uint32_t, zvcli_parameter *);
int32_t net_tcp_ip(uint32_t, zvcli_parameter *);
int32_t net_tcp_name(uint32_t, zvcli_parameter *);
int32_t net_udp_ip(uint32_t, zvcli_parameter *);
int32_t net_udp_ip_connect(uint32_t, zvcli_parameter *);
int32_t net_udp_ip_connect_return(uint32_t, zvcli_parameter *);
int32_t net_udp_ip_return(uint32_t, zvcli_parameter *);
int32_t net_udp_name(uint32_t, zvcli_parameter *);
int32_t net_udp_name_connect(uint32_t, zvcli_parameter *);
int32_t net_udp_name_connect_return(uint32_t, zvcli_parameter *);
int32_t net_udp_name_return(uint32_t, zvcli_parameter *);
int32_t cm_get_srv_type(uint32_t, zvcli_parameter *);
int32_t cm_read_bsid(uint32_t, zvcli_parameter *);
int32_t cm_psw_info(uint32_t, zvcli_parameter *);
int32_t cm_network_info(uint32_t, zvcli_parameter *);
int32_t cm_workmode_on(uint32_t, zvcli_parameter *);
int32_t cm_workmode_off(uint32_t, zvcli_parameter *);
int32_t cm_ip_address(uint32_t, zvcli_parameter *);
int32_t cm_service_msg(uint32_t, zvcli_parameter *);
int32_t cm_set_edrx(uint32_t, zvcli_parameter *);
int32_t cm_get_edrx(uint32_t, zvcli_parameter *);
int32_t cm_lte_neighbors(uint32_t, zvcli_parameter *);
int32_t cm_lte_neighbors_wpn(uint32_t, zvcli_parameter *);
int32_t cm_gettime(uint32_t, zvcli_parameter *);
int32_t cm_pdn_status(uint32_t, zvcli_parameter *);
int32_t gps_start_stop(uint32_t, zvcli_parameter *);
int32_t gps_start_suspend_resume_restart_stop(uint32_t, zvcli_parameter *);
int32_t gps_delete(uint32_t, zvcli_parameter *);
int32_t gps_nitz_inject_time_and_vorn(uint32_t, zvcli_parameter *);
int32_t gps_priority_and_loaded(uint32_t, zvcli_parameter *);
int32_t wpn_get_location(uint32_t, zvcli_parameter *);
int32_t gnss_wwan_coexistence(uint32_t, zvcli_parameter *);

// Rows of the platform, power and messaging tests.
int32_t test_regression(uint32_t, zvcli_parameter *);
// A passing run ends in a chip reset, not a return: after three rounds of 8, 57 and 176 s waits, a
// 3 s watchdog is left to expire.
int32_t watchdog_pet_nopet_reboot(uint32_t, zvcli_parameter *);
int32_t platform_gpio_monitor(uint32_t, zvcli_parameter *);
int32_t platform_pin_loopback(uint32_t, zvcli_parameter *);
int32_t platform_i2c_mcu(uint32_t, zvcli_parameter *);
int32_t uart_provision_baudrate(uint32_t, zvcli_parameter *);
// Each step waits without limit for any key, then 10 s for its own. The first miss ends the loop,
// and Listening is gone before the line returns to the debug prints at 115200.
int32_t uart_prov_app_mux(uint32_t, zvcli_parameter *);
int32_t fota_set_url(uint32_t, zvcli_parameter *);
int32_t fota_trigger(uint32_t, zvcli_parameter *);
int32_t power_deepsleep(uint32_t, zvcli_parameter *);
int32_t sms_send_loopback(uint32_t, zvcli_parameter *);
int32_t hw_support(uint32_t, zvcli_parameter *);
int32_t deepsleep_heartbeat_delay(uint32_t, zvcli_parameter *);
// A missing, non-numeric or negative delay gives kUsage.
int32_t file_ops_shutdown(uint32_t, zvcli_parameter *);

}  // namespace blv_reg
