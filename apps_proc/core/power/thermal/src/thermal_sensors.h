// What the sensors manager shows of a sensor beyond its public calls.
#pragma once

#include <stdint.h>

extern "C" int sensors_manager_limits(const char *name, int32_t *active, int32_t *high_valid, int32_t *high,
                                      int32_t *low_valid, int32_t *low);
