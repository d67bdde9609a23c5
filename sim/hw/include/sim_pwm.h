/*
 * The PWM block: channels clocked at 19.2 MHz, each a square wave of
 * (period value + 1) clock cycles that is high for the first (duty value)
 * cycles. New period, duty and phase values take effect when the channel's
 * update register is written 1; the register clears itself once they have.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_PWM_BASE 0x000C0000u
#define SIM_PWM_CHANNELS 2u
#define SIM_PWM_CLOCK_HZ 19200000u
/* Control: bit k runs channel k (bits 9..0); bits 15..10 are kept as written. */
#define SIM_PWM_CTL 0x0u
#define SIM_PWM_CTL_MASK 0xFFFFu
/* Channel k's registers. */
#define SIM_PWM_CHANNEL(k) (0x1000u * (k))
#define SIM_PWM_DUTY 0x1004u      /* bits 15..0 */
#define SIM_PWM_PHASE 0x1008u     /* bits 15..0 */
#define SIM_PWM_PERIOD 0x100Cu    /* bits 15..0 */
#define SIM_PWM_UPDATE 0x1010u    /* write 1: take the new values */
#define SIM_PWM_SIZE (SIM_PWM_CHANNEL(SIM_PWM_CHANNELS) + 0x14u)

/* What a channel puts out: the values in effect (taken at its last update). */
typedef struct sim_pwm_channel {
    int running;         /* its control bit */
    uint32_t period;
    uint32_t duty;
    uint32_t phase;
    uint32_t updates;    /* updates taken since reset */
} sim_pwm_channel;
/* 0, or -1 for a channel out of range. */
int sim_pwm_get_channel(uint32_t channel, sim_pwm_channel *out);

#ifdef __cplusplus
}
#endif
