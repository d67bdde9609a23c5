/*
 * Platform information (device 0x2000139): the board this chip sits on, as
 * the boot chain left it in the driver framework's global context record
 * "DAL_PLATFORM_INFO".
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORMINFO_RECORD_NAME "DAL_PLATFORM_INFO"

/* Board types of this system. */
#define PLATFORMINFO_TYPE_CDP 0x1u
#define PLATFORMINFO_TYPE_QRD 0xBu
#define PLATFORMINFO_TYPE_IDP 0x22u

/* Byte 0 of the flags word: the chip serves an external host. */
#define PLATFORMINFO_FLAG_EXTERNAL_HOST 0x1u

typedef struct platforminfo_info {
    uint32_t type;
    uint32_t version;
    uint32_t subtype;
    uint32_t flags;
} platforminfo_info;

/* The global-context record's data, after its header: the info and the
 * number of key-value pairs that follow it. */
typedef struct platforminfo_record {
    platforminfo_info info;
    uint32_t pair_count;
} platforminfo_record;
typedef struct platforminfo_pair {
    uint32_t key;
    uint32_t value;
} platforminfo_pair;

typedef struct dal_platforminfo_interface {
    dal_interface base;
    dal_result (*get_platform)(dal_device_handle h, uint32_t *type);                  /* 10 */
    dal_result (*get_platform_info)(dal_device_handle h, platforminfo_info *info);    /* 11 */
    dal_result (*get_key_value)(dal_device_handle h, uint32_t key, uint32_t *value);  /* 12 */
    dal_result (*reserved13)(dal_device_handle h);                                    /* 13 */
    dal_result (*reserved14)(dal_device_handle h);                                    /* 14 */
} dal_platforminfo_interface;

extern const dal_driver_info dal_platforminfo_driver_info;

/* Each 0; -1 for a null out pointer (and a key the record does not hold). */
dal_result platforminfo_get_platform(dal_device_handle h, uint32_t *type);
dal_result platforminfo_get_platform_info(dal_device_handle h, platforminfo_info *info);
dal_result platforminfo_get_key_value(dal_device_handle h, uint32_t key, uint32_t *value);

#ifdef __cplusplus
}
#endif
