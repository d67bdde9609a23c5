/*
 * The USB network adaptation layer's part in creating ECM function
 * instances: it fills the instance's init information and callbacks.
 */
#pragma once

#include "cdc_fd.h"

#ifdef __cplusplus
extern "C" {
#endif

int hsu_al_ecm_cdc_init_cb(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);

#ifdef __cplusplus
}
#endif
