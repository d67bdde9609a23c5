// The group's constant row table, the run list of "start_all" and the
// helpers the tests share.
#include <string.h>

#include "blv_print.h"
#include "cms.h"
#include "unitests.h"
#include "zv_rtos.h"

namespace blv_unitests {

namespace {

#define ROW(fn, name, usage, description) {fn, 0, name, usage, description, nullptr}
// Builds the row's texts from the function's own name: TEST_ROW(nitz) is named "nitz" with the
// usage "nitz_usage". Rows whose texts differ use ROW directly.
#define TEST_ROW(fn) ROW(fn, #fn, #fn "_usage", "description of " #fn)

// unitests_test_table
const zvcli_command_row kRows[] = {
    ROW(blv_unitests_start_all, "start_all", "start_all_usage", "starts all tests automatically"),
    TEST_ROW(test_unitests),
    TEST_ROW(version_api),
    TEST_ROW(nitz),
    TEST_ROW(memory_api),
    TEST_ROW(debug_api),
    TEST_ROW(file_api),
    TEST_ROW(timer_api),
    TEST_ROW(cm_get_imei),
    TEST_ROW(cm_get_imsi),
    TEST_ROW(cm_get_iccid),
    TEST_ROW(cm_set_read_conf),
    TEST_ROW(cm_get_sim_status),
    TEST_ROW(msg_api),
    TEST_ROW(sms_delete_msg),
    TEST_ROW(platform_adc_and_temp_read),
    ROW(platform_i2c_read_write, "platform_i2c_read_write", "platform_i2c_read_write",
        "description of platform_i2c_read_write"),
    TEST_ROW(cm_sim_on_off),
    TEST_ROW(cm_send_atcmd),
    TEST_ROW(http_api),
    ROW(fota_get_url, "fota_get_url", "fota_get_url_usage", "Get FOTA URL"),
    ROW(fota_compare_version, "fota_compare_version", "fota_compare_version_usage", "Compare Version"),
    ROW(tx_thread_sleep_api, "tx_thread_sleep_api", "tx_thread_sleep_api <msec>", "tx_thread_sleep api"),
    TEST_ROW(floating_point_unit),
    TEST_ROW(cm_set_pdn_retry_policy),
    TEST_ROW(cm_get_pdn_retry_policy),
    TEST_ROW(gps_inject_location),
    TEST_ROW(gps_location_save_load_getlast),
};

#undef TEST_ROW
#undef ROW

// The row count follows from the array, so a row added to the table needs no change here.
const zvcli_command_group kGroup = {"unitests", sizeof kRows / sizeof kRows[0], kRows};

// The name printed after a test is the function's name, so it cannot drift from the handler.
#define ENTRY(fn) {#fn, fn}

// Every test but "start_all" itself and the two board-dependent ones
// (ADC/temperatures and the accelerometer), in the table's order.
const blv_unitests_entry kRunList[] = {
    ENTRY(test_unitests),
    ENTRY(version_api),
    ENTRY(nitz),
    ENTRY(memory_api),
    ENTRY(debug_api),
    ENTRY(file_api),
    ENTRY(timer_api),
    ENTRY(cm_get_imei),
    ENTRY(cm_get_imsi),
    ENTRY(cm_get_iccid),
    ENTRY(cm_set_read_conf),
    ENTRY(cm_get_sim_status),
    ENTRY(msg_api),
    ENTRY(sms_delete_msg),
    ENTRY(cm_sim_on_off),
    ENTRY(cm_send_atcmd),
    ENTRY(http_api),
    ENTRY(fota_get_url),
    ENTRY(fota_compare_version),
    ENTRY(tx_thread_sleep_api),
    ENTRY(floating_point_unit),
    ENTRY(cm_set_pdn_retry_policy),
    ENTRY(cm_get_pdn_retry_policy),
    ENTRY(gps_inject_location),
    ENTRY(gps_location_save_load_getlast),
    {nullptr, nullptr},
};

#undef ENTRY

}  // namespace

// A tick is 10 ms and the division rounds down: 25 ms sleeps 2 ticks. Anything under 10 ms, 0
// included, is raised to 1 tick, since a sleep of 0 ticks would return at once.
void sleep_ms(uint32_t ms) {
    const uint32_t ticks = ms / 10;
    tx_thread_sleep(ticks == 0 ? 1 : ticks);
}

// Copies a setting from the configuration file, or the fallback when the key cannot be read, is
// empty or does not fit. A value too long is not cut: with a size of 8, seven characters are taken
// and eight give the fallback. The size must be at least 1.
void setting(const char *key, const char *fallback, char *out, size_t size) {
    char value[CMS_VALUE_MAX] = {};
    if (cms_get_str(BLV_UNITESTS_CONF, key, value) != 0 || value[0] == '\0' || strlen(value) >= size) {
        strncpy(out, fallback, size - 1);
        // strncpy adds no terminator when the fallback fills the buffer, so a long fallback is cut
        // here.
        out[size - 1] = '\0';
        return;
    }
    memcpy(out, value, strlen(value) + 1);
}

}  // namespace blv_unitests

extern "C" {

const zvcli_command_group *blv_unitests_group(void) { return &blv_unitests::kGroup; }

const blv_unitests_entry *blv_unitests_run_list(void) { return blv_unitests::kRunList; }

// Runs the whole list even after a failure, so one call reports every test; a single failure makes
// the result a fail. A null list fails, while a list holding only its end entry passes.
int32_t blv_unitests_run(const blv_unitests_entry *list, uint32_t count, zvcli_parameter *params) {
    if (list == nullptr) return blv_unitests::kFail;
    int32_t result = blv_unitests::kPass;
    for (const blv_unitests_entry *e = list; e->name != nullptr; ++e) {
        // An entry with a name but no handler counts as failed instead of being called.
        const bool passed = e->handler != nullptr && e->handler(count, params) == 0;
        blv_printf(passed ? "-----%s PASS-----\n\r" : "-----%s FAIL-----\n\r", e->name);
        if (!passed) result = blv_unitests::kFail;
    }
    return result;
}

// The same parameters go to each test. "start_all" is not in the run list itself, or it would call
// itself without end.
int32_t blv_unitests_start_all(uint32_t count, zvcli_parameter *params) {
    return blv_unitests_run(blv_unitests::kRunList, count, params);
}

}
