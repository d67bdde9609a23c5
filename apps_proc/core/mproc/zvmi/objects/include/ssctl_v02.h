/*
 * Subsystem control (service 0x2B, IDL 2.5): the C structures of its
 * messages, for its client and its service. Numbers shared with the modem
 * are in zvmi_service_ids.h.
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

#define SSCTL_V02_SERVICE_OBJECT() \
    ssctl_get_service_object(ZVMI_SSCTL_IDL_MAJOR, ZVMI_SSCTL_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

/* Requests 0x20, 0x21, 0x22 and 0x24, and every indication: empty. */
typedef struct ssctl_empty_msg_v02 {
    char unused;
} ssctl_empty_msg_v02;

/* Responses 0x20, 0x21, 0x23 and 0x24. */
typedef struct ssctl_resp_msg_v02 {
    zvmi_response_type resp;
} ssctl_resp_msg_v02;

/* Response 0x22. */
typedef struct ssctl_get_failure_reason_resp_msg_v02 {
    zvmi_response_type resp;
    uint8_t error_details_valid;
    uint32_t error_details_len;
    char error_details[ZVMI_SSCTL_FAILURE_REASON_MAX];
    uint8_t extra_valid;
    uint32_t extra_len;
    uint8_t extra[ZVMI_SSCTL_FAILURE_EXTRA_MAX];
} ssctl_get_failure_reason_resp_msg_v02;

/* Request 0x23. */
typedef struct ssctl_subsys_event_req_msg_v02 {
    uint32_t subsys_name_len;
    char subsys_name[ZVMI_SSCTL_SUBSYS_NAME_MAX];
    uint32_t event;
    uint8_t evt_driven_valid;
    uint32_t evt_driven;
} ssctl_subsys_event_req_msg_v02;

#ifdef __cplusplus
static_assert(sizeof(ssctl_resp_msg_v02) == 8);
static_assert(sizeof(ssctl_get_failure_reason_resp_msg_v02) == 368);
static_assert(offsetof(ssctl_get_failure_reason_resp_msg_v02, error_details) == 16);
static_assert(offsetof(ssctl_get_failure_reason_resp_msg_v02, extra) == 112);
static_assert(sizeof(ssctl_subsys_event_req_msg_v02) == 32);
static_assert(offsetof(ssctl_subsys_event_req_msg_v02, event) == 20);
static_assert(offsetof(ssctl_subsys_event_req_msg_v02, evt_driven) == 28);
#endif

#ifdef __cplusplus
}
#endif
