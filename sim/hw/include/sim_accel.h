/*
 * A three-axis accelerometer on I2C instance 2 (serial engine 1) at address
 * 0x19, its data-ready output on GPIO 26.
 *
 * Registers (8-bit address; bit 7 of the address asks for auto-increment,
 * the model always increments): 0x0F who-am-I (0x33); 0x20 control 1 (bits
 * 7-4 the output data rate, 0 power-down, 4 50 Hz; bits 2-0 the axes);
 * 0x21, 0x22 (bit 4: data ready on the interrupt output), 0x23 (bits 2-1
 * the self test, 0 off); 0x28-0x2D the axes x, y, z, each low byte then
 * high byte, a left-justified 10-bit value (the count shifted left by 6).
 *
 * While the data rate is not 0 and data ready is routed to the output, the
 * line pulses high for one period out of two at the data rate. With the
 * self test on, each axis reads its value plus the self-test shift.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_ACCEL_ADDR 0x19u
#define SIM_ACCEL_GPIO 26u
#define SIM_ACCEL_IDENTITY 0x33u   /* what register 0x0F reads */

/* The resting counts of the three axes (0, 0, 256 at power-on). */
void sim_accel_values(int32_t x, int32_t y, int32_t z);
/* The counts added while the self test is on (100, 100, 100 at power-on). */
void sim_accel_shift(int32_t x, int32_t y, int32_t z);
/* 1: the data-ready line never rises (a broken output); 0: as configured. */
void sim_accel_drdy_stop(int stop);
/* Data-ready pulses since the chip's reset. */
uint32_t sim_accel_drdy_count(void);
/* The last value written to a register. */
uint8_t sim_accel_register(uint8_t reg);

#ifdef __cplusplus
}
#endif
