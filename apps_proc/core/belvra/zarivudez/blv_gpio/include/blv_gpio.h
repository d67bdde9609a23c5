/*
 * GPIO access of the device application and the GPIO monitor: the customer
 * module reads, drives and configures board pins through the pin-control
 * interface, and is told of level changes of the watched inputs (GPIO 21,
 * 9 and, on a standalone board, 27) by "OEM_HWD_INT_MSG" messages with
 * {32-bit GPIO, 32-bit new level}.
 *
 *   at_setGpioReadInterval(100);   // the monitor polls every 100 ms
 *
 * Monitor modes: 0 input, watched; 1 output (driven by the module); 3 taken
 * by another function (reads and writes refused); a GPIO outside the
 * monitor's table reads as mode 4.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_GPIO_MODE_INPUT 0u
#define BLV_GPIO_MODE_OUTPUT 1u
#define BLV_GPIO_MODE_EXCLUDED 3u
#define BLV_GPIO_MODE_NONE 4u

/* 1 high, 0 low or failure; with reconfigure the pin is first made an
 * input without pull (its function kept). */
int blv_gpio_get_value(uint32_t gpio, int reconfigure);
/* 0 or -1; with reconfigure the pin is first made an output of function 0.
 * The level (nonzero: high) is driven only on an output. */
int blv_gpio_set_value(uint32_t gpio, uint32_t level, int reconfigure);
/* Prints the pin's configuration: 0, or -1. */
int blv_gpio_config_show(uint32_t gpio);

/* Module calls; each holds the monitor's table token while it runs. */
int at_readGpio(uint32_t gpio);
void at_writeGpio(uint32_t gpio, int level);
int at_readGpioDirect(uint32_t gpio);
int at_writeGpioDirect(uint32_t gpio, int level);
/* direction 0 output, 1 input; pull 0 none, 1 down, 2 keeper, 3 up: 1, or 0. */
int at_configGpio(uint32_t gpio, uint8_t direction, uint8_t pull);
/* The same encoding read back: 1, or 0. */
int at_getGpioConfig(uint32_t gpio, uint32_t *direction, uint32_t *pull);
/* 0 when printed, 1 on failure. */
int at_getGpio_Config(uint32_t gpio);
uint16_t at_getGpioReadInterval(void);
void at_setGpioReadInterval(uint16_t ms);

/* Starts "blv_gpio_monitor": 0, or -1. */
int blv_gpio_monitor_init(void);
/* A monitored GPIO's mode; its level becomes unknown. GPIOs outside the
 * monitor's table are ignored. */
void blv_gpio_monitor_mode_set(uint32_t gpio, uint32_t mode);
/* The mode, 4 for a GPIO outside the table. */
uint32_t blv_gpio_monitor_mode_get(uint32_t gpio);

#ifdef __cplusplus
}
#endif
