// The engine's pieces shared by its files: table look-ups and the parsed
// form of a field descriptor.
#pragma once

#include <stdint.h>

#include "zvmi_idl.h"

namespace zvmi_idl {

// A field descriptor, parsed.
struct field {
    uint32_t flags = 0;
    uint32_t offset = 0;
    uint32_t max = 0;            // arrays and strings
    uint32_t count_back = 0;     // variable arrays: distance back to the u32 count
    uint16_t type_idx = 0;       // aggregates
    uint8_t table_idx = 0;
    uint32_t range_idx = 0;

    uint32_t type() const { return flags & ZVMI_IDL_F_TYPE_MASK; }
    bool has(uint32_t bit) const { return (flags & bit) != 0; }
    bool string() const { return type() == ZVMI_IDL_T_STRING || has(ZVMI_IDL_F_WIDE_STRING); }
};

// Parses the descriptor at p and moves p past it.
field parse_field(const uint8_t *&p);

// A TLV entry of a message's TLV list, parsed.
struct tlv_entry {
    uint8_t type;
    bool optional;
    bool last;
    uint32_t valid_back;   // optional: distance back from the field to its valid flag
    field f;
};

// Parses the TLV entry at p and moves p past it.
tlv_entry parse_tlv(const uint8_t *&p);

// A message found in a service object (or a parent): its table entry and
// the type-table object its references resolve in.
struct message {
    const zvmi_idl_message_table_entry *entry;
    const zvmi_idl_type_table_object *table;
    uint16_t max_len;
};

int32_t check_service(const zvmi_idl_service_object *svc);
// 0 with *out, or -43.
int32_t find_message(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id, message *out);
// The type-table object a field's aggregate lives in, and its entry; null
// when the tables do not hold it.
const zvmi_idl_type_table_entry *aggregate_type(const zvmi_idl_type_table_object *t, const field &f,
                                                const zvmi_idl_type_table_object **owner);

}  // namespace zvmi_idl
