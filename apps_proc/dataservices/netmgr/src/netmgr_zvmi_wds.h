// The network manager's wireless-data client of one link family: the
// requests it sends, and its callbacks, which turn the modem's
// asynchronous responses and indications into ZVMI_MSG commands on
// "netmgr_cmdq" (kind 2 and 1; link 0, instance 0).
#pragma once

#include <stdint.h>

#include "netmgr_core.h"
#include "wds_v01.h"
#include "zvmi_client.h"

#define NETMGR_ZVMI_TIMEOUT_MS 10000u

// Opens the client on the device name (bound to its multiplexer id); with
// indications, link_info is the callback data. 0 / -1.
int netmgr_wds_init(const char *dev_name, zvmi_client_type *out, netmgr_link_info *link_info, int with_ind);
int netmgr_wds_release(int link, zvmi_client_type handle);
// Releases any of the manager's modem clients, logging a failure with the
// client's kind ("" or "DFS "): 0 / -1.
int netmgr_zvmi_release_client(int link, zvmi_client_type handle, const char *kind);
// Completes the request once (call type embedded, by APN, endpoint {5, 0}
// when unset) and sends it asynchronously; out: the transaction id.
int netmgr_wds_start_nw_if(zvmi_client_type handle, wds_start_req_v01 *req, netmgr_link_info *link_info,
                           int32_t *txn);
int netmgr_wds_stop_nw_if(int link, zvmi_client_type handle, uint32_t pkt_handle, int async,
                          netmgr_link_info *link_info, int32_t *txn);
// 0 with aborted 1, or 0 with aborted 0 when the start was answered
// already (modem error 22); -1 otherwise.
int netmgr_wds_abort(zvmi_client_type handle, int32_t txn, int *aborted);
int netmgr_wds_get_pkt_stats(int link, zvmi_client_type handle, uint32_t mask, wds_get_pkt_stats_resp_v01 *out);
int netmgr_wds_reset_pkt_stats(int link, zvmi_client_type handle);
int netmgr_wds_get_bearer_tech(int link, zvmi_client_type handle, wds_get_bearer_resp_v01 *out);
int netmgr_wds_get_bearer_tech_ex(int link, zvmi_client_type handle, wds_get_bearer_ex_resp_v01 *out);
// A failure is only logged: 0 either way, out->list_valid tells.
int netmgr_wds_get_ipv6_ext(int link, zvmi_client_type handle, wds_get_ipv6_ext_resp_v01 *out);
int netmgr_wds_set_xfer_status(int link, zvmi_client_type handle, int32_t value);
// -8 when the modem does not support it (error 3).
int netmgr_wds_get_apn_rate(int link, zvmi_client_type handle, uint32_t out[2]);
// -1 unless enabled and given.
int netmgr_wds_get_splmn_rate(int link, zvmi_client_type handle, uint32_t *out);
int netmgr_wds_register_bearer_reports(zvmi_client_type handle);

// The callbacks (tests call them with bad input).
void netmgr_wds_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *buf, uint32_t len, void *data);
void netmgr_wds_async_cb(zvmi_client_type handle, uint32_t msg_id, void *resp, uint32_t len, void *data,
                         zvmi_client_error transport_error);
