/*
 * The pin block (TLMM): 63 pins, each with its function, direction, pull,
 * drive strength and output, its input level, and its interrupt detection;
 * eight direct-connect lines that take one pin each straight to the
 * interrupt controller.
 *
 * The board side of every pin is driven by tests, the control socket and
 * other models (a UART's receive line) through sim_tlmm_set_input.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_TLMM_BASE 0x01000000u
#define SIM_TLMM_PINS 63u
#define SIM_TLMM_PIN_STRIDE 0x1000u
#define SIM_TLMM_PIN(n) (SIM_TLMM_BASE + SIM_TLMM_PIN_STRIDE * (n))

/* Configuration register (reset 0x1: plain GPIO input with pull-down).
 * Pull: 0 none, 1 down, 2 keeper, 3 up. Drive: 2 mA x (code + 1). */
#define SIM_TLMM_CFG 0x0u
#define SIM_TLMM_CFG_PULL_MASK 0x3u
#define SIM_TLMM_CFG_FUNC_SHIFT 2u
#define SIM_TLMM_CFG_FUNC_MASK (0xFu << 2)
#define SIM_TLMM_CFG_DRIVE_SHIFT 6u
#define SIM_TLMM_CFG_DRIVE_MASK (0x7u << 6)
#define SIM_TLMM_CFG_OE 0x200u
#define SIM_TLMM_CFG_RESET 0x1u
#define SIM_TLMM_PULL_NONE 0u
#define SIM_TLMM_PULL_DOWN 1u
#define SIM_TLMM_PULL_KEEPER 2u
#define SIM_TLMM_PULL_UP 3u

/* In/out register: bit 0 the level at the pin (read-only), bit 1 the
 * output value, driven while output enable is set. A pin nobody drives
 * follows its pull (none and down read 0, up 1, keeper its last level). */
#define SIM_TLMM_IN_OUT 0x4u
#define SIM_TLMM_IN 0x1u
#define SIM_TLMM_OUT 0x2u

/* Interrupt configuration: the detected signal is the level (polarity 1)
 * or its inverse (polarity 0); detection 0 is pending while the signal is
 * high, 1 on its rise, 2 on its fall, 3 on either edge. Detections set the
 * status while enable or raw status enable is set. */
#define SIM_TLMM_INTR_CFG 0x8u
#define SIM_TLMM_INTR_ENABLE 0x1u
#define SIM_TLMM_INTR_POL_HIGH 0x2u
#define SIM_TLMM_INTR_DET_SHIFT 2u
#define SIM_TLMM_INTR_DET_MASK (0x3u << 2)
#define SIM_TLMM_INTR_RAW_STATUS 0x10u
#define SIM_TLMM_INTR_TARGET_SHIFT 5u
#define SIM_TLMM_INTR_TARGET_MASK (0x7u << 5)
#define SIM_TLMM_INTR_DIR_CONN 0x100u
/* Target field of this processor. */
#define SIM_TLMM_TARGET_APPS 4u

/* Interrupt status: non-zero while pending. Writing non-zero raises the
 * interrupt; writing 0 clears it (a level detection that is still active
 * sets it again at once). */
#define SIM_TLMM_INTR_STATUS 0xCu

/* The summary line: high while a pin that is not on a direct-connect line
 * has its status and enable set and targets this processor (level). */
#define SIM_TLMM_SUMMARY_IRQ 240u

/* Direct-connect line k (0..7): bits 5..0 the pin, bit 8 the polarity (1:
 * high). Its interrupt id 248 - k is high while that pin has direct-connect
 * enable set and is at the polarity's level; the interrupt controller
 * detects levels or edges on it. */
#define SIM_TLMM_DIR_CONN_BASE (SIM_TLMM_BASE + 0x102000u)
#define SIM_TLMM_DIR_CONN_LINES 8u
#define SIM_TLMM_DIR_CONN_PIN_MASK 0x3Fu
#define SIM_TLMM_DIR_CONN_POL_HIGH 0x100u
#define SIM_TLMM_DIR_CONN_IRQ(k) (248u - (k))

/* What the board puts on a pin: 0, 1 or SIM_TLMM_FLOATING (nothing; the
 * pull decides). A change is detected as the pin's interrupt configuration
 * says. -1 for a pin out of range or another level. */
#define SIM_TLMM_FLOATING (-1)
int sim_tlmm_set_input(uint32_t pin, int level);

/* A wire on the board from pin from to pin to: while from is an output
 * its level drives to; otherwise to floats (its pull decides). The wire
 * stays across resets. 0, or -1 for pins out of range or the same pin. */
int sim_tlmm_wire(uint32_t from, uint32_t to);

typedef struct sim_tlmm_pin {
    uint32_t config;        /* configuration register */
    uint32_t intr_config;   /* interrupt configuration register */
    uint32_t intr_status;
    int output;             /* output value register */
    int level;              /* the level at the pin */
    int driven;             /* what the board drives: 0, 1 or SIM_TLMM_FLOATING */
    int configured;         /* the configuration was written since reset */
} sim_tlmm_pin;
/* 0, or -1 for a pin out of range. */
int sim_tlmm_get_pin(uint32_t pin, sim_tlmm_pin *out);

/* Register writes to the pins, oldest first (the last 64 are kept), for
 * tests that check an order. Copies at most max, returns how many, and
 * forgets them. */
typedef struct sim_tlmm_write {
    uint32_t addr;
    uint32_t value;
} sim_tlmm_write;
size_t sim_tlmm_take_writes(sim_tlmm_write *out, size_t max);

#ifdef __cplusplus
}
#endif
