/* Bit fields in byte strings. Bit offset 0 is the most significant bit of
 * byte 0; a field's most significant bit comes first. A null buffer is
 * fatal. */
#pragma once

#include <stdint.h>

#include "qw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Write the low len bits of the value at bit offset pos; every other bit of
 * the buffer is kept. */
void bit_pack8(uint8_t value, uint8_t *buf, uint32_t pos, uint32_t len);
void bit_pack16(uint16_t value, uint8_t *buf, uint32_t pos, uint32_t len);
void bit_pack32(uint32_t value, uint8_t *buf, uint32_t pos, uint32_t len);
void bit_pack64(const qword value, uint8_t *buf, uint32_t pos, uint32_t len);

/* The field at bit offset pos, zero-extended. */
uint8_t bit_unpack8(const uint8_t *buf, uint32_t pos, uint32_t len);
uint16_t bit_unpack16(const uint8_t *buf, uint32_t pos, uint32_t len);
uint32_t bit_unpack32(const uint8_t *buf, uint32_t pos, uint32_t len);
void bit_unpack64(qword out, const uint8_t *buf, uint32_t pos, uint32_t len);

/* Copy len bits between arbitrary offsets; destination bits outside the
 * field are kept. The _swapped form reads a source stored as byte-swapped
 * 16-bit words. */
void bit_copy(const uint8_t *src, uint32_t src_pos, uint8_t *dst, uint32_t dst_pos,
              uint32_t len);
void bit_copy_swapped(const uint8_t *src, uint32_t src_pos, uint8_t *dst, uint32_t dst_pos,
                      uint32_t len);

/* Shift a string of len bytes left by one bit (a zero enters at the end). */
void bit_shift_left_one(uint8_t *buf, uint32_t len);

#ifdef __cplusplus
}
#endif
