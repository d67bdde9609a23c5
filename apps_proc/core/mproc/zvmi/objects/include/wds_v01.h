/*
 * Wireless data (service 0x01, IDL 1.185): the C structures of the messages
 * the network manager exchanges with the modem. Numbers shared with the
 * modem are in zvmi_data_ids.h. The records keep the interface's sizes
 * (start request 720 bytes, its response 48, packet service status 444,
 * event report 664, statistics response 136, extended IPv6 528); room that
 * this system does not fill stays zero and is not sent.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_idl.h"
#include "zvmi_service_ids.h"
#include "zvmi_service_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDS_V01_SERVICE_OBJECT() \
    wds_get_service_object_v01(ZVMI_WDS_IDL_MAJOR, ZVMI_WDS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

/* Shared by the data services: an endpoint, an IPv6 address with prefix. */
typedef struct zvmi_data_ep_v01 {
    uint32_t ep_type;
    uint32_t iface_id;
} zvmi_data_ep_v01;

typedef struct zvmi_data_ipv6_v01 {
    uint8_t addr[16];
    uint8_t prefix_len;
} zvmi_data_ipv6_v01;

typedef struct wds_verbose_reason_v01 {
    int32_t type;     /* u16 on the wire */
    int32_t reason;   /* u16 on the wire */
} wds_verbose_reason_v01;

/* Responses that carry only the result (0x00, 0x01, 0x02, 0x21, 0x86, 0xA2, 0xD5). */
typedef struct wds_resp_v01 {
    zvmi_response_type resp;
} wds_resp_v01;

/* Requests without fields (0x00, 0x37, 0x86, 0x91, 0xE3, 0xF9, 0xFA). */
typedef struct wds_empty_v01 {
    char unused;
} wds_empty_v01;

/* Request 0x01. */
typedef struct wds_set_event_report_req_v01 {
    uint8_t report_bearer_valid;
    uint8_t report_bearer;
} wds_set_event_report_req_v01;

/* Request 0x02. */
typedef struct wds_abort_req_v01 {
    uint16_t txn_id;
} wds_abort_req_v01;

/* Request 0x20. */
typedef struct wds_start_req_v01 {
    uint8_t apn_valid;
    char apn[ZVMI_WDS_APN_MAX + 1];
    uint8_t auth_pref_valid;
    uint8_t auth_pref;
    uint8_t username_valid;
    char username[ZVMI_WDS_USER_MAX + 1];
    uint8_t password_valid;
    char password[ZVMI_WDS_USER_MAX + 1];
    uint8_t ip_family_valid;
    int32_t ip_family;          /* u8 on the wire */
    uint8_t tech_pref_valid;
    uint8_t tech_pref;
    uint8_t profile_valid;
    uint8_t profile;
    uint8_t ext_tech_pref_valid;
    int32_t ext_tech_pref;      /* u16 on the wire */
    uint8_t call_type_valid;
    uint32_t call_type;
    uint8_t mo_exception_valid;
    uint8_t mo_exception;
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
    uint8_t by_apn_valid;
    uint8_t by_apn;
    uint8_t room[266];
} wds_start_req_v01;

/* Response 0x20. */
typedef struct wds_start_resp_v01 {
    zvmi_response_type resp;
    uint32_t pkt_handle;
    uint8_t verbose_reason_valid;
    wds_verbose_reason_v01 verbose_reason;
    uint8_t mux_id_valid;
    uint8_t mux_id;
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
    uint8_t room[12];
} wds_start_resp_v01;

/* Request 0x21. */
typedef struct wds_stop_req_v01 {
    uint32_t pkt_handle;
} wds_stop_req_v01;

/* Request 0x24. */
typedef struct wds_get_pkt_stats_req_v01 {
    uint32_t mask;
} wds_get_pkt_stats_req_v01;

/* Response 0x24. */
typedef struct wds_get_pkt_stats_resp_v01 {
    zvmi_response_type resp;
    uint8_t tx_pkts_valid;
    uint32_t tx_pkts;
    uint8_t rx_pkts_valid;
    uint32_t rx_pkts;
    uint8_t tx_bytes_valid;
    uint64_t tx_bytes;
    uint8_t rx_bytes_valid;
    uint64_t rx_bytes;
    uint8_t tx_dropped_valid;
    uint32_t tx_dropped;
    uint8_t rx_dropped_valid;
    uint32_t rx_dropped;
    uint8_t room[64];
} wds_get_pkt_stats_resp_v01;

/* Response 0x37. */
typedef struct wds_bearer_v01 {
    uint32_t network;
    uint32_t rat_mask;
    uint32_t so_mask;
} wds_bearer_v01;
typedef struct wds_get_bearer_resp_v01 {
    zvmi_response_type resp;
    uint8_t bearer_valid;
    wds_bearer_v01 bearer;
} wds_get_bearer_resp_v01;

/* Response 0x91. */
typedef struct wds_bearer_ex_v01 {
    uint32_t technology;
    uint32_t rat;
    uint64_t so_mask;
} wds_bearer_ex_v01;
typedef struct wds_get_bearer_ex_resp_v01 {
    zvmi_response_type resp;
    uint8_t bearer_valid;
    wds_bearer_ex_v01 bearer;
} wds_get_bearer_ex_resp_v01;

/* Request 0xA2. */
typedef struct wds_bind_mux_req_v01 {
    uint8_t ep_valid;
    zvmi_data_ep_v01 ep;
    uint8_t mux_id_valid;
    uint8_t mux_id;
} wds_bind_mux_req_v01;

/* Response 0xA4: the last throughput of each data endpoint. */
typedef struct wds_throughput_v01 {
    zvmi_data_ep_v01 ep;
    uint32_t ul_rate;
    uint32_t dl_rate;
} wds_throughput_v01;
typedef struct wds_get_last_throughput_resp_v01 {
    zvmi_response_type resp;
    uint8_t list_valid;
    uint32_t list_len;
    wds_throughput_v01 list[ZVMI_WDS_THROUGHPUT_MAX];
} wds_get_last_throughput_resp_v01;

/* Request 0xD5. */
typedef struct wds_set_xfer_status_req_v01 {
    uint64_t value;
} wds_set_xfer_status_req_v01;

/* Response 0xE3. */
typedef struct wds_get_ipv6_ext_resp_v01 {
    zvmi_response_type resp;
    uint8_t list_valid;
    uint32_t list_len;
    zvmi_data_ipv6_v01 list[ZVMI_WDS_IPV6_LIST_MAX];
    uint8_t room[2];
} wds_get_ipv6_ext_resp_v01;

/* Response 0xF9. */
typedef struct wds_get_splmn_rate_resp_v01 {
    zvmi_response_type resp;
    uint8_t enabled_valid;
    uint8_t enabled;
    uint8_t rate_valid;
    uint32_t rate;
} wds_get_splmn_rate_resp_v01;

/* Response 0xFA. */
typedef struct wds_get_apn_rate_resp_v01 {
    zvmi_response_type resp;
    uint8_t rate_a_valid;
    uint32_t rate_a;
    uint8_t rate_b_valid;
    uint32_t rate_b;
} wds_get_apn_rate_resp_v01;

/* Requests 0xED and 0xEE (0xEE names the entry by type and name and
 * changes what is given). */
typedef struct wds_apn_req_v01 {
    uint8_t type;
    char name[ZVMI_WDS_APN_MAX + 1];
    uint8_t new_type_valid;
    uint8_t new_type;
    uint8_t user_valid;
    char user[ZVMI_WDS_USER_MAX + 1];
    uint8_t password_valid;
    char password[ZVMI_WDS_USER_MAX + 1];
    uint8_t new_name_valid;   /* 0xEE only */
    char new_name[ZVMI_WDS_APN_MAX + 1];
    uint8_t auth_pref_valid;  /* 0xEE only */
    uint8_t auth_pref;
} wds_apn_req_v01;

/* Request 0x28. */
typedef struct wds_profile_id_v01 {
    uint8_t type;    /* 0 3GPP */
    uint8_t index;
} wds_profile_id_v01;
typedef struct wds_modify_profile_req_v01 {
    wds_profile_id_v01 profile;
    uint8_t pdp_type_valid;
    uint8_t pdp_type;
    uint8_t apn_valid;
    char apn[ZVMI_WDS_APN_MAX + 1];
    uint8_t username_valid;
    char username[ZVMI_WDS_USER_MAX + 1];
    uint8_t auth_pref_valid;
    uint8_t auth_pref;
} wds_modify_profile_req_v01;

/* Requests 0xEF and 0xF0 (0xF0 sends the name only). */
typedef struct wds_apn_key_req_v01 {
    uint8_t type;
    char name[ZVMI_WDS_APN_MAX + 1];
} wds_apn_key_req_v01;

/* Response 0xF0. */
typedef struct wds_query_apn_resp_v01 {
    zvmi_response_type resp;
    uint8_t found_valid;
    uint8_t found;
} wds_query_apn_resp_v01;

/* Response 0xF1. */
typedef struct wds_apn_entry_v01 {
    uint8_t type;
    char name[ZVMI_WDS_APN_MAX + 1];
} wds_apn_entry_v01;
typedef struct wds_list_apns_resp_v01 {
    zvmi_response_type resp;
    uint8_t list_valid;
    uint32_t list_len;
    wds_apn_entry_v01 list[ZVMI_WDS_APN_LIST_MAX];
} wds_list_apns_resp_v01;

/* Indication 0x01. */
typedef struct wds_event_report_ind_v01 {
    uint8_t tx_pkts_valid;
    uint32_t tx_pkts;
    uint8_t rx_pkts_valid;
    uint32_t rx_pkts;
    uint8_t tx_bytes_valid;
    uint64_t tx_bytes;
    uint8_t rx_bytes_valid;
    uint64_t rx_bytes;
    uint8_t tx_dropped_valid;
    uint32_t tx_dropped;
    uint8_t rx_dropped_valid;
    uint32_t rx_dropped;
    uint8_t room[600];
} wds_event_report_ind_v01;

/* Indication 0x22. */
typedef struct wds_conn_status_v01 {
    uint32_t status;
    uint8_t reconfig_required;
} wds_conn_status_v01;
typedef struct wds_pkt_srvc_status_ind_v01 {
    wds_conn_status_v01 status;
    uint8_t verbose_reason_valid;
    wds_verbose_reason_v01 verbose_reason;
    uint8_t ip_family_valid;
    int32_t ip_family;          /* u8 on the wire */
    uint8_t technology_valid;
    int32_t technology;         /* u16 on the wire */
    uint8_t changed_mask_valid;
    uint32_t changed_mask;
    uint8_t ipv4_addr_valid;
    uint32_t ipv4_addr;
    uint8_t ipv6_addr_valid;
    zvmi_data_ipv6_v01 ipv6_addr;
    uint8_t ipv4_gw_valid;
    uint32_t ipv4_gw;
    uint8_t ipv4_mask_valid;
    uint32_t ipv4_mask;
    uint8_t ipv6_gw_valid;
    zvmi_data_ipv6_v01 ipv6_gw;
    uint8_t ipv4_dns1_valid;
    uint32_t ipv4_dns1;
    uint8_t ipv4_dns2_valid;
    uint32_t ipv4_dns2;
    uint8_t ipv6_dns1_valid;
    uint8_t ipv6_dns1[16];
    uint8_t ipv6_dns2_valid;
    uint8_t ipv6_dns2[16];
    uint8_t mtu_valid;
    uint32_t mtu;
    uint8_t room[288];
} wds_pkt_srvc_status_ind_v01;

/* Indication 0x8C. */
typedef struct wds_xfer_status_ind_v01 {
    uint32_t status;
    uint8_t room[4];
} wds_xfer_status_ind_v01;

/* Indication 0xBB. */
typedef struct wds_rates_v01 {
    uint32_t tx_rate;
    uint32_t rx_rate;
} wds_rates_v01;
typedef struct wds_rate_change_ind_v01 {
    uint8_t rates_valid;
    wds_rates_v01 rates;
    uint8_t room[4];
} wds_rate_change_ind_v01;

#ifdef __cplusplus
static_assert(sizeof(wds_start_req_v01) == 720);
static_assert(sizeof(wds_start_resp_v01) == 48);
static_assert(offsetof(wds_start_resp_v01, ep) == 28);
static_assert(sizeof(wds_get_last_throughput_resp_v01) == 272);
static_assert(sizeof(wds_get_pkt_stats_resp_v01) == 136);
static_assert(sizeof(wds_get_ipv6_ext_resp_v01) == 528);
static_assert(sizeof(wds_event_report_ind_v01) == 664);
static_assert(sizeof(wds_pkt_srvc_status_ind_v01) == 444);
static_assert(sizeof(wds_xfer_status_ind_v01) == 8);
static_assert(sizeof(wds_rate_change_ind_v01) == 16);
#endif

#ifdef __cplusplus
}
#endif
