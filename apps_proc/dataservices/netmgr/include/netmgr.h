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

/* The data-call services of user modules. */
#define NETMGR_DSS_SERVICE_FIRST 66137u
#define NETMGR_DSS_SERVICE_COUNT 30u

#ifdef __cplusplus
}
#endif
