// The manufacturing-test tree's private parts: the rows' state and what
// its fixture resets.
#pragma once

namespace mp_tool_internal {

// Every node removed and the rows' state cleared.
void forget_tree();
void forget_rows();
void forget_registration();

}  // namespace mp_tool_internal
