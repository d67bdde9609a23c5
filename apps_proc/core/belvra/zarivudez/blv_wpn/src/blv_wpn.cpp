// Terrestrial positioning: the thread "blv_location_wpn_thread" asks the
// location interface for one single-shot fix at a time, cancels it when
// its time is up, and posts the outcome to the message loop. The location
// client is opened for each request and closed when the request ends.
#include "blv_wpn.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_modfile.h"
#include "blv_module_log.h"
#include "blv_wpn_testing.h"
#include "time_svc.h"
#include "zv_rtos.h"

// The report travels through the message loop as plain bytes, so its layout is fixed here at
// compile time. The calendar time starts at 56 and must fill the remaining 24 bytes; a changed
// member or padding stops the build.
static_assert(sizeof(blv_wpn_report) == 80);
static_assert(offsetof(blv_wpn_report, valid) == 8);
static_assert(offsetof(blv_wpn_report, timestamp) == 16);
static_assert(offsetof(blv_wpn_report, latitude) == 24);
static_assert(offsetof(blv_wpn_report, altitude) == 40);
static_assert(offsetof(blv_wpn_report, accuracy) == 48);
static_assert(offsetof(blv_wpn_report, vertical_accuracy) == 52);
static_assert(offsetof(blv_wpn_report, time) == 56);

// "[s.mmm][WPN] function:line: " and the text, while the module is on.
#define WPN_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_WPN, "%s:%u: " fmt, __func__, unsigned(__LINE__), ##__VA_ARGS__)
// Takes the function and line from the caller, so that the shared template copy_value logs the
// place of the value it was called for and not its own.
#define WPN_LOG_OF(function, line, fmt, ...) \
    BLV_MODULE_LOG(BLV_LOG_WPN, "%s:%u: " fmt, function, unsigned(line), ##__VA_ARGS__)

namespace {

constexpr uint32_t kStartEvent = 0x1;
constexpr uint32_t kEndEvent = 0x2;
constexpr uint32_t kPriority = 152;
constexpr uint32_t kStackBytes = 4096;
constexpr uint32_t kUserBufferBytes = 144;
constexpr uint32_t kSingleShotRequestSize = 12;
constexpr uint8_t kPowerLow = 1;
constexpr uint8_t kAccuracyLow = 1;
constexpr float kDropAccuracyMetres = 500000.0f;

// One caller moves the state from not started to starting and does the work. Success makes it
// ready, and a failure puts it back to not started, so that a later request tries again.
enum ServiceState : uint32_t { kNotStarted = 0, kStarting = 1, kReady = 2 };

// The atomic fields are shared by the requesting threads, the worker thread and the location
// callback. The pending time-out is a single slot and not a queue: a newer request replaces one
// not yet taken.
struct WpnState {
    std::atomic<uint32_t> state{kNotStarted};
    std::atomic<uint32_t> pending_timeout{0};
    std::atomic<uint32_t> single_shot_active{0};
    std::atomic<uint32_t> session_id{0};
    TX_EVENT_FLAGS_GROUP events{};
    TX_THREAD thread{};
    alignas(8) uint8_t stack[kStackBytes]{};
    // The location client: opened and closed on the thread only.
    zvapi_Loc_Client_Id client = 0;
    bool client_open = false;
    alignas(8) uint8_t user_buffer[kUserBufferBytes]{};
};
WpnState g_wpn;

// The functions from here to the table only write log lines. They fill the places of callbacks
// that this client has no use for.
void dumb_cb_capabilitiesCb(uint32_t) { WPN_LOG("\r\n"); }
void dumb_cb_responseCb(uint32_t err, uint32_t id) {
    if (err != 0) WPN_LOG("err = %u, id = %u\r\n", unsigned(err), unsigned(id));
}
void dumb_cb_collectiveResponseCb(size_t, uint32_t *, uint32_t *) { WPN_LOG("\r\n"); }
void dumb_cb_trackingCb(zvapi_Location_t) { WPN_LOG("\r\n"); }
void dumb_cb_batchingCb(size_t, zvapi_Location_t *) { WPN_LOG("\r\n"); }
void dumb_cb_geofenceBreachCb(zvapi_Geofence_Breach_Notification_t) { WPN_LOG("\r\n"); }
void dumb_cb_gnssDataCb(zvapi_Gnss_Data_t) { WPN_LOG("\r\n"); }

// The entries are matched by position, so their order must follow the structure. singleshot_cb is
// the one entry that produces a report and wakes the thread.
const zvapi_Loc_Callbacks_t kCallbacks = {
    sizeof(zvapi_Loc_Callbacks_t), dumb_cb_capabilitiesCb, dumb_cb_responseCb, dumb_cb_collectiveResponseCb,
    dumb_cb_trackingCb, dumb_cb_batchingCb, dumb_cb_geofenceBreachCb, singleshot_cb, dumb_cb_gnssDataCb,
    nullptr, nullptr, nullptr};

// A value as sign, whole part and a fixed number of decimals, for lines
// printed without floating-point formats.
struct Decimal {
    const char *sign;
    unsigned whole;
    unsigned fraction;
};
// The scale must match the digits printed: 100 goes with two decimals and 100000 with five. For
// -12.34 and 100 the result is "-", 12 and 34.
Decimal decimal(double v, unsigned scale) {
    const bool negative = v < 0;
    const double a = negative ? -v : v;
    // The comparison is negated so that NaN, which compares false with everything, takes this way
    // out too and is never converted to an integer.
    if (!(a < 4.0e9)) return {negative ? "-" : "", 4000000000u, 0};   // out of range, and NaN
    const unsigned whole = unsigned(a);
    unsigned fraction = unsigned((a - whole) * scale + 0.5);
    // Rounding can reach the scale itself: 1.999 with 100 gives 100, which would print as "1.100".
    // It is held at 99, and the line shows 1.99.
    if (fraction >= scale) fraction = scale - 1;
    return {negative ? "-" : "", whole, fraction};
}

// The calendar record of UNIX seconds through the time service; zeros
// outside its range.
blv_tm calendar_of(uint64_t unix_seconds) {
    blv_tm tm{};
    // An earlier time would wrap in the unsigned subtraction, and a later one would lose its upper
    // bits in the 32-bit conversion below. A time stamp of 0 ends here with an all-zero record.
    if (unix_seconds < BLV_TIME_EPOCH_UNIX_SECONDS || unix_seconds - BLV_TIME_EPOCH_UNIX_SECONDS > 0xFFFFFFFFu) return tm;
    time_julian j{};
    time_jul_from_secs(uint32_t(unix_seconds - BLV_TIME_EPOCH_UNIX_SECONDS), &j);
    // The record counts years from 1900 and months from 0, so June 2024 becomes 124 and 5.
    tm.tm_year = int32_t(j.year) - 1900;
    tm.tm_mon = int32_t(j.month) - 1;
    tm.tm_mday = j.day;
    tm.tm_hour = j.hour;
    tm.tm_min = j.minute;
    tm.tm_sec = j.second;
    return tm;
}

// One optional value of a fix into the report: copied with its validity
// flag when the fix has it; the report builder's line either way.
template <typename T>
void copy_value(bool present, T value, T *out, uint32_t flag, uint32_t *valid, const char *name, const char *missing,
                unsigned line) {
    // An absent value touches neither the output nor the flags, so the zero already in the report
    // stays and the missing flag tells the reader not to use it.
    if (!present) {
        WPN_LOG_OF("singleshot_cb_helper", line, "%s\r\n", missing);
        return;
    }
    *out = value;
    *valid |= flag;
    const Decimal d = decimal(value, 100);
    WPN_LOG_OF("singleshot_cb_helper", line, "%s: %s%u.%02u\r\n", name, d.sign, d.whole, d.fraction);
}

void post(const blv_wpn_report &report) {
    if (blv_loop_msg_enqueue(OEM_WPN_LOC_INF_MSG, &report, sizeof report) != BLV_LOOP_OK)
        WPN_LOG("error: send msg failed\r\n");
}

// Apart from the status the report is all zeros. No validity flag is set, so a handler finds no
// position to read.
void post_status(uint32_t status) {
    blv_wpn_report report{};
    report.status = status;
    post(report);
}

// The exchange tests and clears the flag in one step, so a single shot is cancelled at most once,
// and not at all when its callback has already cleared the flag. It must run while the client is
// still open. The parameter changes only the log text.
void cancel_active(bool end) {
    if (g_wpn.single_shot_active.exchange(0) == 0) return;
    const uint32_t id = g_wpn.session_id.load();
    if (end) {
        WPN_LOG("cancel single shot( session id = %d)\r\n", int(id));
    } else {
        WPN_LOG("cancel single shot session id = %d\r\n", int(id));
    }
    const int rc = zvapi_Loc_Cancel_Single_Shot(g_wpn.client, id);
    if (rc != 0) WPN_LOG("fail to cancel location single shot - (%d)\r\n", rc);
}

// Ticks of a wait for a request of timeout_ms: the time-out and one second
// more, in 10 ms ticks, at least 1.
uint32_t wait_ticks(uint32_t timeout_ms) {
    // For 30000 ms this is (3000000 + 100000) / 1000 = 3100 ticks, or 31 seconds. The product is
    // formed in 64 bits because 32 bits would overflow for time-outs above about 42949 seconds.
    const uint64_t ticks = (uint64_t(timeout_ms) * 100 + 100000) / 1000;
    return ticks == 0 ? 1 : ticks >= TX_WAIT_FOREVER ? TX_WAIT_FOREVER - 1 : uint32_t(ticks);
}

void start_single_shot(uint32_t timeout_ms) {
    WPN_LOG("start event with timeout = %d\r\n", int(timeout_ms));
    if (timeout_ms == 0) return;
    // Only one session id is kept, so a running single shot is cancelled before its id is
    // replaced. The client stays open and is used again.
    cancel_active(false);
    if (blv_location_wpn_zvapi_try_init() != 0) {
        // The requester has already been told that the request was accepted, so a failure from
        // here on can reach it only as a report.
        post_status(BLV_WPN_STATUS_FAILURE);
        return;
    }
    zvapi_Single_Shot_Request_t request{};
    request.size = kSingleShotRequestSize;
    request.powerLevel = kPowerLow;
    request.accuracyLevel = kAccuracyLow;
    request.timeout = timeout_ms;
    // Active before the call: the interface may answer before it returns.
    g_wpn.single_shot_active = 1;
    uint32_t id = 0;
    const int rc = zvapi_Loc_Get_Single_Shot_V2(g_wpn.client, &request, &id);
    if (rc == 0) {
        // Known only after the call returns, so an answer may arrive before the id is stored;
        // singleshot_cb does not use the id for that reason or any other.
        g_wpn.session_id = id;
        WPN_LOG("single shot start with session_id = %d\r\n", int(id));
        return;
    }
    // No callback is expected for a single shot that was refused, so the flag is cleared and the
    // client closed here instead of waiting for an end event.
    g_wpn.single_shot_active = 0;
    WPN_LOG("error: single shot failure = %d\r\n", rc);
    blv_location_wpn_zvapi_try_deinit();
    post_status(BLV_WPN_STATUS_FAILURE);
}

// The loop is the only place where the client is opened, used and closed. It sleeps without limit
// while idle, and during a request for that request's time and one second more.
void wpn_thread(uint32_t) {
    // The time-out of the single shot running; its wait ends one second
    // after it.
    uint32_t running_ms = 0;
    for (;;) {
        const uint32_t pending = g_wpn.pending_timeout.load();
        const uint32_t limit_ms = pending != 0 ? pending : running_ms;
        const uint32_t wait = limit_ms != 0 ? wait_ticks(limit_ms) : TX_WAIT_FOREVER;
        uint32_t got = 0;
        // Either bit ends the wait, and both are cleared together, so one pass can see a start and
        // an end at once.
        const uint32_t rc = tx_event_flags_get(&g_wpn.events, kStartEvent | kEndEvent, TX_OR_CLEAR, &got, wait);
        const bool timed_out = rc == TX_NO_EVENTS;
        if (rc != TX_SUCCESS && !timed_out) continue;
        // The time-out is taken out of its slot, so the same request is not started twice.
        const uint32_t timeout_ms = g_wpn.pending_timeout.exchange(0);
        // A start is handled before an end. When both arrived, the end belongs to an earlier
        // single shot, and closing the client would only mean opening it again for the new one.
        if (got & kStartEvent) {
            start_single_shot(timeout_ms);
            // With no single shot active, because it failed or was already answered, no limit is
            // needed: the next bit wakes the thread.
            running_ms = g_wpn.single_shot_active.load() != 0 ? timeout_ms : 0;
            // A single shot that ended while it started leaves its end bit.
            continue;
        }
        if ((got & kEndEvent) || timed_out) {
            WPN_LOG("end event or timeout event\r\n");
            running_ms = 0;
            // After a normal end singleshot_cb has cleared the flag and this does nothing; after a
            // time-out it stops the single shot before the client is closed.
            cancel_active(true);
            blv_location_wpn_zvapi_try_deinit();
            // Only the time-out is reported here, since singleshot_cb posts its own report before
            // it sets the end bit. With 30000 ms the interface can report its own time-out first,
            // and this one steps in at 31 seconds.
            if (timed_out) {
                WPN_LOG("timeout event\r\n");
                post_status(BLV_WPN_STATUS_TIMEOUT);
            }
        }
    }
}

}  // namespace

extern "C" {

int blv_location_wpn_init(void) {
    memset(&g_wpn.events, 0, sizeof g_wpn.events);
    // The event group has to exist before the thread, which starts by itself and waits on the
    // group at once.
    if (tx_event_flags_create(&g_wpn.events, "blv_wpn_event") != TX_SUCCESS) {
        WPN_LOG("error: fail to create wpn event\r\n");
        return -1;
    }
    memset(&g_wpn.thread, 0, sizeof g_wpn.thread);
    if (tx_thread_create(&g_wpn.thread, "blv_location_wpn_thread", wpn_thread, 0, g_wpn.stack, kStackBytes, kPriority,
                         kPriority, 0, 1) != TX_SUCCESS) {
        WPN_LOG("error: fail to create wpn thread\r\n");
        // The group is removed again, so that a later attempt can create it anew in the same
        // storage.
        tx_event_flags_delete(&g_wpn.events);
        return -1;
    }
    blv_thread_list_add(&g_wpn.thread);
    return 0;
}

int blv_location_wpn_request(uint32_t timeout_ms) {
    uint32_t expected = kNotStarted;
    // The exchange lets one caller through to build the service. A caller that comes while this is
    // going on sees the starting state and is refused below.
    if (g_wpn.state.compare_exchange_strong(expected, kStarting)) {
        blv_location_files_init(1);
        g_wpn.state = blv_location_wpn_init() == 0 ? kReady : kNotStarted;
    }
    if (g_wpn.state.load() != kReady) {
        WPN_LOG("error: fail to ini wpn thread\r\n");
        return 1;
    }
    // The time-out is stored before the bit is set. The other way round, the woken thread could
    // take a 0 and start nothing.
    g_wpn.pending_timeout = timeout_ms;
    const uint32_t rc = tx_event_flags_set(&g_wpn.events, kStartEvent, TX_OR);
    if (rc != TX_SUCCESS) {
        WPN_LOG("error: fail to set wpn start event: %u\r\n", unsigned(rc));
        return 1;
    }
    // This means accepted and no more; the fix, the failure or the time-out follows as a message.
    return 0;
}

int blv_location_wpn_zvapi_try_init(void) {
    if (g_wpn.client_open) return 0;
    // A new client knows nothing of earlier sessions, so their traces are cleared before it is
    // made.
    g_wpn.single_shot_active = 0;
    g_wpn.session_id = 0;
    blv_location_files_init(1);
    int rc = zvapi_Loc_Init(&g_wpn.client, &kCallbacks);
    if (rc != 0) {
        WPN_LOG("error: zvapi_Loc_Init() = %d\r\n", rc);
        return -1;
    }
    rc = zvapi_Loc_Set_User_Buffer(g_wpn.client, g_wpn.user_buffer, sizeof g_wpn.user_buffer);
    if (rc != 0) {
        WPN_LOG("error: zvapi_Loc_Set_User_Buffer() = %d\r\n", rc);
        // The client made is not left behind.
        zvapi_Loc_Deinit(g_wpn.client);
        return -1;
    }
    WPN_LOG("success\r\n");
    // Marked open only after both steps have succeeded, so a failed attempt is repeated in full by
    // the next request.
    g_wpn.client_open = true;
    return 0;
}

int blv_location_wpn_zvapi_try_deinit(void) {
    if (!g_wpn.client_open) return 0;
    // When closing fails the client still counts as open, so the next close tries again and the
    // next request goes on using it.
    if (zvapi_Loc_Deinit(g_wpn.client) != 0) return -1;
    WPN_LOG("success\r\n");
    g_wpn.client_open = false;
    return 0;
}

// The report must come in zeroed, because the validity flags are added with OR and absent values
// are not written.
int singleshot_cb_helper(const zvapi_Location_t *location, blv_wpn_report *report) {
    const zvapi_Location_t &l = *location;
    blv_wpn_report &r = *report;
    r.timestamp = l.timestamp;
    WPN_LOG("timestamp = %llu (0x%X)\r\n", static_cast<unsigned long long>(l.timestamp), unsigned(l.timestamp));
    r.time = calendar_of(l.timestamp / 1000);
    WPN_LOG("OemTimeTbl = %u.%u.%u %02u:%02u:%02u\r\n", unsigned(r.time.tm_year), unsigned(r.time.tm_mon),
            unsigned(r.time.tm_mday), unsigned(r.time.tm_hour), unsigned(r.time.tm_min), unsigned(r.time.tm_sec));
    // Latitude and longitude share one flag, so they are copied together or not at all.
    if (l.flags & ZVAPI_LOCATION_HAS_LAT_LONG_BIT) {
        r.latitude = l.latitude;
        r.longitude = l.longitude;
        r.valid |= BLV_WPN_VALID_LAT_LONG;
        const Decimal a = decimal(l.latitude, 100000), b = decimal(l.longitude, 100000);
        WPN_LOG("latitude and longitude: %s%u.%05u %s%u.%05u\r\n", a.sign, a.whole, a.fraction, b.sign, b.whole,
                b.fraction);
    } else {
        WPN_LOG("latitude and longitude: no data\r\n");
    }
    copy_value(l.flags & ZVAPI_LOCATION_HAS_ALTITUDE_BIT, l.altitude, &r.altitude, BLV_WPN_VALID_ALTITUDE, &r.valid,
               "altitude", "altitude: no data", __LINE__);
    copy_value(l.flags & ZVAPI_LOCATION_HAS_ACCURACY_BIT, l.accuracy, &r.accuracy, BLV_WPN_VALID_ACCURACY, &r.valid,
               "accuracy", "accuracy is invalid.", __LINE__);
    copy_value(l.flags & ZVAPI_LOCATION_HAS_VERTICAL_ACCURACY_BIT, l.verticalAccuracy, &r.vertical_accuracy,
               BLV_WPN_VALID_VERTICAL_ACCURACY, &r.valid, "vertical accuracy", "vertical accuracy: no data", __LINE__);
    // The conversion above turned the 0 into an empty calendar record, so both the record and the
    // time stamp are replaced, which keeps them telling the same time. The seconds of the UTC time
    // become milliseconds.
    if (l.timestamp == 0) {
        WPN_LOG("TX 1.0 have no valid timestamp, use system utc instead\r\n");
        at_getTime(&r.time);
        r.timestamp = at_getUtcTime(&r.time) * 1000;
    }
    // The accuracy counts only when the fix has one, and exactly 500000 m still passes. A dropped
    // report keeps the values already copied; only the result, and so the status, tells it from a
    // good one.
    if ((r.valid & BLV_WPN_VALID_ACCURACY) && r.accuracy > kDropAccuracyMetres) {
        WPN_LOG("accuracy larger than 500 KM, drop this result\r\n");
        return 1;
    }
    return 0;
}

// Runs as the interface's callback, so it does not close the client itself. It posts the report
// and leaves the closing to the worker thread.
void singleshot_cb(zvapi_Location_t location, uint32_t err) {
    blv_wpn_report report{};
    if (err == ZVAPI_LOCATION_ERROR_SUCCESS) {
        WPN_LOG("single shot success\r\n");
        report.status = singleshot_cb_helper(&location, &report) == 0 ? BLV_WPN_STATUS_FIX : BLV_WPN_STATUS_FAILURE;
    } else if (err == ZVAPI_LOCATION_ERROR_TIMEOUT) {
        WPN_LOG("single shot timeout\r\n");
        report.status = BLV_WPN_STATUS_TIMEOUT;
    } else {
        WPN_LOG("Unknown Err = %d\r\n", int(err));
        report.status = BLV_WPN_STATUS_FAILURE;
    }
    const int rc = blv_loop_msg_enqueue(OEM_WPN_LOC_INF_MSG, &report, sizeof report);
    if (rc != BLV_LOOP_OK) WPN_LOG("error: msgSend() = %d\r\n", rc);
    // The flag is cleared before the thread is woken, so that the end handling finds nothing left
    // to cancel.
    g_wpn.single_shot_active = 0;
    tx_event_flags_set(&g_wpn.events, kEndEvent, TX_OR);
}

// Resets only the variables: it closes no client and deletes neither the thread nor the event
// group. The next request then builds the service from the beginning.
void blv_wpn_testing_forget(void) {
    g_wpn.state = kNotStarted;
    g_wpn.pending_timeout = 0;
    g_wpn.single_shot_active = 0;
    g_wpn.session_id = 0;
    g_wpn.client = 0;
    g_wpn.client_open = false;
}

int blv_wpn_testing_client_open(void) { return g_wpn.client_open ? 1 : 0; }

}  // extern "C"
