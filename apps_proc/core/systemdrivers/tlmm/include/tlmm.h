/*
 * Pin multiplexing (TLMM, device 0x2000020, also 0x200002B and the board's
 * pin-set names): which function drives each of the chip's pins, its
 * direction, pull, drive strength and output. Pins are programmed from a
 * 32-bit configuration word; every pin also has an inactive (sleep)
 * configuration kept in the global context, where the other processors see
 * it. A GPIO id reserves a pin for one owner.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_ID_TLMM 0x2000020u
#define DAL_DEVICE_ID_TLMM_ALT 0x200002Bu

/* ---- the configuration word ------------------------------------------- */
#define TLMM_FUNC_MASK 0xFu
#define TLMM_GPIO_SHIFT 4u
#define TLMM_GPIO_MASK (0x3FFu << 4)
#define TLMM_DIR_OUTPUT (1u << 14)
#define TLMM_PULL_SHIFT 15u
#define TLMM_PULL_MASK (0x3u << 15)
#define TLMM_DRIVE_SHIFT 17u
#define TLMM_DRIVE_MASK (0xFu << 17)
#define TLMM_OUTPUT_HIGH (1u << 21)
#define TLMM_SET_OUTPUT (1u << 22)     /* drive the output before configuring */
#define TLMM_SLEEP_APPLY (1u << 28)    /* sleep table: program at start-up */
#define TLMM_WORD_VALID (1u << 29)     /* set by every interface of this driver */

/* Direction, pull and drive codes as the interfaces pass them. */
#define TLMM_INPUT 0u
#define TLMM_OUTPUT 1u
#define TLMM_NO_PULL 0u
#define TLMM_PULL_DOWN 1u
#define TLMM_KEEPER 2u
#define TLMM_PULL_UP 3u
#define TLMM_DRIVE_MAX 7u   /* 2 mA x (code + 1) */

#define TLMM_GPIO_CFG(gpio, func, dir, pull, drive)                                        \
    ((((uint32_t)(gpio) << TLMM_GPIO_SHIFT) & TLMM_GPIO_MASK) | ((func) & TLMM_FUNC_MASK) | \
     (((uint32_t)(dir) & 1u) << 14) | (((uint32_t)(pull) & 3u) << TLMM_PULL_SHIFT) |         \
     (((uint32_t)(drive) & 0xFu) << TLMM_DRIVE_SHIFT) | TLMM_WORD_VALID)
#define TLMM_GPIO_NUMBER(word) (((word) & TLMM_GPIO_MASK) >> TLMM_GPIO_SHIFT)

/* A pin entry of a board's pin set: each pin name of the pin-set device is a
 * structure property of this shape. */
typedef struct tlmm_pin_entry {
    uint32_t gpio;
    uint32_t function;
} tlmm_pin_entry;

/* An alternate configuration of a named pin: the property of the same name
 * in the board's alternate-configuration device is an array of these. */
typedef struct tlmm_alt_config {
    uint32_t function;
    uint32_t direction;
    uint32_t pull;
    uint32_t drive;
} tlmm_alt_config;

/* A board: the platform it is chosen for and its devices. */
typedef struct tlmm_platform_group {
    uint32_t type;
    uint32_t version;
    uint32_t subtype;
    uint32_t flags;            /* the platform record's fourth word */
    uint32_t key;              /* 0: none */
    uint32_t key_value;
    const char *pin_set;       /* device whose properties name the pins */
    const char *alt_configs;   /* device of alternate configurations, or null */
} tlmm_platform_group;

/* Settings given with a GPIO id. */
typedef struct tlmm_gpio_settings {
    uint32_t direction;
    uint32_t pull;
    uint32_t drive;
} tlmm_gpio_settings;

/* A pin as it is programmed now. */
typedef struct tlmm_pin_config {
    uint32_t pin;
    uint32_t function;
    uint32_t direction;
    uint32_t pull;
    uint32_t drive;
    uint32_t input;
} tlmm_pin_config;

/* Device operations; results 0 or -1. */
typedef struct dal_tlmm_interface {
    dal_interface base;
    dal_result (*configure)(dal_device_handle h, uint32_t word, uint32_t enable);          /* 10 */
    dal_result (*configure_group)(dal_device_handle h, uint32_t enable, const uint32_t *words,
                                  uint32_t count);                                        /* 11 */
    dal_result (*set_direction)(dal_device_handle h, uint32_t word);                      /* 12 */
    dal_result (*set_direction_group)(dal_device_handle h, const uint32_t *words,
                                      uint32_t count);                                    /* 13 */
    dal_result (*unsupported14)(dal_device_handle h);                                     /* 14 */
    dal_result (*unsupported15)(dal_device_handle h);                                     /* 15 */
    dal_result (*gpio_number)(dal_device_handle h, uint32_t word, uint32_t *gpio);        /* 16 */
    dal_result (*read_input)(dal_device_handle h, uint32_t word, uint32_t *value);        /* 17 */
    dal_result (*write_output)(dal_device_handle h, uint32_t word, uint32_t value);       /* 18 */
    dal_result (*write_output_group)(dal_device_handle h, const uint32_t *words,
                                     uint32_t count, uint32_t value);                     /* 19 */
    dal_result (*unsupported20)(dal_device_handle h);                                     /* 20 */
    dal_result (*set_port)(dal_device_handle h, uint32_t port, uint32_t enable);          /* 21 */
    dal_result (*configure_again)(dal_device_handle h, uint32_t word, uint32_t enable);    /* 22 */
    dal_result (*unsupported23)(dal_device_handle h);                                     /* 23 */
    dal_result (*unsupported24)(dal_device_handle h);                                     /* 24 */
    dal_result (*output_state)(dal_device_handle h, uint32_t pin, uint32_t *out);         /* 25 */
    dal_result (*current_config)(dal_device_handle h, uint32_t pin, uint32_t *word);      /* 26 */
    dal_result (*is_active)(dal_device_handle h, uint32_t pin, uint32_t *active);         /* 27 */
    dal_result (*set_inactive_config)(dal_device_handle h, uint32_t pin, uint32_t word);  /* 28 */
    dal_result (*inactive_config)(dal_device_handle h, uint32_t pin, uint32_t *word);     /* 29 */
    dal_result (*unsupported30)(dal_device_handle h);                                     /* 30 */
    dal_result (*unsupported31)(dal_device_handle h);                                     /* 31 */
    dal_result (*unsupported32)(dal_device_handle h);                                     /* 32 */
    dal_result (*unsupported33)(dal_device_handle h);                                     /* 33 */
    dal_result (*unsupported34)(dal_device_handle h);                                     /* 34 */
    dal_result (*read_pin)(dal_device_handle h, uint32_t pin, uint32_t *value);           /* 35 */
    dal_result (*get_gpio_id)(dal_device_handle h, const char *name, uint32_t *id);       /* 36 */
    dal_result (*configure_id)(dal_device_handle h, uint32_t id,
                               const tlmm_gpio_settings *settings);                       /* 37 */
    dal_result (*inactive_id)(dal_device_handle h, uint32_t id);                          /* 38 */
    dal_result (*write_output_id)(dal_device_handle h, uint32_t id, uint32_t value);      /* 39 */
    dal_result (*read_input_id)(dal_device_handle h, uint32_t id, uint32_t *value);       /* 40 */
    dal_result (*release_id)(dal_device_handle h, uint32_t id);                           /* 41 */
    dal_result (*select_function_id)(dal_device_handle h, uint32_t id, uint32_t plain_gpio,
                                     const tlmm_gpio_settings *settings);                 /* 42 */
    dal_result (*pin_config)(dal_device_handle h, uint32_t pin, tlmm_pin_config *out);    /* 43 */
    dal_result (*select_alternate)(dal_device_handle h, uint32_t id, uint32_t index);     /* 44 */
} dal_tlmm_interface;

extern const dal_driver_info dal_tlmm_driver_info;

/* The operations through a handle. Configure with enable 1 programs the word
 * and marks the pin active; with 0 it applies the pin's inactive
 * configuration and output and marks it inactive. Pins reserved by an id
 * are refused here: their owner configures them by id. */
dal_result tlmm_configure_gpio(dal_device_handle h, uint32_t word, uint32_t enable);
dal_result tlmm_configure_gpio_group(dal_device_handle h, uint32_t enable, const uint32_t *words,
                                     uint32_t count);
dal_result tlmm_set_direction(dal_device_handle h, uint32_t word);
dal_result tlmm_set_direction_group(dal_device_handle h, const uint32_t *words, uint32_t count);
dal_result tlmm_gpio_number(dal_device_handle h, uint32_t word, uint32_t *gpio);
dal_result tlmm_gpio_in(dal_device_handle h, uint32_t word, uint32_t *value);
dal_result tlmm_gpio_out(dal_device_handle h, uint32_t word, uint32_t value);
dal_result tlmm_gpio_out_group(dal_device_handle h, const uint32_t *words, uint32_t count,
                               uint32_t value);
dal_result tlmm_set_port(dal_device_handle h, uint32_t port, uint32_t enable);
dal_result tlmm_get_output_state(dal_device_handle h, uint32_t pin, uint32_t *out);
/* The pin's configuration word read back from the hardware (bit 29 set). */
dal_result tlmm_get_current_config(dal_device_handle h, uint32_t pin, uint32_t *word);
dal_result tlmm_get_active(dal_device_handle h, uint32_t pin, uint32_t *active);
/* Direction, pull, drive, function and output value (bit 21) of word become
 * the pin's inactive configuration. */
dal_result tlmm_set_inactive_config(dal_device_handle h, uint32_t pin, uint32_t word);
/* The inactive configuration as a word (bits 22 and 29 set, bit 21 the
 * stored output value). */
dal_result tlmm_get_inactive_config(dal_device_handle h, uint32_t pin, uint32_t *word);
dal_result tlmm_read_pin(dal_device_handle h, uint32_t pin, uint32_t *value);
/* Reserves the named pin of the board's pin set for the caller. */
dal_result TLMM_GetGpioId(dal_device_handle h, const char *name, uint32_t *id);
dal_result tlmm_configure_gpio_id(dal_device_handle h, uint32_t id,
                                  const tlmm_gpio_settings *settings);
dal_result tlmm_configure_gpio_id_inactive(dal_device_handle h, uint32_t id);
dal_result tlmm_gpio_id_out(dal_device_handle h, uint32_t id, uint32_t value);
dal_result tlmm_gpio_id_in(dal_device_handle h, uint32_t id, uint32_t *value);
dal_result tlmm_release_gpio_id(dal_device_handle h, uint32_t id);
/* Function of the pin entry (or plain GPIO), with settings, or with the pin's
 * present direction, pull and drive when settings is null. */
dal_result tlmm_select_gpio_id_mode(dal_device_handle h, uint32_t id, uint32_t plain_gpio,
                                    const tlmm_gpio_settings *settings);
dal_result tlmm_get_pin_config(dal_device_handle h, uint32_t pin, tlmm_pin_config *out);
dal_result tlmm_select_alt_config(dal_device_handle h, uint32_t id, uint32_t index);

/* Reserves a pin by number (the application interface's way): 0 with the id,
 * or -1 when the pin is invalid or already reserved. */
dal_result TLMM_GetGpioPinId(uint32_t pin, uint32_t *id);

#ifdef __cplusplus
}
#endif
