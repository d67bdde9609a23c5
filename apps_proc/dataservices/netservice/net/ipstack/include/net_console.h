/* Console print: the stack's text output on the console port. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stream start-up opened (0xFFFF: none) and its buffer pool. */
void console_port_set(uint16_t stream, void *pool);
/* Sends len bytes (at most one buffer of the console's pool) on the
 * console port; nothing when it is closed or the pool is empty. */
void console_send(uint32_t len, const char *text);
/* Formats (at most 255 characters) and sends on the console port, each
 * "\n" as "\r\n"; a text that ended inside a line is ended by "\r\n"
 * before the next one. The characters formatted, 0 when closed. */
int console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
