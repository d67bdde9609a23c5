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

/* Texts in new buffers of exactly their length (lwm2m_free): the length,
 * 0 on failure. */
size_t utils_int64ToPlainText(int64_t value, uint8_t **text);
size_t utils_float64ToPlainText(double value, uint8_t **text);
size_t utils_boolToPlainText(int value, uint8_t **text);
/* Digits and a terminating zero: the digit count, -1 when both do not fit. */
int utils_intCopy(char *buffer, size_t length, int32_t value);
/* The text and its terminating zero: the characters, -1 when they do not
 * fit. */
int utils_stringCopy(char *buffer, size_t length, const char *text);
/* Decimal digits and a terminating zero; 0 gives an empty text. The buffer
 * holds at least 11 bytes. */
void utils_uintToDecimalText(char *buffer, uint32_t value);

/* Copies length bytes in reverse order. */
void utils_copyValue(void *destination, const void *source, size_t length);
/* 1, 2, 4 or 8 big-endian bytes, sign-extended: length; 0 otherwise. */
size_t utils_opaqueToInt(const uint8_t *bytes, size_t length, int64_t *value);
/* 4 (single) or 8 (double) big-endian bytes: length; 0 otherwise. */
size_t utils_opaqueToFloat(const uint8_t *bytes, size_t length, double *value);
size_t utils_float32ToOpaque(float value, uint8_t buffer[4]);

size_t utils_base64EncodedLength(size_t n);
/* Standard alphabet with "=" padding; 0 when the buffer is too short. */
size_t utils_base64Encode(const uint8_t *data, size_t length, uint8_t *buffer, size_t buffer_length);

/* Binding bits (U 1, S 2, Q 4, N 8, T 16) OR-ed over the characters; 0
 * for any other character, null or empty. */
uint8_t utils_stringToBinding(const uint8_t *text, size_t length);
/* 0, 40, 42 and 11542 as they are; 0xFFFE for any other. */
uint16_t utils_convertMediaType(uint16_t content_format);
/* Record type of a container at a URI depth: 1 for 0, 2 for 1, else 0. */
uint8_t utils_uriDepthToType(uint8_t depth);
/* 1 for "/" followed by letters, digits and "%-._~" only. */
int utils_altPathIsValid(const char *text);

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;
/* Both set and equal. */
int utils_sessionIsEqual(uint32_t a, uint32_t b, void *user_data);
/* The registration (bootstrap) server of a CoAP session, or null. */
lwm2m_server_t *utils_findServer(lwm2m_context_t *context, uint32_t session);
lwm2m_server_t *utils_findBootstrapServer(lwm2m_context_t *context, uint32_t session);

#ifdef __cplusplus
}
#endif
