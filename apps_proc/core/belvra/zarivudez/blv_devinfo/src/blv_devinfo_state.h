// The device-information handle, shared with the test fixture.
#pragma once

#include "zvapi_device_info.h"

namespace blv_devinfo_internal {

struct Handle {
    bool open = false;
    zvapi_Device_Info_Hndl_t value = 0;
};
extern Handle g_handle;

}  // namespace blv_devinfo_internal
