/*
 * Remote file get and put (service 0x15, IDL 1.2): the C structures of its
 * two messages, for its clients. Numbers shared with the modem are in
 * zvmi_efs_ids.h.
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

#define EFS_GET_PUT_V01_SERVICE_OBJECT() \
    zvmi_efs_get_put_get_service_object(ZVMI_EFS_IDL_MAJOR, ZVMI_EFS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

/* Request 0x21: the path (length with its terminating zero) and the bytes wanted. */
typedef struct efs_get_req_msg_v01 {
    uint32_t path_len;
    char path[ZVMI_EFS_PATH_MAX];
    uint8_t size_valid;
    uint32_t size;
} efs_get_req_msg_v01;

/* Response 0x21. */
typedef struct efs_get_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t efs_errno_valid;
    int32_t efs_errno;
    uint8_t data_valid;
    uint32_t data_len;
    uint8_t data[ZVMI_EFS_DATA_MAX];
} efs_get_resp_msg_v01;

/* Request 0x20. */
typedef struct efs_put_req_msg_v01 {
    uint32_t path_len;
    char path[ZVMI_EFS_PATH_MAX];
    uint32_t data_len;
    uint8_t data[ZVMI_EFS_DATA_MAX];
    uint32_t oflag;
    uint32_t mode;
} efs_put_req_msg_v01;

/* Response 0x20. */
typedef struct efs_put_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t efs_errno_valid;
    int32_t efs_errno;
} efs_put_resp_msg_v01;

#ifdef __cplusplus
}

static_assert(sizeof(efs_get_req_msg_v01) == 1036 && offsetof(efs_get_req_msg_v01, size_valid) == 1028 &&
              offsetof(efs_get_req_msg_v01, size) == 1032);
static_assert(sizeof(efs_get_resp_msg_v01) == 32792 && offsetof(efs_get_resp_msg_v01, efs_errno_valid) == 8 &&
              offsetof(efs_get_resp_msg_v01, efs_errno) == 12 && offsetof(efs_get_resp_msg_v01, data_valid) == 16 &&
              offsetof(efs_get_resp_msg_v01, data_len) == 20 && offsetof(efs_get_resp_msg_v01, data) == 24);
static_assert(sizeof(efs_put_req_msg_v01) == 33808 && offsetof(efs_put_req_msg_v01, data_len) == 1028 &&
              offsetof(efs_put_req_msg_v01, data) == 1032 && offsetof(efs_put_req_msg_v01, oflag) == 33800 &&
              offsetof(efs_put_req_msg_v01, mode) == 33804);
static_assert(sizeof(efs_put_resp_msg_v01) == 16 && offsetof(efs_put_resp_msg_v01, efs_errno) == 12);
#endif
