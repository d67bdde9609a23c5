// For tests of boards the platform detection never chooses: a record of the
// platform table becomes the chosen one.
#pragma once

#include <stdint.h>

void hsu_conf_sel_testing_use_platform_record(uint32_t record);
