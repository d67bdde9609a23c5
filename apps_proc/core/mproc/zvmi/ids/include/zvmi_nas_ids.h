/*
 * Network access (service 0x03, IDL 1.317): the numbers of the system and
 * signal information queries. Included by zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_NAS_SERVICE_ID 0x03u
#define ZVMI_NAS_IDL_MAJOR 1u
#define ZVMI_NAS_IDL_MINOR 317u
#define ZVMI_NAS_INSTANCE 0u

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
