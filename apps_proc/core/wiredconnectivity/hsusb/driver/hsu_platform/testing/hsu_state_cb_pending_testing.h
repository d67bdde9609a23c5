/*
 * The stand-in for the USB state callbacks as tests drive it (until the
 * USB stack reports its bus modes to them).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bus mode changes: every registered callback runs with it. */
void hsu_state_cb_pending_set(uint32_t mode);
uint32_t hsu_state_cb_pending_count(void);
void hsu_state_cb_pending_reset(void);

#ifdef __cplusplus
}
#endif
