// The network manager's non-IP data and internal-IPv6 clients. Downlink
// data indications become ZVMI_MSG commands of kind 3 on "netmgr_cmdq",
// holding the decoded indication (nipd_dl_data), which the processing
// frees.
#pragma once

#include <stdint.h>

#include "netmgr_core.h"
#include "zvmi_client.h"
#include "zvmi_data_v01.h"

int netmgr_nipd_init(const char *dev_name, zvmi_client_type *out, netmgr_link_info *link_info, int with_ind);
int netmgr_nipd_release(int link, zvmi_client_type handle);
int netmgr_nipd_register_ind(zvmi_client_type handle);
int netmgr_nipd_bind(uint8_t mux_id, zvmi_client_type handle);
// -2 while the modem's flow is suspended (error 44), -1 on other failures.
int netmgr_nipd_send_uplink(zvmi_client_type handle, const nipd_uplink_req_v01 *req);
int netmgr_nipd_get_stats(zvmi_client_type handle, nipd_get_stats_resp_v01 *out);
// The interconnect size (0 when the modem gives none).
int netmgr_nipd_get_capability(zvmi_client_type handle, uint32_t *interconnect);
void netmgr_nipd_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *buf, uint32_t len, void *data);

int netmgr_dins_init(const char *dev_name, zvmi_client_type *out);
int netmgr_dins_release(int link, zvmi_client_type handle);
// The internal IPv6 address of a link (mux id = link + 1): 0 with the
// address, -1 when the modem gives none.
int netmgr_dins_get_ipv6(zvmi_client_type handle, uint8_t mux_id, uint8_t addr[16]);
