/*
 * The serial engines (4 KB blocks at SIM_ZVUP_BASE(n), n = 0..3, the
 * firmware's instances 1..4) with their I2C and SPI mini-cores and the
 * slaves wired to them: on I2C instance 1 a 256-byte register device at
 * address 0x50 (the first byte written after its address sets the register
 * pointer, reads and writes advance it, wrapping); on every SPI instance a
 * loop-back slave on chip select 0 (what goes out comes back) and on
 * instance 1 a small flash on chip select 1.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_ZVUP_COUNT 4u
#define SIM_ZVUP_BASE(n) (0x078B5000u + 0x1000u * (n))
#define SIM_ZVUP_IRQ(n) (127u + (n))
#define SIM_ZVUP_EEPROM_ADDR 0x50u
#define SIM_ZVUP_EEPROM_SIZE 256u
#define SIM_ZVUP_FLASH_SIZE 4096u

/* The register device's bytes (engine 0 = instance 1). */
void sim_zvup_eeprom_read(uint32_t offset, uint8_t *out, uint32_t length);
void sim_zvup_eeprom_write(uint32_t offset, const uint8_t *data, uint32_t length);
/* The register device stretches the clock from its next read on (it never
 * hands out a byte) until the bus is cleared; 0 ends it. */
void sim_zvup_eeprom_stall(int on);
/* What the model counted on engine n: register accesses. */
uint64_t sim_zvup_accesses(uint32_t n);
/* The SPI flash's bytes. */
void sim_zvup_flash_read(uint32_t offset, uint8_t *out, uint32_t length);

#ifdef __cplusplus
}
#endif
