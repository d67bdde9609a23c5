// Named ADC readings over the ADC device, one handle opened on first use.
#include <string.h>

#include "adc.h"
#include "blv_loop.h"
#include "blv_print.h"
#include "blv_sys.h"
#include "blv_sys_state.h"
#include "zv_rtos.h"
#include "zvrt_guard.h"

namespace blv_sys_internal {
// Readings pass through one device handle kept in g_adc, attached by the first read that needs it
// and reused afterwards. The locked reader wraps the plain one in a mutex, so callers that use it
// take turns through attaching, looking up the input and converting. The temperature and indexed
// readers both go that way. A caller of the plain reader gets no such turn-taking.
AdcState g_adc;
}  // namespace blv_sys_internal

namespace {

using blv_sys_internal::AdcMutexState;
using blv_sys_internal::g_adc;

constexpr const char *kVoltInputs[] = {"BLV_VOLT_EXTERNAL", "BLV_VOLT_BATT"};
constexpr int16_t kNoTemperature = -274;

// The mutex is made by the first caller; the others wait for it in ticks,
// and give up once the maker has failed.
bool adc_mutex_ready() {
    // The state is checked and claimed under one lock, so a single caller moves it from kNone to
    // kMaking and leaves the loop to create the mutex. The inner braces drop the lock before the
    // sleep.
    for (;;) {
        {
            zvrt::IntLock lock;
            if (g_adc.mutex_state == AdcMutexState::kReady) return true;
            if (g_adc.mutex_state == AdcMutexState::kFailed) return false;
            if (g_adc.mutex_state == AdcMutexState::kNone) {
                g_adc.mutex_state = AdcMutexState::kMaking;
                break;
            }
        }
        tx_thread_sleep(1);
    }
    const bool made = tx_mutex_create(&g_adc.mutex, "adc mutex", TX_INHERIT) == TX_SUCCESS;
    if (!made) blv_printf("Error: fail to init adc mutex\r\n");
    zvrt::IntLock lock;
    g_adc.mutex_state = made ? AdcMutexState::kReady : AdcMutexState::kFailed;
    return made;
}

int16_t temperature(const char *input) {
    int32_t v = 0;
    // A value outside 16 bits would wrap in the cast, 40000 turning into -25536, so it counts as
    // unreadable. -274 lies below absolute zero in Celsius and cannot pass for a real temperature.
    if (blv_adc_read_locked(input, &v) != 0 || v < INT16_MIN || v > INT16_MAX) return kNoTemperature;
    return int16_t(v);
}

}  // namespace

extern "C" {

int blv_adc_read(const char *input, int32_t *value) {
    if (input == nullptr || value == nullptr) return -1;
    if (g_adc.handle == nullptr) {
        const dal_result r = dal_device_attach_ex(nullptr, DAL_DEVICE_ID_ADC, ADC_INTERFACE_VERSION, &g_adc.handle);
        if (r != DAL_SUCCESS) {
            // Cleared so that the next call attaches again.
            g_adc.handle = nullptr;
            blv_printf("Error: fail to zvapi_ADC_Open() = %d\r\n", int(r));
            return -1;
        }
    }
    AdcInputPropertiesType props{};
    dal_result r = DalAdc_GetAdcInputProperties(g_adc.handle, input, uint32_t(strlen(input)), &props);
    if (r != DAL_SUCCESS) {
        blv_printf("Error: fail to zvapi_ADC_Get_Input_Properties() = %d\r\n", int(r));
        return -1;
    }
    AdcResultType result{};
    r = DalAdc_RequestConversion(g_adc.handle, &props, &result);
    // The request can succeed while its conversion is invalid, so both are checked; an invalid
    // status is printed negated.
    if (r != DAL_SUCCESS || result.eStatus != ADC_RESULT_VALID) {
        blv_printf("Error: fail to zvapi_ADC_Read_Channel() = %d\r\n", r != DAL_SUCCESS ? int(r) : -int(result.eStatus));
        return -1;
    }
    *value = result.nPhysical;
    return 0;
}

int blv_adc_read_locked(const char *input, int32_t *value) {
    if (!adc_mutex_ready()) return -1;
    if (tx_mutex_get(&g_adc.mutex, TX_WAIT_FOREVER) != TX_SUCCESS) {
        blv_printf("Error: lock adc mutex\r\n");
        return -1;
    }
    const int rc = blv_adc_read(input, value);
    // A failed release is only printed; the reading's own result still stands.
    if (tx_mutex_put(&g_adc.mutex) != TX_SUCCESS) blv_printf("Error: unlock adc mutex\r\n");
    return rc;
}

int at_GetAdcValue(uint32_t index) {
    if (index >= sizeof kVoltInputs / sizeof kVoltInputs[0]) return 1;
    int32_t v = 0;
    if (blv_adc_read_locked(kVoltInputs[index], &v) != 0) return -1;
    // 12000 is 0x2EE0, so bytes 2 and 3 become E0 and 2E.
    const uint8_t payload[6] = {uint8_t(index), 0, uint8_t(v), uint8_t(uint32_t(v) >> 8), 0, 0};
    return blv_loop_msg_enqueue(OEM_ADC_READ_RSP, payload, sizeof payload);
}

int16_t at_read_rf_pa_temperature(void) { return temperature("BLV_TEMP_PA"); }
int16_t at_read_ambient_temperature(void) { return temperature("BLV_TEMP_BATT"); }

}  // extern "C"
