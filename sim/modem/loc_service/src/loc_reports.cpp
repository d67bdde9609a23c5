// The reports of a track point: position, satellites and NMEA sentences.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "modem_loc.h"
#include "zvmi_service_ids.h"

namespace modem_loc {

using modem_svc::Tlvs;

namespace {

using Satellite = SkySatellite;

// A fixed sky: eight GPS and six GLONASS satellites, the first six and
// three of them in the fix.
constexpr Satellite kSky[] = {
    {ZVMI_LOC_SYSTEM_GPS, 2, 0, true},      {ZVMI_LOC_SYSTEM_GPS, 5, 0, true},
    {ZVMI_LOC_SYSTEM_GPS, 7, 0, true},      {ZVMI_LOC_SYSTEM_GPS, 12, 0, true},
    {ZVMI_LOC_SYSTEM_GPS, 15, 0, true},     {ZVMI_LOC_SYSTEM_GPS, 20, 0, true},
    {ZVMI_LOC_SYSTEM_GPS, 24, 0, false},    {ZVMI_LOC_SYSTEM_GPS, 29, 0, false},
    {ZVMI_LOC_SYSTEM_GLONASS, 66, 2, true}, {ZVMI_LOC_SYSTEM_GLONASS, 67, 5, true},
    {ZVMI_LOC_SYSTEM_GLONASS, 73, 7, true}, {ZVMI_LOC_SYSTEM_GLONASS, 74, 9, false},
    {ZVMI_LOC_SYSTEM_GLONASS, 81, 11, false}, {ZVMI_LOC_SYSTEM_GLONASS, 82, 13, false},
};

// Sent whole in the position report and split into two components in the breach report.
constexpr float kHorUnc = 5.0f;
constexpr uint8_t kHorConfidence = 68;
constexpr float kVertUnc = 8.0f;
// Position, horizontal and vertical dilution, in that order. They agree with each other: the root
// of 0.9² + 1.3² is about 1.58. The GGA sentence uses the middle one.
constexpr float kDop[3] = {1.6f, 0.9f, 1.3f};
// 3600 / 1852: seconds in an hour over metres in a nautical mile.
constexpr double kKnotsPerMs = 1.943844;

// Elevation, azimuth and carrier-to-noise of satellite i at a point: they
// drift from point to point.
void sky_of(size_t i, size_t point, float *elevation, float *azimuth, float *cn0) {
    *elevation = float(10 + (i * 17 + point) % 75);
    *azimuth = float((i * 47 + point * 3) % 360);
    *cn0 = float(24 + (i * 5 + point) % 22);
}

// Appends the raw bytes of x with no padding. The type fixes the field's width, so callers spell
// it out instead of leaving it to be deduced.
template <typename T>
void put(std::vector<uint8_t> &v, T x) {
    uint8_t b[sizeof(T)];
    memcpy(b, &x, sizeof b);
    v.insert(v.end(), b, b + sizeof b);
}

// The checksum is the XOR of the characters between "$" and "*", as two upper-case hex digits:
// "AB" gives 0x41 ^ 0x42 and so "$AB*03". No line ending is added.
std::string checksummed(const std::string &body) {
    uint8_t sum = 0;
    for (char c : body) sum ^= uint8_t(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

// ddmm.mmmmm or dddmm.mmmmm and its hemisphere.
std::string nmea_angle(double degrees, bool latitude, char *hemisphere) {
    *hemisphere = latitude ? (degrees < 0 ? 'S' : 'N') : (degrees < 0 ? 'W' : 'E');
    // The sign is already told by the hemisphere letter, so the digits come from the absolute
    // value: latitude -33.5 becomes "3330.00000" with 'S'.
    const double a = std::fabs(degrees);
    const int whole = int(a);
    const double minutes = (a - whole) * 60.0;
    char buf[32];
    snprintf(buf, sizeof buf, latitude ? "%02d%08.5f" : "%03d%08.5f", whole, minutes);
    return buf;
}

}  // namespace

// Built from kSky on the first call and shared from then on, so the reference stays valid for the
// life of the program.
const std::vector<SkySatellite> &default_sky() {
    static const std::vector<SkySatellite> sky(std::begin(kSky), std::end(kSky));
    return sky;
}

// Makes a sky of any size: GPS ids count up from 1 and GLONASS ids from 65, with the GLONASS
// channel value cycling through 1 to 14.
std::vector<SkySatellite> synthetic_sky(uint32_t gps, uint32_t glonass, uint32_t used) {
    std::vector<SkySatellite> sky;
    for (uint32_t i = 0; i < gps; ++i) sky.push_back({ZVMI_LOC_SYSTEM_GPS, uint16_t(1 + i), 0, false});
    for (uint32_t i = 0; i < glonass; ++i)
        sky.push_back({ZVMI_LOC_SYSTEM_GLONASS, uint16_t(65 + i), uint8_t(1 + i % 14), false});
    // Marks from the front, so GPS satellites are used first: 4 GPS, 4 GLONASS and 6 used gives
    // all 4 GPS and 2 GLONASS. A count above the sky's size marks them all.
    for (uint32_t i = 0; i < used && i < sky.size(); ++i) sky[i].used = true;
    return sky;
}

// Carries no position fields at all, so a client cannot take a zero latitude and longitude for a
// fix.
Tlvs no_fix_tlvs(uint8_t session_id, uint32_t status) {
    return Tlvs().u32(ZVMI_LOC_TLV_SESSION_STATUS, status).u8(ZVMI_LOC_TLV_POS_SESSION_ID, session_id);
}

Tlvs position_tlvs(const gpx_track::Point &p, uint8_t session_id, uint64_t now_ms, const std::vector<SkySatellite> &sky,
                   uint32_t status) {
    Tlvs t;
    t.u32(ZVMI_LOC_TLV_SESSION_STATUS, status).u8(ZVMI_LOC_TLV_POS_SESSION_ID, session_id);
    t.add(ZVMI_LOC_TLV_LATITUDE, &p.lat, 8).add(ZVMI_LOC_TLV_LONGITUDE, &p.lon, 8);
    t.add(ZVMI_LOC_TLV_HOR_UNC_CIRCULAR, &kHorUnc, 4).u8(ZVMI_LOC_TLV_HOR_CONFIDENCE, kHorConfidence);
    // The track holds wider values, while these TLVs are 4 bytes read through a pointer, so each
    // value is first narrowed into a float of its own.
    const float speed = float(p.speed), heading = float(p.bearing);
    t.add(ZVMI_LOC_TLV_SPEED, &speed, 4).add(ZVMI_LOC_TLV_HEADING, &heading, 4);
    // Without an elevation the altitude TLVs are left out, not sent as zero. With one, the same
    // figure serves as both altitudes.
    if (p.has_ele) {
        const float ele = float(p.ele);
        t.add(ZVMI_LOC_TLV_ALTITUDE, &ele, 4).add(ZVMI_LOC_TLV_ALTITUDE_MSL, &ele, 4);
        t.add(ZVMI_LOC_TLV_VERT_UNC, &kVertUnc, 4);
    }
    // The track's own time wins, so a replayed track reports when it was recorded; now_ms only
    // fills in for points without a time.
    t.u64(ZVMI_LOC_TLV_TIMESTAMP_UTC, p.has_time ? uint64_t(p.unix_ms) : now_ms);
    // Byte 0 counts the 16-bit ids that follow it, so three used satellites make 7 bytes.
    std::vector<uint8_t> used{0};
    for (const Satellite &s : sky) {
        if (!s.used) continue;
        put<uint16_t>(used, s.id);
        ++used[0];
    }
    t.add(ZVMI_LOC_TLV_SV_USED, used.data(), used.size());
    t.u32(ZVMI_LOC_TLV_TECHNOLOGY, 0x1);   // satellites
    t.add(ZVMI_LOC_TLV_DOP, kDop, sizeof kDop);
    return t;
}

// The list is a count byte and then packed entries of 41 bytes, so 14 satellites take 575 bytes.
// Readers find fields by position alone, so neither the order nor the width of the calls below may
// change.
Tlvs sv_list_tlvs(size_t point_index, const std::vector<SkySatellite> &sky) {
    std::vector<uint8_t> list{uint8_t(sky.size())};
    for (size_t i = 0; i < sky.size(); ++i) {
        const Satellite &s = sky[i];
        float elevation, azimuth, cn0;
        // Goes by the position in the sky, not the satellite id, so reordering the sky changes the
        // figures each satellite gets.
        sky_of(i, point_index, &elevation, &azimuth, &cn0);
        put<uint32_t>(list, 0x7FF);   // every field valid
        put<uint32_t>(list, s.system);
        put<uint16_t>(list, s.id);
        list.push_back(1);            // healthy
        list.push_back(s.glonass_k);
        put<uint32_t>(list, s.used ? 3u : 2u);   // tracked, or tracked and used
        put<uint32_t>(list, 0x3);     // ephemeris and almanac
        put<float>(list, elevation);
        put<float>(list, azimuth);
        put<float>(list, cn0);
        put<uint64_t>(list, s.system == ZVMI_LOC_SYSTEM_GPS ? ZVMI_LOC_SIGNAL_GPS_L1CA : ZVMI_LOC_SIGNAL_GLONASS_G1);
        list.push_back(s.used ? 1 : 0);
    }
    return Tlvs().u8(ZVMI_LOC_TLV_ALTITUDE_ASSUMED, 0).add(ZVMI_LOC_TLV_SV_LIST, list.data(), list.size());
}

// Returns three sentences, GGA, RMC and PTRV1, all built from one time and one count of used
// satellites so that they agree.
std::vector<std::string> nmea_sentences(const gpx_track::Point &p, uint64_t now_ms, const std::vector<SkySatellite> &sky) {
    const int64_t ms = p.has_time ? p.unix_ms : int64_t(now_ms);
    const time_t secs = time_t(ms / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char when[48], date[40];
    // Hundredths are cut, not rounded: 987 ms gives 98, and 999 ms gives 99 instead of spilling
    // over to 100.
    snprintf(when, sizeof when, "%02d%02d%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000 / 10));
    // tm_mon counts from 0 and tm_year from 1900, so 2024 is held as 124 and printed as 24.
    snprintf(date, sizeof date, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    char ns, ew;
    const std::string lat = nmea_angle(p.lat, true, &ns), lon = nmea_angle(p.lon, false, &ew);
    size_t used = 0;
    for (const Satellite &s : sky) used += s.used;

    std::vector<std::string> out;
    char body[512];
    snprintf(body, sizeof body, "GPGGA,%s,%s,%c,%s,%c,1,%02zu,%.1f,%.1f,M,0.0,M,,", when, lat.c_str(), ns, lon.c_str(),
             ew, used, double(kDop[1]), p.has_ele ? p.ele : 0.0);
    out.push_back(checksummed(body));
    // RMC wants speed in knots, so 10 m/s is printed as 19.4.
    snprintf(body, sizeof body, "GPRMC,%s,A,%s,%c,%s,%c,%.1f,%.1f,%s,,,A", when, lat.c_str(), ns, lon.c_str(), ew,
             p.speed * kKnotsPerMs, p.bearing, date);
    out.push_back(checksummed(body));
    // The proprietary sentence: the fix in full precision, then every
    // satellite's id, carrier-to-noise, elevation and azimuth.
    std::string ptrv = "PTRV1";
    snprintf(body, sizeof body, ",%s,%s,%.9f,%.9f,%.2f,%.3f,%.2f,1,%zu,%zu,%.1f,%.1f,%.1f", date, when, p.lat, p.lon,
             p.has_ele ? p.ele : 0.0, p.speed, p.bearing, used, sky.size(), double(kDop[0]), double(kDop[1]),
             double(kDop[2]));
    ptrv += body;
    // Satellites are added to the string one at a time through body, so the sentence may grow past
    // that buffer's size.
    for (size_t i = 0; i < sky.size(); ++i) {
        float elevation, azimuth, cn0;
        // The point is fixed at 0, so these figures stay the same along the track, unlike those in
        // sv_list_tlvs.
        sky_of(i, 0, &elevation, &azimuth, &cn0);
        snprintf(body, sizeof body, ",%u,%.0f,%.0f,%.0f", unsigned(sky[i].id), double(cn0), double(elevation),
                 double(azimuth));
        ptrv += body;
    }
    out.push_back(checksummed(ptrv));
    return out;
}

// Time and date are still filled in from the clock; the position fields are left empty, with their
// commas kept so that later fields hold their places.
std::vector<std::string> nmea_no_fix_sentences(uint64_t now_ms) {
    const time_t secs = time_t(now_ms / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char when[48], date[40];
    snprintf(when, sizeof when, "%02d%02d%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, int(now_ms % 1000 / 10));
    snprintf(date, sizeof date, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    char body[128];
    std::vector<std::string> out;
    // Fix quality 0 and no satellites used; the RMC's status is void.
    snprintf(body, sizeof body, "GPGGA,%s,,,,,0,00,,,M,,M,,", when);
    out.push_back(checksummed(body));
    snprintf(body, sizeof body, "GPRMC,%s,V,,,,,,,%s,,,N", when, date);
    out.push_back(checksummed(body));
    return out;
}

// Describes a geofence crossing at the track point, taking its time from the track when it has
// one, as position_tlvs does.
Tlvs breach_tlvs(uint32_t geofence_id, uint32_t type, const gpx_track::Point &p, uint64_t now_ms) {
    Tlvs t;
    t.u32(ZVMI_LOC_TLV_BREACH_ID, geofence_id).u32(ZVMI_LOC_TLV_BREACH_TYPE, type);
    t.u64(ZVMI_LOC_TLV_BREACH_TIME, p.has_time ? uint64_t(p.unix_ms) : now_ms);
    t.add(ZVMI_LOC_TLV_BREACH_LATITUDE, &p.lat, 8).add(ZVMI_LOC_TLV_BREACH_LONGITUDE, &p.lon, 8);
    // The uncertainty as two components whose root sum square is kHorUnc.
    const float component = kHorUnc / std::sqrt(2.0f);
    // Each component is 5 / 1.414, about 3.54.
    t.add(ZVMI_LOC_TLV_BREACH_HOR_UNC, &component, 4).add(ZVMI_LOC_TLV_BREACH_HOR_UNC_2, &component, 4);
    if (p.has_ele) {
        const float ele = float(p.ele);
        t.add(ZVMI_LOC_TLV_BREACH_ALTITUDE, &ele, 4);
    }
    const float speed = float(p.speed), heading = float(p.bearing);
    t.add(ZVMI_LOC_TLV_BREACH_SPEED, &speed, 4).add(ZVMI_LOC_TLV_BREACH_HEADING, &heading, 4);
    return t;
}

// Great-circle distance in metres by the haversine formula on a sphere, with angles given in
// degrees. One degree of latitude comes to about 111195 m.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kEarthRadius = 6371000.0;
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    // Rounding can push the root just above 1 for points on opposite sides of the globe, where
    // asin would give NaN, so it is capped.
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

}  // namespace modem_loc
