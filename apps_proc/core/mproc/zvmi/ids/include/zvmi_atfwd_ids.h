/*
 * Numbers of the modem's AT-forwarding service (0x08, IDL 1.6), shared by
 * the image's daemon and the modem stand-in's service; each side encodes
 * and decodes with its own code.
 *
 * Wire layout (all little-endian):
 *   0x25 register request: TLV 0x01 {u8 count, count x {u8 abort flag,
 *        u8 length, name}}; optional TLV 0x10 u8 (1: the client takes
 *        extended parameters). Response: result; optional TLV 0x10 u8 (1:
 *        extended parameters will be sent).
 *   0x27 deregister request: TLV 0x01 {u8 count, count x {u8 length, name}}.
 *   0x22 response request: TLV 0x01 {u32 handle, u8 result (0 ERROR, 1 OK),
 *        u8 piece type, u16 length, text}.
 *   0x24 URC request: TLV 0x01 {u8 piece type, u8 length, text}.
 *   0x26 forwarded-command indication: TLV 0x01 {u32 handle, u32 op, u8
 *        length, name}; optional TLV 0x10 {u8 length, parameters} or TLV
 *        0x1A {u16 length, parameters}: NUL-terminated strings, an empty
 *        string last.
 */
#pragma once

#define ZVMI_ATFWD_SERVICE_ID 0x08u
#define ZVMI_ATFWD_IDL_MAJOR 1u
#define ZVMI_ATFWD_IDL_MINOR 6u
#define ZVMI_ATFWD_MAX_MSG_LEN 4101u

/* Requests (and their responses). */
#define ZVMI_ATFWD_RESET_REQ 0x00u
#define ZVMI_ATFWD_INDICATION_REG_REQ 0x20u
#define ZVMI_ATFWD_RESP_AT_CMD_REQ 0x22u
#define ZVMI_ATFWD_SEND_AT_URC_REQ 0x24u
#define ZVMI_ATFWD_REG_AT_CMD_REQ 0x25u
#define ZVMI_ATFWD_DEREG_AT_CMD_REQ 0x27u
/* Indications. */
#define ZVMI_ATFWD_ABORT_IND 0x21u
#define ZVMI_ATFWD_OTHER_IND 0x23u
#define ZVMI_ATFWD_AT_CMD_IND 0x26u
#define ZVMI_ATFWD_VENDOR_IND 0xFFu

/* TLVs. */
#define ZVMI_ATFWD_TLV_MAIN 0x01u          /* the mandatory TLV of each message */
#define ZVMI_ATFWD_TLV_EXT 0x10u           /* register: extended parameters offered / agreed */
#define ZVMI_ATFWD_TLV_PARAMS 0x10u        /* indication 0x26: parameters */
#define ZVMI_ATFWD_TLV_EXT_PARAMS 0x1Au    /* indication 0x26: extended parameters */
#define ZVMI_ATFWD_TLV_BLOB 0x10u          /* indications 0x21, 0x23, 0xFF */

/* Limits. */
#define ZVMI_ATFWD_MAX_NAMES 20u
#define ZVMI_ATFWD_NAME_MAX 20u
#define ZVMI_ATFWD_RESP_TEXT_MAX 100u
#define ZVMI_ATFWD_URC_TEXT_MAX 64u
#define ZVMI_ATFWD_PARAMS_MAX 100u
#define ZVMI_ATFWD_EXT_PARAMS_MAX 1500u
#define ZVMI_ATFWD_BLOB_MAX 4096u

/* Piece types of responses and URCs. */
#define ZVMI_ATFWD_PIECE_FIRST 0u
#define ZVMI_ATFWD_PIECE_LAST 1u
#define ZVMI_ATFWD_PIECE_MIDDLE 2u
#define ZVMI_ATFWD_PIECE_COMPLETE 3u

/* Operation bits of a forwarded command: name, "=", "?", arguments. */
#define ZVMI_ATFWD_OP_NA 1u
#define ZVMI_ATFWD_OP_EQ 2u
#define ZVMI_ATFWD_OP_QU 4u
#define ZVMI_ATFWD_OP_AR 8u
