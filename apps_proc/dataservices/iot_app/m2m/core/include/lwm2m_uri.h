/*
 * LwM2M URIs: the object, instance, resource and resource instance a
 * request or a text path names, and their conversions.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Presence bits of `flag`; presence is hierarchical. */
#define LWM2M_URI_HAS_OBJECT 0x01u
#define LWM2M_URI_HAS_INSTANCE 0x02u
#define LWM2M_URI_HAS_RESOURCE 0x04u
#define LWM2M_URI_HAS_RES_INSTANCE 0x08u
/* Kind bits: a request on the root, the registration interface ("rd"), the
 * bootstrap-finish path ("bs"). A device-management path has none. */
#define LWM2M_URI_KIND_ROOT 0x10u
#define LWM2M_URI_KIND_REGISTRATION 0x20u
#define LWM2M_URI_KIND_BOOTSTRAP 0x40u
#define LWM2M_URI_KIND_MASK 0x70u

/* Ids are meaningful only with their presence bit, zero otherwise. */
typedef struct lwm2m_uri_t {
    uint32_t flag;
    uint16_t objectId;
    uint16_t instanceId;
    uint16_t resourceId;
    uint16_t resourceInstanceId;
} lwm2m_uri_t;

/* URI depth as uri_toString gives it. */
#define LWM2M_URI_DEPTH_NONE 0
#define LWM2M_URI_DEPTH_OBJECT 1
#define LWM2M_URI_DEPTH_INSTANCE 2
#define LWM2M_URI_DEPTH_RESOURCE 3

/* A whole decimal segment, 0..65535; -1 for a null pointer, a character
 * other than a digit, or a larger value. An empty segment gives 0. */
int32_t uri_getNumber(const uint8_t *bytes, size_t length);

/* A request's Uri-Path list as a new heap URI (lwm2m_free), or null when
 * the path is invalid or memory ran out. alt_path is the context's
 * alternate path ("/" and its name) or null. */
lwm2m_uri_t *uri_decode(const char *alt_path, const coap_multi_option *path);

/* A text path ("/3/0/1") into *uri (zeroed first): the characters used,
 * 0 on any error. */
size_t lwm2m_stringToUri(const char *text, size_t length, lwm2m_uri_t *uri);

/* The path of uri (null: the root) with a trailing "/", not terminated:
 * the characters written, or -1 when it does not fit. The resource
 * instance is not printed. */
int uri_toString(const lwm2m_uri_t *uri, uint8_t *buffer, size_t length, uint8_t *depth);

#ifdef __cplusplus
}
#endif
