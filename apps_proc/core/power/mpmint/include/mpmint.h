/*
 * Wake-up interrupt controller (MPM): the always-on block, run by the power
 * processor, that wakes the chip from its deepest sleep when an enabled
 * wake-up input fires and latches which inputs fired. This driver keeps the
 * inputs' enable bits and trigger types in a block of the power processor's
 * message RAM, rings the power processor after every change, tells the
 * interrupt controller and the GPIO interrupt controller which of their
 * lines are wake-up inputs, and after a sleep with the crystal oscillator
 * off replays the inputs that fired as software-triggered interrupts.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wake-up input ids ("MPM HAL id") 0..63. */
#define MPMINT_INPUTS 64u
#define MPMINT_NO_GPIO 255u

/* The block, at this offset from the message RAM's base; the power
 * processor's sleep statistics lie 128 bytes before it. */
#define MPMINT_BLOCK_OFFSET 0x1C0u
#define MPMINT_BLOCK_LIMIT 0x3000u
#define MPMINT_OFF_WAKEUP_TIME 0u
#define MPMINT_OFF_ENABLE 8u
#define MPMINT_OFF_DETECT_A 16u
#define MPMINT_OFF_DETECT_B 24u
#define MPMINT_OFF_POLARITY 32u
#define MPMINT_OFF_STATUS 40u
#define MPMINT_BLOCK_SIZE 48u

/* Trigger-type bits (one per register group). */
#define MPMINT_TRIGGER_DETECT_A 0x1u
#define MPMINT_TRIGGER_DETECT_B 0x2u
#define MPMINT_TRIGGER_POLARITY 0x4u

/* The power processor's wake-up interrupt on this processor. */
#define MPMINT_WAKEUP_IRQ 201u

/* Start-up init "mpmint". */
void mpmint_init(void);

/* Detection 0 level, 1 edge; polarity 0 low/falling, 1 high/rising, 2 both
 * edges (edge only). Any other pair is fatal. */
void mpmint_config_int(uint32_t index, uint32_t detection, uint32_t polarity);
void mpmint_enable_int(uint32_t index);
void mpmint_disable_int(uint32_t index);
/* By GPIO: trigger and enable in one; a GPIO no input maps only warns. */
void mpmint_config_gpio(uint32_t gpio, uint32_t detection, uint32_t polarity);
void mpmint_disable_gpio(uint32_t gpio);

typedef struct mpmint_irq_map {
    uint32_t mpm_id;
    int32_t irq;
} mpmint_irq_map;
/* Fills one record per input backed by an interrupt line, in id order;
 * 0 (and a warning) when requested differs from the mapped count. */
uint32_t mpmint_get_mapped_interrupts(mpmint_irq_map *list, uint32_t requested);
uint32_t mpmint_get_num_mapped_interrupts(void);

typedef struct mpmint_irq_setup {
    uint32_t mpm_id;
    uint32_t word;
    uint8_t trigger;
    uint8_t enable;
    uint8_t reserved[2];
} mpmint_irq_setup;
void mpmint_setup_interrupts(const mpmint_irq_setup *list, uint32_t count);

/* The wake-up time the power processor is asked for (19.2 MHz ticks). */
void mpm_set_wakeup_time(uint64_t time);
/* Replays the enabled inputs that fired, highest first, then clears the
 * status words. */
void mpmint_trigger_interrupts(void);

/* The controllers whose lines are wake-up inputs give this driver their
 * mapping and software-trigger operations when their device starts (they
 * call this driver, so it cannot call them by name). */
typedef struct mpmint_controller_ops {
    dal_result (*map)(dal_device_handle h, uint32_t local, uint32_t mpm_id);
    dal_result (*trigger)(dal_device_handle h, uint32_t local);
    /* The interrupt controller's only: a handler for a line. */
    dal_result (*register_isr)(dal_device_handle h, uint32_t local, void (*isr)(void *ctx), void *ctx,
                               uint32_t trigger);
} mpmint_controller_ops;
void mpmint_controller_register(dal_device_id device, const mpmint_controller_ops *ops);

/* Read-only views for tests and the control commands: the input's GPIO
 * (MPMINT_NO_GPIO when none), its interrupt (-1 when none), its current
 * trigger type. */
uint32_t mpmint_input_gpio(uint32_t id);
int32_t mpmint_input_irq(uint32_t id);
uint32_t mpmint_input_trigger(uint32_t id);
/* The block's physical address, 0 before start-up. */
uint32_t mpmint_block_address(void);

#ifdef __cplusplus
}
#endif
