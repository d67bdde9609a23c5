// What the location API shows its own tests and benchmarks: which adapters
// exist.
#pragma once

#include <stdint.h>

class FlpLocationAdapter;

namespace location_api_internal {

struct AdapterCounts {
    bool flp = false;
    bool geofence = false;
    uint32_t made = 0;   // adapters made since start-up
};
AdapterCounts adapters();
// The position adapter while a client asking for positions exists, else
// null: for measuring a request on the adapter beside the same request
// through the interface.
FlpLocationAdapter *flpAdapter();
// The location data and the adapters ended (every client gone first).
void endOfChip();

}  // namespace location_api_internal
