// Application interface of the PWM, for kernel callers and user modules.
#include "zvapi_pwm.h"

#include "pwm.h"
#include "zvrt_mem.h"

namespace {

// Carries PWM calls from kernel callers and modules to the driver of one of three instances. The
// id handed out is the driver's id with the instance number in its low four bits; a call that
// takes an id splits it again, to find the handle and to give the driver its own id back. Modules
// come in through the dispatcher, which uses the same functions and copies results to module
// memory. zvapi_pwm has to run first: until then no call reaches the driver.
constexpr const char *k_instances[ZVAPI_PWM_INSTANCES] = {"PWM_0", "PWM_1", "PWM_2"};
constexpr uint32_t kInstanceMask = 0xFu;

struct zvapi_state {
    bool ready;
    dal_device_handle instances[ZVAPI_PWM_INSTANCES];
};

zvapi_state g_api;

// The instance's handle, attached on first use and kept; null when the
// instance does not exist. The handle of a static client context is the
// same for every attach, so two first uses at once agree on it.
dal_device_handle instance(uint32_t n) {
    // The bound guards ids as well: their low four bits can say 0 to 15, and only 0 to 2 index the
    // array.
    if (!g_api.ready || n >= ZVAPI_PWM_INSTANCES) return nullptr;
    dal_device_handle h = __atomic_load_n(&g_api.instances[n], __ATOMIC_ACQUIRE);
    if (h != nullptr) return h;
    // A failed attach is not kept, so the next call tries again.
    if (dal_string_device_attach(k_instances[n], &h) != DAL_SUCCESS) return nullptr;
    __atomic_store_n(&g_api.instances[n], h, __ATOMIC_RELEASE);
    return h;
}

int32_t result(dal_result r) {
    if (r == DAL_SUCCESS) return ZVAPI_PWM_OK;
    // Bad arguments keep a code of their own; a refusal or a clock error becomes ZVAPI_PWM_FAILED.
    return r == PWM_ERROR_INVALID || r == PWM_ERROR_NO_CHANNEL ? ZVAPI_PWM_BAD_ARGUMENT
                                                               : ZVAPI_PWM_FAILED;
}

bool copy_out(uint32_t addr, uint32_t value) {
    return zvrt_copy_to_user(addr, sizeof value, &value, sizeof value) == 0;
}

}  // namespace

extern "C" {

// Also empties the kept handles, so the next use of an instance attaches again.
void zvapi_pwm(void) { g_api = zvapi_state{true, {}}; }

int32_t zvapi_PWM_Get_ID(uint32_t n, uint32_t channel, uint32_t *id) {
    if (!g_api.ready) return ZVAPI_PWM_FAILED;
    if (n >= ZVAPI_PWM_INSTANCES || channel >= PWM_MAX_CHANNELS || id == nullptr)
        return ZVAPI_PWM_BAD_ARGUMENT;
    dal_device_handle h = instance(n);
    if (h == nullptr) return ZVAPI_PWM_FAILED;
    uint32_t driver_id = 0;
    const int32_t r = result(PWM_GetPWMId(h, channel, &driver_id));
    // Written on success only, so a failed call leaves the caller's value alone. On instance 2, a
    // driver id ending in 0x10 becomes one ending in 0x12.
    if (r == ZVAPI_PWM_OK) *id = driver_id | n;
    return r;
}

// Forms the rest of a function body and needs a parameter named id. __VA_OPT__ drops the comma
// when the driver call takes nothing but the id.
#define ZVAPI_PWM_BY_ID(call, ...)                                     \
    if (!g_api.ready) return ZVAPI_PWM_FAILED;                         \
    dal_device_handle h = instance(id & kInstanceMask);                \
    if (h == nullptr) return ZVAPI_PWM_FAILED;                         \
    return result(call(h, id & ~kInstanceMask __VA_OPT__(, ) __VA_ARGS__))

int32_t zvapi_PWM_Release_ID(uint32_t id) { ZVAPI_PWM_BY_ID(PWM_ReleasePWMId); }
int32_t zvapi_PWM_Enable(uint32_t id, uint32_t enable) { ZVAPI_PWM_BY_ID(PWM_Enable, enable); }
int32_t zvapi_PWM_Set_Frequency(uint32_t id, uint32_t hz) { ZVAPI_PWM_BY_ID(PWM_SetFrequency, hz); }
int32_t zvapi_PWM_Set_Duty_Cycle(uint32_t id, uint32_t percent) {
    ZVAPI_PWM_BY_ID(PWM_SetDutyCycle, percent);
}
int32_t zvapi_PWM_Get_Clock_Frequency(uint32_t id, uint32_t *hz) {
    if (hz == nullptr) return ZVAPI_PWM_BAD_ARGUMENT;
    ZVAPI_PWM_BY_ID(PWM_GetClockFrequency, hz);
}

// ZVAPI_PWM_GET_ID spends both words on its inputs, so its out address comes in a0; the clock
// frequency's comes in word1.
int32_t zvapi_pwm_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t) {
    switch (id) {
    case ZVAPI_PWM_GET_ID: {
        uint32_t pwm_id = 0;
        const int32_t r = zvapi_PWM_Get_ID(word0, word1, &pwm_id);
        if (r != ZVAPI_PWM_OK) return r;
        // An id the module cannot receive is no reservation.
        if (!copy_out(a0, pwm_id)) {
            zvapi_PWM_Release_ID(pwm_id);
            return ZVAPI_PWM_BAD_ARGUMENT;
        }
        return ZVAPI_PWM_OK;
    }
    case ZVAPI_PWM_RELEASE_ID: return zvapi_PWM_Release_ID(word0);
    case ZVAPI_PWM_ENABLE: return zvapi_PWM_Enable(word0, word1);
    case ZVAPI_PWM_SET_FREQUENCY: return zvapi_PWM_Set_Frequency(word0, word1);
    case ZVAPI_PWM_SET_DUTY_CYCLE: return zvapi_PWM_Set_Duty_Cycle(word0, word1);
    case ZVAPI_PWM_GET_CLOCK_FREQUENCY: {
        // The driver writes to this local; the module's address is touched by copy_out alone.
        uint32_t hz = 0;
        const int32_t r = zvapi_PWM_Get_Clock_Frequency(word0, &hz);
        if (r != ZVAPI_PWM_OK) return r;
        return copy_out(word1, hz) ? ZVAPI_PWM_OK : ZVAPI_PWM_BAD_ARGUMENT;
    }
    default: return ZVAPI_PWM_FAILED;
    }
}

}  // extern "C"
