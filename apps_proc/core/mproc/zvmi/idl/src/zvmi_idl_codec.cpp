// The table-driven encoder and decoder: one pass over the descriptors and
// the data, no heap. Every read and write of the C structure is checked
// against its length, every byte of the wire against the buffer.
#include <string.h>

#include "byteorder.h"
#include "zvmi_idl_internal.h"

namespace zvmi_idl {

namespace {

// Shared answer for whatever does not fit: a short buffer, a TLV whose length disagrees with its
// contents, a field outside the C structure, or an aggregate the tables do not hold.
constexpr int32_t kBad = ZVMI_IDL_LIB_LENGTH_INCONSISTENCY;

// The C structure a call works on.
struct cstruct {
    // The encoder keeps its const input here through a cast and only reads from it; the decoder
    // writes through it.
    uint8_t *base;
    uint32_t len;
    // Tests n bytes at p against both ends. The lower test matters because valid flags and count
    // fields are found by stepping back from a field, which could land before base. The sum is
    // 64-bit, so a large n cannot wrap round: with len 16, p at 12 holds 4 bytes but not 5.
    bool holds(const uint8_t *p, uint64_t n) const {
        return p >= base && uint64_t(p - base) + n <= len;
    }
};

// The type number is the power of two: type 0 gives 1 byte, type 2 gives 4, type 3 gives 8.
uint32_t int_size(uint32_t type) { return 1u << type; }   // types 0-3

// Bytes one element takes in C; 0 when the tables do not say.
uint32_t c_size(const field &f, const zvmi_idl_type_table_object *t) {
    // The wide flag outranks the type bits, so it has to be tested before the switch; wire_size
    // keeps the same order.
    if (f.has(ZVMI_IDL_F_WIDE_STRING)) return 2;
    switch (f.type()) {
    case ZVMI_IDL_T_ENUM8:
    case ZVMI_IDL_T_ENUM16: return 4;
    case ZVMI_IDL_T_STRING: return 1;
    case ZVMI_IDL_T_AGGREGATE: {
        const zvmi_idl_type_table_object *owner = nullptr;
        const zvmi_idl_type_table_entry *e = aggregate_type(t, f, &owner);
        return e != nullptr ? e->c_struct_sz : 0;
    }
    default: return int_size(f.type());
    }
}

// Bytes one element takes on the wire, for counts taken from a length; 0
// for aggregates (their size varies).
uint32_t wire_size(const field &f) {
    if (f.has(ZVMI_IDL_F_WIDE_STRING)) return 2;
    switch (f.type()) {
    case ZVMI_IDL_T_ENUM8: return 1;
    case ZVMI_IDL_T_ENUM16: return 2;
    case ZVMI_IDL_T_STRING: return 1;
    case ZVMI_IDL_T_AGGREGATE: return 0;
    default: return int_size(f.type());
    }
}

// Follows the same flags that size the maximum in the descriptor, so a count within f.max fits the
// prefix chosen here.
uint32_t prefix_size(const field &f) {
    return f.has(ZVMI_IDL_F_SZ_IS_32) ? 4 : f.has(ZVMI_IDL_F_SZ_IS_16) ? 2 : 1;
}

// Null when the table has no range functions. Callers turn that into -50, so a field that asks for
// a check is not let through unchecked. The index is used as it is and must name an existing
// entry.
zvmi_idl_range_fn range_fn(const zvmi_idl_type_table_object *t, const field &f) {
    return t != nullptr && t->p_ranges != nullptr ? t->p_ranges[f.range_idx] : nullptr;
}

// An aggregate's field list, encoded or decoded field by field.
template <typename Codec>
int32_t walk_fields(Codec &codec, const uint8_t *list, uint8_t *base, const zvmi_idl_type_table_object *t) {
    // Each parse_field call moves list to the next descriptor, so the end byte is looked for only
    // between descriptors, where an offset or maximum of 0x20 cannot be mistaken for it.
    while (*list != ZVMI_IDL_FIELD_END) {
        const field f = parse_field(list);
        // Offsets count from the start of this element, not of the whole structure. Passing false
        // for top makes strings carry a count prefix here, since more fields may follow in the
        // same TLV.
        if (const int32_t rc = codec.value(f, base, t, false)) return rc;
    }
    return 0;
}

// One element of an aggregate type, in the table object that holds it.
template <typename Codec>
int32_t aggregate(Codec &codec, const field &f, uint8_t *at, const zvmi_idl_type_table_object *t) {
    const zvmi_idl_type_table_object *owner = nullptr;
    const zvmi_idl_type_table_entry *e = aggregate_type(t, f, &owner);
    if (e == nullptr) return kBad;
    // The walk goes on with owner instead of t, because type indexes inside the aggregate's own
    // field list refer to the table object that holds it.
    return walk_fields(codec, e->p_encoded_type_data, at, owner);
}

// ---- encoding ---------------------------------------------------------------------

struct encoder {
    cstruct c;
    uint8_t *out;
    uint32_t len;
    uint32_t pos = 0;

    // pos stays at or below len, so the subtraction cannot wrap, and it is compared before
    // anything is copied.
    int32_t put(const void *src, uint32_t n) {
        if (len - pos < n) return kBad;
        memcpy(out + pos, src, n);
        pos += n;
        return 0;
    }
    // Two count bytes are enough because f.max has at most 16 bits; a 4-byte prefix gets zeros on
    // top. A count of 300 with a 2-byte prefix goes out as 2C 01.
    int32_t put_count(const field &f, uint32_t count) {
        const uint8_t b[4] = {uint8_t(count), uint8_t(count >> 8), 0, 0};
        return put(b, prefix_size(f));
    }

    int32_t element(const field &f, uint8_t *at, const zvmi_idl_type_table_object *t);
    int32_t value(const field &f, uint8_t *base, const zvmi_idl_type_table_object *t, bool top);
};

// Writes one element. An aggregate is not bounds-checked as a whole; its fields come back through
// value() and are checked one by one.
int32_t encoder::element(const field &f, uint8_t *at, const zvmi_idl_type_table_object *t) {
    const uint32_t type = f.type();
    if (type == ZVMI_IDL_T_AGGREGATE) return aggregate(*this, f, at, t);
    const uint32_t size = c_size(f, t);
    if (!c.holds(at, size)) return kBad;
    if (f.has(ZVMI_IDL_F_RANGE_CHECK)) {
        zvmi_idl_range_fn fn = range_fn(t, f);
        if (fn == nullptr) return ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION;
        // The range function may correct a value in place, so it gets a copy and the caller's
        // structure stays unchanged. Eight bytes hold the largest non-aggregate element. Here a
        // correction counts as a refusal too.
        uint8_t copy[8];
        memcpy(copy, at, size);
        if (fn(copy, size) != 0) return ZVMI_IDL_LIB_RANGE_FAILURE;
    }
    // Enumerations are 4 bytes in C and their low 1 or 2 bytes on the wire.
    return put(at, wire_size(f));
}

// Works in three steps: find the count, write it if the descriptor wants it on the wire, then
// write the elements. The top argument is true for the field directly under a TLV and false inside
// an aggregate.
int32_t encoder::value(const field &f, uint8_t *base, const zvmi_idl_type_table_object *t, bool top) {
    uint8_t *at = base + f.offset;
    const uint32_t size = c_size(f, t);
    uint32_t count = 1;
    bool prefix = false;
    if (f.string()) {
        // Counted up to the terminator, looking at most at max + 1 units.
        count = 0;
        while (count <= f.max) {
            if (!c.holds(at + count * size, size)) return kBad;
            if (size == 1 ? at[count] == 0 : (at[2 * count] | at[2 * count + 1]) == 0) break;
            ++count;
        }
        // With a maximum of 3, "abc" stops at its terminator with count 3 and passes, while "abcd"
        // reaches 4 and is refused instead of being cut.
        if (count > f.max) return ZVMI_IDL_LIB_ARRAY_TOO_BIG;
        // A string directly under a TLV fills it, so the TLV length already gives its size.
        prefix = !top && !f.has(ZVMI_IDL_F_COUNT_EARLIER);
    } else if (f.has(ZVMI_IDL_F_VAR_LEN)) {
        // The u32 count lies before the array in C: an array at offset 8 with count_back 4 has its
        // count at offset 4.
        const uint8_t *cnt = at - f.count_back;
        if (!c.holds(cnt, 4)) return kBad;
        memcpy(&count, cnt, 4);
        if (count > f.max) return ZVMI_IDL_LIB_ARRAY_TOO_BIG;
        prefix = !f.has(ZVMI_IDL_F_NO_PREFIX) && !f.has(ZVMI_IDL_F_COUNT_EARLIER);
    } else if (f.has(ZVMI_IDL_F_ARRAY)) {
        count = f.max;
    }
    if (prefix || f.has(ZVMI_IDL_F_COUNT_ONLY)) {
        if (const int32_t rc = put_count(f, count)) return rc;
    }
    // Only the count goes out here. The elements can follow under another descriptor marked
    // COUNT_EARLIER, which reads the same C count field.
    if (f.has(ZVMI_IDL_F_COUNT_ONLY)) return 0;
    // Zero means an aggregate type that the tables do not hold, so there is no stride to step by.
    if (size == 0) return kBad;
    if (f.type() != ZVMI_IDL_T_AGGREGATE && !f.has(ZVMI_IDL_F_RANGE_CHECK) && wire_size(f) == size) {
        // Integers and characters: count x size bytes as they lie.
        if (!c.holds(at, uint64_t(count) * size)) return kBad;
        return put(at, count * size);
    }
    for (uint32_t i = 0; i < count; ++i)
        if (const int32_t rc = element(f, at + i * size, t)) return rc;
    return 0;
}

// ---- decoding ---------------------------------------------------------------------

struct decoder {
    cstruct c;
    const uint8_t *in;
    uint32_t end;        // of the TLV being decoded
    uint32_t pos = 0;
    uint8_t *valid = nullptr;   // the optional TLV's flag, while decoding one

    // Measures against the end of the current TLV, not of the buffer, so a value cannot run on
    // into the next TLV.
    int32_t get(void *dst, uint32_t n) {
        if (end - pos < n) return kBad;
        memcpy(dst, in + pos, n);
        pos += n;
        return 0;
    }
    int32_t get_count(const field &f, uint32_t *count) {
        // Zeroed first, so a 1-byte prefix reads as a 16-bit number with a zero high byte.
        uint8_t b[4] = {};
        if (const int32_t rc = get(b, prefix_size(f))) return rc;
        *count = le16_get(b);   // a 4-byte count uses its low 16 bits
        return 0;
    }

    int32_t element(const field &f, uint8_t *at, const zvmi_idl_type_table_object *t);
    int32_t value(const field &f, uint8_t *base, const zvmi_idl_type_table_object *t, bool top);
    int32_t check_range(const field &f, uint8_t *at, uint32_t size, const zvmi_idl_type_table_object *t);
};

int32_t decoder::check_range(const field &f, uint8_t *at, uint32_t size, const zvmi_idl_type_table_object *t) {
    zvmi_idl_range_fn fn = range_fn(t, f);
    if (fn == nullptr) return ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION;
    const int32_t answer = fn(at, size);
    if (answer == -2) {
        if (valid != nullptr) *valid = 0;
        return 0;
    }
    // Positive answers are handed on as the error code; a negative one other than -2 lets decoding
    // go on with the value now in the structure.
    return answer > 0 ? answer : 0;   // -1: corrected in place
}

int32_t decoder::element(const field &f, uint8_t *at, const zvmi_idl_type_table_object *t) {
    const uint32_t type = f.type();
    if (type == ZVMI_IDL_T_AGGREGATE) return aggregate(*this, f, at, t);
    const uint32_t size = c_size(f, t);
    if (!c.holds(at, size)) return kBad;
    if (type == ZVMI_IDL_T_ENUM8 || type == ZVMI_IDL_T_ENUM16) {
        uint8_t b[2] = {};
        const uint32_t n = wire_size(f);
        if (const int32_t rc = get(b, n)) return rc;
        int32_t v;
        // Widens to the 4 bytes of the C enumeration. Byte FF becomes 255 with the unsigned flag
        // and -1 without it.
        if (n == 1) v = f.has(ZVMI_IDL_F_UNSIGNED) ? int32_t(b[0]) : int32_t(int8_t(b[0]));
        else v = f.has(ZVMI_IDL_F_UNSIGNED) ? int32_t(le16_get(b)) : int32_t(int16_t(le16_get(b)));
        memcpy(at, &v, 4);
    } else if (const int32_t rc = get(at, size)) {
        return rc;
    }
    return f.has(ZVMI_IDL_F_RANGE_CHECK) ? check_range(f, at, size, t) : 0;
}

// Mirrors encoder::value: the count must be settled from the same flags, or the two sides disagree
// about where elements begin. It then stores the count for the caller, reads the elements and
// terminates strings.
int32_t decoder::value(const field &f, uint8_t *base, const zvmi_idl_type_table_object *t, bool top) {
    uint8_t *at = base + f.offset;
    const uint32_t size = c_size(f, t);
    uint8_t *count_field = f.string() ? nullptr : at - f.count_back;
    uint32_t count = 1;
    const bool var = f.string() || f.has(ZVMI_IDL_F_VAR_LEN);
    // An earlier descriptor has already decoded this count into the C structure, so nothing is
    // read from the wire for it.
    if (f.has(ZVMI_IDL_F_COUNT_EARLIER) && !f.string()) {
        if (!c.holds(count_field, 4)) return kBad;
        memcpy(&count, count_field, 4);
    } else if ((f.string() && (top || f.has(ZVMI_IDL_F_COUNT_EARLIER))) ||
               (!f.string() && f.has(ZVMI_IDL_F_VAR_LEN) && f.has(ZVMI_IDL_F_NO_PREFIX))) {
        const uint32_t unit = wire_size(f);
        // An aggregate has no fixed wire size, so its count cannot be taken from a length.
        // Otherwise the remainder must divide evenly: 7 bytes left for 2-byte units is an error, 8
        // give a count of 4.
        if (unit == 0 || (end - pos) % unit != 0) return kBad;
        count = (end - pos) / unit;
    } else if (var) {
        if (const int32_t rc = get_count(f, &count)) return rc;
    } else if (f.has(ZVMI_IDL_F_ARRAY)) {
        count = f.max;
    }
    // Comes before the count is stored or an element is written, and also covers a count taken
    // from the C field.
    if (var && count > f.max) return ZVMI_IDL_LIB_ARRAY_TOO_BIG;
    if (var && !f.string()) {
        if (!c.holds(count_field, 4)) return kBad;
        memcpy(count_field, &count, 4);
    }
    if (f.has(ZVMI_IDL_F_COUNT_ONLY)) return 0;
    if (size == 0) return kBad;
    // Enumerations differ in size between C and wire, and range-checked values must be seen
    // singly, so both take the element loop; the rest is one copy.
    if (f.type() != ZVMI_IDL_T_AGGREGATE && !f.has(ZVMI_IDL_F_RANGE_CHECK) && wire_size(f) == size) {
        if (!c.holds(at, uint64_t(count) * size)) return kBad;
        if (const int32_t rc = get(at, count * size)) return rc;
    } else {
        for (uint32_t i = 0; i < count; ++i)
            if (const int32_t rc = element(f, at + i * size, t)) return rc;
    }
    if (f.string()) {
        // The terminator after the characters.
        if (!c.holds(at + count * size, size)) return kBad;
        memset(at + count * size, 0, size);
    }
    return 0;
}

// Lets a null pointer through only with length 0. Rejecting message types above 2 here is what
// allows find_message to index its three-entry arrays unchecked.
int32_t check_args(const zvmi_idl_service_object *svc, uint32_t msg_type, const void *buf, uint32_t buf_len,
                   const void *c_struct, uint32_t c_len) {
    if (svc == nullptr || msg_type > ZVMI_IDL_INDICATION || (buf == nullptr && buf_len != 0) ||
        (c_struct == nullptr && c_len != 0))
        return ZVMI_IDL_LIB_PARAMETER_ERROR;
    return check_service(svc);
}

}  // namespace

}  // namespace zvmi_idl

using namespace zvmi_idl;

extern "C" {

int32_t zvmi_idl_message_encode(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                const void *c_struct, uint32_t c_len, void *buf, uint32_t buf_len,
                                uint32_t *encoded_len) {
    if (int32_t rc = check_args(svc, msg_type, buf, buf_len, c_struct, c_len)) return rc;
    if (encoded_len == nullptr) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    *encoded_len = 0;
    message m{};
    if (const int32_t rc = find_message(svc, msg_type, msg_id, &m)) return rc;
    if (c_len < m.entry->c_struct_sz) return ZVMI_IDL_LIB_BUFFER_TOO_SMALL;
    const uint8_t *list = m.entry->p_encoded_tlv_data;
    // With no room to write, or no TLVs to write, the call succeeds and leaves the encoded length
    // at 0.
    if (buf == nullptr || buf_len == 0 || list == nullptr) return 0;
    encoder e{{static_cast<uint8_t *>(const_cast<void *>(c_struct)), c_len}, static_cast<uint8_t *>(buf), buf_len};
    for (bool last = false; !last;) {
        const tlv_entry t = parse_tlv(list);
        last = t.last;
        uint8_t *base = e.c.base;
        if (t.optional) {
            const uint8_t *valid = base + t.f.offset - t.valid_back;
            if (!e.c.holds(valid, 1)) return kBad;
            // An optional TLV whose flag is 0 is left out altogether. If it is also the last
            // entry, the loop still ends, because last was set above.
            if (*valid == 0) continue;
        }
        if (e.len - e.pos < 3) return ZVMI_IDL_LIB_BUFFER_TOO_SMALL;
        // The length is known only once the value is written, so 3 bytes are reserved and filled
        // in afterwards. For a 4-byte value at head 7, pos goes to 10 and then 14, and n is 14 - 7
        // - 3 = 4.
        const uint32_t head = e.pos;
        e.pos += 3;
        if (const int32_t rc = e.value(t.f, base, m.table, true)) return rc;
        const uint32_t n = e.pos - head - 3;
        if (n > 0xFFFF) return kBad;
        e.out[head] = t.type;
        e.out[head + 1] = uint8_t(n);
        e.out[head + 2] = uint8_t(n >> 8);
    }
    *encoded_len = e.pos;
    return 0;
}

// Goes through the TLVs in whatever order they arrive, matching each against the message's list,
// then checks that the mandatory ones were present. The structure may be partly filled when an
// error is returned.
int32_t zvmi_idl_message_decode(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_len) {
    if (int32_t rc = check_args(svc, msg_type, buf, buf_len, c_struct, c_len)) return rc;
    message m{};
    if (const int32_t rc = find_message(svc, msg_type, msg_id, &m)) return rc;
    if (c_len < m.entry->c_struct_sz) return ZVMI_IDL_LIB_BUFFER_TOO_SMALL;
    // Optional TLVs that do not arrive thereby keep a valid flag of 0, and absent counts read as
    // 0.
    if (c_struct != nullptr) memset(c_struct, 0, m.entry->c_struct_sz);
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    decoder d{{static_cast<uint8_t *>(c_struct), c_len}, in, 0};
    uint8_t seen[32] = {};   // one bit per TLV type
    bool failed_response = false;
    for (uint32_t pos = 0; pos < buf_len;) {
        if (buf_len - pos < 3) return kBad;
        const uint8_t type = in[pos];
        const uint32_t len = le16_get(in + pos + 1);
        pos += 3;
        if (len > buf_len - pos) return kBad;
        // The result's low byte comes first in the value, so a result of 1 is seen in its first
        // byte.
        if (msg_type == ZVMI_IDL_RESPONSE && type == ZVMI_RESULT_TLV && len != 0 && in[pos] != 0)
            failed_response = true;
        const uint8_t *list = m.entry->p_encoded_tlv_data;
        bool found = false;
        tlv_entry t{};
        for (bool last = list == nullptr; !last && !found;) {
            t = parse_tlv(list);
            last = t.last;
            found = t.type == type;
        }
        if (!found) {
            // Types up to 0x0F are mandatory, the only ones a 4-bit type can name, so an unknown
            // one cannot be skipped.
            if (type <= 0x0F) return ZVMI_IDL_LIB_UNKNOWN_MANDATORY_TLV;
            pos += len;   // an optional TLV this side does not know
            continue;
        }
        if (seen[type / 8] & (1u << (type % 8))) return ZVMI_IDL_LIB_TLV_DUPLICATED;
        // Type 0x11 is 17, which marks bit 1 of seen[2].
        seen[type / 8] |= uint8_t(1u << (type % 8));
        d.valid = nullptr;
        if (t.optional) {
            uint8_t *valid = d.c.base + t.f.offset - t.valid_back;
            if (!d.c.holds(valid, 1)) return kBad;
            *valid = 1;
            // The flag is set before the value is decoded, so that a range check answering -2 can
            // clear it again.
            d.valid = valid;
        }
        d.pos = pos;
        d.end = pos + len;
        if (const int32_t rc = d.value(t.f, d.c.base, m.table, true)) return rc;
        // The value must use up its TLV exactly; left-over bytes are an error, not ignored.
        if (d.pos != d.end) return kBad;
        pos += len;
    }
    if (failed_response) return 0;   // a failed response may leave its mandatory TLVs out
    const uint8_t *list = m.entry->p_encoded_tlv_data;
    for (bool last = list == nullptr; !last;) {
        const tlv_entry t = parse_tlv(list);
        last = t.last;
        if (!t.optional && !(seen[t.type / 8] & (1u << (t.type % 8)))) return ZVMI_IDL_LIB_MISSING_TLV;
    }
    return 0;
}

}  // extern "C"
