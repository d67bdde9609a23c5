/*
 * Short-message service (service 0x05, IDL 1.25): the numbers of the
 * messages the device application and the LwM2M client exchange with the
 * modem. Included by zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_WMS_SERVICE_ID 0x05u
#define ZVMI_WMS_IDL_MAJOR 1u
#define ZVMI_WMS_IDL_MINOR 25u
#define ZVMI_WMS_INSTANCE 0u

/* Requests (and their responses, of the same id). */
#define ZVMI_WMS_SET_EVENT_REPORT_REQ 0x01u   /* 0x10: optional u8 report mobile-terminated messages */
#define ZVMI_WMS_RAW_SEND_REQ 0x20u           /* 0x01: raw message; response 0x10: optional u16 message reference */
#define ZVMI_WMS_RAW_READ_REQ 0x22u           /* 0x01: {u8 storage type, u32 index}; 0x10: optional u8 mode;
                                                 response 0x01: {u8 tag, u8 format, u16 length, bytes} */
#define ZVMI_WMS_DELETE_REQ 0x24u             /* 0x01: u8 storage type; 0x10: optional u32 index;
                                                 0x11: optional u8 tag; 0x12: optional u8 mode */
#define ZVMI_WMS_SET_ROUTES_REQ 0x32u         /* 0x01: {u16 count, count x {u8 type, u8 class, u8 storage, u8 action}} */
#define ZVMI_WMS_GET_SMSC_ADDRESS_REQ 0x34u   /* no TLVs; response 0x01: optional address characters */
#define ZVMI_WMS_SET_SMSC_ADDRESS_REQ 0x35u   /* 0x01: address characters */
#define ZVMI_WMS_SEND_ACK_REQ 0x37u           /* 0x01: {u32 transaction id, u8 protocol, u8 success} */
/* Indications. */
#define ZVMI_WMS_EVENT_REPORT_IND 0x01u       /* 0x10: optional stored message {u8 storage type, u32 index};
                                                 0x12: optional u8 mode; 0x11: optional transfer-route message
                                                 {u8 ack indicator, u32 transaction id, u8 format, u16 length, bytes};
                                                 0x13: optional u8 on IMS */

/* TLVs. */
#define ZVMI_WMS_TLV_REPORT_MT 0x10u
#define ZVMI_WMS_TLV_RAW_MESSAGE 0x01u      /* {u8 format, u16 length, bytes} */
#define ZVMI_WMS_TLV_MESSAGE_REF 0x10u
#define ZVMI_WMS_TLV_STORAGE_INDEX 0x01u    /* {u8 storage type, u32 index} */
#define ZVMI_WMS_TLV_MODE 0x10u
#define ZVMI_WMS_TLV_READ_MESSAGE 0x01u     /* {u8 tag, u8 format, u16 length, bytes} */
#define ZVMI_WMS_TLV_STORAGE_TYPE 0x01u
#define ZVMI_WMS_TLV_DELETE_INDEX 0x10u
#define ZVMI_WMS_TLV_DELETE_TAG 0x11u
#define ZVMI_WMS_TLV_DELETE_MODE 0x12u
#define ZVMI_WMS_TLV_ROUTES 0x01u
#define ZVMI_WMS_TLV_ACK 0x01u
#define ZVMI_WMS_TLV_SMSC_ADDRESS 0x01u     /* the characters without terminator: an optional '+' and digits */
#define ZVMI_WMS_TLV_IND_STORED 0x10u
#define ZVMI_WMS_TLV_IND_ROUTED 0x11u
#define ZVMI_WMS_TLV_IND_MODE 0x12u
#define ZVMI_WMS_TLV_IND_ON_IMS 0x13u

/* Values. */
#define ZVMI_WMS_STORAGE_CARD 0u
#define ZVMI_WMS_STORAGE_NV 1u
#define ZVMI_WMS_FORMAT_CDMA 0u
#define ZVMI_WMS_FORMAT_GW_PP 6u
#define ZVMI_WMS_TAG_MT_READ 0u
#define ZVMI_WMS_TAG_MT_NOT_READ 1u
#define ZVMI_WMS_ACTION_DISCARD 0u
#define ZVMI_WMS_ACTION_STORE_NOTIFY 1u
#define ZVMI_WMS_ACTION_TRANSFER_ONLY 2u
#define ZVMI_WMS_ACTION_TRANSFER_ACK 3u
#define ZVMI_WMS_CLASSES 6u
#define ZVMI_WMS_RAW_MAX 255u
#define ZVMI_WMS_SMSC_ADDRESS_MAX 21u
/* Errors. */
#define ZVMI_WMS_ERR_INVALID_INDEX 0x30u
#define ZVMI_WMS_ERR_STORE_FULL 0x31u
