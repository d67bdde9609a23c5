/*
 * The network demo commands: the console group "Net".
 */
#pragma once

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "Net" at the top of the live console (once, by the demo
 * start-up): its handle, or null. */
zvcli_group_handle net_group_register(void);

#ifdef __cplusplus
}
#endif
