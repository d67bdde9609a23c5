/* The CRC engines of the system: one table-driven run over whole bytes for
 * each CRC kind, register in and register out. They check nothing and
 * depend on nothing; the initial value, the final inversion and the checks
 * are the caller's (crc.h gives the checked routines over bit strings).
 *
 * Catalogued CRCs as runs, over data d of n bytes:
 *   CRC-8/ROHC           crc8_reflected_run(0xFF, d, n)  (inverted: the multiplexer's frame check)
 *   CRC-16/UMTS          crc16_8005_run(0x0000, d, n)    (from 0x4F4E: the flash parameter page's)
 *   CRC-16/GENIBUS      ~crc16_run(0xFFFF, d, n)
 *   CRC-16/SPI-FUJITSU   crc16_run(0x1D0F, d, n)  (register 0xFFFF, two zero bytes appended)
 *   CRC-16/X-25         ~crc16_reflected_run(0xFFFF, d, n)  (the HDLC frame check sequence)
 *   CRC-30/CDMA         ~crc30_run(0x3FFFFFFF, d, n) & 0x3FFFFFFF
 *   CRC-32/MPEG-2        crc32_run(0xFFFFFFFF, d, n)
 *   CRC-32 (zlib)       ~crc32_reflected_run(0xFFFFFFFF, d, n) */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Polynomial 0xE0 (0x07 reflected), least significant bit first. */
uint8_t crc8_reflected_run(uint8_t reg, const uint8_t *data, size_t len_bytes);

/* Polynomial 0x1021, most significant bit first. */
uint16_t crc16_run(uint16_t reg, const uint8_t *data, size_t len_bytes);

/* Polynomial 0x8408 (0x1021 reflected), least significant bit first. */
uint16_t crc16_reflected_run(uint16_t reg, const uint8_t *data, size_t len_bytes);

/* Polynomial 0x8005, most significant bit first. */
uint16_t crc16_8005_run(uint16_t reg, const uint8_t *data, size_t len_bytes);

/* Polynomial 0x6030B9C7, most significant bit first, a 30-bit register. */
uint32_t crc30_run(uint32_t reg, const uint8_t *data, size_t len_bytes);

/* Polynomial 0x04C11DB7, most significant bit first. */
uint32_t crc32_run(uint32_t reg, const uint8_t *data, size_t len_bytes);

/* Polynomial 0xEDB88320 (0x04C11DB7 reflected), least significant bit first. */
uint32_t crc32_reflected_run(uint32_t reg, const uint8_t *data, size_t len_bytes);

#ifdef __cplusplus
}
#endif
