// Building blocks of interface tables: field descriptors with 16-bit C
// offsets and TLV entries, in the bytes the engine reads (zvmi_idl.h).
// Tables built with them are constexpr, so that a valid flag or a count
// field too far from its value fails the build instead of the codec.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_idl.h"

namespace zvmi_tables {

// Not constexpr: reaching it while building a table fails the build.
inline uint8_t table_error(const char *) { return 0; }

constexpr uint8_t lo(size_t v) { return uint8_t(v & 0xFF); }
constexpr uint8_t hi(size_t v) { return v <= 0xFFFF ? uint8_t(v >> 8) : table_error("offset beyond 16 bits"); }
// Distance back from a value to its valid flag (4 bits).
constexpr uint8_t back(size_t value, size_t flag) {
    return value > flag && value - flag <= 15 ? uint8_t(value - flag) : table_error("valid flag too far");
}
// Distance back from an array to its count (8 bits).
constexpr uint8_t count_back(size_t value, size_t count) {
    return value > count && value - count <= 255 ? uint8_t(value - count) : table_error("count too far");
}

}  // namespace zvmi_tables

#define ZT_OFF(o) zvmi_tables::lo(o), zvmi_tables::hi(o)
#define ZT_U8(o) 0x80, ZT_OFF(o)
#define ZT_U16(o) 0x81, ZT_OFF(o)
#define ZT_U32(o) 0x82, ZT_OFF(o)
#define ZT_U64(o) 0x83, ZT_OFF(o)
// Enumerations: 4 bytes in C, 1 or 2 on the wire, zero-extended.
#define ZT_E8(o) 0x8C, 0x04, ZT_OFF(o)
#define ZT_E16(o) 0x8D, 0x04, ZT_OFF(o)
// Characters up to max (at most 255), NUL-terminated in C.
#define ZT_STR(o, max) 0xC6, ZT_OFF(o), max
// A fixed number of bytes (at most 255).
#define ZT_BYTES(o, n) 0xC0, ZT_OFF(o), n
// An aggregate of this table.
#define ZT_AGG(o, type) 0x87, ZT_OFF(o), type, 0x00
// Arrays with a u8 count on the wire and a u32 count in C (field f, count f_len).
#define ZT_VAR_AGG(S, f, max, type) \
    0xD7, ZT_OFF(offsetof(S, f)), max, zvmi_tables::count_back(offsetof(S, f), offsetof(S, f##_len)), type, 0x00
#define ZT_VAR_U32(S, f, max) 0xD2, ZT_OFF(offsetof(S, f)), max, zvmi_tables::count_back(offsetof(S, f), offsetof(S, f##_len))
// Bytes with a u16 count on the wire.
#define ZT_VAR_BYTES16(S, f, max) \
    0xF0, ZT_OFF(offsetof(S, f)), zvmi_tables::lo(max), zvmi_tables::hi(max), \
        zvmi_tables::count_back(offsetof(S, f), offsetof(S, f##_len))
// The end of an aggregate's field list.
#define ZT_END 0x20

// TLV entries: mandatory (type 0x00..0x0F) or optional with the field's
// valid flag f_valid; the _LAST forms end the message's list.
#define ZT_REQ(type) uint8_t(type)
#define ZT_REQ_LAST(type) uint8_t(0x80 | (type))
#define ZT_OPT(S, type, f) uint8_t(0x40 | zvmi_tables::back(offsetof(S, f), offsetof(S, f##_valid))), type
#define ZT_OPT_LAST(S, type, f) uint8_t(0xC0 | zvmi_tables::back(offsetof(S, f), offsetof(S, f##_valid))), type
// The result TLV of every response.
#define ZT_RESULT 0x02, 0x07, 0x00, 0x00, 0x01
#define ZT_RESULT_LAST 0x82, 0x07, 0x00, 0x00, 0x01
