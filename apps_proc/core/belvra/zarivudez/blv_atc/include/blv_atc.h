/*
 * The device application's AT command centre: one thread that sends AT
 * commands to the modem's AT command processor and waits for their final
 * result, the answer handed back to the caller or posted to the message loop.
 *
 * The centre is not built yet (blv_atc_pending.cpp stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts "atc_center_thread": 0, or -1. */
int atc_center_start(void);
/* Sends the command (no line ending needed) and waits for the modem's
 * answer, copied into answer (cut to size, terminated); 0. */
int atc_request(const char *command, char *answer, uint32_t size);
/* Runs one AT command through the centre and posts the answer to the
 * message loop: 0, or -1. */
int at_VirtualATCmd(const char *command);

#ifdef __cplusplus
}
#endif
