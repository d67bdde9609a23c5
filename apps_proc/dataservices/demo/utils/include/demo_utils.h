/*
 * Small services of the demo command sets: their diagnostic log line,
 * console text prints, the uptime in milliseconds, sleeps, a line reader
 * for configuration files and a first-in first-out list. None keeps state.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEMO_DIAG_SSID 65u     /* subsystem id of the demos' messages */
#define DEMO_DIAG_TEXT_MAX 511u

/* One diagnostic message of the demos' subsystem under the caller's file
 * name, line and level mask; the text is cut to 511 characters. */
void demo_diag_printf(const char *file, uint32_t line, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* The text up to length characters or its NUL, then a carriage return, to
 * the debug port; blv_printf's result. */
int demo_print_text(uint32_t length, const char *text);
/* Formatted (at most 255 characters) and printed with demo_print_text when
 * not empty; the formatted length. */
int demo_vprintf(const char *format, va_list ap);
int demo_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Milliseconds since boot (low 32 bits; 0 without the system timer); with
 * split, also the whole seconds (split[0]) and the milliseconds past them
 * (split[1]). */
uint32_t demo_uptime_ms(uint32_t *split);

void demo_sleep_ms(uint32_t n);
void demo_sleep_us(uint32_t n);
void demo_sleep_sclk(uint32_t n);

/* One line of an open file, as getline: the characters stored (the line
 * feed included, carriage returns left out), NUL-terminated in *buffer,
 * which is allocated (null *buffer) or grown by 128 bytes as needed, with
 * *capacity its size. -1 for null pointers or a negative descriptor, when
 * nothing is left to read, or without memory; *buffer and *capacity always
 * describe the live buffer. */
int32_t demo_read_line(char **buffer, uint32_t *capacity, int fd);

/* A first-in first-out list of items whose first word is their link; it
 * does not own the items and has no lock. */
typedef struct demo_list {
    void *head;
    void *tail;
    uint32_t count;
} demo_list;

demo_list *demo_list_put(demo_list *list, void *item);
/* The first item, or null on an empty list. */
void *demo_list_get(demo_list *list);

#ifdef __cplusplus
}
#endif
