/*
 * The device application's AT command centre: one AT command at a time to
 * the modem's AT command processor, the answer handed back to the caller.
 *
 * The centre is not built yet (blv_atc_pending.cpp stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the command (no line ending needed) and waits for the modem's
 * answer, copied into answer (cut to size, terminated); 0. */
int atc_request(const char *command, char *answer, uint32_t size);

#ifdef __cplusplus
}
#endif
