// The manufacturing-test tree's private parts: the rows' state and what
// its fixture resets.
#pragma once

#include "blv_mp_tool.h"

namespace mp_tool_internal {

// The row the path words name (the whole list), or null.
const blv_mp_tool_row *row_at(int count, const char *const *words);

// Every node removed and the rows' state cleared.
void forget_tree();
void forget_rows();
void forget_registration();

}  // namespace mp_tool_internal
