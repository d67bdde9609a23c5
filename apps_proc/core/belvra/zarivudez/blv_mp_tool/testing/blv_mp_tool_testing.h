// The manufacturing-test tree emptied between tests.
#pragma once

// Every node removed, the registration undone and the rows' state (the
// GNSS-started flag) cleared.
void blv_mp_tool_testing_forget();
