/*
 * Network access (service 0x03, IDL 1.317): the numbers of the system and
 * signal information queries. Included by zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_NAS_SERVICE_ID 0x03u
#define ZVMI_NAS_IDL_MAJOR 1u
#define ZVMI_NAS_IDL_MINOR 317u
#define ZVMI_NAS_INSTANCE 0u

/* Reset of the client's state on the service: empty request, the result
 * only. */
#define ZVMI_NAS_RESET_REQ 0x00u

/* System information: empty request. Response, each optional:
 * 0x10..0x12 service status of GSM, WCDMA, LTE {u8 status, u8 domain};
 * 0x13..0x15 system of GSM, WCDMA, LTE {u8 roaming, u32 cell id, 3
 * characters MCC, 3 characters MNC (the third 0xFF for a two-digit MNC),
 * u16 LAC (GSM, WCDMA) or TAC (LTE)}; 0x16 u32 LTE CIoT mode. */
#define ZVMI_NAS_GET_SYS_INFO_REQ 0x4Du
#define ZVMI_NAS_TLV_GSM_SRV 0x10u
#define ZVMI_NAS_TLV_WCDMA_SRV 0x11u
#define ZVMI_NAS_TLV_LTE_SRV 0x12u
#define ZVMI_NAS_TLV_GSM_SYS 0x13u
#define ZVMI_NAS_TLV_WCDMA_SYS 0x14u
#define ZVMI_NAS_TLV_LTE_SYS 0x15u
#define ZVMI_NAS_TLV_LTE_CIOT_MODE 0x16u
#define ZVMI_NAS_SYS_LEN 13u

/* Signal information: empty request. Response, each optional: 0x10 GSM
 * {i8 RSSI}; 0x11 WCDMA {i8 RSSI, i16 Ec/Io}; 0x12 LTE {i8 RSSI, i8 RSRQ,
 * i16 RSRP, i16 SNR}. */
#define ZVMI_NAS_GET_SIG_INFO_REQ 0x4Fu
#define ZVMI_NAS_TLV_GSM_SIG 0x10u
#define ZVMI_NAS_TLV_WCDMA_SIG 0x11u
#define ZVMI_NAS_TLV_LTE_SIG 0x12u

/* Indication registration: optional u8 TLVs, 1 to receive the system
 * information (0x4E) and the signal information (0x51) indications. */
#define ZVMI_NAS_INDICATION_REGISTER_REQ 0x03u
#define ZVMI_NAS_TLV_REG_SYS_INFO 0x18u
#define ZVMI_NAS_TLV_REG_SIG_INFO 0x19u
/* Signal report configuration: optional u8 TLV 0x27, the report rate. */
#define ZVMI_NAS_CONFIG_SIG_INFO2_REQ 0x6Cu
#define ZVMI_NAS_TLV_SIG_REPORT_RATE 0x27u
/* Indications: the system information (the query's TLVs, no result) and
 * the signal information (likewise). */
/* Network time: response 0x10 universal time the network last told {u16
 * year, u8 month 1..12, u8 day, u8 hour, u8 minute, u8 second, u8 day of
 * week 0 Monday}, 0x11 i8 time zone in quarter hours, 0x12 u8
 * daylight-saving adjustment in hours. */
#define ZVMI_NAS_GET_NETWORK_TIME_REQ 0x7Du
#define ZVMI_NAS_TLV_UNIVERSAL_TIME 0x10u
#define ZVMI_NAS_TLV_TIME_ZONE 0x11u
#define ZVMI_NAS_TLV_DAYLIGHT_SAVING 0x12u
/* Transmit and receive power: request 0x01 u32 radio interface (5 UMTS,
 * 8 LTE). Response, each optional: 0x10 receive chain 0 and 0x11 chain 1
 * {u8 tuned, i32 power in tenths of dBm}, 0x12 transmit {u8 in traffic,
 * i32 power in tenths of dBm}. */
#define ZVMI_NAS_GET_TX_RX_INFO_REQ 0x5Au
#define ZVMI_NAS_TLV_TX_RX_RADIO_IF 0x01u
#define ZVMI_NAS_TLV_RX_CHAIN_0 0x10u
#define ZVMI_NAS_TLV_RX_CHAIN_1 0x11u
#define ZVMI_NAS_TLV_TX_POWER 0x12u
/* Cell location: response 0x10 LTE serving cell {u16 EARFCN, u16 PCI},
 * 0x11 u8 RRC state (0 idle, 1 connected), 0x12 u8 EMM state, 0x13 u32
 * timing advance, 0x14 u32 the LTE serving cell's global cell id, 0x15 the
 * cells measured on the serving frequency {u8 count, count x {u16 PCI, i16
 * RSRQ, i16 RSRP, i16 RSSI}} (tenths of dB and dBm). */
#define ZVMI_NAS_GET_CELL_LOC_INFO_REQ 0x43u
#define ZVMI_NAS_TLV_LTE_SERVING 0x10u
#define ZVMI_NAS_TLV_RRC_STATE 0x11u
#define ZVMI_NAS_TLV_EMM_STATE 0x12u
#define ZVMI_NAS_TLV_TIMING_ADVANCE 0x13u
#define ZVMI_NAS_TLV_LTE_CELL_ID 0x14u
#define ZVMI_NAS_TLV_LTE_INTRA 0x15u
#define ZVMI_NAS_INTRA_CELLS_MAX 8u
/* System selection: the get's response and the set's request carry the
 * same optional TLVs. */
#define ZVMI_NAS_SET_SYS_SEL_PREF_REQ 0x33u
#define ZVMI_NAS_GET_SYS_SEL_PREF_REQ 0x34u
#define ZVMI_NAS_TLV_MODE_PREF 0x11u          /* u16 */
#define ZVMI_NAS_TLV_CIOT_LTE_PREF 0x12u      /* u32 */
#define ZVMI_NAS_TLV_M1_BANDS 0x13u           /* u32 band mask */
#define ZVMI_NAS_TLV_NB1_BANDS 0x14u          /* u32 band mask */
#define ZVMI_NAS_TLV_RAT_ORDER 0x15u          /* {u8 count, count x u32} */
#define ZVMI_NAS_RAT_ORDER_MAX 5u
#define ZVMI_NAS_ERR_SET_REFUSED 25u          /* a set the modem does not take now */
/* eDRX: set 0xC0 {0x10 u8 on, 0x11 u8 cycle, 0x12 u8 paging window, 0x13
 * u32 radio type, 0x14 u32 CIoT mode}; get 0xC1 {0x13, 0x14}, response
 * 0x10 u8 on, 0x11 u8 cycle, 0x12 u8 paging window. */
#define ZVMI_NAS_SET_EDRX_REQ 0xC0u
#define ZVMI_NAS_GET_EDRX_REQ 0xC1u
#define ZVMI_NAS_TLV_EDRX_ON 0x10u
#define ZVMI_NAS_TLV_EDRX_CYCLE 0x11u
#define ZVMI_NAS_TLV_EDRX_PTW 0x12u
#define ZVMI_NAS_TLV_EDRX_RADIO 0x13u
/* The bands in use: response 0x01 {u8 count, count x {u8 radio interface,
 * u16 band code, u16 channel}}; radio interface 5 UMTS, 8 LTE. */
#define ZVMI_NAS_GET_RF_BAND_INFO_REQ 0x31u
#define ZVMI_NAS_TLV_RF_BAND_INFO 0x01u
#define ZVMI_NAS_RF_BANDS_MAX 16u
#define ZVMI_NAS_RADIO_IF_UMTS 5u
#define ZVMI_NAS_RADIO_IF_LTE 8u
/* The serving system: response 0x10 optional u8 service status (0 none, 1
 * limited, 2 full), 0x11 optional data capabilities {u8 count, count x u8:
 * 1 GPRS, 5 WCDMA, 6 1x, 11 LTE}, 0x12 optional u8 roaming indicator (0
 * roaming, 1 home). */
#define ZVMI_NAS_GET_SERVING_SYSTEM_REQ 0x24u
#define ZVMI_NAS_TLV_SRV_STATUS 0x10u
#define ZVMI_NAS_TLV_DATA_CAPS 0x11u
#define ZVMI_NAS_TLV_ROAMING_IND 0x12u
#define ZVMI_NAS_DATA_CAPS_MAX 10u
#define ZVMI_NAS_TLV_EDRX_CIOT 0x14u
#define ZVMI_NAS_EDRX_RADIO_LTE 8u

#define ZVMI_NAS_SYS_INFO_IND 0x4Eu
#define ZVMI_NAS_SIG_INFO_IND 0x51u

/* Service statuses and domains. */
#define ZVMI_NAS_SRV_NONE 0u
#define ZVMI_NAS_SRV_LIMITED 1u
#define ZVMI_NAS_SRV_FULL 2u
#define ZVMI_NAS_DOMAIN_PS 2u
#define ZVMI_NAS_DOMAIN_CS_PS 3u
/* LTE CIoT modes. */
#define ZVMI_NAS_CIOT_M1 2u
#define ZVMI_NAS_CIOT_NB1 3u
