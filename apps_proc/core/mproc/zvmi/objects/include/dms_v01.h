/*
 * Device management (service 0x02, IDL 1.75): the C structures of the
 * power-saving-mode and identity messages, for its clients. Numbers shared with the
 * modem are in zvmi_dms_ids.h.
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

/* Gives clients the in-memory form of the device-management messages, while the macro here obtains
   the service object that goes with them, asking for it by the IDL version and object library
   version the client was compiled against. A client fills a request structure and reads back a
   response or indication structure. Responses begin with the common result, which is to be checked
   before the values behind it. A value that may be absent is preceded by its own valid byte, so an
   absent value and a value of zero stay distinct. */
#define DMS_V01_SERVICE_OBJECT() \
    zvmi_dms_get_service_object(ZVMI_DMS_IDL_MAJOR, ZVMI_DMS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

/* Request 0x60: empty. */
typedef struct dms_empty_msg_v01 {
    /* Standard C has no structure without members, so this byte gives the empty message a size of
       1 in both C and C++; it carries no data. */
    char unused;
} dms_empty_msg_v01;

/* Responses 0x03, 0x61 and 0x66. */
typedef struct dms_resp_msg_v01 {
    zvmi_response_type resp;
} dms_resp_msg_v01;

/* Request 0x03. */
typedef struct dms_set_event_report_req_msg_v01 {
    /* Each setting has its own flag: valid 1 with value 0 states a zero, while valid 0 leaves the
       setting out. Zero the structure before filling it, because an automatic variable starts with
       indeterminate flag bytes. */
    uint8_t report_psm_status_valid;
    uint8_t report_psm_status;
    uint8_t report_psm_cfg_change_valid;
    uint8_t report_psm_cfg_change;
} dms_set_event_report_req_msg_v01;

/* Response 0x60. */
typedef struct dms_get_psm_config_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t psm_enabled_valid;
    uint8_t psm_enabled;
    uint8_t threshold_valid;
    uint32_t threshold;
    uint8_t oos_duration_valid;
    uint32_t oos_duration;
    uint8_t randomization_window_valid;
    uint32_t randomization_window;
    uint8_t bootup_adjustment_valid;
    /* Signed, unlike the other durations and timers here, so a negative adjustment must not be
       read through an unsigned type. */
    int32_t bootup_adjustment;
    uint8_t active_timer_valid;
    uint32_t active_timer;
    uint8_t periodic_timer_valid;
    uint32_t periodic_timer;
} dms_get_psm_config_resp_msg_v01;

/* Request 0x61. */
typedef struct dms_psm_ready_req_msg_v01 {
    uint32_t status;
    uint8_t duration_valid;
    uint32_t duration;
} dms_psm_ready_req_msg_v01;

/* Request 0x66. */
typedef struct dms_set_active_time_req_msg_v01 {
    /* This field has no valid flag, so it belongs to every request and must be set even when only
       the optional fields below are of interest. */
    uint32_t active_time;
    uint8_t psm_enabled_valid;
    uint8_t psm_enabled;
    uint8_t periodic_timer_valid;
    uint32_t periodic_timer;
} dms_set_active_time_req_msg_v01;

/* Request and response 0x6A. */
typedef struct dms_get_capability_req_msg_v01 {
    uint8_t capability_valid;
    uint32_t capability;
} dms_get_capability_req_msg_v01;
typedef struct dms_get_capability_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t value_valid;
    uint32_t value;
} dms_get_capability_resp_msg_v01;

/* Indication 0x01. */
typedef struct dms_event_report_ind_msg_v01 {
    uint8_t operating_mode_valid;
    uint8_t operating_mode;
} dms_event_report_ind_msg_v01;

/* Indication 0x62. */
typedef struct dms_psm_status_ind_msg_v01 {
    uint32_t status;
    uint8_t reason_valid;
    uint32_t reason;
    uint8_t updated_time_valid;
    uint32_t updated_time;
    uint8_t modem_only_time_valid;
    uint32_t modem_only_time;
} dms_psm_status_ind_msg_v01;

/* Indication 0x67. */
typedef struct dms_psm_cfg_change_ind_msg_v01 {
    uint8_t psm_enabled_valid;
    uint8_t psm_enabled;
    uint8_t active_timer_valid;
    uint32_t active_timer;          /* seconds */
    uint8_t periodic_timer_valid;
    uint32_t periodic_timer;        /* seconds: the periodic update timer */
} dms_psm_cfg_change_ind_msg_v01;

/* Responses 0x21, 0x22, 0x23, 0x24 and 0x2C: one text. */
typedef struct dms_text_resp_msg_v01 {
    zvmi_response_type resp;
    /* Neither a valid flag nor a length goes with the text, so only resp tells whether the request
       succeeded. The extra byte leaves room for a terminator after a text of the maximum length. */
    char text[ZVMI_DMS_TEXT_MAX + 1];
} dms_text_resp_msg_v01;

/* Response 0x25. */
typedef struct dms_get_serials_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t esn_valid;
    char esn[ZVMI_DMS_TEXT_MAX + 1];
    uint8_t imei_valid;
    char imei[ZVMI_DMS_TEXT_MAX + 1];
} dms_get_serials_resp_msg_v01;

/* Response 0x26: {power status, battery level}. */
typedef struct dms_get_power_state_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t power_state[2];
} dms_get_power_state_resp_msg_v01;

/* Response 0x51. */
typedef struct dms_image_v01 {
    uint8_t type;
    char text[ZVMI_DMS_IMAGE_TEXT_MAX + 1];
} dms_image_v01;
typedef struct dms_get_sw_version_resp_msg_v01 {
    zvmi_response_type resp;
    char sw_version[ZVMI_DMS_TEXT_MAX + 1];
    uint8_t images_valid;
    /* Number of entries in use in images; it counts elements, not bytes, and must not exceed
       ZVMI_DMS_IMAGES_MAX. Read it only when images_valid is set. */
    uint32_t images_len;
    dms_image_v01 images[ZVMI_DMS_IMAGES_MAX];
    uint8_t sw_version_ext_valid;
    char sw_version_ext[ZVMI_DMS_TEXT_MAX + 1];
} dms_get_sw_version_resp_msg_v01;

/* Request 0x2E: the radio's operating mode. */
typedef struct dms_set_operating_mode_req_msg_v01 {
    uint8_t operating_mode;   /* 0 online, 1 low power */
} dms_set_operating_mode_req_msg_v01;

/* Request 0x6B. */
typedef struct dms_set_app_priority_req_msg_v01 {
    uint8_t priority;
} dms_set_app_priority_req_msg_v01;

/* Response 0x75. */
typedef struct dms_get_app_priority_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t priority_valid;
    uint8_t priority;
    uint8_t loaded_valid;
    uint8_t loaded;
} dms_get_app_priority_resp_msg_v01;

#ifdef __cplusplus
/* These checks stop a C++ build when a member is added, reordered or resized. Here the 8-byte
   result is followed by three single bytes at 8, 9 and 10, one byte of padding, and threshold at
   12; the five aligned 32-bit values with their flags then end at 56. */
static_assert(sizeof(dms_get_psm_config_resp_msg_v01) == 56);
static_assert(sizeof(dms_image_v01) == 66);
static_assert(offsetof(dms_get_psm_config_resp_msg_v01, threshold) == 12);
static_assert(offsetof(dms_get_psm_config_resp_msg_v01, bootup_adjustment) == 36);
static_assert(sizeof(dms_psm_ready_req_msg_v01) == 12);
static_assert(sizeof(dms_get_capability_resp_msg_v01) == 16);
static_assert(sizeof(dms_psm_status_ind_msg_v01) == 28);
static_assert(sizeof(dms_psm_cfg_change_ind_msg_v01) == 16);
static_assert(offsetof(dms_psm_status_ind_msg_v01, modem_only_time) == 24);
#endif

#ifdef __cplusplus
}
#endif
