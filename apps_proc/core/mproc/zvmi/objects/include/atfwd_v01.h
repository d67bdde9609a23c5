/*
 * AT-command forwarding (service 0x08, IDL 1.6): the C structures of its
 * messages. Numbers shared with the modem are in zvmi_atfwd_ids.h.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_atfwd_ids.h"
#include "zvmi_idl.h"
#include "zvmi_service_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATFWD_V01_SERVICE_OBJECT() \
    zvmi_atfwd_get_service_object(ZVMI_ATFWD_IDL_MAJOR, ZVMI_ATFWD_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

/* One name of a register request. */
typedef struct atfwd_reg_entry_v01 {
    uint8_t abort_flag;
    char name[ZVMI_ATFWD_NAME_MAX + 1];
} atfwd_reg_entry_v01;

/* Request 0x25. */
typedef struct atfwd_reg_req_v01 {
    uint32_t count;
    atfwd_reg_entry_v01 cmds[ZVMI_ATFWD_MAX_NAMES];
    uint8_t ext_valid;
    uint8_t ext;
} atfwd_reg_req_v01;

/* Response 0x25. */
typedef struct atfwd_reg_resp_v01 {
    zvmi_response_type resp;
    uint8_t ext_valid;
    uint8_t ext;
} atfwd_reg_resp_v01;

/* One name of a deregister request. */
typedef struct atfwd_dereg_entry_v01 {
    char name[ZVMI_ATFWD_NAME_MAX + 1];
} atfwd_dereg_entry_v01;

/* Request 0x27. */
typedef struct atfwd_dereg_req_v01 {
    uint32_t count;
    atfwd_dereg_entry_v01 cmds[ZVMI_ATFWD_MAX_NAMES];
} atfwd_dereg_req_v01;

/* Request 0x22: one piece of the final response. */
typedef struct atfwd_resp_req_v01 {
    uint32_t handle;
    int32_t result;   /* 0 ERROR, 1 OK; one byte on the wire */
    uint8_t piece;
    char text[ZVMI_ATFWD_RESP_TEXT_MAX + 1];
} atfwd_resp_req_v01;

/* Request 0x24: one piece of an unsolicited result. */
typedef struct atfwd_urc_req_v01 {
    uint8_t piece;
    char text[ZVMI_ATFWD_URC_TEXT_MAX + 1];
} atfwd_urc_req_v01;

/* Responses 0x22, 0x24 and 0x27. */
typedef struct atfwd_resp_v01 {
    zvmi_response_type resp;
} atfwd_resp_v01;

/* Indication 0x26. The parameter arrays hold one byte more than the wire
 * may carry, so that a decoded field always ends in a NUL. */
typedef struct atfwd_cmd_ind_v01 {
    uint32_t handle;
    uint32_t op;
    char name[ZVMI_ATFWD_NAME_MAX + 1];
    uint8_t params_valid;
    uint32_t params_len;
    uint8_t params[ZVMI_ATFWD_PARAMS_MAX + 1];
    uint8_t ext_params_valid;
    uint32_t ext_params_len;
    uint8_t ext_params[ZVMI_ATFWD_EXT_PARAMS_MAX + 1];
} atfwd_cmd_ind_v01;

/* Indications 0x21, 0x23 and 0xFF. */
typedef struct atfwd_blob_ind_v01 {
    uint8_t blob_valid;
    uint32_t blob_len;
    uint8_t blob[ZVMI_ATFWD_BLOB_MAX];
} atfwd_blob_ind_v01;

#ifdef __cplusplus
static_assert(sizeof(atfwd_reg_entry_v01) == 22);
static_assert(offsetof(atfwd_reg_req_v01, cmds) == 4);
static_assert(offsetof(atfwd_reg_req_v01, ext_valid) == 444);
static_assert(offsetof(atfwd_reg_req_v01, ext) == 445);
static_assert(offsetof(atfwd_reg_resp_v01, ext) == 9);
static_assert(sizeof(atfwd_dereg_entry_v01) == 21);
static_assert(sizeof(atfwd_dereg_req_v01) == 424);
static_assert(offsetof(atfwd_resp_req_v01, piece) == 8);
static_assert(offsetof(atfwd_resp_req_v01, text) == 9);
static_assert(offsetof(atfwd_urc_req_v01, text) == 1);
static_assert(offsetof(atfwd_cmd_ind_v01, name) == 8);
static_assert(sizeof(atfwd_resp_req_v01) == 112);
static_assert(sizeof(atfwd_urc_req_v01) == 66);
static_assert(offsetof(atfwd_cmd_ind_v01, params_valid) == 29);
static_assert(offsetof(atfwd_cmd_ind_v01, params_len) == 32);
static_assert(offsetof(atfwd_cmd_ind_v01, params) == 36);
static_assert(offsetof(atfwd_cmd_ind_v01, ext_params_valid) == 137);
static_assert(offsetof(atfwd_cmd_ind_v01, ext_params_len) == 140);
static_assert(offsetof(atfwd_cmd_ind_v01, ext_params) == 144);
static_assert(offsetof(atfwd_blob_ind_v01, blob) == 8);
#endif

#ifdef __cplusplus
}
#endif
