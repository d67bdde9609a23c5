// Module services of the battery (66647..66652): the result goes to the
// module's memory over its whole size, or nothing is written; and the PMIC
// settings services.
#include "pmapp_battery.h"
#include "zvrt_mem.h"

namespace {

int32_t module_result(pm_err_flag_type e) {
    switch (e) {
    case PM_ERR_FLAG_SUCCESS: return 0;
    case PM_ERR_FLAG_INVALID_PARAMETER: return -2;
    case PMAPP_ERR_NOT_SUPPORTED: return -8;
    case PMAPP_ERR_NO_BATTERY: return -210001;
    default: return -1;
    }
}

// The whole output must be the calling module's: a null address, kernel
// memory or a range running past the module's data gives -2.
template <typename T>
int32_t answer(uint32_t out_va, pm_err_flag_type (*query)(T *)) {
    if (out_va == 0 || zvrt_addr_is_mapped(out_va) == 1 || zvrt_user_range_host(out_va, sizeof(T)) == nullptr)
        return -2;
    T value{};
    const pm_err_flag_type e = query(&value);
    if (e == PM_ERR_FLAG_SUCCESS && zvrt_copy_to_user(out_va, sizeof value, &value, sizeof value) != 0) return -2;
    return module_result(e);
}

}  // namespace

extern "C" int32_t pmapp_zvapi_dispatch(uint32_t id, uint32_t word0, uint32_t, uint32_t, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case 66647: return answer(word0, pmapp_zvapi_get_battery_level);
    case 66648: return answer(word0, pmapp_zvapi_get_battery_status);
    case 66649: return answer(word0, pmapp_zvapi_get_charger_state_a);
    case 66650: return answer(word0, pmapp_zvapi_get_charger_state_b);
    case 66651: return answer(word0, pmapp_zvapi_get_charger_flag);
    case 66652: return answer(word0, pmapp_zvapi_get_charger_state_c);
    default: return 0;
    }
}

// The PMIC settings services (66637..66640) are not supported here: each
// answers -8 once its record is found to be the module's, -2 otherwise.
extern "C" int32_t pm_zvapi_dispatch(uint32_t id, uint32_t word0, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (id < 66637 || id > 66640) return -1;
    if (word0 == 0 || zvrt_addr_is_mapped(word0) == 1 || zvrt_user_range_host(word0, sizeof(uint32_t)) == nullptr)
        return -2;
    return -8;
}
