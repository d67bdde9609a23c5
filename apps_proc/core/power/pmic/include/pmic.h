/*
 * The PMIC's services to the application processor: USB VBUS detection.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Told the connector's VBUS level: 1 high (a cable is in), 0 low. */
typedef void (*pmapp_vbus_cb)(uint32_t level);

/* Registers for VBUS detection (GPIO 1 of the PMIC; the PMIC drivers must be
 * up): the callback is called from a deferred routine at every change (a
 * cable pulled and put back before it ran is reported low, then high), and
 * once at registration with the present level. 0 (also when already
 * registered); 115 for a null callback, 23 before the PMIC drivers are up,
 * 129 or 101 when the routine or the interrupt cannot be set up. */
int pmapp_usb_vbus_register(pmapp_vbus_cb cb);
/* Forgets the callback and lets the interrupt go. */
void pmapp_usb_vbus_unregister(void);

#ifdef __cplusplus
}
#endif
