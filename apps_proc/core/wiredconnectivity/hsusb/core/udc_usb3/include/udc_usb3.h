/*
 * The controller driver of the chip's USB 3 device controller core
 * ("udc_usb3_dcd"): attaches to the controller device of the OS bus layer,
 * registers with the device core as its controller driver and moves every
 * transfer through TRB rings, event buffer 0 and the control endpoint's
 * stage machine.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define UDC_USB3_DCD_NAME "udc_usb3_dcd"
#define UDC_USB3_DCD_KEY 0x508u

/* Registers the driver with the driver registry (an entry of the stack's
 * driver init table): 0 or the registry's error. */
int udc_usb3_dcd_init(void);

#ifdef __cplusplus
}
#endif
