// The start-up check of the modem's assistance feature item that
// terrestrial positioning needs, and the module's positioning request
// guarded by the network state.
#include <stdarg.h>
#include <stdio.h>

#include "blv_efs.h"
#include "blv_module_log.h"
#include "blv_wpn.h"
#include "lte_cm.h"

namespace {

// Checks that a one-byte modem item holds the value 4 and, when asked, writes it and reads it
// back; separately, it lets a positioning request through only with a time-out and a network
// signal. The check reports through check_line, whose mode selects the output, and returns 0 only
// when a read has confirmed the 4. The request path reads the signal strength, hands the time-out
// on and folds the outcome into a small range of codes.
constexpr const char *kItemName = "NV item #65733";
constexpr uint8_t kFeatureValue = 4;

// One line of the check: nothing in mode 0, the "WPN" module's line with
// the function and line in mode 1, the bare line otherwise.
void check_line(int mode, unsigned line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void check_line(int mode, unsigned line, const char *format, ...) {
    if (mode == 0) return;
    char text[96];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (mode == 1) {
        BLV_MODULE_LOG(BLV_LOG_WPN, "%s:%u: %s", "blv_location_wpn_env_fix_nv", line, text);
    } else {
        blv_printf("%s", text);
    }
}

}  // namespace

extern "C" {

int blv_location_wpn_env_fix_nv(int fix, int print_mode) {
    uint8_t value = 0;
    const int got = blv_vorn_feature_control_get(&value);
    if (got == 1 && value == kFeatureValue) {
        check_line(print_mode, __LINE__, "%s  - Pass\n\r", kItemName);
        return 0;
    }
    // Any result but 1 counts as a failed read, and value is then not printed. With fix set, the
    // write is tried after either failure.
    if (got != 1) {
        check_line(print_mode, __LINE__, "%s  - Read API Error\n\r", kItemName);
    } else {
        check_line(print_mode, __LINE__, "%s  - Wrong Value %d\n\r", kItemName, int(value));
    }
    if (!fix) return -1;
    const int put = blv_vorn_feature_control_put(&kFeatureValue);
    if (put != 0) {
        check_line(print_mode, __LINE__, "%s  - Fix Error %d\n\r", kItemName, put);
        return -1;
    }
    // Cleared so that a 4 left over from the first read cannot pass for the read-back.
    value = 0;
    const int back = blv_vorn_feature_control_get(&value);
    if (back == 1 && value == kFeatureValue) {
        check_line(print_mode, __LINE__, "%s  - Fixed\n\r", kItemName);
        return 0;
    }
    if (back != 1) {
        check_line(print_mode, __LINE__, "%s  - Fixed but read API error %d\n\r", kItemName, back);
    } else {
        check_line(print_mode, __LINE__, "%s  - Fixed but wrong value %d\n\r", kItemName, int(value));
    }
    return -1;
}

int get_wpn_map_error(int result) {
    // Results 0 to 4 pass unchanged; anything else becomes 1, so -1 and 5 both give 1.
    if (result >= 0 && result <= 4) return result;
    blv_printf("Unexpected Error: %s() = %d\n\r", "get_wpn_map_error", 26);
    return 1;
}

int at_WpnGet(uint32_t timeout_ms) {
    if (timeout_ms == 0) {
        BLV_MODULE_LOG(BLV_LOG_WPN, "error: TimeoutMs is zero\r\n");
        return 2;
    }
    uint8_t rssi = 0;
    at_getNetworkInfo(&rssi);
    BLV_MODULE_LOG(BLV_LOG_WPN, "network rssi = %u\r\n", unsigned(rssi));
    // A strength of 0 stands for no network, and nothing is requested.
    if (rssi == 0) {
        BLV_MODULE_LOG(BLV_LOG_WPN, "network is unavailable, abort wpn request\r\n");
        return 1;
    }
    return get_wpn_map_error(blv_location_wpn_request(timeout_ms));
}

}  // extern "C"
