/*
 * A GPX 1.1 track as the modem's location service plays it: the points of
 * every "trkpt" in document order with latitude and longitude (degrees),
 * elevation ("ele", metres) and time ("time", UTC), and the speed (m/s) and
 * bearing (degrees from north) of the leg from the point before. The first
 * point takes those of the first leg.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace gpx_track {

struct Point {
    double lat = 0;
    double lon = 0;
    double ele = 0;
    bool has_ele = false;
    int64_t unix_ms = 0;   // 0 without a time
    bool has_time = false;
    double speed = 0;      // m/s; 0 when the leg has no time or no duration
    double bearing = 0;    // 0 .. < 360
};

// A track larger than this is refused.
constexpr size_t kMaxPoints = 100000;

// Parses GPX text. False with a one-line reason (and out emptied) for text
// that is not XML, a point without a valid latitude or longitude, a bad
// time or elevation, no points, or too many.
bool parse(const std::string &xml, std::vector<Point> *out, std::string *why);
// The same for a file.
bool load(const std::string &path, std::vector<Point> *out, std::string *why);

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" in ms since 1970; false
// for anything else.
bool parse_time(const std::string &text, int64_t *unix_ms);
// Great-circle distance (m) and initial bearing (degrees) from a to b.
double distance_m(double lat1, double lon1, double lat2, double lon2);
double bearing_deg(double lat1, double lon1, double lat2, double lon2);

}  // namespace gpx_track
