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
/* The serial BAM's pipes of the engines in BAM mode: memory to the engine
 * (commands and output) and the engine's input back to memory. */
#define SIM_ZVUP_BAM_TX_PIPE 12u
#define SIM_ZVUP_BAM_RX_PIPE 13u
#define SIM_ZVUP_EEPROM_ADDR 0x50u
#define SIM_ZVUP_EEPROM_SIZE 256u
#define SIM_ZVUP_FLASH_SIZE 4096u

/* The battery-charger chip at 0x12 on I2C instance 2: 256 byte registers
 * behind a pointer (the first byte written after the address sets it;
 * reads and writes advance it). 0x00 reads its identity; 0x39 bit 4 set
 * means no battery; 0x3C bit 2 follows the USB cable's VBUS. Absent, it
 * answers no address. */
#define SIM_CHARGER_ADDR 0x12u
#define SIM_CHARGER_ID 0x2Au
uint8_t sim_charger_reg_read(uint8_t reg);
void sim_charger_reg_write(uint8_t reg, uint8_t value);
void sim_charger_present(int present);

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
