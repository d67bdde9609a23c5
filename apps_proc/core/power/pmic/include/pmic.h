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

/* Where the level comes from when not from the pin: 1 high, 0 low, -1 when
 * it cannot tell now (nothing is reported then). */
typedef int (*pm_vbus_level_fn)(void);

/* VBUS detection on GPIO 1 of the PMIC (the PMIC drivers must be up): the
 * callback is called from a deferred routine at every change of the pin (a
 * cable pulled and put back before it ran is reported low, then high), and
 * once at registration with the present level. With a level source (a
 * charger chip on the line, whose pull setting the pin then takes) the
 * level is the source's. 0 (also when already registered); 115 for a null
 * callback, 23 before the PMIC drivers are up, 129 or 101 when the routine
 * or the interrupt cannot be set up. The USB stack registers through
 * pmapp_usb_vbus_register (pmapp_vbus.h). */
int pm_vbus_register(pmapp_vbus_cb cb, pm_vbus_level_fn level);
/* The level last reported (0 before the first report). */
uint32_t pm_vbus_state(void);
/* Forgets the callback and lets the interrupt go. */
void pm_vbus_unregister(void);

#ifdef __cplusplus
}
#endif
