// PENDING: the AT-forwarding and version demo commands are not built yet;
// "atfwd_cli_app" and "version_cli_app" are not registered. Their demo
// replaces this file.
#include "atfwd_cli.h"

extern "C" void atfwd_cli_register(void) {}

extern "C" void version_cli_register(void) {}
