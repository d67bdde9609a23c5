// The unit tests' handlers and what they share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blv_unitests.h"
#include "zvcli.h"

namespace blv_unitests {

constexpr int32_t kPass = 0;
constexpr int32_t kFail = 1;

#define UT_HANDLER(name) int32_t name(uint32_t count, zvcli_parameter *params)
UT_HANDLER(test_unitests);
UT_HANDLER(version_api);
UT_HANDLER(nitz);
UT_HANDLER(memory_api);
UT_HANDLER(debug_api);
UT_HANDLER(file_api);
UT_HANDLER(timer_api);
UT_HANDLER(cm_get_imei);
UT_HANDLER(cm_get_imsi);
UT_HANDLER(cm_get_iccid);
UT_HANDLER(cm_set_read_conf);
UT_HANDLER(cm_get_sim_status);
UT_HANDLER(msg_api);
UT_HANDLER(sms_delete_msg);
UT_HANDLER(platform_adc_and_temp_read);
UT_HANDLER(platform_i2c_read_write);
UT_HANDLER(cm_sim_on_off);
UT_HANDLER(cm_send_atcmd);
UT_HANDLER(http_api);
UT_HANDLER(fota_get_url);
UT_HANDLER(fota_compare_version);
UT_HANDLER(tx_thread_sleep_api);
UT_HANDLER(floating_point_unit);
UT_HANDLER(cm_set_pdn_retry_policy);
UT_HANDLER(cm_get_pdn_retry_policy);
UT_HANDLER(gps_inject_location);
UT_HANDLER(gps_location_save_load_getlast);
#undef UT_HANDLER

// Sleeps ms milliseconds in kernel ticks of 10 ms (at least one).
void sleep_ms(uint32_t ms);
// The setting key of the tests' configuration file into out, or fallback
// when it is missing or does not fit.
void setting(const char *key, const char *fallback, char *out, size_t size);

}  // namespace blv_unitests
