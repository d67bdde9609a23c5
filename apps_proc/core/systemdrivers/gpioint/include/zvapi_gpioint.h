/*
 * Application interface of the GPIO interrupts: register a handler for a
 * GPIO, change its trigger, enable, disable, raise and query it. Kernel-side
 * callers use the functions; user modules reach them through the module
 * service numbers below.
 */
#pragma once

#include <stdint.h>

#include "gpioint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_GPIOINT_OK 0
#define ZVAPI_GPIOINT_FAILED (-1)         /* also: not initialised */
#define ZVAPI_GPIOINT_BAD_ARGUMENT (-2)   /* a trigger above 4, a bad out pointer */

/* Start-up init (group 0): attaches the GPIO interrupts. */
void zvapi_gpioint(void);

int32_t zvapi_GPIOINT_Register_Interrupt(uint32_t gpio, gpioint_isr callback, void *context,
                                         uint32_t trigger);
/* Removes the handler registered through this interface. */
int32_t zvapi_GPIOINT_Deregister_Interrupt(uint32_t gpio);
int32_t zvapi_GPIOINT_Set_Trigger(uint32_t gpio, uint32_t trigger);
int32_t zvapi_GPIOINT_Enable_Interrupt(uint32_t gpio);
int32_t zvapi_GPIOINT_Disable_Interrupt(uint32_t gpio);
int32_t zvapi_GPIOINT_Trigger_Interrupt(uint32_t gpio);
int32_t zvapi_GPIOINT_Is_Interrupt_Pending(uint32_t gpio, uint32_t *pending);

/* Module services: the request words are the call's arguments in order, the
 * first two in word0 and word1, the rest in the argument block; the out
 * pointer is an address in the calling module, checked against its memory.
 * A module's handler runs through a module callback object; a module acts
 * only on the GPIOs it registered. */
#define ZVAPI_GPIOINT_REGISTER 65986u      /* (gpio, callback, context, trigger) */
#define ZVAPI_GPIOINT_DEREGISTER 65987u    /* (gpio) */
#define ZVAPI_GPIOINT_SET_TRIGGER 65988u   /* (gpio, trigger) */
#define ZVAPI_GPIOINT_ENABLE 65989u        /* (gpio) */
#define ZVAPI_GPIOINT_DISABLE 65990u       /* (gpio) */
#define ZVAPI_GPIOINT_TRIGGER 65991u       /* (gpio) */
#define ZVAPI_GPIOINT_IS_PENDING 65992u    /* (gpio, out pending) */
/* The module callback id of the GPIO handlers. */
#define ZVAPI_GPIOINT_CALLBACK_ID 110u
int32_t zvapi_gpioint_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                               uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                               uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
