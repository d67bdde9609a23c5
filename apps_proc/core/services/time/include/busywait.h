/* Calibrated busy-wait on the system counter; usable with interrupts
 * disabled. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up hook: finds the counter. 0 when ready. */
int32_t busywait(void);
/* Spins for at least us microseconds (at most 223,696,213); returns at once
 * before busywait() has run. */
void busywait_us(uint32_t us);

#ifdef __cplusplus
}
#endif
