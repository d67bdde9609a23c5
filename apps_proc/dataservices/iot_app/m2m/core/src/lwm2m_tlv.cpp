// TLV payloads: element headers, parsing into value records and writing
// them back.
#include <cstring>

#include "lwm2m_log.h"
#include "lwm2m_tlv.h"
#include "lwm2m_tlv_internal.h"
#include "lwm2m_utils.h"

namespace {

constexpr size_t kMaxValueLength = 0xFFFFFF;   // 24 bits of length field

// These types hold child records where the others hold a value, so the children union member may
// be read only after this test.
bool is_container(uint8_t type) {
    return type == LWM2M_TYPE_OBJECT_INSTANCE || type == LWM2M_TYPE_MULTIPLE_RESOURCE;
}

// Which element kinds may stand at a level: anything at the top, resources
// and multiple resources in an instance, resource instances in a multiple
// resource. The nesting so has at most three levels, whatever the bytes say.
constexpr uint8_t kAnyKind = 0x0F;
// Bit n stands for element kind n. The kind is a two-bit field, so there are four of them and
// kAnyKind admits all.
constexpr uint8_t kInInstance = 1u << LWM2M_TLV_RESOURCE | 1u << LWM2M_TLV_MULTIPLE_RESOURCE;
constexpr uint8_t kInMultiple = 1u << LWM2M_TLV_RESOURCE_INSTANCE;

// The value bytes of a record that is not a container; false for a type
// that has none. scratch holds numbers: the integer, float and object-link
// encoders of the TLV writer (lwm2m_tlv_encode_value).
bool value_bytes(const lwm2m_data_t &d, uint8_t scratch[8], const uint8_t **bytes, size_t *n) {
    // For strings and opaque data the result points into the record itself, for the rest into
    // scratch. It is therefore valid only as long as both of them live.
    switch (d.type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
        *bytes = d.value.buffer.data;
        *n = d.value.buffer.length;
        return true;
    case LWM2M_TYPE_INTEGER:
        *n = utils_int64ToOpaque(d.value.integer, scratch);
        break;
    case LWM2M_TYPE_FLOAT:
        *n = utils_float64ToOpaque(d.value.real, scratch);
        break;
    case LWM2M_TYPE_BOOLEAN:
        scratch[0] = d.value.boolean ? 1 : 0;
        *n = 1;
        break;
    case LWM2M_TYPE_OBJECT_LINK:
        // The link is written as 32 bits with the highest byte first: 0x00030001 becomes 00 03 00
        // 01.
        scratch[0] = uint8_t(d.value.objlink >> 24);
        scratch[1] = uint8_t(d.value.objlink >> 16);
        scratch[2] = uint8_t(d.value.objlink >> 8);
        scratch[3] = uint8_t(d.value.objlink);
        *n = 4;
        break;
    default:
        // A record without a writable type makes the whole serialisation fail; it is not left out
        // silently.
        return false;
    }
    *bytes = scratch;
    return true;
}

// Elements of buf at one level into records (null: only count them).
// Returns the count, or -1 when the level is refused.
int parse_level(const uint8_t *buf, size_t length, uint8_t allowed, lwm2m_data_t *records);

// One element's record; false when it is refused.
bool parse_element(const uint8_t *buf, uint8_t kind, uint16_t id, size_t vi, size_t vl, lwm2m_data_t &d) {
    d.id = id;
    if (kind == LWM2M_TLV_OBJECT_INSTANCE || kind == LWM2M_TLV_MULTIPLE_RESOURCE) {
        const uint8_t inner = kind == LWM2M_TLV_OBJECT_INSTANCE ? kInInstance : kInMultiple;
        d.type = kind == LWM2M_TLV_OBJECT_INSTANCE ? LWM2M_TYPE_OBJECT_INSTANCE : LWM2M_TYPE_MULTIPLE_RESOURCE;
        // The children are counted first to size the array. Zero is refused as well as -1, so a
        // container without a readable child fails the payload.
        const int n = parse_level(buf + vi, vl, inner, nullptr);
        if (n <= 0) return false;
        // The array is attached to the record before it is filled. Nothing is released here on
        // failure: tlv_parse frees the tree from the top.
        d.value.children.array = lwm2m_data_new(n);
        if (d.value.children.array == nullptr) return false;
        d.value.children.count = uint32_t(n);
        // A different count means that the second run stopped early, for instance because memory
        // ran out deeper down.
        return parse_level(buf + vi, vl, inner, d.value.children.array) == n;
    }
    lwm2m_data_encode_opaque(buf + vi, vl, &d);
    // A value carries no data type in TLV, so it is kept as raw bytes. The type read back tells
    // whether storing them worked.
    return d.type == LWM2M_TYPE_OPAQUE;
}

// Runs in two modes over the same bytes: without records it checks and counts, with records it
// fills them. The array must have room for the count that the first mode returned.
int parse_level(const uint8_t *buf, size_t length, uint8_t allowed, lwm2m_data_t *records) {
    int count = 0;
    size_t pos = 0;
    for (;;) {
        uint8_t kind;
        uint16_t id;
        size_t vi, vl;
        const size_t n = lwm2m_decode_TLV(buf + pos, length - pos, &kind, &id, &vi, &vl);
        if (n == 0) break;   // end, or a malformed tail that is left unread
        // Checked before any descent, which is what bounds the recursion.
        if ((allowed & (1u << kind)) == 0) return -1;
        if (records != nullptr) {
            // Counting also descends into containers, so a forbidden kind at any depth is found
            // before the top array is allocated.
            if (!parse_element(buf + pos, kind, id, vi, vl, records[count])) return -1;
        } else if ((kind == LWM2M_TLV_OBJECT_INSTANCE || kind == LWM2M_TLV_MULTIPLE_RESOURCE) &&
                   parse_level(buf + pos + vi, vl, kind == LWM2M_TLV_OBJECT_INSTANCE ? kInInstance : kInMultiple,
                               nullptr) <= 0) {
            return -1;
        }
        count++;
        pos += n;
    }
    return count;
}

// Writes the records at out; the bytes written, 0 on failure.
size_t write_records(uint8_t *out, int count, const lwm2m_data_t *records, bool is_ri) {
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
        const lwm2m_data_t &d = records[i];
        if (is_container(d.type)) {
            // Children of a multiple resource are always resource instances. An object instance
            // passes the caller's flag on to its children.
            const bool child_ri = d.type == LWM2M_TYPE_MULTIPLE_RESOURCE ? true : is_ri;
            const int n = int(d.value.children.count);
            // The header comes before the value and its size depends on the value's length, so the
            // children are measured before they are written. Zero from prv_getLength means
            // failure, which is why an empty container is told apart by n.
            const size_t inner = n == 0 ? 0 : prv_getLength(n, d.value.children.array, child_ri);
            if (n != 0 && inner == 0) return 0;
            pos += prv_createHeader(out + pos, false, d.type, d.id, inner);
            if (n != 0 && write_records(out + pos, n, d.value.children.array, child_ri) != inner) return 0;
            pos += inner;
            continue;
        }
        uint8_t scratch[8];
        const uint8_t *bytes = nullptr;
        size_t vl = 0;
        if (!value_bytes(d, scratch, &bytes, &vl)) return 0;
        pos += prv_createHeader(out + pos, is_ri, d.type, d.id, vl);
        if (vl > 0) std::memcpy(out + pos, bytes, vl);
        pos += vl;
    }
    return pos;
}

}  // namespace

// The thresholds must match those in prv_createHeader, because the output buffer is sized from
// this result. An id of 300 with a value of 300 bytes takes 3 + 2 = 5 bytes.
size_t prv_getHeaderLength(uint16_t id, size_t value_length) {
    size_t n = id > 0xFF ? 3 : 2;
    if (value_length > 0xFFFF)
        n += 3;
    else if (value_length > 0xFF)
        n += 2;
    else if (value_length > 7)
        n += 1;
    return n;
}

size_t prv_createHeader(uint8_t *buffer, bool is_resource_instance, uint8_t data_type, uint16_t id,
                        size_t value_length) {
    if (buffer == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return 0;
    }
    uint8_t kind = LWM2M_TLV_RESOURCE;
    // The flag takes precedence over the data type. write_records therefore passes false for
    // containers, which would otherwise be marked as resource instances.
    if (is_resource_instance)
        kind = LWM2M_TLV_RESOURCE_INSTANCE;
    else if (data_type == LWM2M_TYPE_OBJECT || data_type == LWM2M_TYPE_OBJECT_INSTANCE)
        kind = LWM2M_TLV_OBJECT_INSTANCE;
    else if (data_type == LWM2M_TYPE_MULTIPLE_RESOURCE)
        kind = LWM2M_TLV_MULTIPLE_RESOURCE;
    size_t pos = 1;
    buffer[0] = uint8_t(kind << 6);
    if (id > 0xFF) {
        buffer[0] |= 0x20;
        buffer[pos++] = uint8_t(id >> 8);
    }
    buffer[pos++] = uint8_t(id);
    // Up to 7 the length fits in the low three bits of the first byte. Above that, bits 3 and 4
    // give the number of length bytes that follow the id.
    if (value_length <= 7) {
        buffer[0] |= uint8_t(value_length);
    } else {
        const size_t bytes = value_length <= 0xFF ? 1 : value_length <= 0xFFFF ? 2 : 3;
        buffer[0] |= uint8_t(bytes << 3);
        // Highest byte first. An id of 300 and a length of 300 set 0x20 and 0x10 in the first
        // byte, followed by 01 2C 01 2C.
        for (size_t i = bytes; i-- > 0;) buffer[pos++] = uint8_t(value_length >> (8 * i));
    }
    return pos;
}

// Walks the records just as write_records does, so that both arrive at the same total. Zero stands
// for no records as well as for one that cannot be written.
size_t prv_getLength(int count, const lwm2m_data_t *records, bool is_resource_instance) {
    if (count <= 0 || records == nullptr) return 0;
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        const lwm2m_data_t &d = records[i];
        size_t vl = 0;
        if (is_container(d.type)) {
            const bool child_ri = d.type == LWM2M_TYPE_MULTIPLE_RESOURCE ? true : is_resource_instance;
            if (d.value.children.count != 0) {
                vl = prv_getLength(int(d.value.children.count), d.value.children.array, child_ri);
                if (vl == 0) return 0;
            }
        } else {
            uint8_t scratch[8];
            const uint8_t *bytes;
            if (!value_bytes(d, scratch, &bytes, &vl)) return 0;
        }
        // A longer value would not fit the three length bytes, and its upper bits would be lost in
        // the header. The limit holds for the summed children of a container too.
        if (vl > kMaxValueLength) return 0;
        total += prv_getHeaderLength(d.id, vl) + vl;
    }
    return total;
}

extern "C" {

// Reads one element header and returns the size of the whole element, or 0 when it is incomplete.
// The outputs are written only on success. For C8 0A 09 the kind is 3, the id 10 and the value
// length 9, so 12 bytes must be present.
size_t lwm2m_decode_TLV(const uint8_t *buffer, size_t length, uint8_t *kind, uint16_t *id,
                        size_t *value_index, size_t *value_length) {
    if (buffer == nullptr || length < 2) return 0;
    const uint8_t b0 = buffer[0];
    const size_t id_bytes = (b0 & 0x20) ? 2 : 1;
    const size_t len_bytes = (b0 >> 3) & 3;
    const size_t header = 1 + id_bytes + len_bytes;
    // This comes before the id and length bytes are read, and it also keeps the subtraction in the
    // value check below from wrapping.
    if (length < header) return 0;
    uint16_t the_id = buffer[1];
    if (id_bytes == 2) the_id = uint16_t(the_id << 8 | buffer[2]);
    size_t vl = b0 & 7;
    if (len_bytes != 0) {
        // With a separate length field the low three bits of the first byte do not count.
        vl = 0;
        for (size_t i = 0; i < len_bytes; i++) vl = vl << 8 | buffer[1 + id_bytes + i];
    }
    if (vl > length - header) return 0;
    *kind = uint8_t(b0 >> 6);
    *id = the_id;
    *value_index = header;
    *value_length = vl;
    return header + vl;
}

// Returns the number of top-level records, which the caller then owns. Null, empty or refused
// input and lack of memory all give 0 with a null array. Complete elements in front of a malformed
// tail are still delivered.
int tlv_parse(const uint8_t *buffer, size_t length, lwm2m_data_t **records) {
    if (records == nullptr) return 0;
    *records = nullptr;
    if (buffer == nullptr) return 0;
    // Counted first, so the array is made once and a refused payload never
    // allocates more than what it frees.
    const int n = parse_level(buffer, length, kAnyKind, nullptr);
    if (n <= 0) return 0;
    lwm2m_data_t *out = lwm2m_data_new(n);
    if (out == nullptr) return 0;
    if (parse_level(buffer, length, kAnyKind, out) != n) {
        // The records may be only partly filled at this point; they are released together with the
        // array.
        lwm2m_data_free(n, out);
        return 0;
    }
    *records = out;
    return n;
}

// Measures, allocates exactly that much and writes. On success the caller owns the buffer, which
// comes from lwm2m_malloc; otherwise the result is 0 and the buffer null.
int tlv_serialize(int is_resource_instance, int count, const lwm2m_data_t *records, uint8_t **buffer) {
    if (buffer == nullptr) return 0;
    *buffer = nullptr;
    const size_t total = prv_getLength(count, records, is_resource_instance != 0);
    // The length is returned as an int, so a larger total is refused before anything is allocated.
    if (total == 0 || total > size_t(INT32_MAX)) return 0;
    auto *out = static_cast<uint8_t *>(lwm2m_malloc(total));
    if (out == nullptr) return 0;
    // The written size has to equal the measured one; otherwise the buffer is discarded and not
    // handed out half filled.
    if (write_records(out, count, records, is_resource_instance != 0) != total) {
        lwm2m_free(out);
        return 0;
    }
    *buffer = out;
    return int(total);
}

}  // extern "C"
