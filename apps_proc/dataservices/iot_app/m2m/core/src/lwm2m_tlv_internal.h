// Header pieces of the TLV codec, shared with its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_data.h"

// The element header for a record of data_type with this id and value
// length, written at buffer: its length (2 to 6), 0 on a null buffer.
size_t prv_createHeader(uint8_t *buffer, bool is_resource_instance, uint8_t data_type, uint16_t id,
                        size_t value_length);
// The bytes a header for this id and value length takes.
size_t prv_getHeaderLength(uint16_t id, size_t value_length);
// The serialised length of the records, 0 when one cannot be written.
size_t prv_getLength(int count, const lwm2m_data_t *records, bool is_resource_instance);
