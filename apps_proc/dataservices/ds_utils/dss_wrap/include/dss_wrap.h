/*
 * Thin clients of the data-call interface for other subsystems: one call
 * each, with a plain answer (0 for none) instead of a status.
 */
#pragma once

#include <stdint.h>

#include "dss_netctrl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A data-service handle with this event callback; 0 when none was had. */
uint32_t dss_wrap_get_data_srvc_hndl(dss_net_cb cb, void *user_data);
/* The call's current data bearer technology; 0 when it cannot be had. */
uint8_t dss_wrap_get_data_bearer_tech(uint32_t handle);
/* How many addresses the call has; 0 when it cannot be had. */
uint32_t dss_wrap_get_ip_addr_count(uint32_t handle);

#ifdef __cplusplus
}
#endif
