/*
 * The attach operation of a driver with one device context and one static
 * client context for all clients.
 */
#pragma once

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first call sets drv up for the device context (dev, dev_size bytes),
 * with the driver's de-init or none; then as dal_fw_attach_static. */
dal_result dal_fw_attach_single(const char *name, dal_device_id id, dal_driver_ctx *drv,
                                dal_result (*driver_deinit)(dal_driver_ctx *drv), void *dev,
                                uint32_t dev_size, dal_client_ctx *client, const dal_interface *iface,
                                dal_device_handle *out);

#ifdef __cplusplus
}
#endif
