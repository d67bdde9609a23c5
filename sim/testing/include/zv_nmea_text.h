// NMEA sentences as tests read them: checksums, whole batches of them,
// fields, angles and the track point a position is.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zv_nmea {

// A sentence's ("$BODY*HH", without its line end) checksum holds.
inline bool checksum_holds(const std::string &s) {
    const size_t star = s.rfind('*');
    if (s.size() < 4 || s[0] != '$' || star == std::string::npos || star + 3 != s.size()) return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= uint8_t(s[i]);
    return std::strtoul(s.substr(star + 1).c_str(), nullptr, 16) == sum;
}

// The sentences of a text of "\r\n"-ended lines (a last line without its
// end included).
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// A text of whole "$BODY*HH\r\n" sentences, each checksum holding: how
// many, or -1 when any line is not one (or the last has no line end).
inline int whole_sentences(const std::string &text) {
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return -1;
    int n = 0;
    for (const std::string &s : lines(text)) {
        if (!checksum_holds(s)) return -1;
        ++n;
    }
    return n;
}

// "ddmm.mmmmm" and its hemisphere as degrees.
inline double degrees(const std::string &value, const std::string &hemisphere) {
    const double v = std::strtod(value.c_str(), nullptr);
    const double d = std::floor(v / 100) + std::fmod(v, 100) / 60;
    return hemisphere == "S" || hemisphere == "W" ? -d : d;
}

// A sentence's fields, its checksum left out.
inline std::vector<std::string> fields(const std::string &s) {
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(s.substr(0, s.rfind('*')));
    while (std::getline(in, f, ',')) out.push_back(f);
    return out;
}

// The index of the track point within 1e-6 degrees of (lat, lon), or -1.
inline int track_point(const std::vector<std::pair<double, double>> &pts, double lat, double lon) {
    for (size_t i = 0; i < pts.size(); ++i)
        if (std::fabs(pts[i].first - lat) <= 1e-6 && std::fabs(pts[i].second - lon) <= 1e-6) return int(i);
    return -1;
}

// The position of an RMC sentence with status A or a GGA one of a fix
// quality other than 0: true and (lat, lon).
inline bool fix_position(const std::string &s, double *lat, double *lon) {
    const std::vector<std::string> f = fields(s);
    const std::string kind = f.empty() || f[0].size() < 6 ? "" : f[0].substr(3);
    if (kind == "RMC" && f.size() > 6 && f[2] == "A") {
        *lat = degrees(f[3], f[4]);
        *lon = degrees(f[5], f[6]);
        return true;
    }
    if (kind == "GGA" && f.size() > 6 && !f[6].empty() && f[6] != "0") {
        *lat = degrees(f[2], f[3]);
        *lon = degrees(f[4], f[5]);
        return true;
    }
    return false;
}

}  // namespace zv_nmea
