/*
 * The communication-class function drivers' inits, which the device core
 * calls for the ACM, ECM and OBEX entries of a configuration.
 */
#pragma once

#include "jslave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates one instance of the function on the core: 0 or an error. */
int cdc_init_acm(core_ctx *core);
int cdc_init_ecm(core_ctx *core);
int cdc_init_obex(core_ctx *core);

#ifdef __cplusplus
}
#endif
