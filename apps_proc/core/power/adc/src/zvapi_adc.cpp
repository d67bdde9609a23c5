// The ADC's module services.
#include "zvapi_adc.h"

#include "adc.h"
#include "zvapi_module_handles.h"
#include "zvrt_mem.h"

namespace {

// Carries the module services over to the ADC driver: zvapi_adc_dispatch picks the service by id,
// and g_mod turns a module's handle number into a driver handle. Open gives the number that the
// other services need until close. Module addresses are range-checked, and records pass through
// local copies in both directions. Driver errors become module codes in zvapi_adc_result.
constexpr uint32_t kMaxName = 64;

zvapi::ModuleHandles<dal_device_handle, 8> g_mod;

bool module_range(uint32_t va, uint32_t size) {
    return va != 0 && zvrt_addr_is_mapped(va) != 1 && zvrt_user_range_host(va, size) != nullptr;
}

int32_t module_open(uint32_t out_va) {
    uint32_t asid = 0;
    // Checked before the attach, so a refused call has no driver handle to give back.
    if (!g_mod.caller(&asid) || !module_range(out_va, sizeof(uint32_t))) return -2;
    dal_device_handle h = nullptr;
    if (dal_device_attach_ex(nullptr, DAL_DEVICE_ID_ADC, ADC_INTERFACE_VERSION, &h) != DAL_SUCCESS) return -1;
    // A result of 0 means the handle was not taken into the table, so it is detached here or it
    // would leak.
    if (g_mod.add(h, out_va) == 0) {
        dal_device_detach(h);
        return -2;
    }
    return 0;
}

int32_t module_close(uint32_t number) {
    dal_device_handle h = g_mod.find(number);
    if (h == nullptr) return -2;
    // The number goes first, so it can no longer be looked up once the handle is detached.
    g_mod.remove(number);
    dal_device_detach(h);
    return 0;
}

int32_t module_properties(uint32_t number, uint32_t name_va, uint32_t length, uint32_t out_va) {
    dal_device_handle h = g_mod.find(number);
    if (h == nullptr || name_va == 0 || out_va == 0) return -2;
    if (length == 0 || length > kMaxName || !module_range(name_va, length) ||
        !module_range(out_va, sizeof(AdcInputPropertiesType)))
        return -2;
    // One byte longer than the longest accepted name and zeroed, so even 64 copied characters end
    // in a terminator.
    char name[kMaxName + 1] = {};
    if (zvrt_copy_from_user(name, length, name_va, length) != 0) return -2;
    AdcInputPropertiesType p{};
    const dal_result r = DalAdc_GetAdcInputProperties(h, name, length, &p);
    if (r != DAL_SUCCESS) return zvapi_adc_result(r);
    return zvrt_copy_to_user(out_va, sizeof p, &p, sizeof p) == 0 ? 0 : -2;
}

int32_t module_read(uint32_t number, uint32_t props_va, uint32_t out_va) {
    dal_device_handle h = g_mod.find(number);
    if (h == nullptr || props_va == 0 || out_va == 0) return -2;
    if (!module_range(props_va, sizeof(AdcInputPropertiesType)) || !module_range(out_va, sizeof(AdcResultType)))
        return -2;
    // The driver works on this copy, so the device and channel it checks are the ones it uses,
    // even if the module changes its record meanwhile.
    AdcInputPropertiesType p{};
    if (zvrt_copy_from_user(&p, sizeof p, props_va, sizeof p) != 0) return -2;
    AdcResultType res{};
    const dal_result r = DalAdc_RequestConversion(h, &p, &res);
    // An error answers here without writing the module's record. An answer of 0 means only that
    // the read ran; the module finds the conversion's own status in the record.
    if (r != DAL_SUCCESS) return zvapi_adc_result(r);
    return zvrt_copy_to_user(out_va, sizeof res, &res, sizeof res) == 0 ? 0 : -2;
}

}  // namespace

extern "C" {

// Several driver statuses share one module code, for example 3, 5 and -20 all become -2, so the
// mapping cannot be reversed. Unlisted values become -1.
int32_t zvapi_adc_result(int32_t status) {
    switch (status) {
    case 0: return 0;
    case 1: return -190015;
    case 2: return -190016;
    case 3: case 5: case -22: case -21: case -20: return -2;
    case 4: return -190017;
    case 10: return -190018;
    case 12: return -190019;
    case 13: return -190020;
    case -120: return -6;
    case -60: return -3;
    case -42: return -8;
    default: return -1;
    }
}

int32_t zvapi_adc_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case ZVAPI_ADC_OPEN: return module_open(word0);
    case ZVAPI_ADC_CLOSE: return module_close(word0);
    case ZVAPI_ADC_GET_PROPERTIES: return module_properties(word0, word1, a0, a1);
    case ZVAPI_ADC_READ: return module_read(word0, word1, a0);
    case 66040: case 66041: case 66042: case 66043: case 66044: return -8;
    // Ids outside 66036..66044 answer -1, unlike the known but unsupported ones, which answer -8.
    default: return -1;
    }
}

void zvapi_adc_reset(void) { g_mod.forget(); }

}  // extern "C"
