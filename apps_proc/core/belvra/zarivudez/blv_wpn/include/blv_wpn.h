/*
 * Terrestrial positioning of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the modem's assistance item hold 4: 0, or -1. */
int blv_location_wpn_env_fix_nv(void);

#ifdef __cplusplus
}
#endif
