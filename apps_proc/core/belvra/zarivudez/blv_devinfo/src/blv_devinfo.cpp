// The application's loaded state and priority over the device-information
// interface. The handle is opened once, at start-up.
#include "blv_devinfo.h"

#include "blv_devinfo_state.h"
#include "blv_print.h"
#include "zv_rtos.h"
#include "zvapi_device_info.h"

namespace blv_devinfo_internal {
// The value means something only while open is true; each user of the handle tests open first.
Handle g_handle;
}  // namespace blv_devinfo_internal

namespace {

constexpr uint8_t kPrioritySet = 51, kPriorityGet = 52, kLoadedGet = 53;
// 60 tries with a pause after each failed one, the last included, make about 6 seconds before init
// gives up.
constexpr int kOpenTries = 60;
constexpr uint32_t kOpenGapTicks = 10;   // 100 ms

using blv_devinfo_internal::g_handle;

// An integer item within [lo, hi], or -1 with the line for what failed.
int item(const char *caller, const char *error_line, uint8_t id, int64_t lo, int64_t hi) {
    if (!g_handle.open) {
        blv_printf("%s: error: no handle\r\n", caller);
        return -1;
    }
    zvapi_Device_Info_t info{};
    const int32_t rc = zvapi_Device_Info_Get2(g_handle.value, id, &info);
    if (rc != 0) {
        // The caller's line is the format itself, so it must hold exactly one %d.
        blv_printf(error_line, int(rc));
        return -1;
    }
    if (info.type != ZVAPI_DEVICE_INFO_TYPE_INTEGER) {
        blv_printf("Error: invalid info\r\n");
        return -1;
    }
    // The high word is widened before the shift, which would otherwise lose it: high 0 and low 3
    // give 3, high 1 and low 0 give 4294967296, which the range check refuses.
    const int64_t v = int64_t(uint64_t(info.u.valueint.high) << 32 | info.u.valueint.low);
    // An out-of-range value gives -1 without a printed line. The callers' ranges start at 0, so -1
    // cannot be mistaken for a value.
    return v < lo || v > hi ? -1 : int(v);
}

}  // namespace

extern "C" {

int init_device_info2(void) {
    int32_t rc = -1;
    for (int i = 0; i < kOpenTries; ++i) {
        rc = zvapi_Device_Info_Init2(&g_handle.value);
        if (rc == 0) {
            // Set only after a successful open; until then the getters and the setter fail with
            // "no handle".
            g_handle.open = true;
            return 0;
        }
        tx_thread_sleep(kOpenGapTicks);
    }
    blv_printf("init_device_info2 : zvapi_Device_Info_Init2 returned error %d\r\n", int(rc));
    return -1;
}

int blv_get_app_loaded(void) {
    return item("blv_get_app_loaded", "blv_get_app_loaded: returned error %d\r\n", kLoadedGet, 0, 4);
}

int blv_get_app_priority(void) {
    return item("blv_get_app_priority", "get_device_info_app_priority: returned error %d\r\n", kPriorityGet, 0, 1);
}

// The interface takes the value as a 32-bit word; a one-byte value would
// be refused as too short.
int blv_set_app_priority(int priority) {
    if (priority != 0 && priority != 1) return -1;
    if (!g_handle.open) {
        blv_printf("%s: error: no handle\r\n", "blv_set_app_priority");
        return -1;
    }
    const uint32_t value = uint32_t(priority);
    const int32_t rc = zvapi_Device_Info_Set(g_handle.value, kPrioritySet, sizeof value, &value);
    if (rc != 0) {
        blv_printf("set_device_info_app_priority: returned error %d\r\n", int(rc));
        return -1;
    }
    return 0;
}

int at_gps_set_priority(uint8_t priority) {
    // The parameter is unsigned, so a caller's -1 arrives as 255 and is refused here.
    if (priority > 1) return -1;
    return blv_set_app_priority(priority);
}

int at_gps_get_priority(uint8_t *priority, uint8_t *loaded) {
    // Both items are read before either result is stored, so a failure of the second cannot leave
    // the caller with half an answer.
    const int p = blv_get_app_priority();
    const int state = blv_get_app_loaded();
    if (p < 0 || p > 1 || state < 0 || state > 4) return -1;
    if (priority != nullptr) *priority = uint8_t(p);
    if (loaded != nullptr) *loaded = uint8_t(state);
    return 0;
}

int blv_devinfo_get_handle(uint32_t *handle) {
    if (handle == nullptr || !g_handle.open) return -1;
    *handle = g_handle.value;
    return 0;
}

}  // extern "C"
