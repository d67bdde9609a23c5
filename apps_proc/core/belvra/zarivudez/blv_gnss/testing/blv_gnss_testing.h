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

// A satellite report of these entries through the satellite handler (a
// tracked entry reports status 4, another status 1).
void sv_report(const std::vector<blv_gnss_sv_entry> &entries);
// Forgets the session, the last position, the satellite list and the NMEA
// batch (a fresh chip; the kernel objects went with the old one).
void forget();

}  // namespace blv_gnss_testing
