/*
 * The connection manager of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts "lte_cm_thread": 0, or -1. */
int lte_cm_init(void);

#ifdef __cplusplus
}
#endif
