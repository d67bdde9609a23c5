#include "blv_mp_tool_testing.h"

#include "mp_tree.h"

void blv_mp_tool_testing_forget() {
    mp_tool_internal::forget_tree();
    mp_tool_internal::forget_registration();
    mp_tool_internal::forget_rows();
}
