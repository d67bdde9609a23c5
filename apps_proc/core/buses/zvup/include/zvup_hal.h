/*
 * The serial engine's register layer: small operations over one block's
 * base address, each a read-modify-write of one field (bits outside the
 * register's writable set are never written back). The I2C engine and the
 * SPI core make every register access through it.
 */
#pragma once

#include <stdint.h>

#include "zvup_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVUP_HAL_VERSION "HAL_ZVUPE_V_2.0"
#define ZVUP_STATE_INVALID 255u

typedef struct zvup_geometry {
    uint32_t out_block_words;
    uint32_t out_fifo_blocks;
    uint32_t out_fifo_words;
    uint32_t in_block_words;
    uint32_t in_fifo_blocks;
    uint32_t in_fifo_words;
    uint32_t hw_version;
} zvup_geometry;

/* new = (old & keep & ~field) | ((value << shift) & field); the value
 * written. */
uint32_t zvup_field_write(uint32_t base, uint32_t reg, uint32_t keep, uint32_t field, uint32_t shift,
                          uint32_t value);

/* Software reset; the layer's version text. */
const char *zvup_reset(uint32_t base);
/* Bits 0..1 when the state is valid, else ZVUP_STATE_INVALID. */
uint32_t zvup_get_state(uint32_t base);
int zvup_state_valid(uint32_t base);
/* RUN, PAUSE or RESET (written as the reset request, twice when twice is
 * set): 0; any other state (the request code itself among them): 1. */
uint32_t zvup_set_state(uint32_t base, uint32_t state, int twice);

void zvup_set_mini_core(uint32_t base, uint32_t core);
/* Both modes with packing, unpacking and the output bit shift in one
 * write; a direction switched to BAM has its FIFO counts cleared. */
void zvup_set_io_modes(uint32_t base, uint32_t out_mode, uint32_t in_mode, int pack, int unpack,
                       int bit_shift);
/* The count of the mode's register (FIFO: write/read count; else the
 * output/input count) with bit 31 kept from single: 0, or 1 when above
 * 0xFFFF (nothing written). */
uint32_t zvup_set_output_count(uint32_t base, uint32_t mode, uint32_t count, int single);
uint32_t zvup_set_input_count(uint32_t base, uint32_t mode, uint32_t count, int single);
uint32_t zvup_output_remaining(uint32_t base, uint32_t mode);
uint32_t zvup_input_remaining(uint32_t base, uint32_t mode);
uint32_t zvup_output_counter(uint32_t base, uint32_t mode);
uint32_t zvup_input_counter(uint32_t base, uint32_t mode);

void zvup_write_output(uint32_t base, uint32_t word);
uint32_t zvup_read_input(uint32_t base);
uint32_t zvup_input_fifo_words(uint32_t base);

uint32_t zvup_op_flags(uint32_t base);
/* Acknowledges flags: 0, or 1 for bits outside the accepted set. */
uint32_t zvup_ack_op_flags(uint32_t base, uint32_t flags);
uint32_t zvup_error_flags(uint32_t base);
uint32_t zvup_ack_error_flags(uint32_t base, uint32_t flags);
void zvup_set_op_mask(uint32_t base, uint32_t mask);

void zvup_read_geometry(uint32_t base, zvup_geometry *g);

/* ---- one engine, two protocols ----
 * The I2C driver and the SPI core share the engines. Each takes the engine
 * for a transfer (I2C keeps it while a transfer left the bus held without
 * a STOP) and gives it back after. zvup_engine_take: 0 when the engine is
 * free or already the caller's, *switched then 1 when the caller did not
 * make the engine's last transfer (another protocol's mini-core, word size
 * and modes are set: the caller sets up its own again); ZVUP_ENGINE_BUSY
 * while the other protocol holds it, the engine untouched. core is
 * ZVUP_MINI_CORE_I2C or ZVUP_MINI_CORE_SPI. */
#define ZVUP_ENGINE_BUSY 1u
uint32_t zvup_engine_take(uint32_t base, uint32_t core, int *switched);
void zvup_engine_give(uint32_t base, uint32_t core);
/* Every engine free and unset (a fresh chip). */
void zvup_engine_forget(void);

/* ---- I2C master ---- */
void zvup_i2c_set_master_config(uint32_t base, uint32_t value);
void zvup_i2c_set_clock(uint32_t base, uint32_t base_div, uint32_t hs_div, uint32_t cfg1, uint32_t cfg2);
uint32_t zvup_i2c_status(uint32_t base);
void zvup_i2c_ack_status(uint32_t base, uint32_t bits);
void zvup_i2c_bus_clear(uint32_t base);
int zvup_i2c_clock_held_low(uint32_t status);
int zvup_i2c_bus_idle(uint32_t status);
uint32_t zvup_i2c_bus_state(uint32_t status);

/* ---- SPI master ---- */
typedef struct zvup_spi_device_params {
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t opt_word8;     /* forces two deassert clocks, configuration bit 10 */
    uint32_t clk_always_on;
    uint32_t cs_keep_asserted;
    uint32_t cs_polarity;
    uint32_t cs;
    uint32_t deassert_clocks;
    uint32_t opt_word10;    /* 0 sets configuration bit 5 */
    uint32_t loopback;
} zvup_spi_device_params;

typedef struct zvup_spi_transfer_params {
    uint32_t n;             /* bits per word */
    uint32_t pack;          /* packing and unpacking */
    uint32_t bit_shift;
    uint32_t read_words;
    uint32_t write_words;
    uint32_t direction;     /* 0 read only, 1 write only, 2 both */
    uint32_t mode;          /* ZVUP_MODE_BLOCK or ZVUP_MODE_BAM */
} zvup_spi_transfer_params;

void zvup_spi_set_device_params(uint32_t base, const zvup_spi_device_params *p);
void zvup_spi_set_transfer_params(uint32_t base, const zvup_spi_transfer_params *p);

/* ---- BAM command elements ----
 * The same configuration as elements of a command descriptor, for the
 * engine whose block is at physical address phys: each builder appends its
 * elements at the record's index (16 bytes each, size = 16 x index) and
 * fails with 1 on a null record, a record without a buffer or one without
 * room. */
struct bam_cmd_element;
typedef struct zvup_cmd_desc {
    struct bam_cmd_element *buf;
    uint32_t capacity;      /* elements */
    uint32_t index;         /* the next element */
    uint32_t size;          /* bytes filled */
} zvup_cmd_desc;

/* ZVUP_STATE: 0 (RESET) or 1 (RUN), mask 0x3. */
uint32_t zvup_cmd_state(zvup_cmd_desc *d, uint32_t phys, uint32_t state);
/* ZVUP_CONFIG's mini-core field. */
uint32_t zvup_cmd_core_mode(zvup_cmd_desc *d, uint32_t phys, uint32_t core);
/* SPI configuration, I/O control, deassert wait and operational mask. */
uint32_t zvup_cmd_spi_device_params(zvup_cmd_desc *d, uint32_t phys, const zvup_spi_device_params *p);
/* ZVUP_CONFIG's word size and direction, the modes, both counts. */
uint32_t zvup_cmd_spi_transfer_params(zvup_cmd_desc *d, uint32_t phys, const zvup_spi_transfer_params *p);

#ifdef __cplusplus
}
#endif
