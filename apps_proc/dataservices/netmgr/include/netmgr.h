/*
 * The network manager: brings data calls up and down on the modem's data
 * services and configures the matching "rmnet_data" interfaces.
 *
 * What the rest of the system sees of its core: the start-up task, the
 * range of local source ports reserved for this processor's own
 * applications, and how the image lets it bind its user-module services.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up task "netmgr_dss": brings the network manager up once and
 * ends. */
void netmgr_dss(uint32_t arg);

/* The reserved source-port range read at start-up from
 * "/datatx/apps_emb_port_filter_list": 0 with the first port and the
 * range's length; -1 for a missing argument or a range not above 19; -2
 * when no valid range was read. */
int netmgr_get_apps_emb_port_filter_list(uint16_t *start_port, uint16_t *range);

/* A user-module service handler and the registry call that binds a range
 * of ids to one, as the module-service registry has them. The image gives
 * the registry's call before the start-up task runs; without one the
 * task binds nothing. */
typedef int32_t (*netmgr_module_handler)(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                                         uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                         uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                         uint32_t a9);
typedef int32_t (*netmgr_service_binder)(uint32_t first_id, uint32_t count,
                                         netmgr_module_handler handler);
void netmgr_set_service_binder(netmgr_service_binder binder);
/* The handler of the data-call services of modules (the data-call
 * interface's, above the manager), given by the image with the binder;
 * without one the task binds nothing. */
void netmgr_set_dss_dispatcher(netmgr_module_handler handler);

/* The interface configuration record handed to the IP stack: family 2
 * IPv4 or 3 IPv6, address, gateway, subnet mask (IPv4, network order). */
typedef struct netmgr_iface_addr {
    uint16_t family;
    union { uint32_t v4; uint8_t v6[16]; } addr;
    union { uint32_t v4; uint8_t v6[16]; } gateway;
    uint32_t subnet_mask;
} netmgr_iface_addr;

/* What the manager needs of the IP stack and the secure world, given by
 * the image before the start-up task runs (the stack itself asks the
 * manager for its reserved ports, so neither names the other). random_u32
 * answers 0 with a secure draw or -1. Without them no interface is
 * configured (a bring-up fails) and no handle can be drawn. */
typedef struct netmgr_iface_ops {
    int (*config_addrs)(const char *name, netmgr_iface_addr *info, uint32_t mtu);
    int (*clear_addrs)(const char *name, uint16_t family);
    int (*set_ip6_aux_addr)(const char *name, const uint8_t addr[16]);
    int (*clear_ip6_aux_addr)(const char *name);
    int (*random_u32)(uint32_t *out);
} netmgr_iface_ops;
void netmgr_set_iface_ops(const netmgr_iface_ops *ops);

/* The data-call services of user modules. */
#define NETMGR_DSS_SERVICE_FIRST 66137u
#define NETMGR_DSS_SERVICE_COUNT 30u

#ifdef __cplusplus
}
#endif
