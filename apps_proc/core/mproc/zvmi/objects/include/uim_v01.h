/*
 * SIM (service 0x0B, IDL 1.58): the C structures of the transparent-file
 * read. Numbers shared with the modem are in zvmi_uim_ids.h.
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

/* Passes the IDL and object library versions this header was compiled with, so caller and library
   can be matched at run time. */
#define UIM_V01_SERVICE_OBJECT() \
    zvmi_uim_get_service_object(ZVMI_UIM_IDL_MAJOR, ZVMI_UIM_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

typedef struct uim_session_v01 {
    uint8_t session_type;
    /* Count of bytes used in aid, at most ZVMI_UIM_AID_MAX; the array itself has a fixed size. */
    uint32_t aid_len;
    uint8_t aid[ZVMI_UIM_AID_MAX];
} uim_session_v01;

typedef struct uim_file_v01 {
    uint16_t file_id;
    uint32_t path_len;
    uint8_t path[ZVMI_UIM_PATH_MAX];
} uim_file_v01;

typedef struct uim_read_v01 {
    /* Both fields are 16 bits wide, so neither an offset nor a length above 65535 can be
       expressed. */
    uint16_t offset;
    uint16_t length;
} uim_read_v01;

/* Request 0x20. */
typedef struct uim_read_transparent_req_msg_v01 {
    uim_session_v01 session;
    uim_file_v01 file;
    uim_read_v01 read;
} uim_read_transparent_req_msg_v01;

/* Response 0x20. */
typedef struct uim_read_transparent_resp_msg_v01 {
    zvmi_response_type resp;
    /* Covers both bytes of card_result; content has its own flag, so check each before reading its
       field. */
    uint8_t card_result_valid;
    uint8_t card_result[2];
    uint8_t content_valid;
    uint32_t content_len;
    uint8_t content[ZVMI_UIM_CONTENT_MAX];
} uim_read_transparent_resp_msg_v01;

/* Request 0x2F. */
typedef struct uim_get_card_status_req_msg_v01 {
    uint8_t extended_valid;
    uint8_t extended;
} uim_get_card_status_req_msg_v01;

/* Response 0x2F. */
typedef struct uim_app_v01 {
    uint8_t type;
    uint8_t state;
} uim_app_v01;
typedef struct uim_get_card_status_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t apps_valid;
    uint32_t apps_len;
    uim_app_v01 apps[ZVMI_UIM_APPS_MAX];
    uint8_t pin1_valid;
    /* Counted separately from apps_len, though both arrays share the bound ZVMI_UIM_APPS_MAX. */
    uint32_t pin1_len;
    uint8_t pin1[ZVMI_UIM_APPS_MAX];
} uim_get_card_status_resp_msg_v01;

/* Requests 0x30 (slot) and 0x31 (slot, optional hot-swap flag); both
 * answer the result only. */
typedef struct uim_power_req_msg_v01 {
    uint8_t slot;
    /* Applies to request 0x31 only; 0x30 uses just the slot. */
    uint8_t ignore_hot_swap_valid;
    uint8_t ignore_hot_swap;
} uim_power_req_msg_v01;
typedef struct uim_power_resp_msg_v01 {
    zvmi_response_type resp;
} uim_power_resp_msg_v01;

#ifdef __cplusplus
static_assert(sizeof(uim_session_v01) == 40);
static_assert(sizeof(uim_file_v01) == 20);
/* The 8-byte result, card_result_valid, two card_result bytes and content_valid fill offsets 0 to
   11; content_len takes 12 to 15, so content starts at 16 without padding. */
static_assert(offsetof(uim_read_transparent_resp_msg_v01, content) == 16);
}
#endif
