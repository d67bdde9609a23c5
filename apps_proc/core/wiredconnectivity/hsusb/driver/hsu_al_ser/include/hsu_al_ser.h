/*
 * The USB serial adaptation layer's part in creating ACM and OBEX function
 * instances: it fills the instance's init information and callbacks.
 */
#pragma once

#include "cdc_fd.h"

#ifdef __cplusplus
extern "C" {
#endif

int hsu_al_ser_acm_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);
int hsu_al_ser_obex_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);

#ifdef __cplusplus
}
#endif
