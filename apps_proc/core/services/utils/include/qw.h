/* Quad words: 64-bit values held as two 32-bit halves, low word first.
 * A null argument is fatal. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t qword[2];

void qw_set(qword qw, uint32_t hi, uint32_t lo);
uint32_t qw_hi(const qword qw);
uint32_t qw_lo(const qword qw);
void qw_equ(qword dst, const qword src);
void qw_inc(qword qw, uint32_t addend);
void qw_dec(qword qw, uint32_t subtrahend);
void qw_add(qword dst, const qword a, const qword b);
void qw_sub(qword dst, const qword a, const qword b);
/* Low 64 bits of src * factor. */
void qw_mul(qword dst, const qword src, uint32_t factor);
/* dst = src / divisor; returns the remainder cut to 16 bits. A zero divisor
 * is fatal. */
uint16_t qw_div(qword dst, const qword src, uint32_t divisor);
/* dst = src shifted left (count > 0) or right (count < 0); returns the bits
 * shifted out at the bottom, masked to |count| bits and cut to 16 bits. */
uint16_t qw_shift(qword dst, const qword src, int count);
void qw_shift_in_place(qword qw, int count);
/* 0 equal, 1 a > b, -1 a < b (unsigned). */
int qw_cmp(const qword a, const qword b);

#ifdef __cplusplus
}
#endif
