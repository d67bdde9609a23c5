/*
 * Debug-trace control (service 0x33, IDL 1.1): the C structures of its
 * messages. Numbers shared with the modem are in zvmi_service_ids.h.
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

#define ZVDSS_CTRL_V01_SERVICE_OBJECT()                                                  \
    zvdss_ctrl_get_service_object(ZVMI_ZVDSS_CTRL_IDL_MAJOR, ZVMI_ZVDSS_CTRL_IDL_MINOR, \
                                  ZVMI_OBJECT_LIBRARY_VERSION)

/* Requests 0x20, 0x24, 0x26 and 0x2B. */
typedef struct zvdss_ctrl_empty_req_v01 {
    char unused;
} zvdss_ctrl_empty_req_v01;

/* Requests 0x21, 0x22, 0x25, 0x27, 0x2C and 0x2D. */
typedef struct zvdss_ctrl_u32_req_v01 {
    uint32_t value;
} zvdss_ctrl_u32_req_v01;

/* Requests 0x23, 0x28 and 0x2A: {entity, state}, {event, state},
 * {address, value}. */
typedef struct zvdss_ctrl_pair_req_v01 {
    uint32_t first;
    uint32_t second;
} zvdss_ctrl_pair_req_v01;

/* Request 0x29. */
typedef struct zvdss_ctrl_rpm_events_req_v01 {
    uint32_t destination;
    uint8_t group;
    uint64_t mask;
} zvdss_ctrl_rpm_events_req_v01;

/* Requests 0x2E and 0x2F. */
typedef struct zvdss_ctrl_text_req_v01 {
    char text[ZVMI_ZVDSS_CTRL_TEXT_MAX + 1];
} zvdss_ctrl_text_req_v01;

/* Responses of the set requests. */
typedef struct zvdss_ctrl_resp_v01 {
    zvmi_response_type resp;
} zvdss_ctrl_resp_v01;

/* Responses 0x20, 0x22, 0x27 and 0x2B. */
typedef struct zvdss_ctrl_u32_resp_v01 {
    zvmi_response_type resp;
    uint8_t value_valid;
    uint32_t value;
} zvdss_ctrl_u32_resp_v01;

/* Response 0x24. */
typedef struct zvdss_ctrl_entities_resp_v01 {
    zvmi_response_type resp;
    uint8_t words_valid;
    uint32_t words[ZVMI_ZVDSS_CTRL_ENTITY_WORDS];
} zvdss_ctrl_entities_resp_v01;

/* Response 0x26. */
typedef struct zvdss_ctrl_tag_resp_v01 {
    zvmi_response_type resp;
    uint8_t tag_valid;
    char tag[ZVMI_ZVDSS_CTRL_TAG_LEN + 1];
} zvdss_ctrl_tag_resp_v01;

/* Response 0x2E. */
typedef struct zvdss_ctrl_text_resp_v01 {
    zvmi_response_type resp;
    uint8_t text_valid;
    char text[ZVMI_ZVDSS_CTRL_TEXT_MAX + 1];
} zvdss_ctrl_text_resp_v01;

#ifdef __cplusplus
static_assert(sizeof(zvdss_ctrl_pair_req_v01) == 8);
static_assert(offsetof(zvdss_ctrl_rpm_events_req_v01, group) == 4);
static_assert(offsetof(zvdss_ctrl_rpm_events_req_v01, mask) == 8);
static_assert(sizeof(zvdss_ctrl_rpm_events_req_v01) == 16);
static_assert(sizeof(zvdss_ctrl_text_req_v01) == 129);
static_assert(offsetof(zvdss_ctrl_u32_resp_v01, value_valid) == 8);
static_assert(offsetof(zvdss_ctrl_u32_resp_v01, value) == 12);
static_assert(offsetof(zvdss_ctrl_entities_resp_v01, words) == 12);
static_assert(sizeof(zvdss_ctrl_entities_resp_v01) == 44);
static_assert(offsetof(zvdss_ctrl_tag_resp_v01, tag) == 9);
static_assert(offsetof(zvdss_ctrl_text_resp_v01, text) == 9);
#endif

#ifdef __cplusplus
}
#endif
