/*
 * Device management (service 0x02, IDL 1.75): the numbers of the messages
 * the power-saving-mode daemon exchanges with the modem. Included by
 * zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_DMS_SERVICE_ID 0x02u
#define ZVMI_DMS_IDL_MAJOR 1u
#define ZVMI_DMS_IDL_MINOR 75u
#define ZVMI_DMS_INSTANCE 0u

/* Requests (and their responses, of the same id). */
#define ZVMI_DMS_SET_EVENT_REPORT_REQ 0x03u   /* 0x10, 0x11: optional u8 report PSM status / configuration change */
#define ZVMI_DMS_GET_PSM_CONFIG_REQ 0x60u     /* empty; response 0x10..0x14 below */
#define ZVMI_DMS_PSM_READY_REQ 0x61u          /* 0x01: u32 status (1 ready, 0 refuse); 0x10: optional u32 duration */
#define ZVMI_DMS_SET_ACTIVE_TIME_REQ 0x66u    /* 0x01: u32 active time in seconds */
#define ZVMI_DMS_GET_CAPABILITY_REQ 0x6Au     /* 0x10: optional u32 capability asked; response 0x10: optional u32 */
/* Identity queries: empty requests; texts of at most ZVMI_DMS_TEXT_MAX characters. */
#define ZVMI_DMS_GET_MANUFACTURER_REQ 0x21u   /* response 0x01: text */
#define ZVMI_DMS_GET_MODEL_REQ 0x22u          /* response 0x01: text */
#define ZVMI_DMS_GET_REVISION_REQ 0x23u       /* response 0x01: text (firmware version) */
#define ZVMI_DMS_GET_MSISDN_REQ 0x24u         /* response 0x01: text */
#define ZVMI_DMS_GET_SERIALS_REQ 0x25u        /* response 0x10: optional text (ESN), 0x11: optional text (IMEI) */
#define ZVMI_DMS_GET_POWER_STATE_REQ 0x26u    /* response 0x01: {u8 power status, u8 battery level} */
#define ZVMI_DMS_GET_HW_REV_REQ 0x2Cu         /* response 0x01: text */
#define ZVMI_DMS_SET_OPERATING_MODE_REQ 0x2Eu /* 0x01: u8 mode (0 online, 1 low power) */
#define ZVMI_DMS_GET_SW_VERSION_REQ 0x51u     /* response 0x01: text; 0x10: optional image list; 0x11: optional text */
#define ZVMI_DMS_SET_APP_PRIORITY_REQ 0x6Bu   /* 0x01: u8 priority (0 or 1) */
#define ZVMI_DMS_GET_APP_PRIORITY_REQ 0x75u   /* response 0x10, 0x11: optional u8 priority, loaded state */
/* Indications. */
#define ZVMI_DMS_EVENT_REPORT_IND 0x01u       /* 0x10: optional u8 operating mode (0 online) */
#define ZVMI_DMS_PSM_STATUS_IND 0x62u         /* 0x01: u32 status; 0x10 reason, 0x11 updated time, 0x12 modem-only time: optional u32 */
#define ZVMI_DMS_PSM_CFG_CHANGE_IND 0x67u     /* 0x10: optional u8 enabled; 0x11, 0x12: optional timers */

/* TLVs. */
#define ZVMI_DMS_TLV_REPORT_PSM_STATUS 0x10u
#define ZVMI_DMS_TLV_REPORT_PSM_CFG 0x11u
#define ZVMI_DMS_TLV_PSM_ENABLED 0x10u        /* u8 */
#define ZVMI_DMS_TLV_PSM_THRESHOLD 0x11u      /* u32 seconds */
#define ZVMI_DMS_TLV_PSM_OOS_DURATION 0x12u   /* u32 seconds */
#define ZVMI_DMS_TLV_PSM_RANDOM_WINDOW 0x13u  /* u32 seconds */
#define ZVMI_DMS_TLV_PSM_BOOTUP_ADJUST 0x14u  /* u32 seconds (signed) */
#define ZVMI_DMS_TLV_PSM_ACTIVE_TIMER 0x15u   /* u32 seconds */
#define ZVMI_DMS_TLV_PSM_PERIODIC_TIMER 0x16u /* u32 seconds: the periodic update timer */
/* 0x66 besides the active time: optional 0x10 u8 PSM enabled, 0x11 u32
 * periodic update timer. */
#define ZVMI_DMS_TLV_SET_PSM_ENABLED 0x10u
#define ZVMI_DMS_TLV_SET_PERIODIC_TIMER 0x11u
#define ZVMI_DMS_TLV_READY_STATUS 0x01u
#define ZVMI_DMS_TLV_READY_DURATION 0x10u
#define ZVMI_DMS_TLV_ACTIVE_TIME 0x01u
#define ZVMI_DMS_TLV_CAPABILITY 0x10u
#define ZVMI_DMS_CAPABILITY_PSM_VERSION 2u
#define ZVMI_DMS_TLV_OPRT_MODE 0x10u
#define ZVMI_DMS_TLV_STATUS 0x01u
#define ZVMI_DMS_TLV_REASON 0x10u
#define ZVMI_DMS_TLV_UPDATED_TIME 0x11u
#define ZVMI_DMS_TLV_MODEM_ONLY_TIME 0x12u
#define ZVMI_DMS_TLV_CFG_ENABLED 0x10u
#define ZVMI_DMS_TLV_CFG_ACTIVE_TIMER 0x11u   /* u32 seconds */
#define ZVMI_DMS_TLV_CFG_PERIODIC_TIMER 0x12u /* u32 seconds */

#define ZVMI_DMS_TLV_TEXT 0x01u
#define ZVMI_DMS_TLV_ESN 0x10u
#define ZVMI_DMS_TLV_IMEI 0x11u
#define ZVMI_DMS_TLV_POWER_STATE 0x01u
/* Image list of 0x51: u8 count, then per image {u8 type, u8 count, characters}. */
#define ZVMI_DMS_TLV_IMAGE_LIST 0x10u
#define ZVMI_DMS_TLV_SW_VERSION_EXT 0x11u
#define ZVMI_DMS_IMAGE_TYPE_MODEM_BUILD 9u
#define ZVMI_DMS_IMAGES_MAX 8u
#define ZVMI_DMS_IMAGE_TEXT_MAX 64u
#define ZVMI_DMS_TLV_APP_PRIORITY 0x01u
#define ZVMI_DMS_TLV_OPERATING_MODE 0x01u
#define ZVMI_DMS_TLV_PRIORITY 0x10u
#define ZVMI_DMS_TLV_LOADED 0x11u
#define ZVMI_DMS_TEXT_MAX 128u

/* PSM statuses of 0x62. */
#define ZVMI_DMS_PSM_ENTERED 0u
#define ZVMI_DMS_PSM_REJECTED 1u
#define ZVMI_DMS_PSM_READY 2u
#define ZVMI_DMS_PSM_OOS 3u
#define ZVMI_DMS_PSM_LIMITED 4u
#define ZVMI_DMS_PSM_READY_AGAIN 5u
