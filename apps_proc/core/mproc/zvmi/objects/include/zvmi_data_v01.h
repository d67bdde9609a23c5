/*
 * The modem's data services beside wireless data (wds_v01.h): non-IP data
 * (0x48), internal IPv6 (0x49), the data-port mapper (0x2F), data format
 * (0x1A) and data filters (0x30): the C structures of the messages the
 * network manager exchanges with them. Numbers shared with the modem are in
 * zvmi_data_ids.h. The records keep the interfaces' sizes (port open 4,000
 * and 8 bytes, filters 44,888 and 3,088, non-IP downlink 16,392, data
 * format 116); room that this system does not fill is not sent.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wds_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NIPD_V01_SERVICE_OBJECT() \
    nipd_get_service_object(ZVMI_NIPD_IDL_MAJOR, ZVMI_NIPD_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)
#define DINS_V01_SERVICE_OBJECT() \
    dins_get_service_object(ZVMI_DINS_IDL_MAJOR, ZVMI_DINS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)
#define DPM_V01_SERVICE_OBJECT() \
    zvmi_dpm_get_service_object(ZVMI_DPM_IDL_MAJOR, ZVMI_DPM_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)
#define WDA_V01_SERVICE_OBJECT() \
    wda_get_service_object(ZVMI_WDA_IDL_MAJOR, ZVMI_WDA_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)
#define DFS_V01_SERVICE_OBJECT() \
    dfs_get_service_object(ZVMI_DFS_IDL_MAJOR, ZVMI_DFS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

/* Results only, and requests without fields, of all five. */
typedef wds_resp_v01 zvmi_data_resp_v01;
typedef wds_empty_v01 zvmi_data_empty_v01;

/* Binding to a multiplexed port: NIPD 0x20, DINS 0x2C. */
typedef struct zvmi_data_bind_req_v01 {
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
    uint8_t mux_id_valid;
    uint8_t mux_id;
} zvmi_data_bind_req_v01;

/* ---- non-IP data ---- */

/* Request 0x03. */
typedef struct nipd_reg_ind_req_v01 {
    uint8_t report_valid;
    uint8_t report;
} nipd_reg_ind_req_v01;

/* Response 0x21. */
typedef struct nipd_get_stats_resp_v01 {
    zvmi_response_type resp;
    uint8_t tx_pkts_valid;
    uint32_t tx_pkts;
    uint8_t rx_pkts_valid;
    uint32_t rx_pkts;
    uint8_t room[4];
} nipd_get_stats_resp_v01;

/* Response 0x22. */
typedef struct nipd_get_capability_resp_v01 {
    zvmi_response_type resp;
    uint8_t interconnect_valid;
    uint32_t interconnect;
} nipd_get_capability_resp_v01;

/* Request 0x24. */
typedef struct nipd_uplink_req_v01 {
    uint32_t data_len;
    uint8_t data[ZVMI_NIPD_DATA_MAX];
    uint8_t exception_valid;
    uint8_t exception;
    uint8_t exception_b_valid;
    uint8_t exception_b;
} nipd_uplink_req_v01;

/* Indication 0x23. */
typedef struct nipd_downlink_ind_v01 {
    uint32_t data_len;
    uint8_t data[ZVMI_NIPD_DATA_MAX];
    uint8_t room[4];
} nipd_downlink_ind_v01;

/* ---- internal IPv6 ---- */

/* Response 0x2C. */
typedef struct dins_get_ipv6_resp_v01 {
    zvmi_response_type resp;
    uint8_t addr_valid;
    uint8_t addr[16];
} dins_get_ipv6_resp_v01;

/* ---- data-port mapper ---- */

typedef struct dpm_hw_data_port_v01 {
    zvmi_data_ep_v01 ep;
    uint32_t rx_pipe;
    uint32_t tx_pipe;
} dpm_hw_data_port_v01;

/* A control channel of this processor and the endpoint it carries messages for. */
typedef struct dpm_control_port_v01 {
    char port_name[ZVMI_DPM_PORT_NAME_MAX + 1];
    zvmi_data_ep_v01 ep;
} dpm_control_port_v01;

/* Request 0x20. */
typedef struct dpm_open_port_req_v01 {
    uint8_t hw_data_ports_valid;
    uint32_t hw_data_ports_len;
    dpm_hw_data_port_v01 hw_data_ports[ZVMI_DPM_PORTS_MAX];
    uint8_t control_ports_valid;
    uint32_t control_ports_len;
    dpm_control_port_v01 control_ports[ZVMI_DPM_CONTROL_PORTS_MAX];
    uint8_t room[3120];
} dpm_open_port_req_v01;

/* Request 0x21. */
typedef struct dpm_close_port_req_v01 {
    uint8_t control_ports_valid;
    uint32_t control_ports_len;
    dpm_control_port_v01 control_ports[ZVMI_DPM_CONTROL_PORTS_MAX];
} dpm_close_port_req_v01;

/* ---- data format ---- */

/* Request 0x20. */
typedef struct wda_set_data_format_req_v01 {
    uint8_t qos_valid;
    uint32_t qos;
    uint8_t ll_prot_valid;
    uint32_t ll_prot;
    uint8_t ul_agg_valid;
    uint32_t ul_agg;
    uint8_t dl_agg_valid;
    uint32_t dl_agg;
    uint8_t dl_max_dgrams_valid;
    uint32_t dl_max_dgrams;
    uint8_t dl_max_size_valid;
    uint32_t dl_max_size;
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
    uint8_t qos_hdr_valid;
    uint32_t qos_hdr;
    uint8_t dl_pad_valid;
    uint32_t dl_pad;
    uint8_t flow_ctl_valid;
    uint32_t flow_ctl;
    uint8_t room[32];
} wda_set_data_format_req_v01;

/* Responses 0x20 and 0x21. */
typedef struct wda_data_format_resp_v01 {
    zvmi_response_type resp;
    uint8_t qos_valid;
    uint32_t qos;
    uint8_t ll_prot_valid;
    uint32_t ll_prot;
    uint8_t ul_agg_valid;
    uint32_t ul_agg;
    uint8_t dl_agg_valid;
    uint32_t dl_agg;
    uint8_t dl_max_dgrams_valid;
    uint32_t dl_max_dgrams;
    uint8_t dl_max_size_valid;
    uint32_t dl_max_size;
    uint8_t ul_max_dgrams_valid;
    uint32_t ul_max_dgrams;
    uint8_t ul_max_size_valid;
    uint32_t ul_max_size;
    uint8_t qos_hdr_valid;
    uint32_t qos_hdr;
    uint8_t dl_pad_valid;
    uint32_t dl_pad;
    uint8_t flow_ctl_valid;
    uint32_t flow_ctl;
    uint8_t room[20];
} wda_data_format_resp_v01;

/* Request 0x21. */
typedef struct wda_get_data_format_req_v01 {
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
} wda_get_data_format_req_v01;

/* Request 0x2C; its response is 0x2B's. */
typedef struct wda_get_zvmap_req_v01 {
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
} wda_get_zvmap_req_v01;

/* Request and response 0x2B. */
typedef struct wda_set_zvmap_req_v01 {
    uint8_t ibfc_valid;
    uint32_t ibfc;
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
} wda_set_zvmap_req_v01;
typedef struct wda_set_zvmap_resp_v01 {
    zvmi_response_type resp;
    uint8_t ibfc_valid;
    uint32_t ibfc;
} wda_set_zvmap_resp_v01;

/* ---- data filters ---- */

/* Request 0x21. */
typedef struct dfs_bind_req_v01 {
    uint8_t ip_pref_valid;
    uint32_t ip_pref;
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
    uint8_t mux_id_valid;
    uint8_t mux_id;
} dfs_bind_req_v01;

/* A filter rule: the IP part, then the transport part. */
typedef struct dfs_port_v01 {
    uint64_t valid_mask;
    uint16_t src_port;
    uint16_t src_range;
    uint16_t dst_port;
    uint16_t dst_range;
} dfs_port_v01;
typedef struct dfs_ip_v01 {
    uint32_t ip_version;
    uint64_t v4_mask;
    uint32_t v4_src_addr;
    uint32_t v4_src_subnet;
    uint32_t v4_dst_addr;
    uint32_t v4_dst_subnet;
    uint64_t v6_mask;
    zvmi_data_ipv6_v01 v6_src;
    zvmi_data_ipv6_v01 v6_dst;
} dfs_ip_v01;
typedef struct dfs_xport_v01 {
    uint32_t protocol;
    dfs_port_v01 tcp;
    dfs_port_v01 udp;
} dfs_xport_v01;
typedef struct dfs_rule_v01 {
    dfs_ip_v01 ip;
    dfs_xport_v01 xport;
    uint8_t room[56];
} dfs_rule_v01;

/* Requests 0x26 and 0x38. */
typedef struct dfs_add_filters_req_v01 {
    uint8_t rules_valid;
    uint32_t rules_len;
    dfs_rule_v01 rules[ZVMI_DFS_RULES_MAX];
} dfs_add_filters_req_v01;

/* Responses 0x26 and 0x38. */
typedef struct dfs_entry_v01 {
    uint32_t handle;
    uint32_t precedence;
} dfs_entry_v01;
typedef struct dfs_add_filters_resp_v01 {
    zvmi_response_type resp;
    uint8_t handles_valid;
    uint32_t handles_len;
    uint32_t handles[ZVMI_DFS_RULES_MAX];
    uint8_t entries_valid;
    uint32_t entries_len;
    dfs_entry_v01 entries[ZVMI_DFS_RULES_MAX];
    uint8_t room[4];
} dfs_add_filters_resp_v01;

/* Request 0x37. */
typedef struct dfs_remove_filters_req_v01 {
    uint32_t handles_len;
    uint32_t handles[ZVMI_DFS_RULES_MAX];
} dfs_remove_filters_req_v01;

#ifdef __cplusplus
static_assert(sizeof(nipd_get_stats_resp_v01) == 28);
static_assert(sizeof(nipd_get_capability_resp_v01) == 16);
static_assert(sizeof(nipd_downlink_ind_v01) == 16392);
static_assert(sizeof(dpm_open_port_req_v01) == 4000);
static_assert(sizeof(dpm_control_port_v01) == 44);
static_assert(sizeof(dpm_close_port_req_v01) == 360);
static_assert(sizeof(zvmi_data_resp_v01) == 8);
static_assert(sizeof(wda_set_data_format_req_v01) == 116);
static_assert(sizeof(wda_data_format_resp_v01) == 116);
static_assert(sizeof(dfs_rule_v01) == 176);
static_assert(sizeof(dfs_add_filters_req_v01) == 44888);
static_assert(sizeof(dfs_add_filters_resp_v01) == 3088);
static_assert(sizeof(dfs_remove_filters_req_v01) == 1024);
#endif

#ifdef __cplusplus
}
#endif
