// TLV payloads: the element layout byte for byte, every length width, the
// nesting an instance and a multiple resource may hold, and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_tlv.h"
#include "lwm2m_tlv_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Skips spaces before each pair of digits, so "C1 01" and "C101" both give the bytes C1 and 01; an
// empty string gives no bytes.
Bytes from_hex(const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        while (h[i] == ' ') i++;
        b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

std::string to_hex(const uint8_t *p, size_t n) {
    std::string s;
    // Room for a space, two digits and the terminator, the longest piece written per byte.
    char t[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", p[i]);
        s += t;
    }
    return s;
}

// Serialises and frees; "" on failure.
std::string tlv_hex(const lwm2m_data_t *records, int count, bool ri = false) {
    uint8_t *out = nullptr;
    const int n = tlv_serialize(ri, count, records, &out);
    if (n <= 0) {
        // A failed call must also leave the output pointer null, so every refusal tested through
        // this helper checks that too.
        EXPECT_EQ(out, nullptr);
        return "";
    }
    std::string s = to_hex(out, size_t(n));
    lwm2m_free(out);
    return s;
}

// Parses a copy of exactly the input's size (so a read past it is caught).
int parse(const Bytes &in, lwm2m_data_t **records) {
    // The copy is gone once this returns, so records that a test reads afterwards must hold their
    // own bytes and not point into the input.
    Bytes copy(in);
    // Empty input goes in as a null pointer with size 0.
    return tlv_parse(copy.empty() ? nullptr : copy.data(), copy.size(), records);
}

// In the first byte, bits 7-6 give the element type, bit 5 a 16-bit id, bits 4-3 the number of
// separate length bytes and bits 2-0 a length up to 7. E1 01 2C 01 is thus a resource with a
// two-byte id, 0x012C = 300, and one value byte.
TEST(TlvSerialize, ValueEncodingsTable) {
    struct Case {
        const char *what;
        lwm2m_data_t d;
        const char *hex;
    };
    lwm2m_data_t abc{};
    lwm2m_data_encode_string("abc", &abc);
    std::vector<Case> cases;
    auto add = [&](const char *what, uint16_t id, auto set, const char *hex) {
        lwm2m_data_t d{};
        set(d);
        d.id = id;
        cases.push_back({what, d, hex});
    };
    add("int 1 at 300", 300, [](lwm2m_data_t &d) { lwm2m_data_encode_int(1, &d); }, "E1 01 2C 01");
    // One byte 80 would read back as -128, so 128 takes two bytes; -129 likewise lies just below
    // the one-byte range.
    add("int 128", 1, [](lwm2m_data_t &d) { lwm2m_data_encode_int(128, &d); }, "C2 01 00 80");
    add("int -129", 1, [](lwm2m_data_t &d) { lwm2m_data_encode_int(-129, &d); }, "C2 01 FF 7F");
    // 2^31 is one more than a signed 32-bit value can hold, so it takes eight bytes. That is over
    // 7, so the length moves to a byte of its own: C8, id 01, length 08.
    add("int 2^31", 1, [](lwm2m_data_t &d) { lwm2m_data_encode_int(int64_t(1) << 31, &d); },
        "C8 01 08 00 00 00 00 80 00 00 00");
    // The negative limit still fits four bytes, which makes the 32-bit boundary asymmetric.
    add("int -2^31", 1, [](lwm2m_data_t &d) { lwm2m_data_encode_int(-(int64_t(1) << 31), &d); },
        "C4 01 80 00 00 00");
    // 0.1 is sent in single precision although that loses digits of the double; 1e300 is beyond
    // the range of a float and needs eight bytes.
    add("float 0.1", 2, [](lwm2m_data_t &d) { lwm2m_data_encode_float(0.1, &d); }, "C4 02 3D CC CC CD");
    add("float 1e300", 2, [](lwm2m_data_t &d) { lwm2m_data_encode_float(1e300, &d); },
        "C8 02 08 7E 37 E4 3C 88 00 75 9C");
    add("bool", 3, [](lwm2m_data_t &d) { lwm2m_data_encode_bool(1, &d); }, "C1 03 01");
    // The object id is in the upper 16 bits of the link and the instance id in the lower: 0x30000
    // is 3:0.
    add("objlink 3:0", 4, [](lwm2m_data_t &d) { lwm2m_data_encode_objlink(0x30000, &d); }, "C4 04 00 03 00 00");
    add("empty string", 5, [](lwm2m_data_t &d) { lwm2m_data_encode_string("", &d); }, "C0 05");
    for (const Case &c : cases) EXPECT_EQ(tlv_hex(&c.d, 1), c.hex) << c.what;
    abc.id = 0;
    EXPECT_EQ(tlv_hex(&abc, 1), "C3 00 61 62 63");
    // The flag changes the type bits alone: C3 (resource) becomes 43 (resource instance), with the
    // same id, length and value.
    EXPECT_EQ(tlv_hex(&abc, 1, true), "43 00 61 62 63");
    lwm2m_free(abc.value.buffer.data);
}

// Builds the tree from the inside out, checking the bytes at each level. Each inner element 41 id
// 05 is three bytes, so two of them give the multiple resource a length of 6, hence 86.
TEST(TlvSerialize, MultipleResourceAndInstance) {
    lwm2m_data_t *inst = lwm2m_data_new(2);
    lwm2m_data_encode_int(5, &inst[0]);
    inst[0].id = 0;
    lwm2m_data_encode_int(5, &inst[1]);
    inst[1].id = 1;
    lwm2m_data_t *res = lwm2m_data_new(2);
    lwm2m_data_encode_instances(inst, 2, &res[0]);
    res[0].id = 6;
    lwm2m_data_encode_string("abc", &res[1]);
    res[1].id = 0;
    // A count of 1 serialises res[0] alone, although the array already holds the string as well.
    EXPECT_EQ(tlv_hex(res, 1), "86 06 41 00 05 41 01 05");
    lwm2m_data_t *obj = lwm2m_data_new(1);
    lwm2m_data_encode_children(res, 2, &obj[0]);
    obj[0].id = 0;
    EXPECT_EQ(obj[0].type, LWM2M_TYPE_OBJECT_INSTANCE);
    // The body is 8 bytes of multiple resource and 5 of string, 13 in all. That is over 7, so the
    // header is 08 with a separate length byte 0D.
    EXPECT_EQ(tlv_hex(obj, 1), "08 00 0D 86 06 41 00 05 41 01 05 C3 00 61 62 63");
    // A multiple resource without instances is a header of length 0.
    lwm2m_data_t empty{};
    lwm2m_data_encode_instances(nullptr, 0, &empty);
    empty.id = 7;
    EXPECT_EQ(tlv_hex(&empty, 1), "80 07");
    // Freeing the outermost record releases res and inst as well, as they became its children;
    // freeing them separately would be a double free.
    lwm2m_data_free(1, obj);
}

TEST(TlvSerialize, RefusesTypesOutsideTheFormat) {
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_UNDEFINED;
    EXPECT_EQ(tlv_hex(&d, 1), "");
    d.type = LWM2M_TYPE_OBJECT;
    EXPECT_EQ(tlv_hex(&d, 1), "");
    d.type = 10;
    EXPECT_EQ(tlv_hex(&d, 1), "");
    // Starts out at a non-null address, so the check below passes only if the serialiser clears it
    // even with no records to write.
    uint8_t *out = reinterpret_cast<uint8_t *>(&d);
    EXPECT_EQ(tlv_serialize(0, 0, &d, &out), 0);
    EXPECT_EQ(out, nullptr);
}

// The header is one type byte, one or two id bytes and zero to three length bytes. The cases sit
// on both sides of each switch: lengths 7/8, 255/256 and 65535/65536, ids 255/256. Id 256 with
// length 256 needs 1 + 2 + 2 = 5 bytes.
TEST(TlvHeader, EveryLengthWidthAndIdWidthRoundTrips) {
    struct Case {
        uint16_t id;
        size_t len;
        size_t header;
        uint8_t b0;
    };
    const Case cases[] = {
        {0, 0, 2, 0xC0},       {1, 7, 2, 0xC7},      {1, 8, 3, 0xC8},       {255, 255, 3, 0xC8},
        {256, 256, 5, 0xF0},   {1, 65535, 4, 0xD0},  {1, 65536, 5, 0xD8},   {65535, 70000, 6, 0xF8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.len));
        lwm2m_data_t d{};
        Bytes value(c.len, 0x5A);
        lwm2m_data_encode_opaque(value.data(), value.size(), &d);
        d.id = c.id;
        uint8_t *out = nullptr;
        const int n = tlv_serialize(0, 1, &d, &out);
        // Has to stop the test on a mismatch, since out is indexed and copied right after; a
        // negative result becomes a huge size and fails here too.
        ASSERT_EQ(size_t(n), c.header + c.len);
        EXPECT_EQ(out[0], c.b0);
        EXPECT_EQ(prv_getHeaderLength(c.id, c.len), c.header);
        // Parsed back: one opaque record with the same id and bytes.
        Bytes wire(out, out + n);
        lwm2m_free(out);
        lwm2m_data_t *r = nullptr;
        ASSERT_EQ(parse(wire, &r), 1);
        EXPECT_EQ(r[0].type, LWM2M_TYPE_OPAQUE);
        EXPECT_EQ(r[0].id, c.id);
        ASSERT_EQ(r[0].value.buffer.length, c.len);
        // A zero length is settled first, because the data pointers may then be null and memcmp
        // must not be given those.
        EXPECT_TRUE(c.len == 0 || std::memcmp(r[0].value.buffer.data, value.data(), c.len) == 0);
        lwm2m_data_free(1, r);
        lwm2m_free(d.value.buffer.data);
        // Every shorter prefix of the element is no element at all.
        for (size_t cut : {size_t(0), size_t(1), c.header - 1, c.header + c.len - 1}) {
            // The cuts fall at nothing, after the type byte, one byte short of the header and one
            // byte short of the value. Id 1 with length 8 is 11 bytes long and is cut at 0, 1, 2
            // and 10.
            if (cut >= wire.size() || (c.len == 0 && cut == c.header - 1 + c.len && cut == wire.size())) continue;
            const Bytes part(wire.begin(), wire.begin() + long(cut));
            lwm2m_data_t *none = nullptr;
            EXPECT_EQ(parse(part, &none), 0) << "cut " << cut;
            EXPECT_EQ(none, nullptr);
        }
    }
}

// The count is of top-level records. Elements before a truncated one are kept: in C1 01 07 C3 02
// 61 the second promises three bytes and has one, so the result is 1. A container that ends up
// with no child is not counted, and one with a child of a forbidden type is refused.
TEST(TlvParse, NestedPayloadsAndTheirLimits) {
    struct Case {
        const char *what;
        const char *hex;
        int count;
    };
    const Case cases[] = {
        {"instance with a resource and a multiple resource", "08 00 0D 86 06 41 00 05 41 01 05 C3 00 61 62 63", 1},
        {"two instances", "03 00 C1 01 07 03 01 C1 01 08", 2},
        {"resource instances at the top", "41 00 05 41 01 06", 2},
        {"empty instance", "00 00", 0},
        {"empty multiple resource", "80 06", 0},
        {"valid element then a truncated one", "C1 01 07 C3 02 61", 1},
        {"valid element then one byte", "C1 01 07 C3", 1},
        {"instance in an instance", "04 00 02 01 C0 01", 0},
        {"multiple resource in a multiple resource", "84 06 82 01 41 00", 0},
        {"resource in a multiple resource", "83 06 C1 00 05", 0},
        {"instance in a multiple resource", "83 06 01 00 00", 0},
        {"resource instance in an instance", "03 00 41 00 05", 0},
        {"instance whose only child is truncated", "03 00 C3 01 61", 0},
        {"instance with a valid child then a truncated tail", "05 00 C1 01 07 C3 05", 1},
        {"nothing", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lwm2m_data_t *r = nullptr;
        const int n = parse(from_hex(c.hex), &r);
        EXPECT_EQ(n, c.count);
        // The array is null exactly when nothing was parsed, so a caller can rely on either sign.
        EXPECT_EQ(r == nullptr, n == 0);
        lwm2m_data_free(n, r);
    }
    lwm2m_data_t *r = nullptr;
    const Bytes mr = from_hex("86 06 41 00 05 41 01 05");
    ASSERT_EQ(parse(mr, &r), 1);
    EXPECT_EQ(r[0].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
    ASSERT_EQ(r[0].value.children.count, 2u);
    EXPECT_EQ(r[0].value.children.array[1].id, 1);
    // The wire does not say what type a value has, so parsed values come back opaque whatever they
    // were encoded from; the raw bytes are still enough to serialise the same payload again.
    EXPECT_EQ(r[0].value.children.array[1].type, LWM2M_TYPE_OPAQUE);
    EXPECT_EQ(tlv_hex(r, 1), "86 06 41 00 05 41 01 05");
    lwm2m_data_free(1, r);
}

// A parser that descended before checking the nesting rule would use a stack frame per level.
// Refusing a multiple resource directly inside another ends the work at the second level.
TEST(TlvParse, DeeplyNestedMultipleResourcesAreRefusedWithoutRecursingThroughThem) {
    // Thousands of multiple resources, each the whole value of the one
    // around it, fill a datagram; each level adds a header of 2 + 3 bytes.
    const size_t levels = 12000;
    Bytes payload;
    payload.reserve(levels * 5 + 3);
    size_t inner = 3;   // the innermost resource instance 41 00 05
    std::vector<size_t> lengths(levels);
    for (size_t i = 0; i < levels; i++) {
        // Filled from the innermost level outwards, since each length includes everything inside
        // it: the last entry is 3, the one before it 8, and the first 3 + 5 * 11999 = 59998.
        lengths[levels - 1 - i] = inner;
        inner += 5;
    }
    for (size_t i = 0; i < levels; i++) {
        const size_t len = lengths[i];
        // 98 is a multiple resource with three length bytes. Using that width even for small
        // lengths keeps each header at five bytes, which the sum above depends on; the payload
        // comes to 60003 bytes.
        payload.insert(payload.end(), {0x98, 0x06, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    }
    payload.insert(payload.end(), {0x41, 0x00, 0x05});
    lwm2m_data_t *r = nullptr;
    EXPECT_EQ(parse(payload, &r), 0);
    EXPECT_EQ(r, nullptr);
}

}  // namespace
