// The engine's table side: service-object queries, message look-up through
// the parent chain, descriptor parsing, the common type table and the
// message header.
#include <string.h>

#include "byteorder.h"
#include "zvmi_idl_internal.h"

namespace zvmi_idl {

namespace {

// The common result aggregate: a 2-byte enumeration at 0, one at 4.
constexpr uint8_t kResultFields[] = {ZVMI_IDL_T_ENUM16, 0, ZVMI_IDL_T_ENUM16, 4, ZVMI_IDL_FIELD_END};
// Entry 0 is what a field descriptor reaches with type index 0 in this table.
const zvmi_idl_type_table_entry kCommonTypes[] = {{sizeof(zvmi_response_type), kResultFields}};

// Binary search over the half-open range lo to hi, so the table must be sorted by id. With three
// entries and the last id wanted, mid is 1, lo becomes 2, and mid 2 matches. With n at 0 the table
// pointer is not touched.
const zvmi_idl_service_message_table_entry *search(const zvmi_idl_service_message_table_entry *table, uint32_t n,
                                                   uint16_t id) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (table[mid].message_id == id) return &table[mid];
        if (table[mid].message_id < id) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

// The version is tested first, so the parent field is read only in objects of version 5 or later,
// which define it.
bool has_parent(const zvmi_idl_service_object *svc) {
    return svc->library_version >= 5 && svc->parent_service_obj != nullptr;
}

const zvmi_idl_type_table_object *referenced(const zvmi_idl_type_table_object *t, uint32_t idx) {
    if (t == nullptr) return nullptr;
    // A table without a reference list can name only itself, as index 0. With a list, the index is
    // used unchecked and must lie within it.
    if (t->p_referenced_tables == nullptr) return idx == 0 ? t : nullptr;
    return t->p_referenced_tables[idx];
}

}  // namespace

// The pieces follow one another with no lengths between them, so each flag decides where the next
// piece starts. Bytes 50 08 10 04 are a variable array of 1-byte integers at offset 8, maximum 16,
// with its count 4 bytes back, at offset 4.
field parse_field(const uint8_t *&p) {
    field f;
    f.flags = *p++;
    if (f.has(ZVMI_IDL_F_SECOND_BYTE)) {
        f.flags |= uint32_t(*p++) << 8;
        // The bit announcing a third byte lies in the second, so it can be tested only after that
        // one is merged in.
        if (f.has(ZVMI_IDL_F_THIRD_BYTE)) f.flags |= uint32_t(*p++) << 16;
    }
    f.offset = *p++;
    if (f.has(ZVMI_IDL_F_OFFSET_16)) {
        f.offset |= uint32_t(*p++) << 8;
    } else if (f.has(ZVMI_IDL_F_OFFSET_24)) {
        f.offset |= uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16;
        p += 2;
    }
    if (f.has(ZVMI_IDL_F_ARRAY)) {
        f.max = *p++;
        if (f.has(ZVMI_IDL_F_SZ_IS_16) || f.has(ZVMI_IDL_F_SZ_IS_32)) f.max |= uint32_t(*p++) << 8;
        if (f.has(ZVMI_IDL_F_SZ_IS_32)) p += 2;   // only the low 16 bits are used
    }
    // Strings have no count field in C, so their descriptors carry no such byte even with the
    // variable-length flag set.
    if (f.has(ZVMI_IDL_F_VAR_LEN) && !f.string()) f.count_back = *p++;
    if (f.type() == ZVMI_IDL_T_AGGREGATE) {
        // The second byte is shared: its high half tops up the type index, its low half is the
        // table. Bytes 05 21 give type 0x205 in table 1.
        f.type_idx = uint16_t(p[0] | (p[1] >> 4) << 8);
        f.table_idx = p[1] & 0xF;
        p += 2;
    }
    if (f.has(ZVMI_IDL_F_RANGE_CHECK)) {
        f.range_idx = le32_get(p);
        p += 4;
    }
    return f;
}

// The low 4 bits change meaning with bit 6. Byte 82 is the last TLV, mandatory, type 2; bytes C4
// 10 are the last TLV, optional, type 0x10, with its valid flag 4 bytes before the field.
tlv_entry parse_tlv(const uint8_t *&p) {
    tlv_entry t{};
    const uint8_t b = *p++;
    t.last = (b & ZVMI_IDL_TLV_LAST) != 0;
    t.optional = (b & ZVMI_IDL_TLV_OPTIONAL) != 0;
    if (t.optional) {
        t.type = *p++;
        t.valid_back = b & 0xF;
    } else {
        t.type = b & 0xF;
    }
    t.f = parse_field(p);
    return t;
}

int32_t check_service(const zvmi_idl_service_object *svc) {
    if (svc == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    if (svc->library_version < 1 || svc->library_version > 6) return ZVMI_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
    return 0;
}

// Looks in the service itself first and then in its parent, so the service's own entry wins when
// both define an id. msg_type is used as an index and must already be known to be at most 2.
int32_t find_message(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id, message *out) {
    for (const zvmi_idl_service_object *s = svc; s != nullptr; s = has_parent(s) ? s->parent_service_obj : nullptr) {
        const zvmi_idl_service_message_table_entry *e = search(s->msgid_to_msg[msg_type], s->n_msgs[msg_type], msg_id);
        if (e == nullptr) continue;
        // A reference of 0x1003 means entry 3 of referenced table 1. That table, not the service's
        // own, is handed back, because the message's aggregates resolve in it.
        const zvmi_idl_type_table_object *t = referenced(s->p_type_table, e->message_ref >> 12);
        const uint32_t idx = e->message_ref & 0xFFFu;
        // A reference outside the tables ends the search with the not-found code; the parent is
        // not tried.
        if (t == nullptr || idx >= t->n_messages) return ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND;
        *out = {&t->p_messages[idx], t, e->max_msg_len};
        return 0;
    }
    return ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND;
}

// Sets *owner only on success. Callers need it to resolve aggregates nested in the returned type.
const zvmi_idl_type_table_entry *aggregate_type(const zvmi_idl_type_table_object *t, const field &f,
                                                const zvmi_idl_type_table_object **owner) {
    const zvmi_idl_type_table_object *o = referenced(t, f.table_idx);
    if (o == nullptr || f.type_idx >= o->n_types) return nullptr;
    *owner = o;
    return &o->p_types[f.type_idx];
}

}  // namespace zvmi_idl

using namespace zvmi_idl;

extern "C" {

// One type and no messages. The null reference list makes index 0 resolve to this table itself.
const zvmi_idl_type_table_object zvmi_idl_common_type_table = {1, 0, 1, kCommonTypes, nullptr, nullptr, nullptr};

// Writes single bytes, so the result is little-endian on every processor and out needs no
// alignment: message id 0x0123 goes out as 23 01.
void zvmi_msg_header_encode(const zvmi_msg_header *h, uint8_t out[ZVMI_HEADER_LEN]) {
    out[0] = h->control;
    out[1] = uint8_t(h->txn_id);
    out[2] = uint8_t(h->txn_id >> 8);
    out[3] = uint8_t(h->msg_id);
    out[4] = uint8_t(h->msg_id >> 8);
    out[5] = uint8_t(h->length);
    out[6] = uint8_t(h->length >> 8);
}

// Takes the fields as they come; comparing length with the bytes actually received is left to the
// caller.
void zvmi_msg_header_decode(const uint8_t in[ZVMI_HEADER_LEN], zvmi_msg_header *h) {
    h->control = in[0];
    h->txn_id = uint16_t(in[1] | in[2] << 8);
    h->msg_id = uint16_t(in[3] | in[4] << 8);
    h->length = uint16_t(in[5] | in[6] << 8);
}

int32_t zvmi_idl_get_idl_version(const zvmi_idl_service_object *svc, uint32_t *out) {
    if (out == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    const int32_t rc = check_service(svc);
    // Like the other queries here, this writes *out only on success, so a caller's earlier value
    // survives an error.
    if (rc == 0) *out = svc->idl_version;
    return rc;
}

int32_t zvmi_idl_get_service_id(const zvmi_idl_service_object *svc, uint32_t *out) {
    if (out == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    const int32_t rc = check_service(svc);
    if (rc == 0) *out = svc->service_id;
    return rc;
}

int32_t zvmi_idl_get_max_service_len(const zvmi_idl_service_object *svc, uint32_t *out) {
    if (out == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    const int32_t rc = check_service(svc);
    if (rc == 0) *out = svc->max_msg_len;
    return rc;
}

int32_t zvmi_idl_get_idl_minor_version(const zvmi_idl_service_object *svc, uint32_t *out) {
    if (out == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    const int32_t rc = check_service(svc);
    if (rc != 0) return rc;
    // Older objects do not define the minor version, so they get -50 instead of a read of that
    // field.
    if (svc->library_version < 5) return ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION;
    *out = svc->idl_minor_version;
    return 0;
}

int32_t zvmi_idl_get_message_c_struct_len(const zvmi_idl_service_object *svc, uint32_t msg_type,
                                          uint16_t msg_id, uint32_t *out) {
    // The type is checked before the look-up because find_message indexes with it.
    if (svc == nullptr || out == nullptr || msg_type > ZVMI_IDL_INDICATION) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    int32_t rc = check_service(svc);
    message m{};
    if (rc == 0) rc = find_message(svc, msg_type, msg_id, &m);
    if (rc == 0) *out = m.entry->c_struct_sz;
    return rc;
}

int32_t zvmi_idl_get_max_message_len(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                     uint32_t *out) {
    if (svc == nullptr || out == nullptr || msg_type > ZVMI_IDL_INDICATION) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    int32_t rc = check_service(svc);
    message m{};
    if (rc == 0) rc = find_message(svc, msg_type, msg_id, &m);
    // This is the figure stored in the service's table, not one worked out from the descriptors.
    if (rc == 0) *out = m.max_len;
    return rc;
}

int32_t zvmi_idl_get_max_c_struct_len(const zvmi_idl_service_object *svc, uint32_t *out) {
    if (out == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    const int32_t rc = check_service(svc);
    if (rc != 0) return rc;
    uint32_t largest = 0;
    for (const zvmi_idl_service_object *s = svc; s != nullptr; s = has_parent(s) ? s->parent_service_obj : nullptr) {
        const zvmi_idl_type_table_object *t = s->p_type_table;
        if (t == nullptr) continue;
        // Widened before adding, since three 16-bit counts can pass 65535. The cap on the next
        // line keeps the loop inside p_messages when the services list more messages than the
        // table has entries.
        uint32_t n = uint32_t(s->n_msgs[0]) + s->n_msgs[1] + s->n_msgs[2];
        if (n > t->n_messages) n = t->n_messages;
        for (uint32_t i = 0; i < n; ++i)
            if (t->p_messages[i].c_struct_sz > largest) largest = t->p_messages[i].c_struct_sz;
    }
    *out = largest;
    return 0;
}

// The length byte 4 covers the two 16-bit values. Result 1 with error 3 gives 02 04 00 01 00 03
// 00.
int32_t zvmi_svc_hdr_encode(uint16_t result, uint16_t error, void *buf, uint32_t size) {
    if (buf == nullptr || size < 7) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    const uint8_t tlv[7] = {ZVMI_RESULT_TLV, 4, 0, uint8_t(result), uint8_t(result >> 8), uint8_t(error),
                            uint8_t(error >> 8)};
    memcpy(buf, tlv, sizeof tlv);
    return 0;
}

// Three bytes of TLV header and four of value, the same 7 that zvmi_svc_hdr_encode demands as the
// least size.
uint32_t zvmi_svc_hdr_len(void) { return 7; }

}  // extern "C"

extern "C" int32_t zvmi_idl_set_parent_service_object(zvmi_idl_service_object *svc,
                                                       const zvmi_idl_service_object *parent) {
    if (svc == nullptr || parent == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    if (svc->library_version < 5 || parent->library_version < 5) return ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION;
    // A parent with a parent would make a chain; an object as its own parent
    // a loop that a lookup of a missing id would follow for ever.
    if (has_parent(parent) || parent == svc) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    if (svc->library_version > 6 || parent->library_version > 6) return ZVMI_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
    // Only the pointer is kept, replacing any earlier parent, so the parent object must live as
    // long as svc is used.
    svc->parent_service_obj = parent;
    return ZVMI_IDL_LIB_NO_ERR;
}
