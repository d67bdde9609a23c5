/*
 * The PMIC as the chip models it, for tests and the control socket: its
 * identity, its peripherals' identification bytes, the power-on block
 * (power key, PMIC watchdog) and the interrupt blocks of its peripherals.
 *
 * Every peripheral at base B (slave S, B = number x 256) carries seven
 * identification bytes: B+0 digital minor, B+1 digital major, B+2 analog
 * minor, B+3 analog major, B+4 type, B+5 subtype, B+6 a byte that differs
 * from the subtype. The revision peripheral 0x01 of slave 0 holds the
 * PMIC's identity: 0x0102 metal revision, 0x0103 all-layer revision,
 * 0x0104 type 0x51, 0x0105 model 36. A chip reset lays them out again;
 * until then they are plain registers (tests change them through
 * sim_pmic_reg_write).
 *
 * Interrupt block of a peripheral (offsets from its base): 0x10 real-time
 * status, 0x11 edge (1) or level (0) per bit, 0x12 rising / high, 0x13
 * falling / low, 0x14 write ones to clear latched bits, 0x15 write ones to
 * enable (reads the enabled bits), 0x16 write ones to disable, 0x18
 * latched, 0x19 latched and enabled. An enabled latched bit raises that bit
 * on the arbiter's channel of the peripheral.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_PMIC_TYPE 0x51u
#define SIM_PMIC_MODEL 36u

/* Power-on block (slave 0, 0x0800): interrupt bit 0 follows the power key
 * (1 pressed). */
#define SIM_PMIC_PON_BASE 0x0800u
/* Its watchdog: 0x854 stage-1 seconds (bits 6..0), 0x855 stage-2 seconds,
 * 0x856 reset kind code (bits 3..0), 0x857 bit 7 enable, 0x858 pet (write
 * 1). Enabled and not petted for stage 1 + stage 2 seconds (of the chip's
 * counter), it resets the chip with the reason "PMIC watchdog", or powers
 * it off when the kind code is the shutdown code. */
#define SIM_PMIC_WDOG_S1 0x854u
#define SIM_PMIC_WDOG_S2 0x855u
#define SIM_PMIC_WDOG_KIND 0x856u
#define SIM_PMIC_WDOG_ENABLE 0x857u
#define SIM_PMIC_WDOG_PET 0x858u

/* GPIO 1 (0xC000, slave 0) follows the USB cable's VBUS: its input status
 * 0xC008 bit 0 and the real-time bit 0 of its interrupt block. */
#define SIM_PMIC_VBUS_GPIO_BASE 0xC000u

/* The voltage ADC (0x3100, slave 0). Writing 0x80 to 0x3147 requests a
 * conversion with the set-up in 0x3142 (decimation, clock), 0x3143
 * (averaging), 0x3144 (the input) and 0x3145 (settle code) while 0x3146
 * bit 7 enables the block; 0x3108 bits 1..0 read 1 once it is done (after
 * the settle time) and 0x3150..0x3151 hold the code, little-endian: 28,900
 * for 1,875,000 uV at the input. Inputs measuring a resistor to ground
 * (thermistors, the battery's identification resistor) see it against
 * their pull-up: 100 kOhm, 400 kOhm on 0x6C, 30 kOhm on 0x2C. */
#define SIM_PMIC_VADC_BASE 0x3100u
#define SIM_PMIC_VADC_FULL_SCALE 28900u
#define SIM_PMIC_VADC_REFERENCE_UV 1875000u
#define SIM_PMIC_ADC_UV 0
#define SIM_PMIC_ADC_OHM 1
void sim_pmic_adc_set(uint32_t channel, int kind, int64_t value);
/* The battery's millivolts: the supply inputs (0x83) see a third of it. */
void sim_pmic_battery_mv(uint32_t mv);
/* Faults: a conversion that never ends, or one that reads code 0x8000. */
#define SIM_PMIC_ADC_FAULT_NONE 0
#define SIM_PMIC_ADC_FAULT_NEVER_DONE 1
#define SIM_PMIC_ADC_FAULT_BAD_CODE 2
void sim_pmic_adc_fault(int fault);
/* The code the ADC gives now for an input (tests, apps.ctl). */
uint32_t sim_pmic_adc_code(uint32_t channel);
/* Presses (1) or releases (0) the power key. */
void sim_pmic_powerkey(int pressed);
/* The power key's state: 1 pressed. */
int sim_pmic_powerkey_pressed(void);

#ifdef __cplusplus
}
#endif
