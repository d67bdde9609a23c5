// The ADC device: channels by name over the board's voltage-ADC devices,
// with its request log.
#include "adc.h"

#include <string.h>

#include "adc_log.h"
#include "dal_attach.h"
#include "msg.h"
#include "vadc.h"

// Maps channel names to a {device, channel} pair and passes conversions on to the voltage-ADC
// devices named by the board's BSP. op_init fills the one static g that the operations share; name
// lookup tries the properties first and then asks the attached devices in order. A conversion
// checks the pair, opens the chosen device, reads it, closes it and translates the result. The
// exported DalAdc_ functions reach these operations through the interface table behind the handle.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr uint32_t kMaxDevices = 4;

struct Adc {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    const AdcBspType *bsp;
    // Kept after init because op_get_input_properties looks channel names up here on later calls.
    dal_prop_handle props;
    dal_device_handle devices[kMaxDevices];   // null: absent
    uint32_t count;
};
Adc g;

dal_result op_init(dal_device_handle h) {
    dal_std_fetch_props(h);
    g.props = h->client->dev->props;
    dal_prop_value v{};
    if (dal_sys_get_property_value(&g.props, "ADC_BSP", 0, &v) != DAL_SUCCESS || v.val.structure == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Adc - failed to get BSP");
        return DAL_ERROR;
    }
    g.bsp = static_cast<const AdcBspType *>(v.val.structure);
    // Clamped to the size of g.devices: a BSP that lists six devices gets its first four, and the
    // rest are ignored.
    g.count = g.bsp->uNumDevices < kMaxDevices ? g.bsp->uNumDevices : kMaxDevices;
    for (uint32_t i = 0; i < g.count; ++i) {
        g.devices[i] = nullptr;
        // A device that fails to attach leaves a null slot and init still succeeds. Slots are not
        // closed up, so nDeviceIdx stays the position in the BSP's name list.
        if (dal_string_device_attach_ex(g.bsp->paDeviceNames[i], VADC_INTERFACE_VERSION, &g.devices[i]) !=
            DAL_SUCCESS) {
            MSG_LOG(MSG_LVL_ERROR, "Adc - device %u absent", i);
            g.devices[i] = nullptr;
        }
    }
    return DAL_SUCCESS;
}

dal_result op_deinit(dal_device_handle) {
    for (uint32_t i = 0; i < g.count; ++i) {
        if (g.devices[i] != nullptr) dal_device_detach(g.devices[i]);
        g.devices[i] = nullptr;
    }
    // With the count at zero, a later conversion request stops at the index check with
    // ADC_ERROR_DEVICE_INDEX.
    g.count = 0;
    return DAL_SUCCESS;
}

dal_result op_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = ADC_INTERFACE_VERSION;
    return DAL_SUCCESS;
}

// A property with the channel's name wins over the devices, so the board can bind a name to a
// fixed pair. Without a usable one, the first attached device that knows the name supplies the
// channel index, and its slot the device index.
dal_result op_get_input_properties(dal_device_handle, const char *name, uint32_t length,
                                   AdcInputPropertiesType *props) {
    if (name == nullptr || props == nullptr) return DAL_ERROR;
    // The name as a bounded string: the caller's length, up to its end.
    char key[64];
    // The name need not be terminated within length. A length of 20 over "abc" and its terminator
    // gives n = 3; longer names are cut at 63 characters to leave room for the terminator.
    const uint32_t n = uint32_t(strnlen(name, length < sizeof key - 1 ? length : sizeof key - 1));
    memcpy(key, name, n);
    key[n] = '\0';
    dal_prop_value v{};
    // Kind, pointer and length are all checked before the copy; a property of another type or one
    // too short falls through to the device search.
    if (dal_sys_get_property_value(&g.props, key, 0, &v) == DAL_SUCCESS && v.kind == DAL_PROP_TYPE_STRUCT_PTR &&
        v.val.structure != nullptr && v.length >= sizeof(AdcInputPropertiesType)) {
        memcpy(props, v.val.structure, sizeof *props);
        return DAL_SUCCESS;
    }
    for (uint32_t i = 0; i < g.count; ++i) {
        uint32_t index = 0;
        if (g.devices[i] != nullptr && VAdc_GetChannel(g.devices[i], key, &index) == DAL_SUCCESS) {
            *props = {i, index};
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

// The log serialises its own writers.
void log_request(const AdcInputPropertiesType &p) { adc_log_request(p.nDeviceIdx, p.nChannelIdx); }
void log_result(const AdcResultType &r) { adc_log_result(r.nDeviceIdx, r.nChannelIdx, r.eStatus); }

// Refusals and driver errors come back as the return value, with *result left untouched. Once a
// read has run, the answer is DAL_SUCCESS and the quality of the conversion is in result->eStatus,
// so callers must check both.
dal_result op_request_conversion(dal_device_handle, const AdcInputPropertiesType *props, AdcResultType *result) {
    if (props == nullptr || result == nullptr) return ADC_ERROR_NULL;
    // The range test comes first because it guards the array access; an absent device gives the
    // same error as an index past the end.
    if (props->nDeviceIdx >= g.count || g.devices[props->nDeviceIdx] == nullptr) return ADC_ERROR_DEVICE_INDEX;
    dal_device_handle dev = g.devices[props->nDeviceIdx];
    uint32_t channels = 0;
    if (VAdc_GetNumChannels(dev, &channels) != DAL_SUCCESS || props->nChannelIdx >= channels)
        return ADC_ERROR_CHANNEL_INDEX;
    // Logged after the checks, so a refused request leaves no entry. The matching result entry is
    // written only if the read itself returns DAL_SUCCESS.
    log_request(*props);
    // The device needs to be open around the read, and it is closed whether or not the read
    // succeeded.
    dal_result rc = dal_device_open(dev, 0);
    VAdcResultType v{};
    if (rc == DAL_SUCCESS) {
        rc = VAdc_ReadChannel(dev, props->nChannelIdx, &v);
        dal_device_close(dev);
    }
    if (rc != DAL_SUCCESS) return rc;
    *result = AdcResultType{};
    // The two status enumerations are separate, so values are translated by name. Any other
    // status, such as VADC_RESULT_CHANNEL_RANGE, becomes ADC_RESULT_INVALID.
    switch (v.eStatus) {
    case VADC_RESULT_VALID: result->eStatus = ADC_RESULT_VALID; break;
    case VADC_RESULT_STALE: result->eStatus = ADC_RESULT_STALE; break;
    case VADC_RESULT_TIMEOUT: result->eStatus = ADC_RESULT_TIMEOUT; break;
    default: result->eStatus = ADC_RESULT_INVALID; break;
    }
    result->nDeviceIdx = props->nDeviceIdx;
    result->nChannelIdx = props->nChannelIdx;
    result->nPhysical = v.nPhysical;
    result->nPercent = v.uPercent;
    result->nMicrovolts = v.uMicrovolts;
    result->nCode = v.uCode;
    log_result(*result);
    return DAL_SUCCESS;
}

// Declared ahead because k_iface holds op_attach while op_attach itself passes on the address of
// k_iface.
dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out);
constexpr dal_adc_interface k_iface = {
    {op_attach, dal_std_detach, op_init, op_deinit, dal_std_open, dal_std_close, op_info, dal_std_power_event,
     dal_std_sys_request},
    op_get_input_properties,
    op_request_conversion,
};

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g.drv, nullptr, &g.dev, sizeof g.dev, &g.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_ADC};

}  // namespace

extern "C" {

const dal_driver_info dal_adc_driver_info = {op_attach, 1, k_ids};

// Expands to a declaration and a return, so it has to be the whole body of a function whose handle
// parameter is called h. A handle without a local interface gives DAL_ERROR.
#define ADC_CALL(op, ...)                                      \
    const auto *i = dal_local_iface<dal_adc_interface>(h);     \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result DalAdc_GetAdcInputProperties(dal_device_handle h, const char *name, uint32_t length,
                                        AdcInputPropertiesType *props) {
    ADC_CALL(get_input_properties, name, length, props);
}
dal_result DalAdc_RequestConversion(dal_device_handle h, const AdcInputPropertiesType *props, AdcResultType *result) {
    ADC_CALL(request_conversion, props, result);
}

}  // extern "C"
