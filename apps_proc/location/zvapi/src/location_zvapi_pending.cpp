// PENDING: the location services' application interface is not built yet;
// no location service runs, so every fix request ends in a time-out error
// delivered to the single-shot callback, and tests script the rest
// (location_zvapi_pending_testing.h). The location services replace this
// file.
#include "location_zvapi_pending_testing.h"
#include "zvapi_location.h"

namespace {

// Answers the location calls from a shared test script instead of a positioning engine. An
// accepted request takes the next session number, adds to the script's request count and may run
// the client's callbacks before the call returns. One set of callbacks is kept, so a later
// successful init replaces the earlier client's. Tests change the script or push reports through
// the functions in location_zvapi_test, and a pushed report is delivered only between a successful
// init and the next deinit or reset.
location_zvapi_test::Script g_script;
zvapi_Loc_Callbacks_t g_callbacks{};
bool g_open = false;
uint32_t g_next_session = 1;

// The number is stored for the caller before responseCb runs, so a callback that reads the
// caller's variable already sees it. A stop passes null yet still uses up a number: start, stop,
// start hands out 1 and then 3.
uint32_t request(uint32_t *session_id) {
    const uint32_t id = g_next_session++;
    if (session_id != nullptr) *session_id = id;
    g_script.requests++;
    if (g_script.respond && g_callbacks.responseCb != nullptr) g_callbacks.responseCb(ZVAPI_LOCATION_ERROR_SUCCESS, id);
    return id;
}

// The response comes first and the time-out second, both inside the caller's own call. The
// reported record is zero apart from its size.
void fix_request(uint32_t *session_id) {
    request(session_id);
    if (g_script.time_out_fixes && g_callbacks.singleShotCb != nullptr) {
        zvapi_Location_t none{};
        none.size = sizeof none;
        g_callbacks.singleShotCb(none, ZVAPI_LOCATION_ERROR_TIMEOUT);
    }
}

}  // namespace

namespace location_zvapi_test {
Script &script() { return g_script; }
void reset() {
    g_script = Script{};
    g_callbacks = zvapi_Loc_Callbacks_t{};
    g_open = false;
    g_next_session = 1;
}
bool single_shot(const zvapi_Location_t &location, uint32_t err) {
    if (!g_open || g_callbacks.singleShotCb == nullptr) return false;
    g_callbacks.singleShotCb(location, err);
    return true;
}
bool tracking(const zvapi_Location_t &location) {
    if (!g_open || g_callbacks.trackingCb == nullptr) return false;
    g_callbacks.trackingCb(location);
    return true;
}
}  // namespace location_zvapi_test

extern "C" {

int zvapi_Loc_Init(zvapi_Loc_Client_Id *client, const zvapi_Loc_Callbacks_t *callbacks) {
    if (client == nullptr || callbacks == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    // A scripted failure returns before anything is stored, so callbacks from an earlier init stay
    // in force.
    if (g_script.init_result != 0) return g_script.init_result;
    g_callbacks = *callbacks;
    g_open = true;
    *client = 1;
    return 0;
}

int zvapi_Loc_Deinit(zvapi_Loc_Client_Id) {
    g_script.deinits++;
    g_open = false;
    g_callbacks = zvapi_Loc_Callbacks_t{};
    return 0;
}

int zvapi_Loc_Set_User_Buffer(zvapi_Loc_Client_Id, uint8_t *buffer, size_t) {
    if (buffer == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    return g_script.buffer_result;
}

int zvapi_Loc_Get_Best_Available_Position(zvapi_Loc_Client_Id, uint32_t *session_id) {
    if (!g_open) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    fix_request(session_id);
    return 0;
}

int zvapi_Loc_Get_Single_Shot(zvapi_Loc_Client_Id, uint32_t, uint32_t *session_id) {
    if (!g_open) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    fix_request(session_id);
    return 0;
}

int zvapi_Loc_Start_Tracking(zvapi_Loc_Client_Id, const zvapi_Loc_Options_t *options, uint32_t *session_id) {
    if (!g_open || options == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    request(session_id);
    return 0;
}

int zvapi_Loc_Stop_Tracking(zvapi_Loc_Client_Id, uint32_t) {
    if (!g_open) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    request(nullptr);
    return 0;
}

int zvapi_Loc_Update_Tracking_Options(zvapi_Loc_Client_Id, uint32_t, const zvapi_Loc_Options_t *options) {
    return !g_open || options == nullptr ? ZVAPI_LOCATION_ERROR_GENERAL_FAILURE : 0;
}

}  // extern "C"
