/*
 * Register access, physical-address translation and the reset line, for
 * firmware code.
 *
 * Firmware never dereferences a register address: every access goes through
 * these accessors, which route it to the device model or memory region
 * mapped at that physical address and then give the kernel a preemption
 * point, as a bus access on the real core can be followed by an interrupt.
 *
 * An access to an address where nothing is mapped is a bus error: the image
 * prints "bus error at 0x%08x" and ends with SIM_EXIT_BUS_ERROR.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of the image after a bus error. */
#define SIM_EXIT_BUS_ERROR 4
/* Exit status of the image after a chip reset. */
#define SIM_EXIT_RESET 3
/* Exit status of the image after a power-off: the launcher stops. */
#define SIM_EXIT_POWER_OFF 5

uint32_t in_dword(uint32_t addr);
void out_dword(uint32_t addr, uint32_t value);
uint16_t in_word(uint32_t addr);
void out_word(uint32_t addr, uint16_t value);
uint8_t in_byte(uint32_t addr);
void out_byte(uint32_t addr, uint8_t value);

/* in_dword(addr) & mask. */
uint32_t in_dword_masked(uint32_t addr, uint32_t mask);
/* Writes (current & ~mask) | (value & mask): the caller supplies the
 * register's current value (a shadow), so nothing is read back. */
void out_dword_masked_ns(uint32_t addr, uint32_t mask, uint32_t value, uint32_t current);

/* Host address of physical memory (DDR, IMEM, shared memory, message RAM);
 * null for an address outside every memory region (registers included). */
void *sim_phys_to_virt(uint32_t pa);
/* A number that changes whenever a memory region is mapped or unmapped: a
 * translation made while it stays the same still holds. */
uint32_t sim_memory_map_version(void);
/* Physical address of a host address inside a memory region; 0 outside. */
uint32_t sim_virt_to_phys(const void *va);

/* Resets the chip: prints "chip reset: <reason>", keeps the reason in the
 * run directory when the chip has one, and ends the image with
 * SIM_EXIT_RESET, which the launcher turns into a restart. The fatal path
 * resets this way, so that the reason says which failure led to it. */
[[noreturn]] void sim_chip_reset(const char *reason);

#ifdef __cplusplus
}
#endif
