/*
 * Wake-up interrupt controller (MPM): the always-on block that wakes the
 * chip from its deepest sleep when an enabled wake-up input fires. Drivers
 * whose interrupts must wake the chip program their input's trigger and
 * enable it here.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPMINT_INPUTS 64u

/* Trigger of a wake-up input: edge 0 level, 1 edge; high 0 low or falling,
 * 1 high or rising, 2 both edges. */
void mpmint_set_trigger(uint32_t line, uint32_t edge, uint32_t high);
/* Lets the input wake the chip for the given processor. */
void mpmint_enable(uint32_t line, uint32_t processor);
void mpmint_disable(uint32_t line);
/* The same for a GPIO, by its pin: trigger and enable in one. */
void mpmint_config_gpio(uint32_t gpio, uint32_t edge, uint32_t polarity, uint32_t processor);
void mpmint_disable_gpio(uint32_t gpio, uint32_t flags);

#ifdef __cplusplus
}
#endif
