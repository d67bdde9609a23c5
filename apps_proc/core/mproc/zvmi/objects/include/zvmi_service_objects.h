/*
 * The service objects of the message-framework services this processor
 * uses or offers. Each getter takes the interface version its caller was
 * built for (IDL major, IDL minor, library version) and answers only for
 * exactly its own triple (library version 6); any other gives null.
 *
 * Every object carries its service id, IDL version and maximum message
 * length. The message tables of subsystem control (ssctl_v02.h) and of
 * debug-trace control (zvdss_ctrl_v01.h) are complete, device management
 * (dms_v01.h) has its power-saving-mode and identity messages, network
 * access (nas_v01.h) its system and signal information, the SIM (uim_v01.h)
 * its transparent-file read, data-system determination (dsd_v01.h) its
 * system status, short messages (wms_v01.h) the device application's
 * routes, reports, raw sends, reads, deletes and acknowledgements, the data services
 * (wds_v01.h, zvmi_data_v01.h) the messages of the network manager; the others list
 * their messages once the components that use them are
 * built.
 */
#pragma once

#include <stdint.h>

#include "zvmi_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVMI_OBJECT_LIBRARY_VERSION 6u

/* Wireless data (0x01, IDL 1.185). */
const zvmi_idl_service_object *wds_get_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
/* Device management (0x02, IDL 1.75). */
const zvmi_idl_service_object *zvmi_dms_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Network access (0x03, IDL 1.317). */
const zvmi_idl_service_object *zvmi_nas_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* The same object under the name the PSM test applications use. */
const zvmi_idl_service_object *nas_get_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
/* Short messages (0x05, 1.25). */
const zvmi_idl_service_object *zvmi_wms_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* AT-command forwarding (0x08, 1.6). */
const zvmi_idl_service_object *zvmi_atfwd_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* SIM card (0x0B, 1.58). */
const zvmi_idl_service_object *zvmi_uim_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* PMIC application, USB supply notification (0x11, 1.10). */
const zvmi_idl_service_object *zvmi_pmapp_usb_get_service_object(uint32_t major, uint32_t minor,
                                                                 uint32_t library);
/* Remote file get and put (0x15, 1.2). */
const zvmi_idl_service_object *zvmi_efs_get_put_get_service_object(uint32_t major, uint32_t minor,
                                                                   uint32_t library);
/* Thermal mitigation devices (0x18, 1.2). */
const zvmi_idl_service_object *tmd_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Wireless data administration (0x1A, 1.26). */
const zvmi_idl_service_object *wda_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Data-system determination (0x2A, 1.23). */
const zvmi_idl_service_object *zvmi_dsd_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Subsystem control (0x2B, 2.5). */
const zvmi_idl_service_object *ssctl_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Data-port mapper (0x2F, 1.5). */
const zvmi_idl_service_object *zvmi_dpm_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Data filters (0x30, 1.11). */
const zvmi_idl_service_object *dfs_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Debug-trace control (0x33, 1.1). */
const zvmi_idl_service_object *zvdss_ctrl_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

/* Non-IP data (0x48, 1.0). */
const zvmi_idl_service_object *nipd_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
/* Internal IPv6 (0x49, 1.8). */
const zvmi_idl_service_object *dins_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif
