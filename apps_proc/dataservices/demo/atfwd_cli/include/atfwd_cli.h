/*
 * The AT-forwarding and version demo commands: the console groups
 * "atfwd_cli_app" (register AT command names for forwarding, answer them)
 * and "version_cli_app" (version records by category).
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Register their group at the top of the live console (once each, by the
 * demo start-up) and give the demo tasks the rows' work. */
void atfwd_cli_register(void);
void version_cli_register(void);

/* Work of "atfwd" and "getversion" (words, application) -> 0/1/2; they
 * release the words' texts. */
int32_t atfwd_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t getversion_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t getversion_query(uint32_t count, zvcli_parameter *params);

/* The forwarding service's callback for every "reg": confirmations (flag 1,
 * mask 0), de-registrations (0, 0), refusals (0, mask) and forwarded
 * commands (1, their operation mask), which it answers. */
void at_fwd_callback(int registered, const char *name, const char *params, int mask, int number);
/* AT commands registered with the callback. */
int32_t atfwd_cli_registered_count(void);

#ifdef __cplusplus
}
#endif
