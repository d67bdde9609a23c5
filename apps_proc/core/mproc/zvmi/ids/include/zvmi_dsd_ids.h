/*
 * Data-system determination (service 0x2A, IDL 1.23): the system status
 * query and its indication. Included by zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_DSD_SERVICE_ID 0x2Au
#define ZVMI_DSD_IDL_MAJOR 1u
#define ZVMI_DSD_IDL_MINOR 23u
#define ZVMI_DSD_INSTANCE 0u

/* The system in use: TLV 0x10 optional {u32 radio, u32 sub-mode}, absent
 * while no system is available. */
#define ZVMI_DSD_TLV_SYSTEM 0x10u
#define ZVMI_DSD_SYSTEM_LEN 8u

/* System status: empty request; response with the system TLV. */
#define ZVMI_DSD_GET_SYSTEM_STATUS_REQ 0x24u
/* Indication registration: no TLV the modem needs. */
#define ZVMI_DSD_INDICATION_REGISTER_REQ 0x25u
/* Indication: the system TLV, when the system changes to an available one. */
#define ZVMI_DSD_SYSTEM_STATUS_IND 0x26u

/* Radios and LTE sub-modes. */
#define ZVMI_DSD_RADIO_WCDMA 1u
#define ZVMI_DSD_RADIO_GSM 2u
#define ZVMI_DSD_RADIO_LTE 3u
#define ZVMI_DSD_LTE_SUB_M1 0x1000u
#define ZVMI_DSD_LTE_SUB_NB1 0x2000u
