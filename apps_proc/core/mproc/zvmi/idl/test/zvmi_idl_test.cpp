// The encoding engine against tables written from the descriptor bytes the
// protocol gives (the common result aggregate, the subsystem-event
// request), against the byte strings it gives for "abc", and against the
// modem stand-in's own codec.
#include <gtest/gtest.h>

#include <stddef.h>

#include <cstring>
#include <string>
#include <vector>

#include "modem_svc_codec.h"
#include "zvmi_idl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- C structures of the test messages --------------------------------------------

// The subsystem-event request: {u32 name_len; u8 name[15]; u32 event; u8
// value_valid; u32 value}.
struct ssr_event_req {
    // The count takes 4 bytes here but a single byte on the wire, as the expected byte strings
    // below show.
    uint32_t name_len;
    uint8_t name[15];
    // The name ends at byte 19, so one byte of padding puts this field at 20. Likewise three bytes
    // after value_valid put value at 28.
    uint32_t event;
    uint8_t value_valid;
    uint32_t value;
};
// The descriptor tables carry these offsets as plain numbers, so the compiler cannot notice when
// the structure and its table drift apart. These asserts stop the build if a field moves; change
// the structure and kSsrReq together.
static_assert(sizeof(ssr_event_req) == 32 && offsetof(ssr_event_req, name) == 4 &&
              offsetof(ssr_event_req, event) == 20 && offsetof(ssr_event_req, value_valid) == 24 &&
              offsetof(ssr_event_req, value) == 28);

// Shared by two messages that encode the same C string differently: once as a TLV's whole value,
// once inside an aggregate.
struct text5 {
    char s[6];   // at most 5 characters and the terminator
};

// kValueResp places value at offset 8, so resp has to take exactly 8 bytes in front of it,
// although its wire form is 4 bytes.
struct value_resp {
    zvmi_response_type resp;
    uint32_t value;
};

// ---- the tables, from the descriptor bytes ------------------------------------------

const uint8_t kSsrReq[] = {0x01, 0x50, 0x04, 0x0F, 0x04,   // TLV 1: u8 array, max 15, count 4 bytes back
                           0x02, 0x02, 0x14,               // TLV 2: u32 at 20
                           0xC4, 0x10, 0x02, 0x1C};        // TLV 0x10: u32 at 28, valid flag at 24, last
const uint8_t kResultOnly[] = {0x82, 0x07, 0x00, 0x00, 0x01};   // TLV 2: common type 0 (the result)
const uint8_t kStringTlv[] = {0x81, 0x56, 0x00, 0x05};          // TLV 1: a string of at most 5
const uint8_t kStringAgg[] = {0x81, 0x07, 0x00, 0x00, 0x00};    // TLV 1: this table's type 0
// An aggregate's field list ends with an explicit end marker, whereas the message tables above
// mark their last TLV in that TLV's own entry.
const uint8_t kStringFields[] = {0x56, 0x00, 0x05, ZVMI_IDL_FIELD_END};
const uint8_t kValueResp[] = {0x02, 0x07, 0x00, 0x00, 0x01,     // TLV 2: the result
                              0x81, 0x02, 0x08};                // TLV 1: u32 at 8, mandatory

// The position in this array is the type number that descriptors refer to: kStringAgg names type
// 0, which is text5.
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(text5), kStringFields}};
// The position in this array is what the service tables below use to pick a message, so new
// entries belong at the end. Each row pairs the C size a caller must supply with its descriptor.
// The last row has no descriptor and stands for an empty message.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(ssr_event_req), kSsrReq}, {sizeof(zvmi_response_type), kResultOnly}, {sizeof(text5), kStringTlv},
    {sizeof(text5), kStringAgg},      {sizeof(value_resp), kValueResp},          {1, nullptr},
};
// Declared ahead of its definition because the two objects point at each other: kRefs holds the
// address of kTable, and kTable holds kRefs.
extern const zvmi_idl_type_table_object kTable;
// A descriptor selects a type's table by its position here: 0 is this file's own table, 1 the
// common one. Swapping the two would make kStringAgg and the result TLVs resolve to the wrong
// types.
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// The leading 1 and 6 are the lengths of kTypes and kMessages and must follow any change to those
// arrays.
const zvmi_idl_type_table_object kTable = {1, 6, 1, kTypes, kMessages, kRefs, nullptr};

// Each row is {message id, index into kMessages, longest wire form}. The longest form adds 3
// header bytes per TLV to the largest value: message 0x02 needs 3 + 5 = 8, and 0x03 needs one more
// for its count byte, 9.
const zvmi_idl_service_message_table_entry kRequests[] = {{0x01, 0, 33}, {0x02, 2, 8}, {0x03, 3, 9}, {0x05, 5, 0}};
// Request 0x01 and response 0x01 share an id but are different messages, because the look-up goes
// by message type first. Response 0x04 can take two TLVs of 3 + 4 bytes, hence 14.
const zvmi_idl_service_message_table_entry kResponses[] = {{0x01, 1, 7}, {0x04, 4, 14}};
// The triple {4, 2, 0} counts the rows for requests, responses and indications, in the same order
// as the table pointers after it; it has to match kRequests and kResponses.
const zvmi_idl_service_object kService = {6, 1, 0x7E1, 33, {4, 2, 0}, {kRequests, kResponses, nullptr},
                                          &kTable, 2, nullptr};

// A child whose own table is empty: its look-ups go to the parent.
const zvmi_idl_service_object kChild = {6, 1, 0x7E2, 33, {0, 0, 0}, {nullptr, nullptr, nullptr},
                                        &kTable, 0, &kService};

// Encodes against kService and returns just the bytes produced. The result code goes to *rc, which
// callers check separately, since an empty return can also be a valid empty message.
Bytes encode(uint32_t type, uint16_t id, const void *c, uint32_t c_len, int32_t *rc, uint32_t room = 64) {
    Bytes out(room);
    // Starting at 0 makes the returned vector empty if a refused call leaves the length untouched.
    uint32_t n = 0;
    *rc = zvmi_idl_message_encode(&kService, type, id, c, c_len, out.data(), room, &n);
    out.resize(n);
    return out;
}

// Builds a request whose value is stored even when with_value is false, so a test can show that
// the flag, not the content, decides whether it is sent.
ssr_event_req ssr(const std::string &name, uint32_t event, bool with_value, uint32_t value) {
    ssr_event_req r{};
    r.name_len = uint32_t(name.size());
    // The copy is capped at the 15 bytes of the array, while name_len keeps the full length. No
    // terminator is added: a 15-character name fills the array.
    std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), sizeof r.name));
    r.event = event;
    r.value_valid = with_value;
    r.value = value;
    return r;
}

// Links must stay one level deep and within the accepted library versions. A refused call must
// leave the object as it was, which is why the failing cases run first, while child is still
// unlinked.
TEST(ZvmiIdl, AParentLinkIsSetOnlyWhenEveryCheckPasses) {
    auto obj = [](uint32_t version) {
        zvmi_idl_service_object o{};
        o.library_version = version;
        return o;
    };
    zvmi_idl_service_object child = obj(6), v5 = obj(5), v6 = obj(6), v4 = obj(4), v7 = obj(7), grand = obj(6);
    struct Case {
        const char *what;
        zvmi_idl_service_object *svc;
        const zvmi_idl_service_object *parent;
        int32_t result;
    };
    zvmi_idl_service_object with_parent = obj(6);
    // Set directly rather than through the function under test, so this case does not depend on a
    // successful call.
    with_parent.parent_service_obj = &grand;
    const Case cases[] = {
        {"a null parent", &child, nullptr, -47},
        {"a null object", nullptr, &v5, -47},
        {"a version-4 parent", &child, &v4, -50},
        {"a version-7 child", &v7, &v5, -48},
        {"a parent with a parent", &child, &with_parent, -47},
        {"the object itself", &child, &child, -47},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zvmi_idl_set_parent_service_object(c.svc, c.parent), c.result);
        // Checked after every case, including those that pass another object, so a refused link
        // that still wrote to child would show.
        EXPECT_EQ(child.parent_service_obj, nullptr);
    }
    // Parent and child versions need not be equal: a version-5 parent is accepted for a version-6
    // child, while version 4 is refused above.
    EXPECT_EQ(zvmi_idl_set_parent_service_object(&child, &v5), 0);
    EXPECT_EQ(child.parent_service_obj, &v5);
    EXPECT_EQ(zvmi_idl_set_parent_service_object(&child, &v6), 0);
    EXPECT_EQ(child.parent_service_obj, &v6) << "a second parent replaces the first";
    // Now a parent itself: the old parent cannot take it as its own.
    EXPECT_EQ(zvmi_idl_set_parent_service_object(&v6, &child), -47);
}

TEST(ZvmiIdl, TheResultAggregateIsFourBytesOnTheWireAndComesBack) {
    const zvmi_response_type in = {1, 0x31};
    int32_t rc;
    const Bytes wire = encode(ZVMI_IDL_RESPONSE, 0x01, &in, sizeof in, &rc);
    ASSERT_EQ(rc, 0);
    // Type 2, length 4 in two little-endian bytes, then result 1 and error 0x31 as two bytes each.
    EXPECT_EQ(wire, (Bytes{0x02, 0x04, 0x00, 0x01, 0x00, 0x31, 0x00}));
    // Filled with values that differ from the expected ones, so a decoder that writes nothing
    // fails the checks.
    zvmi_response_type out = {7, 7};
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_RESPONSE, 0x01, wire.data(), uint32_t(wire.size()), &out,
                                      sizeof out),
              0);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.error, 0x31);
    // A 2-byte enumeration is sign-extended: 0xFFFF reads back as -1.
    const Bytes neg = {0x02, 0x04, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_RESPONSE, 0x01, neg.data(), uint32_t(neg.size()), &out,
                                      sizeof out),
              0);
    EXPECT_EQ(out.result, -1);
}

TEST(ZvmiIdl, TheSubsystemEventRequestIs32BytesInCAndAtMost33OnTheWire) {
    uint32_t n = 0;
    ASSERT_EQ(zvmi_idl_get_message_c_struct_len(&kService, ZVMI_IDL_REQUEST, 0x01, &n), 0);
    EXPECT_EQ(n, 32u);
    const ssr_event_req full = ssr(std::string(15, 'x'), 0x01020304, true, 0x0A0B0C0D);
    int32_t rc;
    const Bytes wire = encode(ZVMI_IDL_REQUEST, 0x01, &full, sizeof full, &rc);
    ASSERT_EQ(rc, 0);
    // The longest form is 3 + 1 + 15 = 19 bytes for the name TLV and 3 + 4 = 7 for each of the two
    // integers: 19 + 7 + 7 = 33, the figure in kRequests.
    EXPECT_EQ(wire.size(), 33u);
    // The TLV length is 0x10, or 16, because it covers the count byte as well as the 15
    // characters.
    Bytes want = {0x01, 0x10, 0x00, 0x0F};
    want.insert(want.end(), 15, 'x');
    const Bytes rest = {0x02, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01, 0x10, 0x04, 0x00, 0x0D, 0x0C, 0x0B, 0x0A};
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(wire, want);

    ssr_event_req back;
    // The comparison below takes in the padding too, so any 0x55 that the decoder leaves at byte
    // 19 or 25 to 27 makes it fail.
    std::memset(&back, 0x55, sizeof back);
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, wire.data(), uint32_t(wire.size()), &back,
                                      sizeof back),
              0);
    EXPECT_EQ(std::memcmp(&back, &full, sizeof back), 0);

    // Without the optional value: no bytes for it, and it reads back as 0.
    const ssr_event_req bare = ssr("ab", 9, false, 0x77);
    const Bytes short_wire = encode(ZVMI_IDL_REQUEST, 0x01, &bare, sizeof bare, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(short_wire, (Bytes{0x01, 0x03, 0x00, 0x02, 'a', 'b', 0x02, 0x04, 0x00, 0x09, 0x00, 0x00, 0x00}));
    // back still holds the full message from before, with its flag set, so reading 0 below proves
    // that the decoder clears what the wire does not carry.
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, short_wire.data(),
                                      uint32_t(short_wire.size()), &back, sizeof back),
              0);
    EXPECT_EQ(back.value_valid, 0);
    EXPECT_EQ(back.value, 0u);
}

TEST(ZvmiIdl, AbcIsTheTlvsLengthAsItsOwnValueAndCarriesACountInAnAggregate) {
    text5 abc{};
    std::strcpy(abc.s, "abc");
    int32_t rc;
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, 0x02, &abc, sizeof abc, &rc), (Bytes{0x01, 0x03, 0x00, 'a', 'b', 'c'}));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, 0x03, &abc, sizeof abc, &rc), (Bytes{0x01, 0x04, 0x00, 0x03, 'a', 'b', 'c'}));
    EXPECT_EQ(rc, 0);
    // Both wire forms must give the same C string. The 'z' fill means the comparison succeeds only
    // if the decoder writes the terminator itself.
    for (uint16_t id : {0x02, 0x03}) {
        const Bytes wire = encode(ZVMI_IDL_REQUEST, id, &abc, sizeof abc, &rc);
        text5 back;
        std::memset(&back, 'z', sizeof back);
        ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, id, wire.data(), uint32_t(wire.size()), &back,
                                          sizeof back),
                  0);
        EXPECT_STREQ(back.s, "abc") << id;
    }
    // Exactly the maximum encodes; one more character does not.
    text5 five{}, six{};
    std::strcpy(five.s, "fives");
    // Six characters fill the array with no terminator, so memcpy is used; strcpy would write a
    // seventh byte. The encoder has to stop at the limit of 5 instead of searching on for the end.
    std::memcpy(six.s, "sixsix", 6);
    encode(ZVMI_IDL_REQUEST, 0x02, &five, sizeof five, &rc);
    EXPECT_EQ(rc, 0);
    encode(ZVMI_IDL_REQUEST, 0x02, &six, sizeof six, &rc);
    EXPECT_EQ(rc, ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    // The same limit holds in the other direction: a TLV length of 6 exceeds the 5 characters
    // allowed, even though the array has 6 bytes.
    const Bytes long_wire = {0x01, 0x06, 0x00, 's', 'i', 'x', 's', 'i', 'x'};
    text5 back;
    EXPECT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x02, long_wire.data(),
                                      uint32_t(long_wire.size()), &back, sizeof back),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

TEST(ZvmiIdl, DecodingRefusesBadTlvsWithTheirOwnResults) {
    // The smallest valid request: an empty name, with a count of 0, and event 1. Each row appends
    // its bytes to this, so the result comes from the addition alone.
    const Bytes good = {0x01, 0x01, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
    struct Row {
        const char *what;
        Bytes extra;
        int32_t rc;
    } rows[] = {
        {"an unknown optional TLV is skipped", {0x11, 0x02, 0x00, 0xAA, 0xBB}, 0},
        {"an unknown type 5", {0x05, 0x01, 0x00, 0x00}, ZVMI_IDL_LIB_UNKNOWN_MANDATORY_TLV},
        {"TLV 2 twice", {0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}, ZVMI_IDL_LIB_TLV_DUPLICATED},
        {"5 bytes for a 4-byte integer", {0x10, 0x05, 0x00, 1, 2, 3, 4, 5}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
        {"a length past the payload", {0x10, 0x09, 0x00, 1, 2, 3, 4}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
        {"two bytes where a TLV header goes", {0x10, 0x00}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
    };
    for (const Row &r : rows) {
        Bytes wire = good;
        wire.insert(wire.end(), r.extra.begin(), r.extra.end());
        ssr_event_req c;
        EXPECT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, wire.data(), uint32_t(wire.size()), &c,
                                          sizeof c),
                  r.rc)
            << r.what;
    }
    ssr_event_req c;
    // Length 0x11 is 17: a count byte of 16 and 16 elements. The lengths agree with each other, so
    // the limit of 15 is what refuses it.
    const Bytes too_many = {0x01, 0x11, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, too_many.data(), uint32_t(too_many.size()),
                                      &c, sizeof c),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    const Bytes no_event = {0x01, 0x01, 0x00, 0x00};
    EXPECT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, no_event.data(), uint32_t(no_event.size()),
                                      &c, sizeof c),
              ZVMI_IDL_LIB_MISSING_TLV);
    // The message itself is valid; the C buffer is one byte short of the 32 that kMessages
    // requires.
    EXPECT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, good.data(), uint32_t(good.size()), &c, 31),
              ZVMI_IDL_LIB_BUFFER_TOO_SMALL);
}

// The result TLV decides whether the others are required: with a nonzero result TLV 1 may be
// absent, with result 0 its absence is an error. After a failure, r.value therefore carries no
// answer from the service.
TEST(ZvmiIdl, AFailedResponseDecodesWithoutItsMandatoryTlvsAndASuccessfulOneDoesNot) {
    value_resp r;
    const Bytes failed = {0x02, 0x04, 0x00, 0x01, 0x00, 0x2A, 0x00};
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_RESPONSE, 0x04, failed.data(), uint32_t(failed.size()), &r,
                                      sizeof r),
              0);
    EXPECT_EQ(r.resp.result, 1);
    EXPECT_EQ(r.resp.error, 42);
    const Bytes ok = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_RESPONSE, 0x04, ok.data(), uint32_t(ok.size()), &r, sizeof r),
              ZVMI_IDL_LIB_MISSING_TLV);
}

TEST(ZvmiIdl, EncodingChecksItsArgumentsAndItsRoom) {
    // This request's first TLV takes 3 + 1 + 1 = 5 bytes. A room of 4 holds its header and count
    // but not the character; a room of 6 cannot take the 3-byte header of the next TLV.
    const ssr_event_req req = ssr("n", 1, true, 2);
    uint8_t out[64];
    uint32_t n = 99;
    struct Row {
        const char *what;
        const zvmi_idl_service_object *svc;
        uint32_t type;
        uint16_t id;
        uint32_t c_len, room;
        int32_t rc;
    } rows[] = {
        {"no service", nullptr, 0, 1, 32, 64, ZVMI_IDL_LIB_PARAMETER_ERROR},
        {"message type 3", &kService, 3, 1, 32, 64, ZVMI_IDL_LIB_PARAMETER_ERROR},
        {"unknown message", &kService, 0, 9, 32, 64, ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND},
        {"C structure too small", &kService, 0, 1, 31, 64, ZVMI_IDL_LIB_BUFFER_TOO_SMALL},
        {"2 bytes left for the second TLV header", &kService, 0, 1, 32, 6, ZVMI_IDL_LIB_BUFFER_TOO_SMALL},
        {"no room for the array", &kService, 0, 1, 32, 4, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
        {"no output: nothing to do", &kService, 0, 1, 32, 0, 0},
    };
    // A room of 0 is passed together with a null output pointer, and that pair must succeed rather
    // than count as a bad argument.
    for (const Row &r : rows)
        EXPECT_EQ(zvmi_idl_message_encode(r.svc, r.type, r.id, &req, r.c_len, r.room ? out : nullptr, r.room, &n), r.rc)
            << r.what;
    // An empty message: C size 1, no bytes.
    uint8_t empty = 0;
    EXPECT_EQ(zvmi_idl_message_encode(&kService, 0, 0x05, &empty, 1, out, sizeof out, &n), 0);
    EXPECT_EQ(n, 0u);
    // A copy that differs from kService in its version alone, so the refusal can come from nothing
    // else.
    zvmi_idl_service_object v7 = kService;
    v7.library_version = 7;
    EXPECT_EQ(zvmi_idl_message_encode(&v7, 0, 1, &req, 32, out, sizeof out, &n),
              ZVMI_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION);
}

TEST(ZvmiIdl, ServiceQueriesFollowTheParentChain) {
    uint32_t v = 0;
    // The id is the child's own; the parent is consulted for messages, not for identity.
    EXPECT_EQ(zvmi_idl_get_service_id(&kChild, &v), 0);
    EXPECT_EQ(v, 0x7E2u);
    EXPECT_EQ(zvmi_idl_get_message_c_struct_len(&kChild, ZVMI_IDL_RESPONSE, 0x04, &v), 0);
    EXPECT_EQ(v, sizeof(value_resp));
    EXPECT_EQ(zvmi_idl_get_max_message_len(&kChild, ZVMI_IDL_REQUEST, 0x01, &v), 0);
    EXPECT_EQ(v, 33u);
    // The largest C size in kMessages is ssr_event_req's 32; the others are smaller, value_resp
    // for example taking 12.
    EXPECT_EQ(zvmi_idl_get_max_c_struct_len(&kService, &v), 0);
    EXPECT_EQ(v, 32u);
    EXPECT_EQ(zvmi_idl_get_idl_minor_version(&kService, &v), 0);
    EXPECT_EQ(v, 2u);
    zvmi_idl_service_object v4 = kService;
    v4.library_version = 4;
    EXPECT_EQ(zvmi_idl_get_idl_minor_version(&v4, &v), ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION);
    // Neither kChild nor its parent has any indications, so the search fails after both.
    EXPECT_EQ(zvmi_idl_get_message_c_struct_len(&kChild, ZVMI_IDL_INDICATION, 0x01, &v),
              ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND);
    uint8_t hdr[7];
    EXPECT_EQ(zvmi_svc_hdr_encode(1, 0x102, hdr, sizeof hdr), 0);
    // These bytes form a result TLV: type 2, length 4, then 1 and 0x102 as little-endian 16-bit
    // numbers. It needs all 7 bytes, so a room of 6 is refused below.
    EXPECT_EQ(Bytes(hdr, hdr + 7), (Bytes{0x02, 0x04, 0x00, 0x01, 0x00, 0x02, 0x01}));
    EXPECT_EQ(zvmi_svc_hdr_encode(1, 0, hdr, 6), ZVMI_IDL_LIB_PARAMETER_ERROR);
}

// Two separately written codecs check each other, so a mistake in how one lays out bytes is not
// hidden by the same mistake in its own decoder.
TEST(ZvmiIdl, TheModemsCodecAndTheEngineReadEachOthersOutput) {
    // Engine -> modem.
    const ssr_event_req req = ssr("NAME", 0x12345678, true, 9);
    int32_t rc;
    const Bytes wire = encode(ZVMI_IDL_REQUEST, 0x01, &req, sizeof req, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<modem_svc::Tlv> tlvs;
    ASSERT_TRUE(modem_svc::parse(wire.data(), wire.size(), &tlvs));
    ASSERT_EQ(tlvs.size(), 3u);
    // The modem's parser hands over the raw TLV value, so the count byte 4 is still in front of
    // the name.
    EXPECT_EQ(tlvs[0].value, (Bytes{4, 'N', 'A', 'M', 'E'}));
    uint32_t v = 0;
    EXPECT_TRUE(modem_svc::get_u32(modem_svc::find(tlvs, 0x02), &v));
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_TRUE(modem_svc::get_u32(modem_svc::find(tlvs, 0x10), &v));
    EXPECT_EQ(v, 9u);

    // Modem -> engine.
    modem_svc::Tlvs out;
    // The count byte is written by hand here, since add() is given the TLV's complete value.
    const uint8_t name[] = {3, 'a', 'b', 'c'};
    out.u32(0x10, 1).add(0x01, name, sizeof name).u32(0x02, 7);   // any order
    ssr_event_req back;
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_REQUEST, 0x01, out.bytes().data(),
                                      uint32_t(out.bytes().size()), &back, sizeof back),
              0);
    EXPECT_EQ(back.name_len, 3u);
    EXPECT_EQ(std::memcmp(back.name, "abc", 3), 0);
    EXPECT_EQ(back.event, 7u);
    // The sender has no such flag on the wire; the decoder sets it because TLV 0x10 was present.
    EXPECT_EQ(back.value_valid, 1);
    EXPECT_EQ(back.value, 1u);
    // A fresh builder is needed, as out already holds the request's TLVs.
    modem_svc::Tlvs result;
    result.result(1, 0x31);
    zvmi_response_type r;
    ASSERT_EQ(zvmi_idl_message_decode(&kService, ZVMI_IDL_RESPONSE, 0x01, result.bytes().data(),
                                      uint32_t(result.bytes().size()), &r, sizeof r),
              0);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.error, 0x31);
}

}  // namespace
