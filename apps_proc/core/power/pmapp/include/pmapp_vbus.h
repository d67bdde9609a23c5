/*
 * VBUS detection for the USB stack: the PMIC's GPIO 1 interrupts at every
 * change of the connector's VBUS; when the charger chip (I2C instance 2,
 * 0x12) answers, it is set up for the cable and tells the level (its
 * register 0x3C bit 2), else the pin does. On the model-36 PMIC each level
 * also goes to the modem's PMIC-application USB service (message 0x27) once
 * that service is there.
 */
#pragma once

#include <stdint.h>

#include "pmic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The callback is called from a deferred routine at every change and once
 * at registration with the present level (see pm_vbus_register). 0 (also
 * when already registered); 115 for a null callback, 23 before the PMIC
 * drivers are up, 129 or 101 when the routine or the interrupt cannot be
 * set up, 120 when the modem's service cannot be watched for (VBUS
 * detection itself runs then). */
int pmapp_usb_vbus_register(pmapp_vbus_cb cb);
/* Forgets the callback, lets the interrupt go and leaves the modem's
 * service. */
void pmapp_usb_vbus_unregister(void);

/* The modem service's side as this side knows it (reports, tests): whether
 * a client is connected, the messages 0x27 answered with success and those
 * that failed. */
void pmapp_usb_service_counts(uint32_t *connected, uint32_t *sent, uint32_t *failed);

#ifdef __cplusplus
}
#endif
