// A scripted double of the location interface for its callers' unit tests:
// no location service runs, so every fix request ends in a time-out error
// delivered to the single-shot callback (or a fix a test gives), requests
// are confirmed at once through the response callbacks, the geofence
// operations the engine lacks answer "not supported", and tests script the
// rest (location_zvapi_testing.h). Programs that run the location services
// link the interface itself.
#include "location_control_api.h"
#include "location_zvapi_testing.h"
#include "zvapi_location.h"

#include <map>

namespace {

// Stands in for the location interface with process-wide state: a table of eight client slots, a
// script that tests set, and counters that hand out session and geofence ids. A call on the C
// interface turns its client id into a slot, checks its arguments, records what the script keeps,
// and runs the client's callbacks on the caller's own thread before it returns. Nothing is locked,
// and state lasts from one test to the next until reset(). The control and LocationAPI objects
// further down keep their callbacks apart from the slots, and reset() leaves them alone, so each
// needs its own destroy().
constexpr uint32_t kClients = 8;

struct Client {
    bool open = false;
    // Records only that a buffer was registered; its address and size are not kept, and nothing is
    // written to it.
    bool buffer = false;
    zvapi_Loc_Callbacks_t callbacks{};
};

location_zvapi_test::Script g_script;
Client g_clients[kClients];
uint32_t g_next_session = 1;
uint32_t g_next_geofence = 1;
// zvapi_Loc_Add_Geofences gives callers a pointer to this array, so the next add overwrites what
// they see. Its length is the reason for the limit of 8 there.
uint32_t g_geofence_ids[8];

// Ids are the slot index plus one, so 0 is never valid: id 1 is slot 0, id 8 is slot 7, id 9 gives
// null. The range is checked before the slot is read, and a closed slot counts as unknown.
Client *client_of(zvapi_Loc_Client_Id id) {
    if (id == 0 || id > kClients || !g_clients[id - 1].open) return nullptr;
    return &g_clients[id - 1];
}

uint32_t request(Client *c, uint32_t *session_id) {
    const uint32_t id = g_next_session++;
    // Stored before the response callback runs, so a callback that looks at the caller's variable
    // already finds the id it is being told about.
    if (session_id != nullptr) *session_id = id;
    g_script.requests++;
    if (g_script.respond && c != nullptr && c->callbacks.responseCb != nullptr)
        c->callbacks.responseCb(ZVAPI_LOCATION_ERROR_SUCCESS, id);
    return id;
}

// The caller must have checked c, which is dereferenced here. The response comes first, then the
// fix, both before the entry point returns. With the default script the first request gives
// responseCb(success, 1), then singleShotCb with a time-out. give_fix wins over time_out_fixes;
// with both false the test delivers the fix itself through single_shot().
void fix_request(Client *c, uint32_t *session_id) {
    request(c, session_id);
    if (g_script.give_fix && c->callbacks.singleShotCb != nullptr) {
        c->callbacks.singleShotCb(g_script.fix, ZVAPI_LOCATION_ERROR_SUCCESS);
    } else if (g_script.time_out_fixes && c->callbacks.singleShotCb != nullptr) {
        zvapi_Location_t none{};
        none.size = sizeof none;
        c->callbacks.singleShotCb(none, ZVAPI_LOCATION_ERROR_TIMEOUT);
    }
}

// Checks the client before the ids, so an unknown client with bad ids gets ID_UNKNOWN. The limit
// of 8 is the length of last_ids in the script. Entries past count keep values from earlier calls,
// so read them only up to last_id_count.
int ids_request(zvapi_Loc_Client_Id id, size_t count, const uint32_t *ids) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    if (ids == nullptr || count == 0 || count > 8) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    g_script.last_id_count = static_cast<uint32_t>(count);
    for (size_t i = 0; i < count; ++i) g_script.last_ids[i] = ids[i];
    return 0;
}

// Reports error 0 for each id. errs has eight entries and lives only during the call, so callers
// must limit count first and the callback must not keep the pointer.
void collective(Client *c, size_t count, uint32_t *ids) {
    if (!g_script.respond || c->callbacks.collectiveResponseCb == nullptr) return;
    uint32_t errs[8] = {};
    c->callbacks.collectiveResponseCb(count, errs, ids);
}

}  // namespace

namespace location_zvapi_test {
Script &script() { return g_script; }
void reset() {
    // Assigned in place, so a reference a test took from script() stays valid and sees the
    // defaults.
    g_script = Script{};
    for (Client &c : g_clients) c = Client{};
    g_next_session = 1;
    g_next_geofence = 1;
}
// Reaches each open client that has the callback, whether or not it asked for a fix, and passes
// err on unchanged.
bool single_shot(const zvapi_Location_t &location, uint32_t err) {
    bool any = false;
    for (Client &c : g_clients)
        if (c.open && c.callbacks.singleShotCb != nullptr) {
            c.callbacks.singleShotCb(location, err);
            any = true;
        }
    return any;
}
bool tracking(const zvapi_Location_t &location) {
    bool any = false;
    for (Client &c : g_clients)
        if (c.open && c.callbacks.trackingCb != nullptr) {
            c.callbacks.trackingCb(location);
            any = true;
        }
    return any;
}
// The pointer leads into the client's slot, not to a copy: after a deinit or reset it shows empty
// callbacks, and later those of whichever client takes the slot.
const zvapi_Loc_Callbacks_t *callbacks_of(zvapi_Loc_Client_Id id) {
    const Client *c = client_of(id);
    return c != nullptr ? &c->callbacks : nullptr;
}
}  // namespace location_zvapi_test

extern "C" {

int zvapi_Loc_Init(zvapi_Loc_Client_Id *client, const zvapi_Loc_Callbacks_t *callbacks) {
    if (client == nullptr || callbacks == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    // Comes before the check for missing callbacks, so a scripted failure is returned even for an
    // incomplete set.
    if (g_script.init_result != 0) return g_script.init_result;
    if (callbacks->capabilitiesCb == nullptr || callbacks->responseCb == nullptr ||
        callbacks->collectiveResponseCb == nullptr)
        return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    // Takes the lowest free slot, so ids are reused: with clients 1 and 2 open, closing 1 makes
    // the next client 1 again. A ninth open client is refused.
    for (uint32_t i = 0; i < kClients; ++i) {
        if (g_clients[i].open) continue;
        // The callback set is copied, so the caller's struct need not outlive this call. The
        // client starts without a buffer.
        g_clients[i] = Client{true, false, *callbacks};
        *client = i + 1;
        return 0;
    }
    return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
}

// Emptying the slot closes the client, drops its buffer flag and frees the id. A second call with
// the same id gets ID_UNKNOWN and is not counted.
int zvapi_Loc_Deinit(zvapi_Loc_Client_Id id) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    g_script.deinits++;
    *c = Client{};
    return 0;
}

int zvapi_Loc_Set_User_Buffer(zvapi_Loc_Client_Id id, uint8_t *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    // A scripted failure leaves the flag as it was, so a client that never registered a buffer
    // still gets NO_USER_BUFFER from the calls that need one.
    if (g_script.buffer_result != 0) return g_script.buffer_result;
    c->buffer = true;
    return 0;
}

// Needs neither a buffer nor a single-shot callback; without the callback, the response is all
// that comes.
int zvapi_Loc_Get_Best_Available_Position(zvapi_Loc_Client_Id id, uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    fix_request(c, session_id);
    return 0;
}

int zvapi_Loc_Get_Single_Shot(zvapi_Loc_Client_Id id, uint32_t, uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    fix_request(c, session_id);
    return 0;
}

int zvapi_Loc_Get_Single_Shot_V2(zvapi_Loc_Client_Id id, const zvapi_Single_Shot_Request_t *req,
                                 uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr || req == nullptr || session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    if (c->callbacks.singleShotCb == nullptr) return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    if (!c->buffer) return ZVAPI_LOCATION_ERROR_NO_USER_BUFFER;
    // Recorded before fix_request, so a callback that runs inside it can already read this request
    // from the script.
    g_script.last_single_shot = *req;
    g_script.single_shots++;
    fix_request(c, session_id);
    return 0;
}

// The session argument is ignored and the response carries a fresh number: a shot started as
// session 1 and then cancelled is answered with id 2. The other stop and update calls do the same.
int zvapi_Loc_Cancel_Single_Shot(zvapi_Loc_Client_Id id, uint32_t) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    request(c, nullptr);
    return 0;
}

// Only the response follows; locations come when the test calls tracking().
int zvapi_Loc_Start_Tracking(zvapi_Loc_Client_Id id, const zvapi_Loc_Options_t *options, uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr || options == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    if (c->callbacks.trackingCb == nullptr) return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    request(c, session_id);
    return 0;
}

int zvapi_Loc_Stop_Tracking(zvapi_Loc_Client_Id id, uint32_t) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    request(c, nullptr);
    return 0;
}

int zvapi_Loc_Update_Tracking_Options(zvapi_Loc_Client_Id id, uint32_t, const zvapi_Loc_Options_t *options) {
    Client *c = client_of(id);
    if (c == nullptr || options == nullptr) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    request(c, nullptr);
    return 0;
}

int zvapi_Loc_Start_Batching(zvapi_Loc_Client_Id id, const zvapi_Loc_Options_t *options, uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr || options == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    if (c->callbacks.batchingCb == nullptr) return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    request(c, session_id);
    return 0;
}

int zvapi_Loc_Stop_Batching(zvapi_Loc_Client_Id id, uint32_t) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    request(c, nullptr);
    return 0;
}

int zvapi_Loc_Update_Batching_Options(zvapi_Loc_Client_Id id, uint32_t, const zvapi_Loc_Options_t *options) {
    Client *c = client_of(id);
    if (c == nullptr || options == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    request(c, nullptr);
    return 0;
}

int zvapi_Loc_Get_Batched_Locations(zvapi_Loc_Client_Id id, uint32_t, size_t) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    request(c, nullptr);
    return 0;
}

int zvapi_Loc_Add_Geofences(zvapi_Loc_Client_Id id, size_t count, const zvapi_Geofence_Option_t *options,
                            const zvapi_Geofence_Info_t *data, uint32_t **ids_out) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    if (options == nullptr || data == nullptr || ids_out == nullptr || count == 0 || count > 8)
        return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    if (c->callbacks.geofenceBreachCb == nullptr) return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    if (!c->buffer) return ZVAPI_LOCATION_ERROR_NO_USER_BUFFER;
    // Ids run on across calls: adding two fences gives 1 and 2, and a further one gives 3, written
    // over the first entry.
    for (size_t i = 0; i < count; ++i) g_geofence_ids[i] = g_next_geofence++;
    *ids_out = g_geofence_ids;
    // The answer goes through the collective callback, not responseCb, and the script's request
    // count stays unchanged. The caller's pointer is already set by now.
    collective(c, count, g_geofence_ids);
    return 0;
}

// Does not check that the ids were ever added. The callback is given the script's copy of them,
// since it takes a non-const pointer.
int zvapi_Loc_Remove_Geofences(zvapi_Loc_Client_Id id, size_t count, const uint32_t *ids) {
    const int r = ids_request(id, count, ids);
    if (r == 0) collective(client_of(id), count, g_script.last_ids);
    return r;
}

int zvapi_Loc_Modify_Geofences(zvapi_Loc_Client_Id, size_t, const uint32_t *, const zvapi_Geofence_Option_t *) {
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}
int zvapi_Loc_Pause_Geofences(zvapi_Loc_Client_Id, size_t, const uint32_t *) {
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}
int zvapi_Loc_Resume_Geofences(zvapi_Loc_Client_Id, size_t, const uint32_t *) {
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}

int zvapi_Loc_Start_Get_Gnss_Data(zvapi_Loc_Client_Id id, uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    if (c->callbacks.gnssDataCb == nullptr) return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    request(c, session_id);
    return 0;
}

int zvapi_Loc_Stop_Get_Gnss_Data(zvapi_Loc_Client_Id id, uint32_t) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    request(c, nullptr);
    return 0;
}

int zvapi_Loc_Get_Backoff_Time(zvapi_Loc_Client_Id id, uint32_t *session_id) {
    Client *c = client_of(id);
    if (c == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    request(c, session_id);
    return 0;
}

}  // extern "C"

int zvapi_Loc_Start_Motion_Tracking(zvapi_Loc_Client_Id) { return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED; }
int zvapi_Loc_Stop_Motion_Tracking(zvapi_Loc_Client_Id) { return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED; }

// ---- control ----------------------------------------------------------------------

namespace {
LocationControlCallbacks g_control{};
LocationControlAPI *g_control_api = nullptr;

// The running count doubles as the request id, so the first operation is answered with 1. It goes
// up even when respond is false, and is separate from the session numbers.
void respond() {
    g_script.control_requests++;
    if (g_script.respond && g_control.responseCb != nullptr) g_control.responseCb(0, g_script.control_requests);
}
}  // namespace

// Allows one instance at a time: a second call returns null until destroy(). init_result has no
// effect here.
LocationControlAPI *LocationControlAPI::createInstance(LocationControlCallbacks &callbacks) {
    if (callbacks.responseCb == nullptr || g_control_api != nullptr) return nullptr;
    g_control = callbacks;
    g_control_api = new LocationControlAPI();
    return g_control_api;
}

// Clearing the pointer lets createInstance succeed again. The object deletes itself, so it must
// not be used afterwards.
void LocationControlAPI::destroy() {
    if (g_control_api == this) g_control_api = nullptr;
    delete this;
}

void LocationControlAPI::gnssDeleteAidingData(GnssAidingData &) { respond(); }
void LocationControlAPI::gnssDeleteAidingDataAll() { respond(); }
void LocationControlAPI::gnssDeleteAidingDataSatellite() { respond(); }
void LocationControlAPI::gnssDeleteAidingDataCachedLocation() { respond(); }
void LocationControlAPI::enableWpnWwan() { respond(); }
void LocationControlAPI::disableWpnWwan() { respond(); }
// Unlike the operations above, this pair is neither counted nor answered, so a caller must not
// wait for a response.
void LocationControlAPI::enableVorn() {}
void LocationControlAPI::disableVorn() {}
bool LocationControlAPI::locationEnabled() { return true; }

namespace {
// Callback copies keyed by object, present from createInstance to destroy().
std::map<LocationAPI *, LocationCallbacks> g_apis;
}

LocationAPI *LocationAPI::createInstance(LocationCallbacks &callbacks) {
    if (g_script.init_result != 0) return nullptr;
    auto *api = new LocationAPI();
    g_apis[api] = callbacks;
    return api;
}

void LocationAPI::destroy() {
    // Erased before the delete, so no entry is left under an address that a later object may get.
    g_apis.erase(this);
    delete this;
}

// Draws from the same counter as the C interface's sessions. The callback runs before the return,
// so the caller does not have the id yet when the data arrives; the script's respond flag does not
// hold it back.
uint32_t LocationAPI::getGnssEnergyConsumed() {
    auto it = g_apis.find(this);
    if (it == g_apis.end()) return 0;
    const uint32_t req = g_next_session++;
    if (it->second.gnssMetaDataCb != nullptr) {
        EngineMetaRecord meta{};
        meta.size = sizeof meta;
        // Only the flag is set; the record's other fields keep their initial values.
        meta.flags = GNSS_META_DATA_ENERGY_LAST_BOOT;
        it->second.gnssMetaDataCb(this, meta);
    }
    return req;
}

// The rest of the client object is not scripted: nothing happens.
void LocationAPI::updateCallbacks(LocationCallbacks &) {}
// Session numbers start at 1, so the 0 returned here and below does not match a started session.
uint32_t LocationAPI::startTracking(LocationOptions &) { return 0; }
void LocationAPI::updateTrackingOptions(uint32_t, LocationOptions &) {}
void LocationAPI::stopTracking(uint32_t) {}
uint32_t LocationAPI::startGnssData() { return 0; }
void LocationAPI::stopGnssData(uint32_t) {}
uint32_t LocationAPI::startBatching(LocationOptions &) { return 0; }
void LocationAPI::updateBatchingOptions(uint32_t, LocationOptions &) {}
void LocationAPI::stopBatching(uint32_t) {}
void LocationAPI::getBatchedLocations(uint32_t, size_t) {}
uint32_t LocationAPI::getSingleShot(uint32_t) { return 0; }
uint32_t LocationAPI::getSingleShotV2(SingleShotOptions &) { return 0; }
void LocationAPI::cancelSingleShot(uint32_t) {}
uint32_t LocationAPI::getBestAvailablePosition() { return 0; }
uint32_t LocationAPI::getBackoffTime() { return 0; }
uint32_t *LocationAPI::addGeofences(size_t, GeofenceOption *, GeofenceInfo *) { return nullptr; }
void LocationAPI::removeGeofences(size_t, uint32_t *) {}
void LocationAPI::modifyGeofences() {}
void LocationAPI::pauseGeofences() {}
void LocationAPI::resumeGeofences() {}
