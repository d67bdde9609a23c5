// Built-in rows of the service registry.
//
// PENDING SERVICES: a row whose serving subsystem is not built yet has a
// null handler; it cannot be bound (its bit stays set in the failure mask)
// and its ids answer "unbound" until the subsystem puts its handler here.
#include "atfwd.h"
#include "diag_module.h"
#include "timer_module.h"
#include "zvapi_dispatch_internal.h"
#include "pmapp_battery.h"
#include "zvapi_adc.h"
#include "tsens.h"
#include "zvapi_fs.h"
#include "zvapi_ftl.h"
#include "zvapi_gpioint.h"
#include "zvapi_i2c.h"
#include "zvapi_spi.h"
#include "zvapi_psm.h"
#include "zvapi_pwm.h"
#include "zvapi_tlmm.h"
#include "zvapi_uart.h"
#include "zvapi_usb.h"
#include "zvmi_shim.h"
#include "zvrt_callback.h"
#include "zvrt_timer.h"
#include "zvtee_invoke.h"

namespace zvapi {

namespace {

// The system-timer calls: the first two request words are where the module
// wants the result's high and low words, the argument block holds the value
// (low word, high word) and its unit.
int32_t system_timer_service(uint32_t id, uint32_t high_out, uint32_t low_out, uint32_t value_low,
                             uint32_t value_high, uint32_t unit, uint32_t, uint32_t, uint32_t,
                             uint32_t, uint32_t, uint32_t, uint32_t) {
    return zvrt_timer_module_service(id, high_out, low_out, value_low, value_high, unit);
}

}  // namespace

const BuiltinRow kBuiltinRows[] = {
    {66662, 3, system_timer_service},   // system timer: counter and conversions
    {ZVAPI_USB_SERVICE_FIRST, ZVAPI_USB_SERVICE_COUNT, zvapi_usb_dispatch},   // USB application channel
    {ZVAPI_FS_SERVICE_FIRST, ZVAPI_FS_SERVICE_COUNT, zvapi_FS_dispatch},   // flash file system
    {ZVAPI_FTL_SERVICE_FIRST, ZVAPI_FTL_SERVICE_COUNT, zvapi_FTL_dispatch},   // flash partitions
    {TIMER_MODULE_FIRST_ID, TIMER_MODULE_ROW_COUNT, timer_module_dispatch},   // timers for modules
    {65686, 100, diag_module_dispatch},   // diagnostics: messages, logs, events
    {ATFWD_MODULE_FIRST_ID, ATFWD_MODULE_IDS, atfwd_module_dispatch},   // AT forwarding
    {ZVAPI_ADC_FIRST_ID, ZVAPI_ADC_ID_COUNT, zvapi_adc_dispatch},   // ADC
    {ZVAPI_TSENS_FIRST_ID, ZVAPI_TSENS_ID_COUNT, zvapi_tsens_dispatch},   // temperature sensors
    {66496, 5, zvapi_i2c_dispatch},     // I2C master
    {ZVAPI_UART_SERVICE_FIRST, ZVAPI_UART_SERVICE_COUNT, zvapi_uart_dispatch},   // UART
    {66466, 10, zvapi_spi_dispatch},    // SPI master
    {ZVTEE_CALL_FIRST, ZVTEE_CALL_COUNT, zvtee_invoke_handler_user},   // secure-world object invocation
    {65936, 50, zvapi_tlmm_dispatch},      // pin multiplexing
    {65986, 50, zvapi_gpioint_dispatch},   // GPIO interrupts
    {PM_ZVAPI_FIRST_ID, PM_ZVAPI_ID_COUNT, pm_zvapi_dispatch},   // PMIC settings
    {PMAPP_ZVAPI_FIRST_ID, PMAPP_ZVAPI_ID_COUNT, pmapp_zvapi_dispatch},   // battery and charger
    {66731, 50, zvapi_pwm_dispatch},       // PWM
    {ZVAPI_PSM_FIRST_ID, ZVAPI_PSM_ID_COUNT, zvapi_PSM_Handler},   // power-saving mode
    {ZVMI_SHIM_FIRST_ID, ZVMI_SHIM_ID_COUNT, zvmi_shim_dispatch},           // message-framework clients
    {ZVMI_SHIM_IDL_FIRST_ID, ZVMI_SHIM_IDL_ID_COUNT, zvmi_shim_idl_dispatch},   // message encoding
    {0, 0, nullptr},
};

namespace {

// The kernel's own callback test service: two callback objects a module
// configures, called back from later calls of the service.
struct CallbackTest {
    uint32_t counter;   // 0 to 9, advanced by every call
    zvrt_callback_trampoline first;
    zvrt_callback_trampoline second;
    bool first_armed;
    bool second_armed;
    uint32_t stored;
    uint32_t n;
};
CallbackTest g_cbtest;

}  // namespace

int32_t callback_test_service(uint32_t id, uint32_t word0, uint32_t word1, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t) {
    int32_t r = 0;
    zvrt_callback_trampoline t = nullptr;
    switch (id) {
    case 66781:
        // The second word names the completion: a module's word is only a
        // token, which names no kernel function unless the kernel gave it.
        r = zvrt_zvapi_callback_configure(1989, 0xDEADCAFE, 0, 0, word0, &t, word1);
        if (r == 0 && t) {
            g_cbtest.first = t;
            g_cbtest.first_armed = true;
        }
        break;
    case 66782:
        r = zvrt_zvapi_callback_configure(11989, 0xDEADBEEF, 0, 0, word0, &t, word1);
        if (r == 0 && t) {
            g_cbtest.second = t;
            g_cbtest.second_armed = true;
        }
        break;
    case 66784:
        g_cbtest.stored = word0;
        break;
    default:
        break;
    }
    g_cbtest.counter = (g_cbtest.counter + 1) % 10;
    if (g_cbtest.counter == 2 && g_cbtest.first_armed) {
        g_cbtest.first_armed = false;
        g_cbtest.first(g_cbtest.stored, 2, 0, 0, 0, 0, 0, 0);
    } else if (g_cbtest.counter == 4 && g_cbtest.second_armed) {
        const uint32_t n = g_cbtest.n++;
        g_cbtest.second(g_cbtest.stored, 4, n + 100, n + 1000, n + 10000, 0, 0, 0);
    }
    return r;
}

}  // namespace zvapi
