// What the stand-in of the GNSS module's location client is given by tests.
#pragma once

#include <stdint.h>

#include <vector>

#include "blv_gnss.h"

// The satellite report copied out next (empty: none).
void blv_gnss_pending_sv_report_set(const std::vector<blv_gnss_sv_entry> &entries);
void blv_gnss_pending_forget();
