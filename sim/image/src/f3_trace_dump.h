// At a chip reset: the F3 RAM trace's ring and header as the memory holds
// them, for diag_decode --ram-trace.
#pragma once

#include <string>

// Writes <run_dir>/f3trace.bin; false (with a message) when it cannot.
bool f3_trace_dump_write(const std::string &run_dir);
