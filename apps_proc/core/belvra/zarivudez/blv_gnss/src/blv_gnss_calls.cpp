// The customer module's GNSS calls: one session started through them (its
// mode and interval kept for resume and restart), the saved and last
// positions and injections.
#include <atomic>

#include "blv_gnss.h"
#include "blv_gnss_internal.h"
#include "efs.h"
#include "zvrt_guard.h"

namespace {

// One shared record holds the state of the customer's session, and its lock is held across a whole
// start, close or restart, so two callers cannot interleave their steps. A start opens the client
// and begins tracking; a close undoes both and leaves the mode and interval for a later resume or
// restart. The load, save, injection and last-position calls do not take this lock and go straight
// to the functions below them.
struct Calls {
    zvrt::LazyMutex lock;
    bool running = false;
    uint8_t mode = 0;
    uint32_t interval_ms = 0;
};
Calls g_calls;

// The caller holds g_calls.lock. While a session runs, the result is the mode passed in, not the
// stored one: a start with mode 2 over a session in mode 1 returns 2 and changes nothing.
int start_locked(uint8_t mode, uint32_t interval_ms) {
    if (g_calls.running) return mode;
    g_calls.running = true;
    g_calls.mode = mode;
    g_calls.interval_ms = interval_ms;
    client_init();
    return start_gps(mode, interval_ms);
}

// The caller holds the lock. Tracking stops before the release because stop_gps sends its request
// on the client that client_release closes.
void close_locked() {
    if (!g_calls.running) return;
    stop_gps();
    client_release();
    g_calls.running = false;
}

// Copies no validity flag, so callers check that the position is valid first.
void to_record(const blv_gnss_last_position &p, blv_gps_location *out) {
    out->latitude = p.latitude;
    out->longitude = p.longitude;
    out->hor_unc_circular = p.hor_unc_circular;
    out->timestamp_utc_ms = p.timestamp_utc_ms;
}

}  // namespace

extern "C" {

int at_GpsStart(uint8_t mode, uint32_t interval_ms) {
    zvrt::MutexGuard held(g_calls.lock.get());
    return start_locked(mode, interval_ms);
}

int at_closeGps(void) {
    zvrt::MutexGuard held(g_calls.lock.get());
    close_locked();
    return 0;
}

int at_suspendGps(void) { return at_closeGps(); }

int at_GpsResume(void) {
    zvrt::MutexGuard held(g_calls.lock.get());
    return start_locked(g_calls.mode, g_calls.interval_ms);
}

int at_GpsRestart(void) {
    zvrt::MutexGuard held(g_calls.lock.get());
    close_locked();
    return start_locked(g_calls.mode, g_calls.interval_ms);
}

int at_GpsResetAssitDataMode(uint8_t mode) {
    if (mode != 1) return 0;
    zvrt::MutexGuard held(g_calls.lock.get());
    // The module's client is the session's: a running session keeps it.
    const bool own_client = !g_calls.running;
    // With no session a client is opened just for the deletion. Under a running session
    // client_init would close and replace the handle the session uses.
    if (own_client && client_init() != 0) return -1;
    const int rc = gps_delete_assist_data();
    if (own_client) client_release();
    return rc;
}

int at_GpsInjectAssistanceData(void) { return blv_location_inject_vorn_default(); }

int at_GpsLoadLocationData(blv_gps_location *location) {
    if (location == nullptr) return -1;
    efs_stat_info st{};
    if (efs_stat(BLV_GNSS_LOCATION_FILE, &st) != 0 || (st.st_mode & 0xF000u) != EFS_S_IFREG) return -2;
    blv_gnss_last_position saved{};
    if (parse_location_file(BLV_GNSS_LOCATION_FILE, &saved) != 0) return -3;
    to_record(saved, location);
    return 0;
}

int at_GpsSaveLocationData(blv_gps_location location) {
    const blv_gnss_last_position p{1, location.latitude, location.longitude, location.hor_unc_circular,
                                   location.timestamp_utc_ms};
    return save_last_location(&p);
}

int at_GpsInjectLocationData(blv_gps_location location) {
    return blv_location_inject_position(location.latitude, location.longitude, location.hor_unc_circular);
}

int at_GpsGetLastLocationData(blv_gps_location *location) {
    blv_gnss_last_position last{};
    if (location == nullptr || blv_gnss_last_position_get(&last) != 0) return -1;
    to_record(last, location);
    return 0;
}

int at_setUtcTime(uint64_t unix_seconds) {
    // Keeps the conversion to milliseconds from overflowing: the largest accepted value is
    // 18446744073709551 seconds.
    if (unix_seconds > UINT64_MAX / 1000) return -1;
    return blv_location_inject_utc(unix_seconds * 1000);
}

}  // extern "C"
