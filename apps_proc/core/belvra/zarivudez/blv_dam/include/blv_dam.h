/*
 * The loading of the customer application module.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the customer module was loaded and started, -1 otherwise. */
int blv_customer_app_load(void);

#ifdef __cplusplus
}
#endif
