// PENDING: the location demo is not built yet; "LocTestEx" is not
// registered. The location demo replaces this file.
#include "location_demo.h"

extern "C" void loctest_group_register(void) {}
