/*
 * The LwM2M TLV payload format (content format 11542): element bytes to
 * trees of value records and back.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_data.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element kinds, bits 7-6 of an element's first byte. */
#define LWM2M_TLV_OBJECT_INSTANCE 0
#define LWM2M_TLV_RESOURCE_INSTANCE 1
#define LWM2M_TLV_MULTIPLE_RESOURCE 2
#define LWM2M_TLV_RESOURCE 3

/* One element's header at the start of buffer: its kind, id, where its
 * value starts and how long it is. Returns the element's whole length, or 0
 * when the buffer is shorter than 2 bytes, the header or the element. */
size_t lwm2m_decode_TLV(const uint8_t *buffer, size_t length, uint8_t *kind, uint16_t *id,
                        size_t *value_index, size_t *value_length);

/* Elements into a new record array (*records, lwm2m_data_free): object
 * instances (2) hold resources and multiple resources, multiple resources
 * (3) hold resource instances; values become opaque records (5) with the
 * element's bytes. Decoding stops at the first element that cannot be
 * decoded; the count decoded. 0 (and no records) when an instance or
 * multiple resource is empty or holds a kind it cannot hold, or on no
 * memory. */
int tlv_parse(const uint8_t *buffer, size_t length, lwm2m_data_t **records);

/* The records as TLV in a new buffer (*buffer, lwm2m_free); the length, or
 * 0 (and no buffer) on a type outside 2..9 or a value longer than 24 bits
 * can say. With is_resource_instance values are written as resource
 * instances. */
int tlv_serialize(int is_resource_instance, int count, const lwm2m_data_t *records, uint8_t **buffer);

#ifdef __cplusplus
}
#endif
