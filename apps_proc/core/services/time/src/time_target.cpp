// The time service's record of target properties and its copy.
#include <string.h>

#include "time_svc.h"

static_assert(sizeof(time_target_config_t) == 48, "the record is 48 bytes");

time_target_config_t time_target_config;

extern "C" void time_target_config_copy(time_target_config_t *dest) {
    if (dest != nullptr) memcpy(dest, &time_target_config, sizeof time_target_config);
}

extern "C" void time_nop(void) {}
