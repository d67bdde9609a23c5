/*
 * The data-call demo commands: the console group "dss_netapp".
 */
#pragma once

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "dss_netapp" at the top of the live console (once, by the demo
 * start-up): its handle, or null. */
zvcli_group_handle dss_netapp_register(void);

#ifdef __cplusplus
}
#endif
