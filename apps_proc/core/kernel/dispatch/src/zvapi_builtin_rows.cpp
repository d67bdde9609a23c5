// Built-in rows of the service registry.
//
// PENDING SERVICES: a row whose serving subsystem is not built yet has a
// null handler; it cannot be bound (its bit stays set in the failure mask)
// and its ids answer "unbound" until the subsystem puts its handler here.
#include "diag_module.h"
#include "timer_module.h"
#include "zvapi_dispatch_internal.h"
#include "zvapi_fs.h"
#include "zvapi_ftl.h"
#include "zvapi_gpioint.h"
#include "zvapi_pwm.h"
#include "zvapi_tlmm.h"
#include "zvapi_uart.h"
#include "zvrt_timer.h"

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
    {66561, 25, nullptr},    // USB
    {ZVAPI_FS_SERVICE_FIRST, ZVAPI_FS_SERVICE_COUNT, zvapi_FS_dispatch},   // flash file system
    {ZVAPI_FTL_SERVICE_FIRST, ZVAPI_FTL_SERVICE_COUNT, zvapi_FTL_dispatch},   // flash partitions
    {TIMER_MODULE_FIRST_ID, TIMER_MODULE_ROW_COUNT, timer_module_dispatch},   // timers for modules
    {65686, 100, diag_module_dispatch},   // diagnostics: messages, logs, events
    {66036, 50, nullptr},    // ADC
    {66086, 50, nullptr},    // temperature sensors
    {66496, 5, nullptr},     // I2C master
    {ZVAPI_UART_SERVICE_FIRST, ZVAPI_UART_SERVICE_COUNT, zvapi_uart_dispatch},   // UART
    {66466, 10, nullptr},    // SPI master
    {66691, 10, nullptr},    // secure-world object invocation
    {65936, 50, zvapi_tlmm_dispatch},      // pin multiplexing
    {65986, 50, zvapi_gpioint_dispatch},   // GPIO interrupts
    {66636, 10, nullptr},    // PMIC settings
    {66646, 15, nullptr},    // power and ADC helpers
    {66731, 50, zvapi_pwm_dispatch},       // PWM
    {0, 0, nullptr},
};

// The callback test service needs the module-callback objects; until they
// exist its ids are held (so that nothing else takes them) and answer
// "unbound".
int32_t callback_test_service(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) {
    return ZVAPI_DISPATCH_UNBOUND;
}

}  // namespace zvapi
