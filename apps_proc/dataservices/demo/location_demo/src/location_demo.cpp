// The location demo's clients, their report callbacks and the requests that
// wait for their responses. Everything prints on the "LocTestEx" group.
#include <string.h>

#include "location_demo.h"
#include "location_demo_state.h"
#include "timer.h"

// Runs the demo's client places on the location API and turns its asynchronous answers into
// blocking calls. A place goes through location_init first; every request then checks the place,
// calls the API, and blocks in finish() until a response callback sets an event bit. The geofence
// requests wait on S.geofence_response, set by the collective callback, the others on S.response.
// Both objects are shared by all places and no id is compared, so a response to one client wakes
// whoever waits on that object. Position, breach, GNSS and NMEA reports take a separate path: they
// only print, and only while verbose is on.
loc_demo_state_t loc_demo_state;

namespace loc_demo {

// Splits a double into sign, whole part and decimals, so that it can be printed with integer
// formats only. Digits are cut, not rounded: -12.345678 at scale 100000 gives whole -12 and
// fraction 34567, printed "-12.34567". The scale must match the width in the caller's format,
// 100000 with %05d and 100 with %02d, or leading zeros of the fraction come out wrong.
Fixed fixed(double v, int64_t scale) {
    Fixed f{"", 0, 0};
    // Written as a negated range test so that NaN, which fails both comparisons, is caught too.
    // NaN, infinities and values outside the int range give zero, since casting them to int would
    // be undefined.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return f;
    f.whole = static_cast<int>(v);
    const double scaled = v * static_cast<double>(scale);
    // The same care for the 64-bit cast. With the range check above and a scale of 100000 the
    // product stays near 2.1e14, so the limit matters only for far larger scales; beyond it the
    // fraction becomes 0.
    const int64_t s = (scaled > -9.2e18 && scaled < 9.2e18) ? static_cast<int64_t>(scaled) : 0;
    f.fraction = static_cast<int>((s < 0 ? -s : s) % scale);
    // An int has no negative zero: -0.5 gives whole 0 and would print as "0.50". From -1 downwards
    // the whole part carries the minus itself, so the sign stays empty there and is not printed
    // twice.
    if (v < 0 && f.whole == 0) f.sign = "-";
    return f;
}

// Blocks until bit 1 is set and clears it on waking, so that the next request waits for a response
// of its own. The bit keeps its state, so a response that arrives before the wait begins is not
// lost. There is no timeout: call this only after the API has accepted a request, and never on the
// thread that has to deliver the callback.
void wait_bit(zvrt_kernel_event_flags *signal) {
    uint32_t actual = 0;
    zvrt_kernel_event_flags_get(signal, 1, ZVRT_EVENT_FLAGS_ANY_CLEAR, &actual, ZVRT_EVENT_FLAGS_WAIT_FOREVER);
}

}  // namespace loc_demo

namespace {

using loc_demo::fixed;
using loc_demo::line;
using loc_demo::say;
loc_demo_state_t &S = loc_demo_state;

// Only the value 1 counts as on; location_demo_verbose_set stores any other value as given, and it
// leaves the reports silent.
bool verbose() { return S.verbose == 1; }

// ---- report printing -------------------------------------------------------------

void time_line(const zvapi_Location_t &l) {
    // The timestamp is taken as milliseconds and the days are dropped: 90061000 gives 90061 s,
    // which is 25 h 1 min 1 s, printed as 01:01:01.
    const uint64_t s = l.timestamp / 1000;
    say("Time(HH:MM:SS): %02d:%02d:%02d\n", static_cast<int>((s / 3600) % 24), static_cast<int>((s / 60) % 60),
        static_cast<int>(s % 60));
}

// Prints every field whatever l.flags says; the flags are at the end of the last line for the
// reader to judge which values count.
void position_lines(const zvapi_Location_t &l) {
    const loc_demo::Fixed lat = fixed(l.latitude, 100000), lon = fixed(l.longitude, 100000),
                          acc = fixed(l.accuracy, 100), alt = fixed(l.altitude, 100),
                          msl = fixed(l.altitudeMeanSeaLevel, 100), spd = fixed(l.speed, 100),
                          bear = fixed(l.bearing, 100);
    // Five decimals of a degree are about 1.1 m of latitude; the other values get two.
    say("LAT: %s%d.%05d LON: %s%d.%05d ACC: %s%d.%02d\n", lat.sign, lat.whole, lat.fraction, lon.sign, lon.whole,
        lon.fraction, acc.sign, acc.whole, acc.fraction);
    say("ALT: %s%d.%02d ALT_MSL: %s%d.%02d\n", alt.sign, alt.whole, alt.fraction, msl.sign, msl.whole, msl.fraction);
    say("SPEED: %s%d.%02d BEAR: %s%d.%02d TIME: 0x%x%x FLAGS: %u\n", spd.sign, spd.whole, spd.fraction, bear.sign,
        bear.whole, bear.fraction, static_cast<unsigned>(l.timestamp >> 32), static_cast<unsigned>(l.timestamp),
        static_cast<unsigned>(l.flags));
}

void location_lines(const zvapi_Location_t &l) {
    time_line(l);
    position_lines(l);
}

// Indexed by the engine status itself, 0 to 10, so the order is fixed. A new entry also needs the
// limit in location_gnss_meta_data_callback raised, or it shows as unknown.
const char *const kEngineStatus[] = {
    "ZVAPI_LOCATION_ENGINE_STATUS_UNKNOWN",         "ZVAPI_LOCATION_ENGINE_STATUS_DATA_CALL_SUCCESS",
    "ZVAPI_LOCATION_ENGINE_STATUS_DATA_CALL_FAILED", "ZVAPI_LOCATION_ENGINE_STATUS_VORN_DL_SUCCESS",
    "ZVAPI_LOCATION_ENGINE_STATUS_VORN_DL_FAILED",  "ZVAPI_LOCATION_ENGINE_STATUS_VORN_DL_THROTTLED",
    "ZVAPI_LOCATION_ENGINE_STATUS_NTP_DL_SUCCESS",  "ZVAPI_LOCATION_ENGINE_STATUS_NTP_DL_FAILED",
    "ZVAPI_LOCATION_ENGINE_STATUS_LOAD_SUCCESS",    "ZVAPI_LOCATION_ENGINE_STATUS_LOAD_FAILED",
    "ZVAPI_LOCATION_ENGINE_STATUS_FIX_FAILED",
};

}  // namespace

// ---- common callback bodies --------------------------------------------------------

extern "C" {

// Prints even without verbose and sets no event, so it never ends a request's wait.
void location_capabilities_callback(uint32_t mask) { say("LOC API CALLBACK : CAPABILITIES (mask 0x%x)\n", mask); }

// Ends the wait of the requests that are not about geofences. The bit tells the waiter only that a
// response came; err and id reach the console and are not stored.
void location_response_callback(uint32_t err, uint32_t id) {
    say("LOC API CALLBACK : RESPONSE (err=%u id=%u)\n", err, id);
    zvrt_kernel_event_flags_set(&S.response, 1, ZVRT_EVENT_FLAGS_OR);
}

// Ends the wait of the geofence requests, which get one error per id instead of a single one.
void location_collective_response_callback(size_t count, uint32_t *errs, uint32_t *ids) {
    say("LOC API CALLBACK : COLLECTIVE RESPONSE (count %d)\n", static_cast<int>(count));
    // Without both arrays the list is skipped, but the bit below is still set, since the waiter
    // would otherwise stay blocked. Only the low byte of each error is printed.
    for (size_t i = 0; ids != nullptr && errs != nullptr && i < count; ++i)
        say("ID[%d] = %d, err[%d] = %d\n", static_cast<int>(i), static_cast<int>(ids[i]), static_cast<int>(i),
            static_cast<int>(static_cast<uint8_t>(errs[i])));
    zvrt_kernel_event_flags_set(&S.geofence_response, 1, ZVRT_EVENT_FLAGS_OR);
}

void location_tracking_callback(zvapi_Location_t l) {
    if (!verbose()) return;
    line("LOC API CALLBACK : TRACKING\n");
    location_lines(l);
}

// Each location gets its time line before its index line; a null array prints just the count.
void location_batching_callback(size_t count, zvapi_Location_t *locations) {
    if (!verbose()) return;
    say("LOC API CALLBACK : BATCHING (count %d)\n", static_cast<int>(count));
    for (size_t i = 0; locations != nullptr && i < count; ++i) {
        time_line(locations[i]);
        say("location[%d]:\n", static_cast<int>(i));
        position_lines(locations[i]);
    }
}

// One breach can cover several geofences: they share one type and one location, and the ids follow
// as a list that may be absent.
void location_geofence_breach_callback(zvapi_Geofence_Breach_Notification_t b) {
    if (!verbose()) return;
    say("LOC API CALLBACK : GEOFENCE BREACH (count %d)\n", static_cast<int>(b.count));
    switch (b.type) {
        case 0: line("Breach Type: ENTER\n"); break;
        case 1: line("Breach Type: EXIT\n"); break;
        case 2: line("Breach Type: DWELL IN\n"); break;
        case 3: line("Breach Type: DWELL OUT\n"); break;
        default: say("Breach type invalid: %d\n", static_cast<int>(b.type)); break;
    }
    const uint64_t s = b.location.timestamp / 1000;
    say("Time(HH:MM:SS): %02d:%02d:%02d : List of IDs recvd (count %d):\n", static_cast<int>((s / 3600) % 24),
        static_cast<int>((s / 60) % 60), static_cast<int>(s % 60), static_cast<int>(b.count));
    for (uint32_t i = 0; b.ids != nullptr && i < b.count; ++i) say("ID: %d\n", static_cast<int>(b.ids[i]));
    position_lines(b.location);
}

void location_single_shot_callback(zvapi_Location_t l, uint32_t err) {
    if (!verbose()) return;
    // On a timeout the location holds no position, so it must not reach location_lines.
    if (err == ZVAPI_LOCATION_ERROR_TIMEOUT) {
        line("Timeout occurred, location is invalid\n");
        return;
    }
    line("LOC API CALLBACK : SINGLE SHOT\n");
    location_lines(l);
}

void location_gnss_data_callback(zvapi_Gnss_Data_t d) {
    if (!verbose()) return;
    line("LOC API CALLBACK : GNSS DATA\n");
    say("JAMMER_GPS: %u JAMMER_GLONASS: %u\n", d.jammerGps, d.jammerGlonass);
    say("JAMMER_BEIDOU: %u JAMMER_GALILEO: %u\n", d.jammerBeidou, d.jammerGalileo);
}

void location_gnss_meta_data_callback(zvapi_Meta_Data_t m) {
    if (!verbose()) return;
    line("LOC API CALLBACK : GNSS META DATA\n");
    say("FLAGS: %p (backoff time 0x1 / nearest geofence 0x2 / engine status 0x10)\n",
        reinterpret_cast<void *>(static_cast<uintptr_t>(m.flags)));
    say("BACKOFF TIME: %d millis\n", static_cast<int>(m.backoffTimeMillis));
    say("NEAREST GEOFENCE: %d meters\n", static_cast<int>(m.nearestGeofenceMeters));
    // A status without a name shows as unknown.
    say("ENGINE STATUS: %s\n", m.engineStatus <= 10 ? kEngineStatus[m.engineStatus] : kEngineStatus[0]);
}

// Prints at most 256 characters: a length of 80 prints 80, one of 300 is cut to 256. The precision
// also means the text needs no terminating zero, and a null pointer prints as an empty sentence.
void location_gnss_nmea_callback(zvapi_Gnss_Nmea_t n) {
    if (!verbose()) return;
    line("LOC API CALLBACK : GNSS NMEA\n");
    say("Timestamp: 0x%x%x\n", static_cast<unsigned>(n.timestamp >> 32), static_cast<unsigned>(n.timestamp));
    // The sentence is the engine's: bounded by its length.
    say("NMEA: %.*s\n", static_cast<int>(n.nmea != nullptr ? (n.length < 256 ? n.length : 256) : 0),
        n.nmea != nullptr ? n.nmea : "");
    say("Source: %d\n", static_cast<int>(n.source));
}

}  // extern "C"

// ---- per-client members ----------------------------------------------------------

namespace {

// The member's name line; those of the report kinds only while verbose.
void name_line(const char *kind, int place, bool always) {
    if (always || verbose()) say("\nlocation_%s_callback_clnt_%d\n", kind, place);
}

// The API's callbacks have no argument that tells which client they belong to, so the place is
// built into the function: each N makes its own set of static functions with its own addresses.
// Each one prints the place and passes its arguments on to the common body above.
template <int N>
struct Members {
    static void capabilities(uint32_t m) {
        name_line("capabilities", N, true);
        location_capabilities_callback(m);
    }
    static void response(uint32_t e, uint32_t id) {
        name_line("response", N, true);
        location_response_callback(e, id);
    }
    static void collective(size_t c, uint32_t *e, uint32_t *ids) {
        name_line("collective_response", N, true);
        location_collective_response_callback(c, e, ids);
    }
    static void tracking(zvapi_Location_t l) {
        name_line("tracking", N, false);
        location_tracking_callback(l);
    }
    static void batching(size_t c, zvapi_Location_t *l) {
        name_line("batching", N, false);
        location_batching_callback(c, l);
    }
    static void breach(zvapi_Geofence_Breach_Notification_t b) {
        name_line("geofence_breach", N, false);
        location_geofence_breach_callback(b);
    }
    static void single_shot(zvapi_Location_t l, uint32_t e) {
        name_line("single_shot", N, false);
        location_single_shot_callback(l, e);
    }
    static void gnss_data(zvapi_Gnss_Data_t d) {
        name_line("gnss_data", N, false);
        location_gnss_data_callback(d);
    }
    static void meta(zvapi_Meta_Data_t m) {
        name_line("gnss_meta_data", N, false);
        location_gnss_meta_data_callback(m);
    }
    static void nmea(zvapi_Gnss_Nmea_t n) {
        name_line("gnss_nmea", N, false);
        location_gnss_nmea_callback(n);
    }
    // Builds the callback table for one place. Mask 5 (tracking and geofence) fills trackingCb and
    // geofenceBreachCb, and the other report callbacks stay null from the zeroed struct.
    static zvapi_Loc_Callbacks_t set(uint32_t mask) {
        zvapi_Loc_Callbacks_t c{};
        c.size = sizeof c;
        // These three do not depend on the mask: finish() waits for an event that only the
        // response callbacks set, so a client without them would block on its first request.
        c.capabilitiesCb = capabilities;
        c.responseCb = response;
        c.collectiveResponseCb = collective;
        if (mask & LOC_CB_TRACKING) c.trackingCb = tracking;
        if (mask & LOC_CB_BATCHING) c.batchingCb = batching;
        if (mask & LOC_CB_GEOFENCE) c.geofenceBreachCb = breach;
        if (mask & LOC_CB_SINGLE_SHOT) c.singleShotCb = single_shot;
        if (mask & LOC_CB_GNSS_DATA) c.gnssDataCb = gnss_data;
        if (mask & LOC_CB_META_DATA) c.gnssMetaDataCb = meta;
        if (mask & LOC_CB_NMEA) c.gnssNmeaCb = nmea;
        return c;
    }
};

// Turns the run-time index into the compile-time N. It needs one entry per place: if
// LOC_DEMO_CLIENTS grows without a new entry here, the added places hold a null pointer that
// location_init would call.
zvapi_Loc_Callbacks_t (*const kSets[LOC_DEMO_CLIENTS])(uint32_t) = {Members<0>::set, Members<1>::set,
                                                                    Members<2>::set, Members<3>::set};

// True means refused, and the reason is already printed, so callers just return.
bool bad_index(uint32_t index) {
    if (index < LOC_DEMO_CLIENTS) return false;
    say("Invalid Client Index, should be between 0 and %d\n", static_cast<int>(LOC_DEMO_CLIENTS - 1));
    return true;
}

// Step 2 of every request: the place must hold a client.
bool usable(uint32_t index) {
    // The range comes first because S.inited is indexed with the value next.
    if (bad_index(index)) return false;
    if (S.inited[index] == 0) {
        say("Client at idx %d is not inited\n", static_cast<int>(index));
        return false;
    }
    return true;
}

// Steps 5 to 7: the call's result, the success line, the wait.
bool finish(int r, const uint32_t *id, zvrt_kernel_event_flags *signal,
            const char *waiting = "Waiting on Callback...\n") {
    // A refused call gets no wait, as no response can be counted on to set the bit.
    if (r != 0) {
        say("Returned failure ! (ret %d)\n", r);
        return false;
    }
    // The id is passed by pointer so that it is read here, after the API call has filled it in.
    // Requests that start nothing new pass null.
    if (id != nullptr) say("Returned success, id %d\n", static_cast<int>(*id));
    else line("Returned success\n");
    line(waiting);
    loc_demo::wait_bit(signal);
    line("REQUEST SUCCESS\n");
    return true;
}

// ids must hold count entries; with a count of 0 only the heading is printed and ids is not read.
void id_list(size_t count, const uint32_t *ids) {
    say("Count %d, ID list: \n", static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) say("ID: %d\n", static_cast<int>(ids[i]));
}

// Interval in milliseconds and distance in metres, passed on unconverted. Fields not set here are
// zero.
zvapi_Loc_Options_t options_of(uint32_t interval, uint32_t distance) {
    zvapi_Loc_Options_t o{};
    o.size = 16;
    o.minInterval = interval;
    o.minDistance = distance;
    return o;
}

int32_t id_result(bool ok, uint32_t id) { return ok ? static_cast<int32_t>(id) : -1; }

// The ids requests (remove, pause, resume): list, invoking line, call, wait.
template <typename Call>
int32_t ids_request(const char *title, const char *invoking, uint32_t index, size_t count, const uint32_t *ids,
                    Call call, const char *waiting = "Waiting on Callback...\n") {
    line(title);
    if (!usable(index)) return -1;
    id_list(count, ids);
    line(invoking);
    // These calls are answered through the collective callback, so the wait has to be on
    // geofence_response; on S.response it would not end.
    return finish(call(S.client_id[index], count, ids), nullptr, &S.geofence_response, waiting) ? 0 : -1;
}

}  // namespace

namespace loc_demo {

// Fills a free place. The order matters: checks, event objects, callback table, API client, user
// buffer, and the inited mark last. A place already in use is refused, so changing its mask takes
// a location_deinit first.
int32_t location_init(uint32_t index, uint32_t mask) {
    if (bad_index(index)) return -1;
    if (S.inited[index]) {
        say("Client at idx %d already inited\n", static_cast<int>(index));
        return -1;
    }
    if (mask == 0) {
        line("cbmask can't be 0\n");
        return -1;
    }
    // An object that already exists stays as it is.
    zvrt_kernel_event_flags_create(&S.geofence_response, "gSignalGeofenceResponse", sizeof S.geofence_response);
    // The event objects are made before zvapi_Loc_Init because the callbacks may set them once the
    // client exists.
    zvrt_kernel_event_flags_create(&S.response, "gSignalResponse", sizeof S.response);
    zvrt_kernel_event_flags_create(&S.location, "gSignalLocation", sizeof S.location);
    // Index 2 with mask 5, for example, gives the functions of Members<2> with tracking and breach
    // reports.
    S.loc_callback_set = kSets[index](mask);
    line("Invoking zvapi_Loc_Init()\n");
    int r = zvapi_Loc_Init(&S.client_id[index], &S.loc_callback_set);
    if (r != 0) {
        say("LOC INIT returned failure ! (ret %d)\n", r);
        return -1;
    }
    r = zvapi_Loc_Set_User_Buffer(S.client_id[index], S.user_buffer, sizeof S.user_buffer);
    if (r != 0) {
        say("Set user buffer failed ! (ret %d)\n", r);
        return -1;
    }
    say("Returned success ! (client ID %d)\n", static_cast<int>(S.client_id[index]));
    // Set only after both API calls succeeded, since usable() lets requests through on this mark
    // alone.
    S.inited[index] = 1;
    return 0;
}

// Frees a place for another location_init, perhaps with a different mask. The client id is left in
// S.client_id, so only the inited mark tells whether it is current.
int32_t location_deinit(uint32_t index) {
    if (bad_index(index)) return -1;
    if (!S.inited[index]) {
        say("Client at idx %d already de-inited\n", static_cast<int>(index));
        return -1;
    }
    say("Invoking zvapi_Loc_Deinit(), clientIdArr[%d] = %d\n", static_cast<int>(index),
        static_cast<int>(S.client_id[index]));
    const int r = zvapi_Loc_Deinit(S.client_id[index]);
    if (r != 0) {
        say("Returned failure ! (ret %d)\n", r);
        return -1;
    }
    line("Returned success\n");
    // A refused zvapi_Loc_Deinit has returned above with the mark still set, so the place stays in
    // use and the call can be repeated.
    S.inited[index] = 0;
    zvrt_kernel_event_flags_delete(&S.geofence_response);
    zvrt_kernel_event_flags_delete(&S.response);
    zvrt_kernel_event_flags_delete(&S.location);
    return 0;
}

}  // namespace loc_demo

extern "C" {

// Quiet, unlike usable(): an index out of range simply counts as not inited.
int32_t location_demo_inited(uint32_t index) { return index < LOC_DEMO_CLIENTS ? S.inited[index] : 0; }
// Check location_demo_inited as well: 0 stands for an index out of range, and a place that was
// de-inited still gives its old id.
zvapi_Loc_Client_Id location_demo_client_id(uint32_t index) {
    return index < LOC_DEMO_CLIENTS ? S.client_id[index] : 0;
}
void location_demo_verbose_set(uint8_t v) { S.verbose = v; }

// Returns the id array that the API hands out through &ids, or null on failure. It is neither
// copied nor freed here. options and data are parallel arrays of count entries.
uint32_t *location_add_geofences(uint32_t index, size_t count, const zvapi_Geofence_Option_t *options,
                                 const zvapi_Geofence_Info_t *data) {
    line("LOCATION ADD GEOFENCES\n");
    if (!usable(index)) return nullptr;
    line("Invoking zvapi_Loc_Add_Geofences()\n");
    uint32_t *ids = nullptr;
    const int r = zvapi_Loc_Add_Geofences(S.client_id[index], count, options, data, &ids);
    return finish(r, nullptr, &S.geofence_response) ? ids : nullptr;
}

// ids and options run in parallel: options[i] belongs to ids[i]. Both are read for the listing
// before the call, so both must hold count entries. Only options can be changed this way, not the
// fence's data.
int32_t location_modify_geofences(uint32_t index, size_t count, const uint32_t *ids,
                                  const zvapi_Geofence_Option_t *options) {
    line("LOCATION MODIFY GEOFENCES\n");
    if (!usable(index)) return -1;
    say("Count %d, ID/Options list: \n", static_cast<int>(count));
    for (size_t i = 0; i < count; ++i)
        say("id=%u breach=%u respon=%u dwell=%u\n", ids[i], static_cast<unsigned>(options[i].breachTypeMask),
            options[i].responsiveness, options[i].dwellTime);
    line("Invoking zvapi_Loc_Modify_Geofences()\n");
    const int r = zvapi_Loc_Modify_Geofences(S.client_id[index], count, ids, options);
    return finish(r, nullptr, &S.geofence_response) ? 0 : -1;
}

int32_t location_remove_geofences(uint32_t index, size_t count, const uint32_t *ids) {
    return ids_request("LOCATION REMOVE GEOFENCES\n", "Invoking zvapi_Loc_Remove_Geofences()\n", index, count, ids,
                       zvapi_Loc_Remove_Geofences);
}

int32_t location_pause_geofences(uint32_t index, size_t count, const uint32_t *ids) {
    return ids_request("LOCATION PAUSE GEOFENCES\n", "Invoking zvapi_Loc_Pause_Geofences()\n", index, count, ids,
                       zvapi_Loc_Pause_Geofences);
}

// Differs from remove and pause only in the call and in its own waiting line, which has two dots.
int32_t location_resume_geofences(uint32_t index, size_t count, const uint32_t *ids) {
    return ids_request("LOCATION RESUME GEOFENCES\n", "Invoking zvapi_Loc_Resume_Geofences()\n", index, count, ids,
                       zvapi_Loc_Resume_Geofences, "Waiting on Callback..\n");
}

// Waits for the response to the start, not for any location. Batches are printed by
// location_batching_callback, which needs LOC_CB_BATCHING in the client's mask and verbose on.
int32_t location_start_batching(uint32_t index, uint32_t interval, uint32_t distance) {
    line("LOCATION START BATCHING\n");
    say("Interval %u, Distance %u\n", interval, distance);
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Start_Batching\n");
    const zvapi_Loc_Options_t o = options_of(interval, distance);
    uint32_t id = 0;
    return id_result(finish(zvapi_Loc_Start_Batching(S.client_id[index], &o, &id), &id, &S.response), id);
}

// id is the one printed when the batching was started; nothing here remembers it or checks that it
// belongs to this client.
int32_t location_stop_batching(uint32_t index, uint32_t id) {
    line("LOCATION STOP BATCHING\n");
    if (!usable(index)) return -1;
    say("Invoking zvapi_Loc_Stop_Batching() : id %d\n", static_cast<int>(id));
    return finish(zvapi_Loc_Stop_Batching(S.client_id[index], id), nullptr, &S.response) ? 0 : -1;
}

// The wait is for the response only, and no locations are handed back to the caller.
int32_t location_get_batched_locations(uint32_t index, uint32_t id, uint32_t count) {
    line("LOCATION GET BATCHED LOCATIONS\n");
    say("ID %d, Count %d\n", static_cast<int>(id), static_cast<int>(count));
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Get_Batched_Locations()\n");
    return finish(zvapi_Loc_Get_Batched_Locations(S.client_id[index], id, count), nullptr, &S.response) ? 0 : -1;
}

// Both values go into a fresh struct, so to change just one the caller must pass the current value
// of the other as well.
int32_t location_update_batching_options(uint32_t index, uint32_t id, uint32_t interval, uint32_t distance) {
    line("LOCATION UPDATE BATCHING OPTIONS\n");
    say("id %u, Interval %u, Distance %u\n", id, interval, distance);
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Update_Batching_Options()\n");
    const zvapi_Loc_Options_t o = options_of(interval, distance);
    return finish(zvapi_Loc_Update_Batching_Options(S.client_id[index], id, &o), nullptr, &S.response) ? 0 : -1;
}

// Same pattern as batching: this returns after the response, while positions show up through
// location_tracking_callback if the mask had LOC_CB_TRACKING.
int32_t location_start_tracking(uint32_t index, uint32_t interval, uint32_t distance) {
    line("LOCATION START TRACKING\n");
    say("Interval %u, Distance %u\n", interval, distance);
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Start_Tracking()\n");
    const zvapi_Loc_Options_t o = options_of(interval, distance);
    uint32_t id = 0;
    return id_result(finish(zvapi_Loc_Start_Tracking(S.client_id[index], &o, &id), &id, &S.response), id);
}

int32_t location_stop_tracking(uint32_t index, uint32_t id) {
    line("LOCATION STOP TRACKING\n");
    if (!usable(index)) return -1;
    say("Invoking zvapi_Loc_Stop_Tracking() : id %d\n", static_cast<int>(id));
    return finish(zvapi_Loc_Stop_Tracking(S.client_id[index], id), nullptr, &S.response) ? 0 : -1;
}

// Changes a running session under its id; as with batching, interval and distance are always sent
// together.
int32_t location_update_tracking_options(uint32_t index, uint32_t id, uint32_t interval, uint32_t distance) {
    line("LOCATION UPDATE TRACKING OPTIONS\n");
    say("id %u, Interval %u, Distance %u\n", id, interval, distance);
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Update_Tracking_Options()\n");
    const zvapi_Loc_Options_t o = options_of(interval, distance);
    return finish(zvapi_Loc_Update_Tracking_Options(S.client_id[index], id, &o), nullptr, &S.response) ? 0 : -1;
}

// Makes one request after another with the same settings. The timeout is in milliseconds but the
// interval in seconds. Each round waits for the response, not for the fix, which comes through
// location_single_shot_callback.
int32_t location_get_single_shot(uint32_t index, uint8_t power_level, uint8_t accuracy, uint32_t timeout_ms,
                                 uint32_t count, uint32_t interval_s) {
    line("LOCATION GET SINGLE SHOT\n");
    say("Location Power Level %u count %u interval %u\n", static_cast<unsigned>(power_level), count, interval_s);
    if (!usable(index)) return -1;
    zvapi_Single_Shot_Request_t req{};
    req.size = 12;
    req.powerLevel = power_level;
    req.accuracyLevel = accuracy;
    req.timeout = timeout_ms;
    // A count of 0 still makes one request.
    const uint32_t shots = count == 0 ? 1 : count;
    uint32_t id = 0;
    for (uint32_t n = 0; n < shots; ++n) {
        // Pauses between shots only, not before the first: 3 shots at an interval of 10 sleep
        // twice, 20 s plus the waits for the responses.
        if (n != 0) timer_sleep(interval_s, T_SEC, 1);
        line("Invoking zvapi_Loc_Get_Single_Shot()\n");
        // The first failure ends the series with -1, even if earlier shots were accepted.
        if (!finish(zvapi_Loc_Get_Single_Shot_V2(S.client_id[index], &req, &id), &id, &S.response)) return -1;
    }
    // Each round overwrites id, so this is the last shot's; the ids of earlier ones appear only on
    // the console.
    return static_cast<int32_t>(id);
}

// Cancels one request by id; after a series, each shot still pending needs a call of its own.
int32_t location_cancel_single_shot(uint32_t index, uint32_t id) {
    line("LOCATION CANCEL SINGLE SHOT\n");
    if (!usable(index)) return -1;
    say("Invoking zvapi_Loc_Cancel_Single_Shot() : id %d\n", static_cast<int>(id));
    return finish(zvapi_Loc_Cancel_Single_Shot(S.client_id[index], id), nullptr, &S.response) ? 0 : -1;
}

// The jammer values are printed by location_gnss_data_callback, so the client needs
// LOC_CB_GNSS_DATA and verbose on to show them.
int32_t location_start_get_gnss_data(uint32_t index) {
    line("LOCATION START GET GNSS DATA\n");
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Start_Get_Gnss_Data()\n");
    uint32_t id = 0;
    return id_result(finish(zvapi_Loc_Start_Get_Gnss_Data(S.client_id[index], &id), &id, &S.response), id);
}

int32_t location_stop_get_gnss_data(uint32_t index, uint32_t id) {
    line("LOCATION STOP GET GNSS DATA\n");
    if (!usable(index)) return -1;
    say("Invoking zvapi_Loc_Stop_Get_Gnss_Data() : id %d\n", static_cast<int>(id));
    return finish(zvapi_Loc_Stop_Get_Gnss_Data(S.client_id[index], id), nullptr, &S.response) ? 0 : -1;
}

// Does not hand back the time. The only place here that prints a backoff time is
// location_gnss_meta_data_callback, which needs LOC_CB_META_DATA and verbose on.
int32_t location_get_backoff_time(uint32_t index) {
    line("LOCATION GET BACKOFF TIME\n");
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Get_Backoff_Time()\n");
    uint32_t id = 0;
    return id_result(finish(zvapi_Loc_Get_Backoff_Time(S.client_id[index], &id), &id, &S.response), id);
}

// Waits for the response alone; the position is not passed to the caller.
int32_t location_get_best_avail_pos(uint32_t index) {
    line("LOCATION GET BEST AVAIL POSITION\n");
    if (!usable(index)) return -1;
    line("Invoking zvapi_Loc_Get_Best_Available_Position()\n");
    uint32_t id = 0;
    return id_result(finish(zvapi_Loc_Get_Best_Available_Position(S.client_id[index], &id), &id, &S.response), id);
}

}  // extern "C"
