/*
 * The USB regulator and VBUS manager (platform).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void hsu_vregmgr_init(void);
void hsu_vregmgr_turn_on(uint32_t regulator);
void hsu_vregmgr_turn_off(uint32_t regulator);
/* Registers for the PMIC's VBUS detection (fatal when refused). */
void hsu_vregmgr_pmic_vbus_register(void);
/* The PMIC's report of the VBUS level (1 high, 0 low); callable from
 * interrupt context: the handling runs on the adaptation-layer task. */
void hsusb_vregmgr_vbus_callback(uint32_t level);
/* 1 while VBUS is present (the cable is in). */
int hsu_vregmgr_is_vbus_high(void);

#ifdef __cplusplus
}
#endif
