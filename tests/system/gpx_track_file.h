// A GPX track for the modem stand-in's location service, written into the
// chip's folder and loaded on modem.ctl.
#pragma once

#include <fstream>
#include <iomanip>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"

namespace system_test {

// Points (latitude, longitude) one second apart from 2026-01-01T00:00:00Z
// (at most 60), at 410 m; modem.ctl's answer to "loc track".
inline std::string play_track(const ChipRunner &chip, const std::vector<std::pair<double, double>> &points) {
    const std::string gpx = chip.dir() + "/walk.gpx";
    std::ofstream out(gpx);
    out << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" "
           "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
    out << std::fixed << std::setprecision(6);
    for (size_t i = 0; i < points.size() && i < 60; i++)
        out << "<trkpt lat=\"" << points[i].first << "\" lon=\"" << points[i].second
            << "\"><ele>410</ele><time>2026-01-01T00:00:" << char('0' + i / 10) << char('0' + i % 10)
            << "Z</time></trkpt>\n";
    out << "</trkseg></trk></gpx>\n";
    out.close();
    return chip.control("loc track " + gpx + "\n", "modem.ctl");
}

}  // namespace system_test
