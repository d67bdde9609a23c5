/*
 * The modem's data services: wireless data (0x01), data format (0x1A),
 * data-port mapper (0x2F), data filters (0x30), non-IP data (0x48) and
 * internal IPv6 (0x49). The numbers the network manager's clients and the
 * modem stand-in's services share. Included by zvmi_service_ids.h.
 *
 * Every multi-byte value is little-endian. An endpoint is {u32 type, u32
 * interface id}; this processor's data endpoint is {5, 0}. An IPv6 address
 * with prefix is {16 bytes, u8 prefix length}.
 */
#pragma once

#define ZVMI_DATA_EP_TYPE 5u
#define ZVMI_DATA_EP_IFACE 0u

/* ---- wireless data (WDS) ------------------------------------------------------ */

#define ZVMI_WDS_SERVICE_ID 0x01u
#define ZVMI_WDS_IDL_MAJOR 1u
#define ZVMI_WDS_IDL_MINOR 185u

#define ZVMI_WDS_RESET_REQ 0x00u
#define ZVMI_WDS_SET_EVENT_REPORT_REQ 0x01u   /* 0x1E: optional u8 report bearer technology */
#define ZVMI_WDS_ABORT_REQ 0x02u              /* 0x01: u16 transaction id */
#define ZVMI_WDS_START_NET_REQ 0x20u          /* TLVs below; response 0x01 u32 handle, 0x11, 0x13 */
#define ZVMI_WDS_STOP_NET_REQ 0x21u           /* 0x01: u32 packet data handle */
#define ZVMI_WDS_GET_PKT_STATS_REQ 0x24u      /* 0x01: u32 mask; response TLVs below */
#define ZVMI_WDS_GET_BEARER_TECH_REQ 0x37u    /* response 0x01 {u32 network, u32 RAT mask, u32 SO mask} */
#define ZVMI_WDS_RESET_PKT_STATS_REQ 0x86u
#define ZVMI_WDS_GET_BEARER_TECH_EX_REQ 0x91u /* response 0x10 {u32 technology, u32 RAT, u64 SO mask} */
#define ZVMI_WDS_BIND_MUX_PORT_REQ 0xA2u      /* 0x10 endpoint, 0x11 u8 mux id */
#define ZVMI_WDS_GET_LAST_THROUGHPUT_REQ 0xA4u /* response 0x10 {u8 count, count x entry below} */
#define ZVMI_WDS_SET_XFER_STATUS_REQ 0xD5u    /* 0x01: u64 value */
#define ZVMI_WDS_GET_IPV6_EXT_REQ 0xE3u       /* response 0x10 {u8 count, count x IPv6 with prefix} */
#define ZVMI_WDS_GET_SPLMN_RATE_REQ 0xF9u     /* response 0x10 u8 enabled, 0x11 u32 */
#define ZVMI_WDS_GET_APN_RATE_REQ 0xFAu       /* response 0x11 u32, 0x12 u32 */
/* Settings of a stored data profile: 0x01 {u8 profile type (0 3GPP), u8
 * profile index}; optional 0x10 u8 PDP type (0 IPv4), 0x14 APN name (at most
 * 150 characters), 0x1B user name (at most 127), 0x1D u8 authentication
 * preference. The response carries the result only. */
#define ZVMI_WDS_MODIFY_PROFILE_REQ 0x28u
#define ZVMI_WDS_TLV_PROFILE_ID 0x01u
#define ZVMI_WDS_TLV_PROFILE_PDP_TYPE 0x10u
#define ZVMI_WDS_TLV_PROFILE_APN 0x14u
#define ZVMI_WDS_TLV_PROFILE_USER 0x1Bu
#define ZVMI_WDS_TLV_PROFILE_AUTH_PREF 0x1Du
/* The modem's APN table: entries {u8 type, name}, a name matched without
 * regard to case; an entry is named by its type and name. */
#define ZVMI_WDS_ADD_APN_REQ 0xEDu            /* 0x01 name; optional 0x10 type, 0x11 user, 0x12 password */
#define ZVMI_WDS_MODIFY_APN_REQ 0xEEu         /* 0x01 type, 0x02 name; optional 0x10 new type, 0x11 .. 0x14 */
#define ZVMI_WDS_DELETE_APN_REQ 0xEFu         /* 0x01 type, 0x02 name */
#define ZVMI_WDS_QUERY_APN_REQ 0xF0u          /* 0x01 name; response 0x10 u8 1 when the table has it */
#define ZVMI_WDS_LIST_APNS_REQ 0xF1u          /* response 0x10 {u8 count, count x {u8 type, u8 n, name}} */
#define ZVMI_WDS_TLV_APN_NAME 0x01u           /* 0xED, 0xF0: characters, at most 150 */
#define ZVMI_WDS_TLV_APN_TYPE 0x01u           /* 0xEE, 0xEF: u8 */
#define ZVMI_WDS_TLV_APN_KEY_NAME 0x02u       /* 0xEE, 0xEF: characters, at most 150 */
#define ZVMI_WDS_TLV_APN_NEW_TYPE 0x10u       /* u8; in 0xED the entry's type */
#define ZVMI_WDS_TLV_APN_USER 0x11u           /* characters, at most 127 */
#define ZVMI_WDS_TLV_APN_PASSWORD 0x12u       /* characters, at most 127 */
#define ZVMI_WDS_TLV_APN_NEW_NAME 0x13u       /* 0xEE: characters, at most 150 */
#define ZVMI_WDS_TLV_APN_AUTH_PREF 0x14u      /* 0xEE: u8, 0 none, 1 PAP, 2 CHAP, 3 PAP or CHAP */
#define ZVMI_WDS_TLV_APN_FOUND 0x10u          /* 0xF0 response: u8 */
#define ZVMI_WDS_TLV_APN_LIST 0x10u           /* 0xF1 response */
#define ZVMI_WDS_APN_LIST_MAX 8u
/* Indications. */
#define ZVMI_WDS_EVENT_REPORT_IND 0x01u       /* statistics TLVs below */
#define ZVMI_WDS_PKT_SRVC_STATUS_IND 0x22u
#define ZVMI_WDS_XFER_STATUS_IND 0x8Cu        /* 0x01 u32 status */
#define ZVMI_WDS_RATE_CHANGE_IND 0xBBu        /* 0x10 {u32 tx rate, u32 rx rate} */

/* 0x20 request. */
#define ZVMI_WDS_TLV_APN 0x14u                /* characters, at most 150 */
#define ZVMI_WDS_TLV_AUTH_PREF 0x16u          /* u8 0..3 */
#define ZVMI_WDS_TLV_USERNAME 0x17u           /* characters, at most 127 */
#define ZVMI_WDS_TLV_PASSWORD 0x18u           /* characters, at most 127 */
#define ZVMI_WDS_TLV_IP_FAMILY_PREF 0x19u     /* u8: 4 IPv4, 6 IPv6, 8 non-IP */
#define ZVMI_WDS_TLV_TECH_PREF 0x30u          /* u8 */
#define ZVMI_WDS_TLV_PROFILE 0x31u            /* u8 */
#define ZVMI_WDS_TLV_EXT_TECH_PREF 0x34u      /* u16 */
#define ZVMI_WDS_TLV_CALL_TYPE 0x35u          /* u32, 1 embedded */
#define ZVMI_WDS_TLV_MO_EXCEPTION 0x3Au       /* u8 */
#define ZVMI_WDS_TLV_EP 0x3Bu                 /* endpoint */
#define ZVMI_WDS_TLV_BY_APN 0x3Cu             /* u8 */
#define ZVMI_WDS_APN_MAX 150u
#define ZVMI_WDS_USER_MAX 127u
/* 0x20 response. */
#define ZVMI_WDS_TLV_PKT_HANDLE 0x01u         /* u32 */
#define ZVMI_WDS_TLV_VERBOSE_REASON 0x11u     /* {u16 type, u16 reason} */
#define ZVMI_WDS_TLV_MUX_ID 0x13u             /* u8 */
#define ZVMI_WDS_TLV_START_EP 0x14u           /* endpoint the call's packets use */
#define ZVMI_WDS_VERBOSE_TYPE_INTERNAL 2u
#define ZVMI_WDS_REASON_SAME_POLICY 236u      /* the same APN and family are up already */
/* 0xA2 request. */
#define ZVMI_WDS_TLV_BIND_EP 0x10u
#define ZVMI_WDS_TLV_BIND_MUX_ID 0x11u
/* 0xA4 response: entries {endpoint, u32 uplink, u32 downlink bit/s}. */
#define ZVMI_WDS_TLV_THROUGHPUT 0x10u
#define ZVMI_WDS_THROUGHPUT_MAX 16u
/* 0x01 request. */
#define ZVMI_WDS_TLV_REPORT_BEARER 0x1Eu
/* 0x24 response and 0x01 indication. */
#define ZVMI_WDS_TLV_TX_PKTS 0x10u            /* u32 */
#define ZVMI_WDS_TLV_RX_PKTS 0x11u            /* u32 */
#define ZVMI_WDS_TLV_TX_BYTES 0x19u           /* u64 */
#define ZVMI_WDS_TLV_RX_BYTES 0x1Au           /* u64 */
#define ZVMI_WDS_TLV_TX_DROPPED 0x1Du         /* response: u32 */
#define ZVMI_WDS_TLV_RX_DROPPED 0x1Eu         /* response: u32 */
#define ZVMI_WDS_TLV_IND_TX_DROPPED 0x25u     /* indication: u32 */
#define ZVMI_WDS_TLV_IND_RX_DROPPED 0x26u     /* indication: u32 */
#define ZVMI_WDS_STATS_MASK 0x3C3u
/* 0x22 indication. */
#define ZVMI_WDS_TLV_CONN_STATUS 0x01u        /* {u32 status, u8 reconfiguration required} */
#define ZVMI_WDS_TLV_IND_VERBOSE_REASON 0x11u /* {u16 type, u16 reason} */
#define ZVMI_WDS_TLV_IP_FAMILY 0x12u          /* u8 4 or 6 */
#define ZVMI_WDS_TLV_TECHNOLOGY 0x13u         /* u16 */
#define ZVMI_WDS_TLV_CHANGED_MASK 0x16u       /* u32 */
#define ZVMI_WDS_TLV_IPV4_ADDR 0x17u          /* u32 */
#define ZVMI_WDS_TLV_IPV6_ADDR 0x18u          /* IPv6 with prefix */
#define ZVMI_WDS_TLV_IPV4_GW 0x19u            /* u32 */
#define ZVMI_WDS_TLV_IPV4_MASK 0x1Au          /* u32 */
#define ZVMI_WDS_TLV_IPV6_GW 0x1Bu            /* IPv6 with prefix */
#define ZVMI_WDS_TLV_IPV4_DNS1 0x1Cu          /* u32 */
#define ZVMI_WDS_TLV_IPV4_DNS2 0x1Du
#define ZVMI_WDS_TLV_IPV6_DNS1 0x1Eu          /* 16 bytes */
#define ZVMI_WDS_TLV_IPV6_DNS2 0x1Fu
#define ZVMI_WDS_TLV_MTU 0x20u                /* u32 */
#define ZVMI_WDS_STATUS_DISCONNECTED 1u
#define ZVMI_WDS_STATUS_CONNECTED 2u
#define ZVMI_WDS_CHANGED_DNS 0x10u
#define ZVMI_WDS_CHANGED_ADDR 0x100u
#define ZVMI_WDS_CHANGED_GW 0x200u
#define ZVMI_WDS_CHANGED_MTU 0x2000u
#define ZVMI_WDS_CHANGED_FAMILY 0x8000u
#define ZVMI_WDS_TECH_LTE 0x8001u
/* 0xE3 response. */
#define ZVMI_WDS_TLV_IPV6_LIST 0x10u
#define ZVMI_WDS_IPV6_LIST_MAX 30u
/* 0xF9 and 0xFA responses, 0xD5 request, 0x37 and 0x91 responses. */
#define ZVMI_WDS_TLV_SPLMN_ENABLED 0x10u      /* u8 */
#define ZVMI_WDS_TLV_SPLMN_RATE 0x11u         /* u32 */
#define ZVMI_WDS_TLV_APN_RATE_A 0x11u         /* u32 */
#define ZVMI_WDS_TLV_APN_RATE_B 0x12u         /* u32 */
#define ZVMI_WDS_TLV_XFER_VALUE 0x01u         /* u64 */
#define ZVMI_WDS_TLV_BEARER 0x01u
#define ZVMI_WDS_TLV_BEARER_EX 0x10u
#define ZVMI_WDS_TLV_TXN 0x01u                /* 0x02 request: u16 */
#define ZVMI_WDS_TLV_STATS_MASK 0x01u         /* 0x24 request: u32 */
#define ZVMI_WDS_TLV_XFER_STATUS 0x01u        /* 0x8C indication: u32 */
#define ZVMI_WDS_TLV_RATES 0x10u              /* 0xBB indication */

/* ---- non-IP data (NIPD) ----------------------------------------------------------- */

#define ZVMI_NIPD_SERVICE_ID 0x48u
#define ZVMI_NIPD_IDL_MAJOR 1u
#define ZVMI_NIPD_IDL_MINOR 0u

#define ZVMI_NIPD_REG_IND_REQ 0x03u           /* 0x10: u8 report downlink data */
#define ZVMI_NIPD_BIND_REQ 0x20u              /* 0x10 endpoint, 0x11 u8 mux id */
#define ZVMI_NIPD_GET_STATS_REQ 0x21u         /* response 0x10 u32 tx packets, 0x11 u32 rx packets */
#define ZVMI_NIPD_GET_CAPABILITY_REQ 0x22u    /* response 0x10 u32 interconnect size */
#define ZVMI_NIPD_UPLINK_REQ 0x24u            /* 0x01 {u16 count, bytes}; 0x10, 0x11 u8 exception flags */
#define ZVMI_NIPD_DOWNLINK_IND 0x23u          /* 0x01 {u16 count, bytes} */
#define ZVMI_NIPD_TLV_REPORT 0x10u
#define ZVMI_NIPD_TLV_EP 0x10u
#define ZVMI_NIPD_TLV_MUX_ID 0x11u
#define ZVMI_NIPD_TLV_TX_PKTS 0x10u
#define ZVMI_NIPD_TLV_RX_PKTS 0x11u
#define ZVMI_NIPD_TLV_INTERCONNECT 0x10u
#define ZVMI_NIPD_TLV_DATA 0x01u
#define ZVMI_NIPD_TLV_EXCEPTION 0x10u
#define ZVMI_NIPD_TLV_EXCEPTION_B 0x11u
#define ZVMI_NIPD_DATA_MAX 16384u
#define ZVMI_NIPD_ERR_FLOW_SUSPENDED 44u

/* ---- internal IPv6 (DINS) ---------------------------------------------------------- */

#define ZVMI_DINS_SERVICE_ID 0x49u
#define ZVMI_DINS_IDL_MAJOR 1u
#define ZVMI_DINS_IDL_MINOR 8u
#define ZVMI_DINS_GET_IPV6_REQ 0x2Cu          /* 0x10 endpoint, 0x11 u8 mux id; response 0x10 16 bytes */
#define ZVMI_DINS_TLV_EP 0x10u
#define ZVMI_DINS_TLV_MUX_ID 0x11u
#define ZVMI_DINS_TLV_ADDR 0x10u

/* ---- data-port mapper (DPM) -------------------------------------------------------- */

#define ZVMI_DPM_SERVICE_ID 0x2Fu
#define ZVMI_DPM_IDL_MAJOR 1u
#define ZVMI_DPM_IDL_MINOR 5u
#define ZVMI_DPM_OPEN_PORT_REQ 0x20u          /* 0x10 control ports, 0x11 {u8 count, count x hardware data port} */
#define ZVMI_DPM_CLOSE_PORT_REQ 0x21u         /* 0x10 control ports, or empty */
#define ZVMI_DPM_TLV_CONTROL_PORTS 0x10u      /* port: {u8 length, name, endpoint} */
#define ZVMI_DPM_TLV_HW_DATA_PORTS 0x11u      /* port: {endpoint, u32 rx pipe, u32 tx pipe} */
#define ZVMI_DPM_PORTS_MAX 32u
#define ZVMI_DPM_CONTROL_PORTS_MAX 8u
#define ZVMI_DPM_PORT_NAME_MAX 32u

/* ---- data format (WDA) ------------------------------------------------------------- */

#define ZVMI_WDA_SERVICE_ID 0x1Au
#define ZVMI_WDA_IDL_MAJOR 1u
#define ZVMI_WDA_IDL_MINOR 26u
#define ZVMI_WDA_SET_DATA_FORMAT_REQ 0x20u
#define ZVMI_WDA_GET_DATA_FORMAT_REQ 0x21u    /* 0x10 endpoint */
#define ZVMI_WDA_SET_ZVMAP_REQ 0x2Bu          /* 0x10 u32 in-band flow control, 0x11 endpoint */
#define ZVMI_WDA_GET_ZVMAP_REQ 0x2Cu          /* 0x10 endpoint; response 0x10 u32 in-band flow control */
/* 0x20 request: each a u32 but for the endpoint. The response echoes a
 * sent value one TLV type further (0x10..0x13, 0x15, 0x16 keep their type
 * but 0x18, 0x19, 0x1A answer as 0x19, 0x1A, 0x1B), and carries the
 * uplink limits as 0x17, 0x18. */
#define ZVMI_WDA_TLV_QOS 0x10u
#define ZVMI_WDA_TLV_LL_PROT 0x11u
#define ZVMI_WDA_TLV_UL_AGG 0x12u
#define ZVMI_WDA_TLV_DL_AGG 0x13u
#define ZVMI_WDA_TLV_DL_MAX_DGRAMS 0x15u
#define ZVMI_WDA_TLV_DL_MAX_SIZE 0x16u
#define ZVMI_WDA_TLV_EP 0x17u                 /* request only */
#define ZVMI_WDA_TLV_QOS_HDR 0x18u
#define ZVMI_WDA_TLV_DL_PAD 0x19u
#define ZVMI_WDA_TLV_FLOW_CTL 0x1Au
#define ZVMI_WDA_RTLV_UL_MAX_DGRAMS 0x17u     /* response */
#define ZVMI_WDA_RTLV_UL_MAX_SIZE 0x18u
#define ZVMI_WDA_RTLV_QOS_HDR 0x19u
#define ZVMI_WDA_RTLV_DL_PAD 0x1Au
#define ZVMI_WDA_RTLV_FLOW_CTL 0x1Bu
#define ZVMI_WDA_TLV_GET_EP 0x10u
#define ZVMI_WDA_TLV_IBFC 0x10u
#define ZVMI_WDA_TLV_ZVMAP_EP 0x11u
#define ZVMI_WDA_TLV_GET_ZVMAP_EP 0x10u
#define ZVMI_WDA_UL_MAX_DGRAMS 16u            /* the modem's uplink limits */
#define ZVMI_WDA_UL_MAX_SIZE 8192u

/* ---- data filters (DFS) ----------------------------------------------------------------- */

#define ZVMI_DFS_SERVICE_ID 0x30u
#define ZVMI_DFS_IDL_MAJOR 1u
#define ZVMI_DFS_IDL_MINOR 11u
#define ZVMI_DFS_BIND_REQ 0x21u               /* 0x11 u32 IP preference, 0x12 endpoint, 0x13 u8 mux id */
#define ZVMI_DFS_ADD_PDN_FILTERS_REQ 0x26u    /* 0x10 {u8 count, count x rule}; response 0x10, 0x11 */
#define ZVMI_DFS_REMOVE_FILTERS_REQ 0x37u     /* 0x01 {u8 count, count x u32 handle} */
#define ZVMI_DFS_ADD_MO_EX_FILTERS_REQ 0x38u  /* as 0x26 */
#define ZVMI_DFS_TLV_IP_PREF 0x11u
#define ZVMI_DFS_TLV_EP 0x12u
#define ZVMI_DFS_TLV_MUX_ID 0x13u
#define ZVMI_DFS_TLV_RULES 0x10u
#define ZVMI_DFS_TLV_HANDLES 0x10u            /* response: {u8 count, count x u32} */
#define ZVMI_DFS_TLV_ENTRIES 0x11u            /* response: {u8 count, count x {u32, u32}} */
#define ZVMI_DFS_TLV_REMOVE 0x01u
#define ZVMI_DFS_RULES_MAX 255u
#define ZVMI_DFS_PROTO_TCP 6u
#define ZVMI_DFS_PROTO_UDP 17u
#define ZVMI_DFS_PORT_DST 2u                  /* valid-parameter bit of a destination port */
