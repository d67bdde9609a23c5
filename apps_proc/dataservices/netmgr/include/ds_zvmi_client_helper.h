/*
 * Openers of the data services' modem clients. The wireless-data opener
 * also binds the client to the multiplexed port of its device name
 * ("rmnet_dataN": endpoint {5, 0}, multiplexer id N + 1).
 */
#pragma once

#include <stdint.h>

#include "zvmi_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, a zvmi_client_error of the open, or the bind's failure (-1 with the
 * client released); a device name that does not translate: -1 before
 * anything is opened. */
zvmi_client_error zvmi_client_wds_init_instance(const char *dev_name, const zvmi_idl_service_object *svc,
                                                uint32_t instance, zvmi_client_ind_cb ind_cb, void *ind_data,
                                                zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                                zvmi_client_type *out);
zvmi_client_error zvmi_client_nipd_init_instance(const char *dev_name, const zvmi_idl_service_object *svc,
                                                 uint32_t instance, zvmi_client_ind_cb ind_cb, void *ind_data,
                                                 zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                                 zvmi_client_type *out);
zvmi_client_error zvmi_client_dins_init_instance(const char *dev_name, const zvmi_idl_service_object *svc,
                                                 uint32_t instance, zvmi_client_ind_cb ind_cb, void *ind_data,
                                                 zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                                 zvmi_client_type *out);

#ifdef __cplusplus
}
#endif
