// The trace capture as the sink holds it, written to the run directory's
// trace.bin (tools/trace_decode/FORMAT.md): by apps.ctl trace-dump and at
// every chip reset.
#pragma once

#include <string>

#include "sim_control.h"

// Writes <run_dir>/trace.bin; false (with a message) when it cannot. *bytes
// gets its length.
bool trace_dump_write(const std::string &run_dir, size_t *bytes = nullptr);
void add_trace_commands(SimControlSocket &ctl, const std::string *run_dir);
