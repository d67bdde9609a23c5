/*
 * USB controller register access (hsu_hal): the lowest layer of the USB
 * stack. Every USB component reads and writes the controller cores' registers
 * by core index and offset here, and runs the named register-field
 * operations of a core's operation table, whose content depends on the
 * controller version.
 *
 * Three cores (0..2) have a place in the core table; only core 0 has a
 * controller here (version 8, one PHY). Each core keeps an error byte that a
 * failed operation sets (HSU_HAL_ERR_*); successful calls leave it alone.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_HAL_MAX_CORES 3u
#define HSU_HAL_OPS_SLOTS 113u    /* slots 1..113 */
#define HSU_HAL_VERSION 8u        /* the version built for core 0 */

/* Error byte of a core. */
enum {
    HSU_HAL_ERR_NONE = 0,
    HSU_HAL_ERR_NOT_SUPPORTED = 1,   /* not in this core's version (or a bad field value) */
    HSU_HAL_ERR_PHY_INDEX = 2,       /* PHY index at or above the count */
    HSU_HAL_ERR_PHY_STATE = 3,       /* PHY not usable (state neither 0 nor 3) */
    HSU_HAL_ERR_PHY_TIMEOUT = 4,     /* the viewport stayed busy for 10,000 polls */
};

/* Operation slots. Names say the register (offset from the core's base) and
 * the bits each works on: get slots answer the bit (0/1) or field; set slots
 * take a flag (bits) or a value (fields) in the first argument, indexed
 * slots the index first. */
enum {
    HSU_HAL_START = 1,
    HSU_HAL_PHY_READ = 2,
    HSU_HAL_PHY_WRITE = 3,
    HSU_HAL_GET_90_BITS_0_2 = 4,
    HSU_HAL_SET_90_BITS_0_2 = 5,
    HSU_HAL_GET_140_BIT28 = 6,
    HSU_HAL_SET_140_BIT28 = 7,
    HSU_HAL_GET_140_BIT27 = 8,
    HSU_HAL_SET_140_BIT27 = 9,
    HSU_HAL_GET_98_BIT0 = 10,
    HSU_HAL_SET_98_BIT0 = 11,
    HSU_HAL_GET_94_BIT1 = 14,
    HSU_HAL_SET_98_BIT1 = 15,
    HSU_HAL_GET_98_BITS_2_3 = 16,
    HSU_HAL_SET_98_BITS_2_3 = 17,
    HSU_HAL_GET_98_BIT4 = 18,
    HSU_HAL_SET_98_BIT4 = 19,
    HSU_HAL_GET_98_BIT31 = 20,
    HSU_HAL_SET_98_BIT31 = 21,
    HSU_HAL_GET_9C_BIT4 = 22,
    HSU_HAL_SET_9C_BIT4 = 23,
    HSU_HAL_GET_9C_BITS_0_3 = 24,
    HSU_HAL_SET_9C_BITS_0_3 = 25,
    HSU_HAL_GET_9C_BIT5 = 26,
    HSU_HAL_SET_9C_BIT5 = 27,
    HSU_HAL_GET_9C_BIT6 = 28,
    HSU_HAL_SET_9C_BIT6 = 29,
    HSU_HAL_GET_9C_BIT7 = 30,
    HSU_HAL_SET_9C_BIT7 = 31,
    HSU_HAL_GET_9C_BIT8 = 32,
    HSU_HAL_SET_9C_BIT8 = 33,
    HSU_HAL_GET_9C_BIT9 = 34,
    HSU_HAL_SET_9C_BIT9 = 35,
    HSU_HAL_GET_9C_BIT10 = 36,
    HSU_HAL_SET_9C_BIT10 = 37,
    HSU_HAL_GET_9C_BIT11 = 38,
    HSU_HAL_SET_9C_BIT11 = 39,
    HSU_HAL_GET_9C_BIT12 = 40,
    HSU_HAL_SET_9C_BIT12 = 41,
    HSU_HAL_GET_9C_BIT13 = 42,
    HSU_HAL_SET_9C_BIT13 = 43,
    HSU_HAL_GET_1FC_FIELD = 44,
    HSU_HAL_SET_1FC_FIELD = 45,
    HSU_HAL_GET_250_HIGH_BIT = 72,
    HSU_HAL_SET_250_HIGH_BIT = 73,
    HSU_HAL_GET_250_LOW_BIT = 74,
    HSU_HAL_SET_250_LOW_BIT = 75,
    HSU_HAL_GET_254_BIT11 = 76,
    HSU_HAL_SET_254_BIT11 = 77,
    HSU_HAL_GET_254_BIT10 = 78,
    HSU_HAL_SET_254_BIT10 = 79,
    HSU_HAL_GET_254_BIT9 = 80,
    HSU_HAL_SET_254_BIT9 = 81,
    HSU_HAL_GET_254_BIT8 = 82,
    HSU_HAL_SET_254_BIT8 = 83,
    HSU_HAL_GET_254_BIT7 = 84,
    HSU_HAL_SET_254_BIT7 = 85,
    HSU_HAL_GET_254_BIT6 = 86,
    HSU_HAL_SET_254_BIT6 = 87,
    HSU_HAL_GET_254_BIT5 = 88,
    HSU_HAL_SET_254_BIT5 = 89,
    HSU_HAL_GET_254_BIT4 = 90,
    HSU_HAL_SET_254_BIT4 = 91,
    HSU_HAL_GET_254_BITS_0_3 = 92,
    HSU_HAL_OR_254_BITS_0_3 = 93,
    HSU_HAL_GET_258_HIGH = 94,
    HSU_HAL_GET_258_LOW = 95,
    HSU_HAL_CLEAR_258 = 96,
    HSU_HAL_GET_25C_BITS_9_12 = 97,
    HSU_HAL_OR_25C_BITS_9_12 = 98,
    HSU_HAL_GET_25C_BIT8 = 99,
    HSU_HAL_SET_25C_BIT8 = 100,
    HSU_HAL_GET_25C_BIT7 = 101,
    HSU_HAL_GET_25C_BIT6 = 102,
    HSU_HAL_GET_25C_BIT5 = 103,
    HSU_HAL_GET_25C_BIT3 = 104,
    HSU_HAL_GET_25C_BIT2 = 105,
    HSU_HAL_GET_25C_BIT1 = 106,
    HSU_HAL_GET_25C_BIT0 = 107,
    HSU_HAL_SET_25C_BIT0 = 108,
    HSU_HAL_GET_260_BIT4 = 109,
    HSU_HAL_SET_260_BIT4 = 110,
    HSU_HAL_GET_260_BITS_0_3 = 111,
    HSU_HAL_OR_260_BITS_0_3 = 112,
};

/* Every slot takes the core index first; unused arguments are 0. */
typedef uint32_t (*hsu_hal_op_fn)(uint8_t core, uint32_t a1, uint32_t a2, uint32_t a3);

typedef struct hsu_hal_ops {
    uint32_t version;
    hsu_hal_op_fn slot[HSU_HAL_OPS_SLOTS];   /* slot n at index n - 1 */
} hsu_hal_ops;

typedef struct hsu_hal_core {
    const hsu_hal_ops *ops;      /* null: no controller */
    uint32_t base;               /* physical; 0 when the core does not exist */
    uint8_t error;
    uint16_t *phy_states;        /* one state per PHY */
    uint8_t phy_count;
} hsu_hal_core;

/* Once (later calls return at once); 1. */
int hsu_hal_init(void);
/* Runs slot 1 of every core that has a table; the next init starts afresh. */
void hsu_hal_stop_all(void);

uint32_t hsu_hal_version(uint8_t core);          /* 0 without a table */
uint8_t hsu_hal_phy_count(uint8_t core);
/* Null with error 2 when n is at or above the count. */
uint16_t *hsu_hal_phy_state(uint8_t core, uint8_t n);
uint8_t hsu_hal_error(uint8_t core);

/* Plain single accesses at the core's base + offset. A core index above 2
 * is a fatal error. */
uint8_t hsu_hal_read8(uint8_t core, uint32_t offset);
uint16_t hsu_hal_read16(uint8_t core, uint32_t offset);
uint32_t hsu_hal_read32(uint8_t core, uint32_t offset);
void hsu_hal_write8(uint8_t core, uint32_t offset, uint8_t value);
void hsu_hal_write16(uint8_t core, uint32_t offset, uint16_t value);
void hsu_hal_write32(uint8_t core, uint32_t offset, uint32_t value);
uint32_t hsu_hal_read_masked(uint8_t core, uint32_t offset, uint32_t mask);
/* Read-modify-write with interrupts disabled. write_field: new = (old &
 * ~mask) | value (value is not masked). */
void hsu_hal_set_bits(uint8_t core, uint32_t offset, uint32_t mask);
void hsu_hal_clear_bits(uint8_t core, uint32_t offset, uint32_t mask);
void hsu_hal_write_field(uint8_t core, uint32_t offset, uint32_t mask, uint32_t value);

/* Runs a slot of the core's table: the slot's result, or 0 with error 1 for a
 * core without a table or a slot outside 1..113. */
uint32_t hsu_hal_op(uint32_t slot, uint8_t core, uint32_t a1, uint32_t a2, uint32_t a3);

/* PHY registers through the viewport (slots 2 and 3): HSU_HAL_ERR_NONE, or
 * the error code, which also goes into the core's error byte. */
uint8_t hsu_hal_phy_read(uint8_t core, uint8_t phy, uint8_t reg, uint8_t *out);
uint8_t hsu_hal_phy_write(uint8_t core, uint8_t phy, uint8_t reg, uint8_t value);

#ifdef __cplusplus
}
#endif
