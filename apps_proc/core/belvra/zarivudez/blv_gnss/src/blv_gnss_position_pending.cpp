// PENDING: the device application's GNSS calls are not built yet; each
// fails (no engine, nothing stored). The GNSS module replaces this file.
#include "blv_gnss.h"

namespace {
constexpr int kUnavailable = -1;
}  // namespace

extern "C" int at_GpsResetAssitDataMode(int) { return kUnavailable; }
extern "C" int at_GpsInjectLocationData(double, double, double) { return kUnavailable; }
extern "C" int at_GpsStart(int, uint32_t) { return kUnavailable; }
extern "C" int at_closeGps(void) { return kUnavailable; }
extern "C" int at_GpsSaveLocationData(const blv_gps_location *) { return kUnavailable; }
extern "C" int at_GpsLoadLocationData(blv_gps_location *) { return kUnavailable; }
extern "C" int at_GpsGetLastLocationData(blv_gps_location *) { return kUnavailable; }
