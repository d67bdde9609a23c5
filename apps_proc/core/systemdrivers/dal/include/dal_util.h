/*
 * String and memory helpers of the driver framework, for drivers that keep
 * to its calls.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills size bytes with the byte; returns buffer (nothing for null). */
void *dal_util_fill(void *buffer, uint8_t byte, size_t size);
/* Compares two strings up to n characters: the difference of the first
 * unequal bytes (as unsigned), 0 when equal. A null string sorts first. */
int32_t dal_util_compare_n(const char *a, const char *b, size_t n);
/* The same over the whole strings, ignoring ASCII case. */
int32_t dal_util_compare_nocase(const char *a, const char *b);
/* Returns its argument: a conversion that changes nothing. */
uint32_t dal_util_identity(uint32_t value);

#ifdef __cplusplus
}
#endif
