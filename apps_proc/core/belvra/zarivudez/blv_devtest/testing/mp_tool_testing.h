// The runs the stand-in of the manufacturing tool was asked for.
#pragma once

#include <string>

// The words of every run, space-separated, one run a line.
const std::string &mp_tool_pending_runs();
void mp_tool_pending_reset();
