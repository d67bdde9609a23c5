// The temperature sensors' module services (66086..66092): word 0 is the
// module's handle number (66086: where it goes), the rest as each call
// says; every record is checked over its whole size against the module.
#include "tsens.h"
#include "zvapi_module_handles.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

namespace {

// Turns a module's handle number back into a device handle, calls the sensor driver and translates
// its status into the module's codes. The dispatcher serves the open call before any lookup, since
// no handle exists yet; the other known calls answer -2 when word 0 finds none. Readings land in
// locals first and are copied to the module only after the driver succeeded. The handle table is
// the state the calls share: open adds to it, close removes from it and reset forgets it.
constexpr uint32_t kCallbackId = 62;

zvapi::ModuleHandles<dal_device_handle, 3> g_mod;

// The size goes into the host lookup, so a record that starts inside the module but ends beyond it
// is refused too.
bool module_range(uint32_t va, uint32_t size) {
    return va != 0 && zvrt_addr_is_mapped(va) != 1 && zvrt_user_range_host(va, size) != nullptr;
}

template <typename T>
int32_t put(uint32_t va, const T &value) {
    if (!module_range(va, sizeof value)) return -2;
    return zvrt_copy_to_user(va, sizeof value, &value, sizeof value) == 0 ? 0 : -2;
}

int32_t module_open(uint32_t out_va) {
    uint32_t asid = 0;
    // The output address is checked before attaching, so a bad one never takes up a driver client.
    if (!g_mod.caller(&asid) || !module_range(out_va, sizeof(uint32_t))) return -2;
    dal_device_handle h = nullptr;
    if (dal_device_attach_ex(nullptr, DAL_DEVICE_ID_TSENS, TSENS_INTERFACE_VERSION, &h) != DAL_SUCCESS) return -1;
    if (g_mod.add(h, out_va) == 0) {
        // With no number stored the module could never close this client, so it is detached here.
        dal_device_detach(h);
        return -2;
    }
    return 0;
}

// 66090: word 1 the sensor; arguments: kind, temperature, handler, handler
// data, context, event buffer.
int32_t module_threshold(dal_device_handle h, uint32_t sensor, uint32_t kind, uint32_t deg, uint32_t handler,
                         uint32_t handler_data, uint32_t context, uint32_t buffer_va) {
    if (buffer_va == 0 || !module_range(buffer_va, sizeof(TsensCallbackPayloadType))) return -2;
    void *buffer = zvrt_user_range_host(buffer_va, sizeof(TsensCallbackPayloadType));
    zvrt_callback_trampoline t = nullptr;
    // Switching a threshold off needs no handler: the trampoline stays null and no callback is
    // configured.
    if (int32_t(deg) != TSENS_THRESHOLD_OFF) {
        const int32_t r = zvrt_zvapi_callback_configure(kCallbackId, handler_data, 0, 0, handler, &t, 0);
        if (r != 0 || t == nullptr) return -1;
    }
    return zvapi_tsens_result(
        tsens_set_module_threshold(h, sensor, kind, int32_t(deg), t, context, buffer, buffer_va));
}

}  // namespace

extern "C" {

// Statuses without a case of their own collapse to -1; 4 and -42 share -8.
int32_t zvapi_tsens_result(int32_t status) {
    switch (status) {
    case 0: return 0;
    case 1: return -200016;
    case 2: return -9;
    case 3: return -2;
    case 4: case -42: return -8;
    case 5: return -200017;
    case -120: return -6;
    case -60: return -3;
    default: return -1;
    }
}

int32_t zvapi_tsens_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                             uint32_t a3, uint32_t a4, uint32_t a5, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (id == 66086) return module_open(word0);
    // A failed lookup is not refused yet, so an unknown id such as 66093 gets -1 whatever its
    // handle.
    dal_device_handle h = g_mod.find(word0);
    switch (id) {
    case 66087: {
        uint32_t n = 0;
        if (h == nullptr) return -2;
        const int32_t r = zvapi_tsens_result(DalTsens_GetNumSensors(h, &n));
        return r == 0 ? put(word1, n) : r;
    }
    case 66088: {
        // word 1 the sensor, argument 0 where the degrees go.
        if (h == nullptr) return -2;
        // A null output is told apart from a bad one: 0 gives -1 before the sensor is read, an
        // address outside the module gives -2 from put() afterwards.
        if (a0 == 0) return -1;
        int32_t deg = 0;
        const int32_t r = zvapi_tsens_result(DalTsens_GetTemp(h, word1, &deg));
        return r == 0 ? put(a0, deg) : r;
    }
    case 66089: return h == nullptr ? -2 : zvapi_tsens_result(DalTsens_CheckCalibration(h, word1));
    case 66090:
        if (h == nullptr) return -2;
        return module_threshold(h, word1, a0, a1, a2, a3, a4, a5);
    case 66091: return h == nullptr ? -2 : zvapi_tsens_result(DalTsens_SetEnableThresholds(h, word1));
    case 66092:
        if (h == nullptr) return -2;
        // The number goes first, so the table never holds a handle that is already detached.
        g_mod.remove(word0);
        dal_device_detach(h);
        return 0;
    default: return -1;
    }
}

void zvapi_tsens_reset(void) { g_mod.forget(); }

}  // extern "C"
