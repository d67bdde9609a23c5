// The manufacturing-test tree emptied between tests.
#pragma once

// Every node removed, the registration undone and the rows' state (the
// GNSS-started flag) cleared.
void blv_mp_tool_testing_forget();

#include "blv_mp_tool.h"

// The row at a path of words ("misc write serial"), or null.
const blv_mp_tool_row *blv_mp_tool_testing_row(const char *path);
