/*
 * Application interface of the pin multiplexer: reserve a pin by number,
 * configure, drive and read it with the id, release it. Kernel-side callers
 * use the functions; user modules reach them through the module service
 * numbers below.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_TLMM_OK 0
#define ZVAPI_TLMM_NOT_READY (-1)
#define ZVAPI_TLMM_BAD_ARGUMENT (-2)   /* also: refused */

/* A pin configuration as modules pass it. */
typedef struct zvapi_tlmm_config {
    uint32_t pin;
    uint32_t function;
    uint32_t direction;   /* 0 input, 1 output */
    uint32_t pull;        /* 0..3 */
    uint32_t drive;       /* 0..7 */
} zvapi_tlmm_config;

/* Start-up init (group 0): attaches the pin multiplexer. */
void zvapi_tlmm(void);

/* Reserves config->pin: 0 with *id. */
int32_t zvapi_TLMM_Get_Gpio_ID(const zvapi_tlmm_config *config, uint32_t *id);
int32_t zvapi_TLMM_Release_Gpio_ID(const zvapi_tlmm_config *config, uint32_t id);
/* Configures the reserved pin (active). */
int32_t zvapi_TLMM_Config_Gpio(uint32_t id, const zvapi_tlmm_config *config);
/* Drives the reserved pin's output: high for value 1, low otherwise. */
int32_t zvapi_TLMM_Drive_Gpio(uint32_t id, uint32_t pin, uint32_t value);
/* *value 1 when the reserved pin is high. */
int32_t zvapi_TLMM_Read_Gpio(uint32_t id, uint32_t pin, uint32_t *value);
/* Any pin as it is programmed now. */
int32_t zvapi_TLMM_Get_Config(uint32_t pin, zvapi_tlmm_config *out);
/* Sets a GPIO's multiplexing function, its direction, pull and drive kept
 * (the pin reserved for the call and released again): 0, or an error
 * above (a function out of range, or a pin another caller holds). */
int32_t gpio_set_function(uint32_t gpio, uint32_t function);

/* Module services: the request words are the call's arguments in order, the
 * first two in word0 and word1, the rest in the argument block; pointers are
 * addresses in the calling module, checked against its memory. */
#define ZVAPI_TLMM_FIRST_ID 65936u
#define ZVAPI_TLMM_GET_GPIO_ID 65936u       /* (config, out id) */
#define ZVAPI_TLMM_RELEASE_GPIO_ID 65937u   /* (config, id) */
#define ZVAPI_TLMM_CONFIG_GPIO 65938u       /* (id, config) */
#define ZVAPI_TLMM_DRIVE_GPIO 65939u        /* (id, pin, value) */
#define ZVAPI_TLMM_READ_GPIO 65940u         /* (id, pin, out value) */
int32_t zvapi_tlmm_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                            uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
