/*
 * The SMS service of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts "sms_thread": 0, or -1. */
int sms_app_init(void);

#ifdef __cplusplus
}
#endif
