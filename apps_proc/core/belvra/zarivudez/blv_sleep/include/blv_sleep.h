/*
 * Deep sleep of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the deep-sleep event: 0, or -1. */
int blv_MonDeepSleep_init(void);

#ifdef __cplusplus
}
#endif
