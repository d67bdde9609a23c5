// What tests script of the location interface's stand-in: whether calls
// fail, whether the response callback comes, and fixes and errors handed
// to the clients' callbacks.
#pragma once

#include <cstdint>

#include "zvapi_location.h"

namespace location_zvapi_test {

struct Script {
    int init_result = 0;               // answered by zvapi_Loc_Init
    int buffer_result = 0;             // zvapi_Loc_Set_User_Buffer
    bool respond = true;               // the response callback follows each request
    // After a fix request: the single-shot callback with a time-out, as
    // every request ends while no location service runs; false leaves the
    // fix to the test.
    bool time_out_fixes = true;
    // Instead of the time-out: this fix, error 0.
    bool give_fix = false;
    zvapi_Location_t fix{};
    uint32_t requests = 0;             // fix and tracking requests seen
    uint32_t deinits = 0;
    // The last single shot asked for.
    zvapi_Single_Shot_Request_t last_single_shot{};
    uint32_t single_shots = 0;
    // Geofence ids removed, paused or resumed last, and their count.
    uint32_t last_ids[8] = {};
    uint32_t last_id_count = 0;
    uint32_t control_requests = 0;     // control operations answered
};

Script &script();
// Back to the defaults, callbacks forgotten.
void reset();
// Calls the registered callbacks as the location service would (false
// when no client has that callback).
bool single_shot(const zvapi_Location_t &location, uint32_t err);
bool tracking(const zvapi_Location_t &location);
// The callback set the client was created with (null for an unknown id).
const zvapi_Loc_Callbacks_t *callbacks_of(zvapi_Loc_Client_Id id);

}  // namespace location_zvapi_test
