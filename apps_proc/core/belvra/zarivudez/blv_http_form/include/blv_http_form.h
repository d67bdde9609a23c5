/*
 * The HTTP form transfers of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates "recv_event" and starts "Recv Thread": 0, or -1. */
int blv_InitHttpFormReceiver(void);

#ifdef __cplusplus
}
#endif
