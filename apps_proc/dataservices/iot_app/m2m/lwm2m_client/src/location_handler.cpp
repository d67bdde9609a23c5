// The LwM2M client's location handler: a client of the location interface
// whose callbacks keep the last fix in one shared record, reporting every
// resource of /6/0 that moved.
#include <cmath>
#include <cstring>

#include <new>

#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_location.h"
#include "zvapi_location.h"
#include "lwm2m_location_testing.h"
#include "lwm2m_log.h"
#include "lwm2m_observe.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Asks the location interface for fixes and keeps the latest one for the client and the location
// object. A request needs location_init first; it calls the interface and waits on a signal that
// the response callback sets, while the fix itself arrives later in the single shot or tracking
// callback. Both hand it to update_common_gps_data, which compares it with the shared record under
// the lock and then reports what moved. Single shot results also wake the client through its
// signal bits.
constexpr uint32_t kResponseBit = 1;
constexpr uint32_t kFixBit = 0x2000000u;      // the client's location read bit
constexpr uint32_t kFetchBit = 0x4u;          // the client asks again (best available)
// The starting value of min_interval. It is far above the limit of 3 in the tracking callback, so
// tracking fixes stay out of the record until a shorter interval is set.
constexpr uint32_t kUnobserved = 0x7FFFFFFFu;

// The record starts at zero, so a first fix reports only the values that differ from zero.
// altitude holds the height above mean sea level, not the interface's plain altitude.
struct Fix {
    double latitude;
    double longitude;
    double altitude;
    float accuracy;
    float speed;
    float bearing;
    float speed_accuracy;
    uint64_t timestamp;
};

struct Handler {
    // The callbacks run on the location interface's thread and write what
    // the client and the object read: all of it is taken under this lock.
    zvrt::LazyMutex lock;
    Fix fix;
    // Position of the last successful single shot, stored even when it moved too little to change
    // fix. Tracking does not touch it.
    float last_latitude;
    float last_longitude;
    // Set to 1 when a single shot fails for a reason other than an invalid best available
    // position. That error or a best available fix clears it; an ordinary successful fix leaves it
    // as it was.
    uint8_t fallback;
    uint8_t single_shot_busy;
    uint32_t min_interval = kUnobserved;
    // Owned by the client's threads.
    bool initialised;
    zvapi_Loc_Client_Id client;
    // 0 means that no tracking runs.
    uint32_t tracking_session;
    zvrt_signal signal;
    bool signal_up;
    // Given to the interface by location_init and used beyond that call, so it lives in the
    // handler and not on a stack.
    uint8_t buffer[512];
};
Handler g;

// Ends on the response bit or on the timeout. The outcome is not passed back, so callers carry on
// in both cases and a missing response cannot block them for good.
void wait_response() {
    uint32_t bits = 0;
    zvrt_signal_wait_timed_nodefer(&g.signal, kResponseBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK,
                                   &bits, xo_ticks(5) * 100u * ZVRT_XO_PER_TICK);
}

// Whole and fractional parts for the log lines.
int whole(double v) { return int(v); }
int part(double v, int digits) { return int(std::fabs(v - double(int(v))) * std::pow(10.0, digits)); }

// Only answers the request; the position comes in another callback. The signal is touched only
// while signal_up says it exists, and an error is logged but still ends the wait.
void location_response_callback(uint32_t err, uint32_t id) {
    LWM2M_LOG_INFO("LOCATION RESPONSE CALLBACK err=%u id=%u", unsigned(err), unsigned(id));
    if (g.signal_up) zvrt_signal_set(&g.signal, kResponseBit);
}

void location_capabilities_callback(uint32_t capabilities) {
    LWM2M_LOG_INFO("LOCATION CAPABILITIES CALLBACK 0x%X", unsigned(capabilities));
}

void location_geofence_response_callback(size_t count, uint32_t *errs, uint32_t *ids) {
    LWM2M_LOG_INFO("LOCATION GEOFENCE RESPONSE CALLBACK");
    for (size_t i = 0; errs != nullptr && ids != nullptr && i < count; i++)
        LWM2M_LOG_INFO("err=%u id=%u", unsigned(errs[i]), unsigned(ids[i]));
}

void log_speed(const zvapi_Location_t &l) {
    LWM2M_LOG_INFO("SPEED: %d.%d BEAR: %d.%d TIME: 0x%x%x FLAGS: %u", whole(l.speed), part(l.speed, 2),
                   whole(l.bearing), part(l.bearing, 2), unsigned(l.timestamp >> 32), unsigned(l.timestamp),
                   unsigned(l.flags));
}

// Runs in two steps: the flags are settled under the lock, then the client is woken outside it. An
// invalid best available position raises kFixBit with the record unchanged, another error raises
// kFetchBit so that the client asks again, and success stores the fix before raising kFixBit.
void location_single_shot_callback(zvapi_Location_t l, uint32_t err) {
    LWM2M_LOG_INFO("LOCATION SINGLE SHOT CALLBACK");
    {
        zvrt::MutexGuard guard(g.lock.get());
        // Cleared before the error is examined, so that a failed shot does not keep the busy mark.
        g.single_shot_busy = 0;
        if (err == ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID) {
            LWM2M_LOG_INFO("ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID");
            g.fallback = 0;
        } else if (err != ZVAPI_LOCATION_ERROR_SUCCESS) {
            LWM2M_LOG_INFO("LOCATION SINGLE SHOT API TIMEDOUT");
            g.fallback = 1;
        } else if (l.flags & ZVAPI_LOCATION_BEST_AVAIL_POS_BIT) {
            LWM2M_LOG_INFO("ZVAPI_LOCATION_BEST_AVAIL_POS_BIT set callback");
            g.fallback = 0;
        }
    }
    if (err == ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID) {
        lwm2m_client_signal(kFixBit);
        return;
    }
    if (err != ZVAPI_LOCATION_ERROR_SUCCESS) {
        lwm2m_client_signal(kFetchBit);
        return;
    }
    LWM2M_LOG_INFO("LAT: %d.%d LON: %d.%d ALT: %d.%d ALT_MSL: %d.%d ACC: %d.%d", whole(l.latitude),
                   part(l.latitude, 5), whole(l.longitude), part(l.longitude, 5), whole(l.altitude),
                   part(l.altitude, 2), whole(l.altitudeMeanSeaLevel), part(l.altitudeMeanSeaLevel, 2),
                   whole(l.accuracy), part(l.accuracy, 2));
    {
        // This scope has to close before update_common_gps_data, which takes the same lock itself.
        zvrt::MutexGuard guard(g.lock.get());
        g.last_latitude = float(l.latitude);
        g.last_longitude = float(l.longitude);
    }
    // The record first: the reads waiting for this fix are answered from it
    // as soon as the client sees the bit.
    update_common_gps_data(&l);
    lwm2m_client_signal(kFixBit);
    log_speed(l);
}

// Unlike the single shot callback it raises no client bit and leaves the busy and fallback flags
// alone; the changed-resource reports are its only effect besides the log.
void location_tracking_callback(zvapi_Location_t l) {
    LWM2M_LOG_INFO("LOCATION TRACKING CALLBACK");
    LWM2M_LOG_INFO("LAT: %d.%d LON: %d.%d", whole(l.latitude), part(l.latitude, 6), whole(l.longitude),
                   part(l.longitude, 6));
    uint32_t min_interval = kUnobserved;
    {
        // Only a copy is taken here, because the update below needs the lock again.
        zvrt::MutexGuard guard(g.lock.get());
        min_interval = g.min_interval;
    }
    // An interval of 3 lets the fix into the record; with 4 it is only logged.
    if (min_interval <= 3) update_common_gps_data(&l);
    log_speed(l);
}

// Returns the session id, or 0 when the services are not initialised. The wait covers the
// interface's response only, so the record may still hold the older fix on return.
uint32_t request_fix(bool best, const char *name) {
    LWM2M_LOG_INFO("LOCATION %s", name);
    if (!g.initialised) {
        // No client and no signal to wait on.
        LWM2M_LOG_ERROR("LOCATION %s: location services not initialized", name);
        return 0;
    }
    uint32_t session = 0;
    if (best) zvapi_Loc_Get_Best_Available_Position(g.client, &session);
    else zvapi_Loc_Get_Single_Shot(g.client, 0, &session);
    LWM2M_LOG_INFO("LOCATION %s RETURN session id=%u", name, unsigned(session));
    LWM2M_LOG_INFO("Waiting for Response Callback...");
    wait_response();
    LWM2M_LOG_INFO("LOCATION %s DONE", name);
    return session;
}

// A zero interval is replaced by 1000 ms, while a zero distance is logged and passed on: (0, 0)
// becomes (1000, 0).
void tracking_parameters(uint32_t *interval, uint32_t *distance) {
    if (*interval == 0) {
        LWM2M_LOG_INFO("\nInvalid Parameter : minInterval %d \n", int(*interval));
        *interval = 1000;
    }
    if (*distance == 0) LWM2M_LOG_INFO("minDistance : %d", int(*distance));
}

}  // namespace

extern "C" {

// Returns 1 when the services are ready, also on a repeated call, and 0 on failure, after which it
// may be called again.
int location_init(void) {
    if (g.initialised) {
        LWM2M_LOG_INFO("\n Location services already initialized \n");
        return 1;
    }
    LWM2M_LOG_INFO("Location Init");
    // The signal is made before the client because the response callback sets it. It stays up
    // after a failed attempt, and signal_up keeps the next attempt from initialising it twice.
    if (!g.signal_up) {
        zvrt_signal_init_default(&g.signal);
        g.signal_up = true;
    }
    static const zvapi_Loc_Callbacks_t kCallbacks = {
        sizeof(zvapi_Loc_Callbacks_t), location_capabilities_callback, location_response_callback,
        location_geofence_response_callback, location_tracking_callback, nullptr, nullptr,
        location_single_shot_callback, nullptr};
    if (zvapi_Loc_Init(&g.client, &kCallbacks) != 0 ||
        zvapi_Loc_Set_User_Buffer(g.client, g.buffer, sizeof g.buffer) != 0) {
        LWM2M_LOG_ERROR("LwM2M : Location initialization failed");
        return 0;
    }
    LWM2M_LOG_INFO("LwM2M : Location initialization succeded!!ClientId = %d", int(g.client));
    // Set only after both interface calls succeeded, since request_fix relies on it for a usable
    // client and signal.
    g.initialised = true;
    return 1;
}

int location_initialised(void) { return g.initialised ? 1 : 0; }

// The order matters: stopping the tracking needs both the client and the signal, so the client
// goes next and the signal last. The signal is also released when an earlier location_init failed
// after making it.
void location_deinit(void) {
    LWM2M_LOG_INFO("Location Deinit");
    if (g.initialised) {
        if (g.tracking_session != 0) lh_location_stop_tracking(g.tracking_session);
        zvapi_Loc_Deinit(g.client);
        g.initialised = false;
    }
    if (g.signal_up) {
        zvrt_signal_destroy(&g.signal);
        g.signal_up = false;
    }
}

uint32_t lh_location_best_available(void) { return request_fix(true, "BEST AVAILABLE"); }

uint32_t lh_location_single_shot(void) { return request_fix(false, "SINGLE SHOT"); }

// Takes milliseconds, whereas lwm2m_location_min_interval_set takes seconds. The session id is
// kept for later option updates and for location_deinit, which stops tracking that still runs.
uint32_t lh_location_start_tracking(uint32_t min_interval_ms, uint32_t min_distance_m) {
    tracking_parameters(&min_interval_ms, &min_distance_m);
    LWM2M_LOG_INFO("LOCATION START TRACKING COMMAND minInterval=%u, minDistance=%u", unsigned(min_interval_ms),
                   unsigned(min_distance_m));
    const zvapi_Loc_Options_t options{sizeof(zvapi_Loc_Options_t), min_interval_ms, min_distance_m};
    uint32_t session = 0;
    zvapi_Loc_Start_Tracking(g.client, &options, &session);
    LWM2M_LOG_INFO("LOCATION START TRACKING RETURN id=%u", unsigned(session));
    LWM2M_LOG_INFO("Waiting on Callback...");
    wait_response();
    LWM2M_LOG_INFO("LOCATION START TRACKING DONE");
    g.tracking_session = session;
    return session;
}

// The stored session is zeroed only after the wait, so tracking counts as running until the
// interface has answered or the wait has timed out.
void lh_location_stop_tracking(uint32_t session_id) {
    LWM2M_LOG_INFO("LOCATION STOP TRACKING id=%u", unsigned(session_id));
    zvapi_Loc_Stop_Tracking(g.client, session_id);
    LWM2M_LOG_INFO("LOCATION STOP TRACKING RETURN");
    LWM2M_LOG_INFO("Waiting on Callback...");
    wait_response();
    LWM2M_LOG_INFO("LOCATION STOP TRACKING DONE");
    g.tracking_session = 0;
}

// Applies to the stored session and does not wait for a response; a failure is only logged.
void lh_location_update_tracking_options(uint32_t min_interval_ms, uint32_t min_distance_m) {
    tracking_parameters(&min_interval_ms, &min_distance_m);
    LWM2M_LOG_INFO("LOCATION UPDATE TRACKING PARAMETERS minInterval=%u, minDistance=%u", unsigned(min_interval_ms),
                   unsigned(min_distance_m));
    const zvapi_Loc_Options_t options{sizeof(zvapi_Loc_Options_t), min_interval_ms, min_distance_m};
    if (zvapi_Loc_Update_Tracking_Options(g.client, g.tracking_session, &options) != 0)
        LWM2M_LOG_ERROR("Location update tracking options failed");
}

int lwm2m_location_tracking_running(void) { return g.tracking_session != 0; }

// Everything is copied under one lock, so a reader does not see an update half done. With a null
// argument the outputs stay untouched.
void get_m2m_gps_data(lwm2m_location_record_t *record, float *bearing, float *speed_accuracy) {
    if (record == nullptr || bearing == nullptr || speed_accuracy == nullptr) {
        LWM2M_LOG_ERROR(" In func :%s Invalid parameters Loc_data & loc_bearing", __func__);
        return;
    }
    zvrt::MutexGuard guard(g.lock.get());
    record->latitude = g.fix.latitude;
    record->longitude = g.fix.longitude;
    record->altitude = g.fix.altitude;
    record->radius = g.fix.accuracy;
    record->speed = g.fix.speed;
    record->timestamp = g.fix.timestamp;
    *bearing = g.fix.bearing;
    *speed_accuracy = g.fix.speed_accuracy;
}

// Compares the new fix with the record value by value and lists the paths to report. Position,
// altitude and accuracy are replaced only when they moved far enough, so slow drift adds up: from
// latitude 10.000000, a fix at 10.000008 is ignored and the record stays, then 10.000012 differs
// by 0.000012 and is stored and reported.
void update_common_gps_data(const zvapi_Location_t *l) {
    if (l == nullptr) return;
    // One slot for each of the resources 0 to 6; each test adds its path at most once, so n cannot
    // pass 7.
    const char *changed[7];
    size_t n = 0;
    {
        zvrt::MutexGuard guard(g.lock.get());
        Fix &f = g.fix;
        if (std::fabs(l->latitude - f.latitude) >= 1e-5) {
            LWM2M_LOG_INFO("update_common_gps_data:latitude changed");
            f.latitude = l->latitude;
            changed[n++] = "/6/0/0";
        }
        if (std::fabs(l->longitude - f.longitude) >= 1e-5) {
            LWM2M_LOG_INFO("update_common_gps_data:longitude changed");
            f.longitude = l->longitude;
            changed[n++] = "/6/0/1";
        }
        if (std::fabs(l->altitudeMeanSeaLevel - f.altitude) >= 1e-5) {
            LWM2M_LOG_INFO("update_common_gps_data:altitude changed");
            f.altitude = l->altitudeMeanSeaLevel;
            changed[n++] = "/6/0/2";
        }
        if (std::fabs(l->accuracy - f.accuracy) > 1e-5f) {
            LWM2M_LOG_INFO("update_common_gps_data:radius changed");
            f.accuracy = l->accuracy;
            changed[n++] = "/6/0/3";
        }
        // Compared exactly, so a fix with a new time is reported even when the position stood
        // still.
        if (l->timestamp != f.timestamp) {
            LWM2M_LOG_INFO("update_common_gps_data:timestamp changed");
            f.timestamp = l->timestamp;
            changed[n++] = "/6/0/5";
        }
        // Worked out before f.speed is overwritten and used twice, since a speed change affects
        // both the speed and the velocity resource.
        const bool speed = std::fabs(l->speed - f.speed) > 1e-5f;
        if (speed) {
            LWM2M_LOG_INFO("update_common_gps_data:speed changed");
            changed[n++] = "/6/0/6";
        }
        // A turn at constant speed reports /6/0/4 alone; a speed change reports /6/0/6 and /6/0/4.
        if (speed || std::fabs(l->bearing - f.bearing) > 1e-5f) {
            LWM2M_LOG_INFO("update_common_gps_data:velocity changed");
            changed[n++] = "/6/0/4";
        }
        // Stored on each fix, unlike the values above, so speed and bearing are compared with the
        // previous fix and not with the last reported one. A change of speed accuracy alone is
        // stored without a report.
        f.speed = l->speed;
        f.bearing = l->bearing;
        f.speed_accuracy = l->speedAccuracy;
    }
    // Observers are told outside the lock: the report takes the client's.
    for (size_t i = 0; i < n; i++) lwm2m_resource_changed_by_text(changed[i]);
}

// Packs the velocity into five bytes: a leading 2 in the top four bits, nine bits of bearing,
// sixteen of speed and eight of uncertainty. The factor 18/5 turns m/s into km/h, and fractions
// are cut. Bearing 270, speed 10 and accuracy 1 give 0x10E, 36 and 3, so the bytes are 21 0E 00 24
// 03 in hex.
void lwm2m_location_velocity(float bearing, float speed, float speed_accuracy, uint8_t out[5]) {
    // The cast goes through int32_t because converting a negative float straight to an unsigned
    // type is undefined.
    const auto b = uint32_t(int32_t(bearing)) & 0x1FFu;
    const auto kmh = uint32_t(int32_t(speed * 18.0f / 5.0f)) & 0xFFFFu;
    const auto uncertainty = uint32_t(int32_t(speed_accuracy * 18.0f / 5.0f)) & 0xFFu;
    out[0] = uint8_t(0x20u | (b >> 8));
    out[1] = uint8_t(b);
    out[2] = uint8_t(kmh >> 8);
    out[3] = uint8_t(kmh);
    out[4] = uint8_t(uncertainty);
}

int lwm2m_location_fallback(void) {
    zvrt::MutexGuard guard(g.lock.get());
    return g.fallback;
}

int lwm2m_location_single_shot_busy(void) {
    zvrt::MutexGuard guard(g.lock.get());
    return g.single_shot_busy;
}

// Any nonzero argument is stored as 1. The single shot callback clears the mark whatever the
// outcome.
void lwm2m_location_single_shot_busy_set(int busy) {
    zvrt::MutexGuard guard(g.lock.get());
    g.single_shot_busy = busy != 0;
}

// Gives the last single shot position, which can differ from the /6/0 record. Either pointer may
// be null when only one value is wanted.
void lwm2m_location_last_lat_lon(float *latitude, float *longitude) {
    zvrt::MutexGuard guard(g.lock.get());
    if (latitude != nullptr) *latitude = g.last_latitude;
    if (longitude != nullptr) *longitude = g.last_longitude;
}

int lwm2m_location_tracking_active(void) {
    zvrt::MutexGuard guard(g.lock.get());
    return g.tracking_session != 0 ? 1 : 0;
}

// Decides whether tracking fixes reach the record: 3 seconds or less lets them in, a longer
// interval keeps them out.
void lwm2m_location_min_interval_set(uint32_t seconds) {
    zvrt::MutexGuard guard(g.lock.get());
    g.min_interval = seconds;
}

}  // extern "C"

// Rebuilds the handler in place, so g is again as at start-up, with no client and min_interval
// back at kUnobserved. It does not go through location_deinit.
void lwm2m_location_testing_forget() {
    g.~Handler();
    new (&g) Handler{};
}
