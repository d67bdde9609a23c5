/*
 * The LwM2M demo applications' console groups: the extensible-object demo
 * ("LWM2M_EXT", "LWM2M_EXT_v2") and the stub applications ("LWM2M_Stub",
 * "LWM2M_Stub_v2"), each registered once by the demo start-up at the top of
 * the live console.
 */
#pragma once

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

void ext_obj_register_cli(void);
void ext_obj_register_cli_v2(void);
/* The group's handle, or null. */
zvcli_group_handle lwm2m_stub_register_cli(void);
/* Also waits for the LwM2M client and starts the second generation's
 * firmware-update application. */
void lwm2m_stub_register_cli_v2(void);

#ifdef __cplusplus
}
#endif
