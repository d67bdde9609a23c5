// Property reads of the UART's device section.
#pragma once

#include <cstdint>

#include "dal.h"
#include "devcfg.h"
#include "uart_os.h"

namespace tal {

// A number; 0 when absent.
inline uint32_t number(dal_device_id device, const char *name) {
    uint32_t v = 0;
    return uart_os_get_property(device, name, &v) == 0 ? v : 0;
}

// A non-empty text; null when absent or empty.
inline const char *text(dal_device_id device, const char *name) {
    dal_prop_handle handle{};
    dal_prop_value value{};
    if (dal_sys_get_property_handle(device, &handle) != 0 ||
        dal_sys_get_property_value(&handle, name, 0, &value) != 0)
        return nullptr;
    if (value.kind != DAL_PROP_TYPE_STRING_PTR && value.kind != DAL_PROP_TYPE_BYTES_PTR)
        return nullptr;
    return value.val.string != nullptr && value.val.string[0] != '\0' ? value.val.string : nullptr;
}

// 0 with the number when the property exists.
inline bool present(dal_device_id device, const char *name, uint32_t *out) {
    return uart_os_get_property(device, name, out) == 0;
}

}  // namespace tal
