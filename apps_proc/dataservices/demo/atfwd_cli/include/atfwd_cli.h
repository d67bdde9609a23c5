/*
 * The AT-forwarding and version demo commands: the console groups
 * "atfwd_cli_app" and "version_cli_app".
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Register their group at the top of the live console (once each, by the
 * demo start-up). */
void atfwd_cli_register(void);
void version_cli_register(void);

#ifdef __cplusplus
}
#endif
