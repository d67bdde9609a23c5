/*
 * The network manager's service interface: what the data-call interface
 * asks of it. A handle stands for one client; a call started on it runs on
 * a link of the modem's packet service, and the client hears of it only
 * through its event callback (dss_netctrl.h). Every call answers 0 or -1
 * unless it says otherwise.
 */
#pragma once

#include <stdint.h>

#include "dss_netctrl.h"
#include "zvmi_data_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The address record of a call's family (112 bytes). IPv4 values sit in
 * the first 4 bytes, network byte order. */
typedef struct netmgr_addr_info {
    uint32_t addr_valid;
    uint8_t addr[16];
    uint32_t mask_or_prefix;   /* IPv4 subnet mask (network order) or IPv6 prefix length */
    uint32_t gw_valid;
    uint8_t gw[16];
    uint32_t gw_prefix_len;
    uint32_t dns1_valid;
    uint8_t dns1[16];
    uint32_t dns2_valid;
    uint8_t dns2[16];
} netmgr_addr_info;

typedef struct netmgr_pkt_stats {
    uint32_t pkts_tx;
    uint32_t pkts_rx;
    uint64_t bytes_tx;
    uint64_t bytes_rx;
    uint32_t pkts_dropped_tx;
    uint32_t pkts_dropped_rx;
} netmgr_pkt_stats;

/* A set-parameter value: a text with its length, or a number. */
typedef struct netmgr_call_param {
    const char *buf;
    int32_t num;
} netmgr_call_param;

/* Set-parameter identifiers. */
#define NETMGR_PARAM_PROFILE 1
#define NETMGR_PARAM_APN 2
#define NETMGR_PARAM_USERNAME 3
#define NETMGR_PARAM_PASSWORD 4
#define NETMGR_PARAM_AUTH 5
#define NETMGR_PARAM_PROFILE_3GPP2 6
#define NETMGR_PARAM_TECH 7
#define NETMGR_PARAM_IP_FAMILY 8
#define NETMGR_PARAM_EXT_TECH 9
#define NETMGR_PARAM_MO_EXCEPTION 10

/* A call end reason; family 0 IPv4, 1 IPv6, 2 non-IP. */
typedef struct netmgr_end_reason {
    uint16_t type;
    uint32_t code;
    int32_t family;
} netmgr_end_reason;

/* Up to 255 handles of filters to remove. */
typedef struct netmgr_filter_handles {
    uint32_t count;
    uint32_t handles[255];
} netmgr_filter_handles;

/* What adding filters gave: per rule the first filter handle and the
 * first entry of the modem's second list. */
typedef struct netmgr_filter_result {
    uint32_t count;
    uint32_t handles[255];
    dfs_entry_v01 entries[255];
} netmgr_filter_result;

/* A new handle for the client record (its first word receives the handle;
 * the manager frees the record with the handle). -1 when no slot, memory
 * or secure random draw is to be had. */
int netmgr_service_get_data_srvc_hndl(dss_netctrl_client *client, uint32_t *handle);
int netmgr_service_rel_data_srvc_hndl(uint32_t handle);
int netmgr_service_set_data_call_param(uint32_t handle, uint32_t id, const netmgr_call_param *param);
int netmgr_service_start_data_call(uint32_t handle);
int netmgr_service_stop_data_call(uint32_t handle);
int netmgr_service_get_pkt_stats(uint32_t handle, netmgr_pkt_stats *out);
int netmgr_service_reset_pkt_stats(uint32_t handle);
int netmgr_service_get_call_end_reason(uint32_t handle, netmgr_end_reason *reason);
int netmgr_service_get_call_tech(uint32_t handle, uint8_t *out);
int netmgr_service_get_current_data_bearer_tech(uint32_t handle, uint8_t *out);
/* len must be above 12. */
int netmgr_service_get_device_name(uint32_t handle, char *buf, uint32_t len);
int netmgr_service_get_zvmi_port_name(uint32_t handle, char *buf, uint32_t len);
int netmgr_service_get_ip_addr_count(uint32_t handle, uint32_t *count);
int netmgr_service_get_ip_addr(uint32_t handle, netmgr_addr_info *out, uint32_t count);
int netmgr_service_get_ip_addr_per_family(uint32_t handle, netmgr_addr_info *out, uint32_t family);
int netmgr_service_get_link_mtu(uint32_t handle, uint32_t *mtu);
int netmgr_service_get_link_mtu_per_family(uint32_t handle, uint32_t *mtu, uint32_t family_index);
/* Non-IP uplink data: -2 while the modem has suspended the flow. */
int netmgr_service_nipd_send(uint32_t handle, const uint8_t *data, uint32_t len, uint8_t exception);
/* The non-IP callback and its user data of client are stored in the
 * handle's own client record. */
int netmgr_nipd_register_callback(uint32_t handle, const dss_netctrl_client *client);
int netmgr_service_set_data_transfer_status(uint32_t handle, int32_t value);
/* -8 when the modem does not support it. */
int netmgr_service_get_apn_rate_control(uint32_t handle, uint32_t out[2]);
int netmgr_service_get_splmn_rate_control(uint32_t handle, uint32_t *out);
/* One request per rule (up to 255), on the family's filter client of an
 * up call; 0 when at least one handle came back. */
int netmgr_service_add_mo_exception_ipdata_filters(uint32_t handle, const dfs_rule_v01 *rules, uint32_t count,
                                                   netmgr_filter_result *out);
int netmgr_service_remove_mo_exception_ipdata_filters(uint32_t handle, const netmgr_filter_handles *list);

#ifdef __cplusplus
}
#endif
