/*
 * The message framework over the IPC router: the client and the service
 * transports. A
 * framework service is a router server named {service id, IDL major version
 * in bits 0-7 | instance id in bits 8-15}; a transport address is the
 * router address {u32 node, u32 port} (8 bytes).
 */
#pragma once

#include "zvmi_cci_xport.h"
#include "zvmi_csi_xport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVMI_XPORT_IPC_ADDR_LEN 8u

/* The router instance of a service's IDL major version and instance id. */
#define ZVMI_XPORT_IPC_INSTANCE(idl_version, instance_id) \
    (((uint32_t)(idl_version) & 0xFFu) | ((uint32_t)(instance_id) & 0xFFu) << 8)

extern const zvmi_cci_xport_ops zvmi_cci_xport_ipc;
/* One router port per service, registered under the service's name;
 * indications beyond the service's outstanding limit per client give 2
 * until its queue drains, then the framework gets the client's resume. */
extern const zvmi_csi_xport_ops zvmi_csi_xport_ipc;

#ifdef __cplusplus
}
#endif
