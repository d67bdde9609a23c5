/*
 * Low-power mode of the USB controller core (platform): the votes the
 * interrupt path touches.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Drops the software low-power vote of a core (any interrupt of the core
 * means it is busy). Callable from interrupt context. */
void hsu_lpm_clear_sw_vote(uint32_t core);

#ifdef __cplusplus
}
#endif
