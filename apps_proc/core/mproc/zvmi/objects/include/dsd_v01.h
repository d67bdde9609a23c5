/*
 * Data-system determination (service 0x2A, IDL 1.23): the C structures of
 * the system status query and indication. Numbers shared with the modem
 * are in zvmi_dsd_ids.h.
 */
#pragma once

#include <stdint.h>

#include "zvmi_idl.h"
#include "zvmi_service_ids.h"
#include "zvmi_service_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSD_V01_SERVICE_OBJECT() \
    zvmi_dsd_get_service_object(ZVMI_DSD_IDL_MAJOR, ZVMI_DSD_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

typedef struct dsd_empty_msg_v01 {
    char unused;
} dsd_empty_msg_v01;

typedef struct dsd_system_v01 {
    uint32_t radio;
    uint32_t sub_mode;
} dsd_system_v01;

/* Responses 0x24 (with the system) and 0x25 (result only). */
typedef struct dsd_get_system_status_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t system_valid;
    dsd_system_v01 system;
} dsd_get_system_status_resp_msg_v01;

typedef struct dsd_result_resp_msg_v01 {
    zvmi_response_type resp;
} dsd_result_resp_msg_v01;

/* Indication 0x26. */
typedef struct dsd_system_status_ind_msg_v01 {
    uint8_t system_valid;
    dsd_system_v01 system;
} dsd_system_status_ind_msg_v01;

#ifdef __cplusplus
}
#endif
