/*
 * The PMIC's services to the application processor: USB VBUS detection.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Told the connector's VBUS level: 1 high (a cable is in), 0 low. */
typedef void (*pmic_vbus_cb)(uint32_t level);

/* Registers for VBUS detection: the callback is called from the PMIC's
 * interrupt path at every change, and once at registration when VBUS is
 * already high. 0, or -1 (null callback, already registered, the interrupt
 * could not be set up). */
int pmic_vbus_register(pmic_vbus_cb cb);
/* Forgets the callback and lets the interrupt go. */
void pmic_vbus_unregister(void);

#ifdef __cplusplus
}
#endif
