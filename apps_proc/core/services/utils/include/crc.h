/* Table-driven CRCs over bit strings and byte runs.
 *
 * The *_calc routines take a length in bits (16 bits wide: strings of 8 KB
 * or more are out of range); the *_step routines continue a previous result
 * over whole bytes (crc30_step over bits). A null data pointer is fatal. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-16, polynomial 0x1021, MSB first, register 0xFFFF, result inverted. */
uint16_t crc16_calc(const uint8_t *data, uint16_t len_bits);
uint16_t crc16_step(uint16_t prev_crc, const uint8_t *data, uint32_t len_bytes);

/* CRC-16, polynomial 0x8408 (0x1021 reflected), LSB first, register 0xFFFF,
 * result inverted: the HDLC frame check sequence. */
uint16_t crc16_reflected_calc(const uint8_t *data, uint16_t len_bits);
uint16_t crc16_reflected_step(uint16_t prev_crc, const uint8_t *data, uint32_t len_bytes);

/* CRC-30, polynomial 0x6030B9C7, MSB first, register 0x3FFFFFFF, result the
 * inverted register masked to 30 bits. */
uint32_t crc30_calc(const uint8_t *data, uint16_t len_bits);
uint32_t crc30_step(uint32_t prev_crc, const uint8_t *data, uint16_t len_bits);

/* CRC-32, polynomial 0x04C11DB7, MSB first, register starts at the caller's
 * value, result not inverted. */
uint32_t crc32_calc(const uint8_t *data, uint16_t len_bits, uint32_t start);

#ifdef __cplusplus
}
#endif
