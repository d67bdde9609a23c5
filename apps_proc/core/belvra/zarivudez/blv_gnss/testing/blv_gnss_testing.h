// What tests reach of the GNSS module: its report handlers (as the location
// client's callbacks call them) and its state forgotten for a fresh chip.
#pragma once

#include <stdint.h>

#include <vector>

#include "blv_gnss.h"
#include "loc_service_msgs.h"

extern "C" {
// The handlers of a position report (event 36) and a satellite report
// (event 99): 0, or -1 for a report without use.
int position_report_handler(const loc_position_report_ind_msg *report);
int satellite_report_handler(const loc_sv_info_ind_msg *report);
}

namespace blv_gnss_testing {

// A walk of four points a second apart (2026-12-15, 01:00:00 to 01:00:03
// UTC) for the modem stand-in to play.
inline constexpr const char *kWalkGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg>"
    "<trkpt lat=\"-33.512345\" lon=\"151.276543\"><ele>40</ele><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"-33.513001\" lon=\"151.277002\"><ele>41</ele><time>2026-12-15T01:00:01Z</time></trkpt>"
    "<trkpt lat=\"-33.514003\" lon=\"151.278004\"><ele>42</ele><time>2026-12-15T01:00:02Z</time></trkpt>"
    "<trkpt lat=\"-33.515005\" lon=\"151.279006\"><ele>43</ele><time>2026-12-15T01:00:03Z</time></trkpt>"
    "</trkseg></trk></gpx>\n";

// A satellite report of these entries through the satellite handler (a
// tracked entry reports status 4, another status 1).
void sv_report(const std::vector<blv_gnss_sv_entry> &entries);
// Forgets the session, the last position, the satellite list and the NMEA
// batch (a fresh chip; the kernel objects went with the old one).
void forget();

}  // namespace blv_gnss_testing
