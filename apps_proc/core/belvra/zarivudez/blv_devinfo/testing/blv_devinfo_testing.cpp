#include "blv_devinfo_testing.h"

#include "blv_devinfo_state.h"

void blv_devinfo_testing_forget() { blv_devinfo_internal::g_handle = {}; }
