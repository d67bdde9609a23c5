/*
 * PWM (the device named "PWM_0"): each channel of the block puts out a
 * square wave whose frequency and duty cycle its client sets after
 * reserving the channel with an id. The pins that carry the outputs are
 * configured separately, through the pin multiplexer.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PWM_DEVICE_NAME "PWM_0"
#define PWM_MAX_CHANNELS 10u

/* Results besides DAL_SUCCESS and DAL_ERROR. */
#define PWM_ERROR_CLOCK_OFF (-3)      /* the core clock does not run */
#define PWM_ERROR_INVALID (-24)       /* bad channel, id, duty or pointer */
#define PWM_ERROR_NO_CHANNEL (-42)    /* no such channel in this block */
#define PWM_ERROR_REFUSED (-43)       /* id of another client, or a frequency or duty refused */

/* Channel ids: the channel in bits 7..4, an allocation tag in bits 31..16. */
#define PWM_ID_CHANNEL(id) (((id) >> 4) & 0xFu)

typedef struct dal_pwm_interface {
    dal_interface base;
    dal_result (*get_id)(dal_device_handle h, uint32_t channel, uint32_t *id);           /* 10 */
    dal_result (*release_id)(dal_device_handle h, uint32_t id);                          /* 11 */
    dal_result (*enable)(dal_device_handle h, uint32_t id, uint32_t enable);             /* 12 */
    dal_result (*set_frequency)(dal_device_handle h, uint32_t id, uint32_t hz);          /* 13 */
    dal_result (*set_duty_cycle)(dal_device_handle h, uint32_t id, uint32_t percent);    /* 14 */
    dal_result (*get_clock_frequency)(dal_device_handle h, uint32_t id, uint32_t *hz);   /* 15 */
} dal_pwm_interface;

extern const dal_driver_info dal_pwm_driver_info;

/* Reserves a channel (0..9): 0 with *id; -24 bad channel or null; -42 a
 * channel the block does not have; -1 already reserved. */
dal_result PWM_GetPWMId(dal_device_handle h, uint32_t channel, uint32_t *id);
/* 0; -24 for id 0; -1 when the id does not hold its channel. */
dal_result PWM_ReleasePWMId(dal_device_handle h, uint32_t id);
/* Runs (1) or stops (0) the channel: 0; -24; -43; -3 the core clock does not
 * run; or the clock driver's error. */
dal_result PWM_Enable(dal_device_handle h, uint32_t id, uint32_t enable);
/* The frequency, fixed until the channel is released: 0, -24 or -43. */
dal_result PWM_SetFrequency(dal_device_handle h, uint32_t id, uint32_t hz);
/* Duty cycle 1..99 %, once the frequency is set: 0, -24 or -43. */
dal_result PWM_SetDutyCycle(dal_device_handle h, uint32_t id, uint32_t percent);
/* The channels' clock in Hz: 0 or -24. */
dal_result PWM_GetClockFrequency(dal_device_handle h, uint32_t id, uint32_t *hz);

#ifdef __cplusplus
}
#endif
