/*
 * Application interface of the PWM: reserve a channel of an instance, set
 * its frequency and duty cycle, run and stop it. Kernel-side callers use
 * the functions; user modules reach them through the module service numbers
 * below. Ids carry the instance (0..2) in bits 3..0; only instance 0
 * ("PWM_0") exists on this chip.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_PWM_OK 0
#define ZVAPI_PWM_FAILED (-1)         /* also: not initialised */
#define ZVAPI_PWM_BAD_ARGUMENT (-2)
#define ZVAPI_PWM_INSTANCES 3u

/* Start-up init (group 0): the interface is ready; instances are attached
 * on first use. */
void zvapi_pwm(void);

int32_t zvapi_PWM_Get_ID(uint32_t instance, uint32_t channel, uint32_t *id);
int32_t zvapi_PWM_Release_ID(uint32_t id);
int32_t zvapi_PWM_Enable(uint32_t id, uint32_t enable);
int32_t zvapi_PWM_Set_Frequency(uint32_t id, uint32_t hz);
int32_t zvapi_PWM_Set_Duty_Cycle(uint32_t id, uint32_t percent);
int32_t zvapi_PWM_Get_Clock_Frequency(uint32_t id, uint32_t *hz);

/* Module services: the request words are the call's arguments in order, the
 * first two in word0 and word1, the rest in the argument block; out
 * pointers are addresses in the calling module, checked against its memory. */
#define ZVAPI_PWM_GET_ID 66731u               /* (instance, channel, out id) */
#define ZVAPI_PWM_RELEASE_ID 66732u           /* (id) */
#define ZVAPI_PWM_ENABLE 66733u               /* (id, enable) */
#define ZVAPI_PWM_SET_FREQUENCY 66734u        /* (id, hz) */
#define ZVAPI_PWM_SET_DUTY_CYCLE 66735u       /* (id, percent) */
#define ZVAPI_PWM_GET_CLOCK_FREQUENCY 66736u  /* (id, out hz) */
int32_t zvapi_pwm_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                           uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                           uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
