// A GPX file is whatever the person at the keyboard hands the modem: any
// text gives points with valid coordinates, finite speeds and bearings in
// 0..360, or a refusal with a reason and no points.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gpx_track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<gpx_track::Point> t;
    std::string why;
    const bool ok = gpx_track::parse(std::string(reinterpret_cast<const char *>(data), size), &t, &why);
    if (!ok) {
        if (why.empty() || !t.empty()) abort();
        return 0;
    }
    if (t.empty() || t.size() > gpx_track::kMaxPoints) abort();
    for (const gpx_track::Point &p : t) {
        if (!(p.lat >= -90 && p.lat <= 90 && p.lon >= -180 && p.lon <= 180)) abort();
        if (!std::isfinite(p.speed) || p.speed < 0 || !(p.bearing >= 0 && p.bearing < 360)) abort();
    }
    return 0;
}
