// A device-information service for programs that drive the "devinfo" work
// without the modem: every client opens, a get answers the record the
// program sets, a set is recorded (its value read whole, as the service
// reads it). Include it in exactly one source file of the program: it
// defines the service's calls.
#pragma once

#include <string.h>

#include "zvapi_device_info.h"

namespace devinfo_fake {

struct Service {
    zvapi_Device_Info_t answer{};      // what a get fills in (id set by the get)
    int32_t get_result = 0;
    uint32_t set_length = 0;           // bytes of the last set
    uint32_t set_values[ZVAPI_DEVICE_INFO_LIST_MAX] = {};
    uint8_t set_id = 0;
    uint32_t sets = 0;
};

inline Service &service() {
    static Service s;
    return s;
}

}  // namespace devinfo_fake

extern "C" {
int32_t zvapi_Device_Info_Init2(zvapi_Device_Info_Hndl_t *h) {
    static uint32_t next = 1;
    *h = next++;
    return 0;
}
int32_t zvapi_Device_Info_Get2(zvapi_Device_Info_Hndl_t, uint8_t id, zvapi_Device_Info_t *info) {
    *info = devinfo_fake::service().answer;
    info->id = id;
    return devinfo_fake::service().get_result;
}
int32_t zvapi_Device_Info_Set(zvapi_Device_Info_Hndl_t, uint8_t id, uint32_t len, const void *value) {
    devinfo_fake::Service &s = devinfo_fake::service();
    if (len > sizeof s.set_values || value == nullptr) __builtin_trap();
    memset(s.set_values, 0, sizeof s.set_values);
    memcpy(s.set_values, value, len);
    s.set_length = len;
    s.set_id = id;
    s.sets++;
    return 0;
}
int32_t zvapi_Device_Info_Set_Callback2(zvapi_Device_Info_Hndl_t, uint8_t, zvapi_Device_Info_Cb2_t) { return 0; }
int32_t zvapi_Device_Info_Release2(zvapi_Device_Info_Hndl_t) { return 0; }
int32_t zvapi_Device_Info_Reset2(zvapi_Device_Info_Hndl_t) { return 0; }
int32_t zvapi_Device_Info_Init(void) { return 0; }
int32_t zvapi_Device_Info_Release(void) { return 0; }
int32_t zvapi_Device_Info_Get(uint8_t id, zvapi_Device_Info_t *info) { return zvapi_Device_Info_Get2(1, id, info); }
int32_t zvapi_Device_Info_Set_Callback(uint8_t, zvapi_Device_Info_Cb_t) { return 0; }
int32_t zvapi_Device_Info_Reset(void) { return 0; }
}
