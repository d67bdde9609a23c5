/*
 * The demo start-up: when the firmware environment asks for the demo, the
 * console hook starts "ZVCLI Thread", which registers the demo command
 * groups in their fixed order and starts the two demo application tasks
 * ("Multi Thread 0" and "Multi Thread 1"), then ends.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Creates "ZVCLI Thread" (priority 152, 8 KB); 0. */
int zvcli_demo_start(void);
/* The thread's body: the interpreter's start, the groups, the tasks. */
void zvcli_demo_main(void *unused);
/* "Net", "dss_netapp", "atfwd_cli_app", "LWM2M", "LWM2M_Stub", "LWM2M_EXT",
 * "LocTestEx", "LWM2M_Stub_v2", "LWM2M_EXT_v2", "version_cli_app", each by
 * its owner's registration. */
void zvcli_demo_register_groups(void);

#ifdef __cplusplus
}
#endif
