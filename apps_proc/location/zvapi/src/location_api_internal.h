// What the location API shows its own tests: which adapters exist.
#pragma once

#include <stdint.h>

namespace location_api_internal {

struct AdapterCounts {
    bool flp = false;
    bool geofence = false;
    uint32_t made = 0;   // adapters made since start-up
};
AdapterCounts adapters();

}  // namespace location_api_internal
