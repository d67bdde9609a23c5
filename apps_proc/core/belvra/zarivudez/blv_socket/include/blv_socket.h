/*
 * The socket services the device application offers its module.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the UDP resend queue and its thread: 0, or -1. */
int blv_udp_resend_init(void);

#ifdef __cplusplus
}
#endif
