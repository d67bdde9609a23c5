/* Console print: the stack's text output on the console port. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stream start-up opened (0xFFFF: none) and its buffer pool. */
void console_port_set(uint16_t stream, void *pool);
/* Formats and sends on the console port; the bytes sent, 0 when closed. */
int console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
