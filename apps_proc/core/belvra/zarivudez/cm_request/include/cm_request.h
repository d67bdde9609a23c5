/*
 * Requests to the modem's services over the command channel. Each request
 * waits for its answer and returns 2 on success, 0 on failure (the
 * framework's call or the modem's result).
 *
 *   if (zvy5m_setup_command_channel() == 0) {
 *       char v[128];
 *       if (zvz7k_request_get_sw_version(v, sizeof v) == 2) ...
 *       zvy5m_release_command_channel();
 *   }
 */
#pragma once

#include <stddef.h>

#include "zvmi_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A client of any instance of the service: 0, or the framework's error
 * (-2 for a null service object). */
int zv_init_service(const zvmi_idl_service_object *svc, zvmi_client_type *client);
/* Opens the device-management, network-access, SIM and wireless-data
 * clients in that order: 0; at the first failure the ones opened are
 * released and the release result returned (non-zero when the opening
 * failed). */
int zvy5m_setup_command_channel(void);
/* Closes the clients that are open: 0. */
int zvy5m_release_command_channel(void);

/* The modem's software version text, cut to size - 1 and terminated. */
int zvz7k_request_get_sw_version(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
