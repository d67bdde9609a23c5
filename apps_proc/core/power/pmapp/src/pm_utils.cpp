// pm_utils: the battery's identification resistor and voltage through the ADC device.
#include <string.h>

#include "adc.h"
#include "err.h"
#include "pmapp_battery.h"
#include "zvrt_guard.h"

namespace {

// Reads two ADC channels by name, the battery's identification resistor and its voltage. Both
// getters use one helper, which attaches the ADC device on first use, looks up the channel,
// requests a conversion and checks the result's status. The handle is kept for later calls, and an
// output is written only on success.
constexpr pm_err_flag_type kNoAdc = 53, kBadChannel = 28, kReadFailed = 133;

struct Utils {
    dal_device_handle adc;
};
Utils g;
zvrt::LazyMutex g_lock;

pm_err_flag_type read_channel(const char *name, AdcResultType *r) {
    {
        // The lock covers only the attach. A failed attach leaves the handle null, so the next
        // call tries again.
        zvrt::MutexGuard held(g_lock.get());
        if (g.adc == nullptr &&
            dal_device_attach_ex(nullptr, DAL_DEVICE_ID_ADC, ADC_INTERFACE_VERSION, &g.adc) != DAL_SUCCESS) {
            g.adc = nullptr;
            return kNoAdc;
        }
    }
    AdcInputPropertiesType p{};
    if (DalAdc_GetAdcInputProperties(g.adc, name, uint32_t(strlen(name)), &p) != DAL_SUCCESS) return kBadChannel;
    if (DalAdc_RequestConversion(g.adc, &p, r) != DAL_SUCCESS) return kReadFailed;
    return r->eStatus == ADC_RESULT_VALID ? PM_ERR_FLAG_SUCCESS : kBadChannel;
}

// A null output is fatal, not a result code. The caller's line is passed along because the
// descriptor holds only this function's own.
[[noreturn]] void null_output(uint32_t line) {
    static const err_fatal_desc desc = ERR_FATAL_DESC(__LINE__, __FILE_NAME__);
    err_fatal_1(&desc, line);
}

}  // namespace

extern "C" {

pm_err_flag_type pm_utils_get_battery_id(uint32_t *ohms) {
    if (ohms == nullptr) null_output(__LINE__);
    AdcResultType r{};
    const pm_err_flag_type e = read_channel("BATT_ID", &r);
    if (e == PM_ERR_FLAG_SUCCESS) *ohms = uint32_t(r.nPhysical);
    return e;
}

pm_err_flag_type pm_utils_get_vbatt(uint32_t *mv) {
    if (mv == nullptr) null_output(__LINE__);
    AdcResultType r{};
    const pm_err_flag_type e = read_channel("VBATT", &r);
    // Rounds down: 3812900 microvolts give 3812.
    if (e == PM_ERR_FLAG_SUCCESS) *mv = r.nMicrovolts / 1000;
    return e;
}

// The ADC handle belonged to the previous chip's driver framework.
void pm_utils_forget(void) { g = Utils{}; }

}  // extern "C"
