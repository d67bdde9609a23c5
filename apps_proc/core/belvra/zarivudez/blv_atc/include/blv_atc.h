/*
 * The device application's AT command centre: one thread, "atc_center_thread",
 * that owns the stream to the modem's AT command processor (port 0x0415),
 * sends one command at a time and waits for its final result ("OK",
 * "ERROR" or "+CME ERROR"): at most 2 s, 40 s for "at+cops=?".
 *
 *   char answer[128];
 *   atc_request("AT+CGMI", answer, sizeof answer);   // "ZV\r\n\r\nOK\r\n"
 *
 * The answer is what came back after the command's echo and its line ends;
 * a command without a final result in time is answered with what came (an
 * empty text when nothing did).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts "atc_center_thread": 0 (also when it runs already), or -1. */
int atc_center_start(void);
/* Sends the command (no line ending needed; at most 63 characters are sent)
 * and waits for the modem's answer, copied into answer (cut to size,
 * terminated). 0; -1 with an empty answer before the centre started or for
 * a null command. Callers are served one at a time; the command text must
 * stay valid until the call returns. */
int atc_request(const char *command, char *answer, uint32_t size);
/* Drops the stream's line-event callback and closes the stream. */
void atc_stream_close(void);
/* Runs one AT command through the centre and posts the answer to the
 * message loop: 0, or -1. */
int at_VirtualATCmd(const char *command);

#ifdef __cplusplus
}
#endif
