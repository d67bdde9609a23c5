/*
 * SIM (service 0x0B, IDL 1.58): the numbers of the transparent-file read.
 * Included by zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_UIM_SERVICE_ID 0x0Bu
#define ZVMI_UIM_IDL_MAJOR 1u
#define ZVMI_UIM_IDL_MINOR 58u
#define ZVMI_UIM_INSTANCE 0u

/* Read of a transparent elementary file. Request: 0x01 session {u8 session
 * type, u8 count, application id bytes}, 0x02 file {u16 file id, u8 count,
 * path bytes (16-bit file ids, low byte first)}, 0x03 {u16 offset, u16
 * length; 0 reads to the end}. Response: 0x10 optional {u8 SW1, u8 SW2},
 * 0x11 optional {u16 count, content bytes}. */
#define ZVMI_UIM_READ_TRANSPARENT_REQ 0x20u
#define ZVMI_UIM_TLV_SESSION 0x01u
#define ZVMI_UIM_TLV_FILE 0x02u
#define ZVMI_UIM_TLV_READ 0x03u
#define ZVMI_UIM_TLV_CARD_RESULT 0x10u
#define ZVMI_UIM_TLV_CONTENT 0x11u
#define ZVMI_UIM_AID_MAX 32u
#define ZVMI_UIM_PATH_MAX 10u
#define ZVMI_UIM_CONTENT_MAX 512u

/* Card status. Request: 0x10 optional u8 (1: the extended list).
 * Response: 0x10 optional {u8 count, count x {u8 application type, u8
 * application state}}, the card's applications in order; 0x11 optional
 * {u8 count, count x u8 PIN1 state}, the same applications' PIN1 (0
 * unknown, 1 enabled and not verified, 2 verified, 3 disabled, 4 blocked,
 * 5 permanently blocked). */
#define ZVMI_UIM_GET_CARD_STATUS_REQ 0x2Fu
#define ZVMI_UIM_TLV_CARD_STATUS_EXT 0x10u
#define ZVMI_UIM_TLV_CARD_APPS 0x10u
#define ZVMI_UIM_TLV_CARD_PIN1 0x11u
#define ZVMI_UIM_APPS_MAX 8u
#define ZVMI_UIM_APP_SIM 1u
#define ZVMI_UIM_APP_USIM 2u
#define ZVMI_UIM_APP_STATE_READY 7u

/* Card power: down 0x30 and up 0x31. Request: 0x01 u8 slot (1 the first);
 * power up also 0x10 optional u8 (1: leave hot-swap detection off). The
 * response carries the result only. A card powered down lists no
 * applications in its status. */
#define ZVMI_UIM_POWER_DOWN_REQ 0x30u
#define ZVMI_UIM_POWER_UP_REQ 0x31u
#define ZVMI_UIM_TLV_SLOT 0x01u
#define ZVMI_UIM_TLV_IGNORE_HOT_SWAP 0x10u
#define ZVMI_UIM_SLOT_1 1u

/* Session types. */
#define ZVMI_UIM_SESSION_PRIMARY_GW 0u
#define ZVMI_UIM_SESSION_CARD_SLOT_1 6u

/* Files read. */
#define ZVMI_UIM_FILE_ICCID 0x2FE2u   /* under 3F00 */
#define ZVMI_UIM_FILE_IMSI 0x6F07u    /* under 3F00 7FFF */
