// The data path's data format (WDA) and filter (DFS) clients.
#pragma once

#include <stdint.h>

#include "netmgr_core.h"
#include "zvmi_client.h"
#include "zvmi_data_v01.h"

// Data format: a client opened for each request and released after it.
// set: adds the endpoint and sends; 0 only when every value sent came back
// the same; resp gets the modem's answer.
int netmgr_wda_set_data_format(const char *dev_name, wda_set_data_format_req_v01 *req, wda_data_format_resp_v01 *resp);
int netmgr_wda_get_data_format(const char *dev_name, int use_alt_ep, const zvmi_data_ep_v01 *alt_ep,
                               wda_data_format_resp_v01 *resp);
// Uplink limits from the modem's format (0 when it gives none); always 0.
int netmgr_wda_get_ul_agg_params(const char *dev_name, uint32_t *max_dgrams, uint32_t *max_size);
int netmgr_wda_set_zvmap_settings(const char *dev_name, wda_set_zvmap_req_v01 *req, wda_set_zvmap_resp_v01 *resp);
// The system's data format on "rmnet_data0", once per boot (the flag in
// netmgr_g): 0 / -1, and a failure leaves it to the next call start.
int netmgr_call_config_data_format(void);

// Filters: one client per IP family of a link.
int netmgr_dfs_init(const char *dev_name, zvmi_client_type *out, netmgr_link_info *link_info, int with_ind);
int netmgr_dfs_release(int link, zvmi_client_type handle);
int netmgr_dfs_bind(uint8_t mux_id, zvmi_client_type handle, uint32_t ip_family);
int netmgr_dfs_add_filters(int link, zvmi_client_type handle, uint32_t msg_id, const dfs_add_filters_req_v01 *req,
                           dfs_add_filters_resp_v01 *resp);
int netmgr_dfs_remove_filters(int link, zvmi_client_type handle, const dfs_remove_filters_req_v01 *req);

// The PDN-sharing rules of a family (IP version 4 or 6): TCP and UDP to
// the destination ports {start, range}. out: per rule the first filter
// handle and the first entry of the parallel list; 0 when at least one
// handle came back.
struct netmgr_pdn_filter_result {
    uint32_t count;
    uint32_t handles[2];
    dfs_entry_v01 entries[2];
};
int netmgr_iface_add_shared_pdn_filter_util(int link, zvmi_client_type dfs_handle, uint8_t ip_version,
                                            uint16_t start_port, uint16_t range, netmgr_pdn_filter_result *out);
