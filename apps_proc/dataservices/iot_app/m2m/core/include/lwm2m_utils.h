/*
 * Conversions between numbers, texts and the big-endian forms of LwM2M
 * values that the payload codecs use. Texts are not terminated.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decimal text of value; the characters written, 0 when it does not fit. */
size_t utils_intToText(int64_t value, uint8_t *buffer, size_t length);
/* Plain decimal text of a double (no exponent; at most single-precision
 * noise in the fraction); 0 when it does not fit or |value| >= 2^63. */
size_t utils_floatToText(double value, uint8_t *buffer, size_t length);
/* An optional "-" and decimal digits within the signed 64-bit range. */
int utils_textToInt64(const uint8_t *text, size_t length, int64_t *value);
/* An optional "-", digits, and optionally "." followed by digits. */
int utils_textToFloat64(const uint8_t *text, size_t length, double *value);

/* Shortest of 1, 2, 4 or 8 big-endian bytes holding value; the count. */
size_t utils_int64ToOpaque(int64_t value, uint8_t buffer[8]);
/* 4 bytes (single) when |value| fits a single, else 8 (double); the count. */
size_t utils_float64ToOpaque(double value, uint8_t buffer[8]);

size_t utils_base64EncodedLength(size_t n);
/* Standard alphabet with "=" padding; 0 when the buffer is too short. */
size_t utils_base64Encode(const uint8_t *data, size_t length, uint8_t *buffer, size_t buffer_length);

#ifdef __cplusplus
}
#endif
