// Datagrams to records: one table of the format's edge cases, written from
// the message format (header, token, option deltas and lengths with their
// extension bytes, payload marker), and their way back.
#include <cstring>
#include <functional>
#include <string>

#include "coap_test_util.h"

namespace {

using namespace coap_test;

// Feeds hand-built datagrams to the parser, then builds records with the setters and compares the
// serialized bytes. The parse table drives one loop that checks the result code, error text,
// fields and heap, and sends the marked cases back through the serializer. The serializing tests
// take two steps per option: a setter stores the value, then the option's number is entered in the
// record's order list, which the serializer works from. The error text is a global shared by all
// parses, so the loop clears it before each one.
const Bytes kGetHeader = {0x40, 0x01, 0x12, 0x34};   // CON GET, id 0x1234, no token

std::string text(const uint8_t *p, uint32_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// One row of the table. A successful row may still not round-trip, when its datagram used an
// encoding the serializer would not choose or carried a value the record drops.
struct ParseCase {
    const char *name;
    Bytes datagram;
    int rc;
    const char *error;   // coap_error_text after a failure
    bool round_trip;     // serializes back to the same bytes
    // May be empty, as in the failing rows; the loop then skips it.
    std::function<void(const zvapi_Coap_Packet_t &)> check;
};

// An option starts with a byte holding the delta to the previous number in its high nibble and the
// value length in its low one. Nibble 13 means one more byte, plus 13; nibble 14 means two more
// bytes, plus 269. So 0xB2 as the first option is number 11, Uri-Path, with 2 value bytes.
const ParseCase kCases[] = {
    {"a bare header", kGetHeader, 0, nullptr, true,
     [](const zvapi_Coap_Packet_t &m) {
         EXPECT_EQ(m.version, 1);
         EXPECT_EQ(m.type, COAP_TYPE_CON);
         EXPECT_EQ(m.code, 1);
         EXPECT_EQ(m.msg_id, 0x1234);
         EXPECT_EQ(m.raw_len, 4);
         EXPECT_EQ(m.option_order, nullptr);
         EXPECT_EQ(m.payload, nullptr);
         EXPECT_EQ(m.payload_len, 0);
         // A token of length 0 counts as absent.
         EXPECT_EQ(coap_option_present(&m, ZVAPI_COAP_OPTION_TOKEN), 0);
     }},
    {"token nibble 9 reads 8 bytes", cat({{0x49, 0x01, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8}}), 0, nullptr, false,
     [](const zvapi_Coap_Packet_t &m) {
         // Lengths above 8 are capped, not refused. The record keeps only the 8, so the original
         // nibble 9 cannot be written back.
         EXPECT_EQ(m.token_len, 8);
         EXPECT_EQ(m.token[7], 8);
         EXPECT_EQ(coap_option_present(&m, ZVAPI_COAP_OPTION_TOKEN), 1);
     }},
    {"token nibble 15 reads 8 bytes", cat({{0x6F, 0x45, 0, 1}, {9, 9, 9, 9, 9, 9, 9, 9}, {0xFF, 'x'}}), 0,
     nullptr, false,
     [](const zvapi_Coap_Packet_t &m) {
         EXPECT_EQ(m.type, COAP_TYPE_ACK);
         EXPECT_EQ(m.token_len, 8);
         // Only 8 bytes were taken for the nibble 15: the byte after them is read as the payload
         // marker.
         EXPECT_EQ(text(m.payload, m.payload_len), "x");
     }},
    {"delta 13 with extension 0 adds 13", cat({kGetHeader, {0x11, 0xAA}, {0xD0, 0x00}}), 0, nullptr, true,
     [](const zvapi_Coap_Packet_t &m) {
         EXPECT_EQ(m.if_match_len, 1);
         uint32_t age = 0;
         EXPECT_EQ(coap_option_present(&m, ZVAPI_COAP_OPTION_MAX_AGE), 1);   // 1 + 13
         EXPECT_EQ(coap_get_max_age(&m, &age), 1);
         // An option that is present with no value bytes reads as 0, not as the default of 60 that
         // an absent Max-Age gives.
         EXPECT_EQ(age, 0u);
         EXPECT_EQ(m.option_order_count, 2);
     }},
    {"delta 14 with extension 0 0 adds 269", cat({kGetHeader, {0x11, 0xAA}, {0xE1, 0x00, 0x00, 0x5A}}), 0,
     nullptr, true,
     [](const zvapi_Coap_Packet_t &m) {
         ASSERT_EQ(m.unknown_count, 1);
         // The first option is number 1, and 1 + 269 + 0 = 270, a number the record has no field
         // for.
         EXPECT_EQ(m.unknown_options->number, 270);
         EXPECT_EQ(m.unknown_options->len, 1);
         EXPECT_EQ(m.unknown_options->value[0], 0x5A);
     }},
    {"a byte 0xF5 where an option starts is the payload marker", cat({kGetHeader, {0xF5, 'h', 'i'}}), 0,
     nullptr, false, [](const zvapi_Coap_Packet_t &m) { EXPECT_EQ(text(m.payload, m.payload_len), "hi"); }},
    {"a third Accept is dropped but ordered",
     cat({kGetHeader, {0xD1, 0x04, 0x00}, {0x01, 0x28}, {0x01, 0x32}}), 0, nullptr, false,
     [](const zvapi_Coap_Packet_t &m) {
         const uint16_t *v = nullptr;
         // 13 + 4 makes the first option number 17, and delta 0 repeats it twice with the values
         // 40 and 50. The record holds two values, so the 50 is lost, yet the order list still
         // counts three entries.
         ASSERT_EQ(coap_get_accept(&m, &v), 2);
         EXPECT_EQ(v[0], 0);
         EXPECT_EQ(v[1], 40);
         EXPECT_EQ(m.option_order_count, 3);
     }},
    {"two Location-Query read as one text", cat({{0x60, 0x41, 0, 7}, {0xD3, 0x07}, bytes("a=1"), {0x03},
                                                 bytes("b=2")}),
     0, nullptr, true,
     [](const zvapi_Coap_Packet_t &m) {
         const char *q = nullptr;
         // 13 + 7 = 20 is Location-Query. The two values are kept as one text joined by an
         // ampersand, 3 + 1 + 3 = 7 characters, which the serializer splits into two options
         // again.
         ASSERT_EQ(coap_get_location_query(&m, &q), 7);
         EXPECT_EQ(std::string(q, 7), "a=1&b=2");
     }},
    {"Block2 SZX 6 is 1024 bytes from num x 1024", cat({kGetHeader, {0xD1, 0x0A, 0x5E}}), 0, nullptr, true,
     [](const zvapi_Coap_Packet_t &m) {
         uint32_t num = 0, offset = 0;
         uint8_t more = 0;
         uint16_t size = 0;
         // The value 0x5E splits into number 5 (the bits above the low four), the more bit 8 and
         // size exponent 6, where the size is 2 to the power 6 + 4 = 1024. The offset is 5 * 1024
         // = 5120.
         ASSERT_EQ(coap_get_block2(&m, &num, &more, &size, &offset), 1);
         EXPECT_EQ(num, 5u);
         EXPECT_EQ(more, 1);
         EXPECT_EQ(size, 1024);
         EXPECT_EQ(offset, 5u * 1024u);
     }},
    {"two Uri-Path and a Uri-Query", cat({kGetHeader, {0xB2}, bytes("ab"), {0x01, 'c'}, {0x43}, bytes("x=1")}), 0,
     nullptr, true,
     [](const zvapi_Coap_Packet_t &m) {
         // The byte 0x01 has delta 0 and so repeats number 11 as a second path element; 0x43 then
         // moves on by 4 to number 15, Uri-Query.
         ASSERT_NE(m.uri_path, nullptr);
         ASSERT_NE(m.uri_path->next, nullptr);
         EXPECT_EQ(text(m.uri_path->next->value, m.uri_path->next->len), "c");
         EXPECT_EQ(text(m.uri_query->value, m.uri_query->len), "x=1");
     }},
    {"version 2", {0x80, 0x01, 0, 1}, 128, "CoAP version must be 1", false, nullptr},
    {"Proxy-Uri", cat({kGetHeader, {0xD3, 0x16}, bytes("abc")}), 165, "This is a constrained server", false,
     nullptr},
    {"an option value 1 byte past the end", cat({kGetHeader, {0x13, 'a', 'b'}}), 128,
     "Option runs past the message", false, nullptr},
    {"a delta extension past the end", cat({kGetHeader, {0xD0}}), 128, "Option runs past the message", false,
     nullptr},
    {"a length extension past the end", cat({kGetHeader, {0x1E, 0x00}}), 128, "Option runs past the message",
     false, nullptr},
    {"a token past the end", {0x44, 0x01, 0, 1, 0xAA}, 128, "Token runs past the message", false, nullptr},
    {"a payload marker as the last byte", cat({kGetHeader, {0xFF}}), 128, "Payload marker without payload",
     false, nullptr},
    {"an option number past 65535", cat({kGetHeader, {0xE0, 0xFF, 0xFF}, {0xE0, 0xFF, 0xFF}}), 128,
     "Option number too large", false, nullptr},
    {"fewer than 4 bytes", {0x40, 0x01, 0x00}, 128, "Message shorter than its header", false, nullptr},
};

class CoapParse : public ChipTest {};

TEST_F(CoapParse, TheFormatsEdgeCasesReadAsTheyShould) {
    for (const ParseCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = heap_used();
        {
            Msg msg;
            // Without this, a failure that set no text could pass on the text left by an earlier
            // row.
            coap_error_text = "";
            ASSERT_EQ(parse_exact(msg, c.datagram), c.rc);
            if (c.error != nullptr) {
                EXPECT_STREQ(coap_error_text, c.error);
            }
            if (c.rc != 0) {
                // A failed parse keeps nothing it allocated.
                EXPECT_EQ(heap_used(), before);
                EXPECT_EQ(msg->option_order, nullptr);
                EXPECT_EQ(msg->payload, nullptr);
            }
            if (c.check) c.check(msg.m);
            if (c.round_trip) {
                EXPECT_EQ(serialize(msg.get()), c.datagram);
            }
        }
        // By now the record has gone out of scope, so successful rows must have returned their
        // memory too.
        EXPECT_EQ(heap_used(), before);
    }
}

TEST_F(CoapParse, TheRecordOwnsItsTextsOnceTheDatagramIsGone) {
    Msg msg;
    // 0x35 is Uri-Host, number 3, with 5 bytes. 0xD3 0x04 then adds 13 + 4 to reach 20,
    // Location-Query, with 3 bytes.
    Bytes d = cat({kGetHeader, {0x35}, bytes("host."), {0xD3, 0x04}, bytes("q=1")});
    ASSERT_EQ(parse_exact(msg, d), 0);   // the datagram's copy is freed here
    const char *host = nullptr, *query = nullptr;
    ASSERT_EQ(coap_get_uri_host(msg.get(), &host), 5);
    EXPECT_EQ(std::string(host, 5), "host.");
    ASSERT_EQ(coap_get_location_query(msg.get(), &query), 3);
    EXPECT_EQ(std::string(query, 3), "q=1");
}

TEST_F(CoapParse, AMessageOfManyOptionsIsRefusedBeyond255) {
    Bytes d = kGetHeader;
    // Each zero byte is a whole option: delta 0 keeps the number at 0 and length 0 gives it no
    // value.
    for (int i = 0; i < 255; ++i) d.push_back(0x00);   // option 0, empty: unknown
    Msg ok;
    ASSERT_EQ(parse_exact(ok, d), 0);
    EXPECT_EQ(ok->option_order_count, 255);
    EXPECT_EQ(ok->unknown_count, 255);
    EXPECT_EQ(serialize(ok.get()), d);
    // One option more makes 256, and the whole message is refused instead of being cut to the
    // first 255.
    d.push_back(0x00);
    Msg too_many;
    EXPECT_EQ(parse_exact(too_many, d), 128);
    EXPECT_STREQ(coap_error_text, "Too many options");
}

// ---- serializing -------------------------------------------------------------

class CoapSerialize : public ChipTest {};

TEST_F(CoapSerialize, OptionsGoOutInAscendingNumberWhateverTheOrderTheyWereSet) {
    // Uri-Path is 11, so its first byte is 0xB1; Content-Format is 12, a delta of 1, so 0x11
    // followed by 42 (0x2A).
    const Bytes expected = cat({{0x40, 0x03, 0x00, 0x07}, {0xB1, 'a'}, {0x11, 0x2A}});
    // Deltas cannot be negative, so the order list has to be sorted by number even when
    // Content-Format is entered first.
    for (bool path_first : {true, false}) {
        Msg msg;
        coap_message_init(msg.get(), COAP_TYPE_CON, 3, 7);
        auto path = [&] {
            ASSERT_EQ(coap_set_uri_path(msg.get(), "/a", 2, nullptr), 1);
            ASSERT_EQ(coap_message_add_option_order(msg.get(), ZVAPI_COAP_OPTION_URI_PATH, nullptr), 0);
        };
        auto format = [&] {
            ASSERT_EQ(coap_set_content_format(msg.get(), 42), 1);
            ASSERT_EQ(coap_message_add_option_order(msg.get(), ZVAPI_COAP_OPTION_CONTENT_FORMAT, nullptr), 0);
        };
        if (path_first) {
            path();
            format();
        } else {
            format();
            path();
        }
        EXPECT_EQ(serialize(msg.get()), expected) << path_first;
    }
}

// Value bytes of one integer option, written alone after the header.
Bytes option_bytes(const std::function<void(zvapi_Coap_Packet_t *)> &set, uint16_t number) {
    // The number has to be that of the option the callback sets, because an order entry without a
    // value writes nothing.
    Msg msg;
    coap_message_init(msg.get(), COAP_TYPE_NON, 1, 1);
    set(msg.get());
    EXPECT_EQ(coap_message_add_option_order(msg.get(), number, nullptr), 0);
    Bytes out = serialize(msg.get());
    // The message has no token, so the options start right after the 4 header bytes.
    return Bytes(out.begin() + 4, out.end());
}

TEST_F(CoapSerialize, IntegerBlockAndFlagOptionsTakeTheFewestBytes) {
    // Block1 (27 = 13 + 14): num 3, more, 1024 bytes is 3 << 4 | 8 | 6.
    EXPECT_EQ(option_bytes([](auto *m) { ASSERT_EQ(coap_set_block1(m, 3, 1, 1024), 1); }, 27),
              (Bytes{0xD1, 0x0E, 0x3E}));
    // Number 1 without more is 1 << 4 = 0x10, and 16 bytes is size exponent 0.
    EXPECT_EQ(option_bytes([](auto *m) { ASSERT_EQ(coap_set_block1(m, 1, 0, 16), 1); }, 27),
              (Bytes{0xD1, 0x0E, 0x10}));
    // Number 0, no more, 16 bytes: the value 0 takes no bytes.
    EXPECT_EQ(option_bytes([](auto *m) { ASSERT_EQ(coap_set_block1(m, 0, 0, 16), 1); }, 27),
              (Bytes{0xD0, 0x0E}));
    // The option has no value; its presence alone, 0x50 for delta 5 and length 0, carries the
    // meaning.
    EXPECT_EQ(option_bytes([](auto *m) { coap_set_if_none_match(m); }, 5), (Bytes{0x50}));
    EXPECT_EQ(option_bytes([](auto *m) { coap_set_observe(m, 0x1234567); }, 6), (Bytes{0x63, 0x23, 0x45, 0x67}));
    // 60 is 13 + 47 (0x2F), and 0x10000 needs three bytes since leading zero bytes are left out.
    EXPECT_EQ(option_bytes([](auto *m) { coap_set_size1(m, 0x10000); }, 60), (Bytes{0xD3, 0x2F, 0x01, 0x00, 0x00}));
    // Presence decides whether an option is written, not its value: a Max-Age of 0 still goes out,
    // with no value bytes.
    EXPECT_EQ(option_bytes([](auto *m) { coap_set_max_age(m, 0); }, 14), (Bytes{0xD0, 0x01}));

    zvapi_Coap_Packet_t m{};
    // Block sizes are the powers of two from 16 to 1024, so 8 and 2048 lie just outside the range.
    EXPECT_EQ(coap_set_block1(&m, 0, 0, 8), -1);
    EXPECT_EQ(coap_set_block1(&m, 0, 0, 2048), -1);
    // The block number has 20 bits; 0x100000 is one past the largest, 0xFFFFF, which is accepted
    // below.
    EXPECT_EQ(coap_set_block1(&m, 0x100000, 0, 16), -1);
    EXPECT_EQ(coap_set_block2(&m, 0, 0, 100), -1);   // not a block size
    // The refused calls left no trace: the option is not marked present.
    EXPECT_EQ(coap_option_present(&m, ZVAPI_COAP_OPTION_BLOCK1), 0);
    EXPECT_EQ(coap_set_block2(&m, 0xFFFFF, 1, 512), 1);
}

TEST_F(CoapSerialize, LongValuesAndLargeDeltasUseBothExtensionsWithinTheBound) {
    Msg msg;
    coap_message_init(msg.get(), COAP_TYPE_CON, 2, 9);
    const std::string host(300, 'h');
    ASSERT_EQ(coap_set_uri_host(msg.get(), host.data(), host.size()), 300);
    ASSERT_EQ(coap_message_add_option_order(msg.get(), ZVAPI_COAP_OPTION_URI_HOST, nullptr), 0);
    const uint8_t v[20] = {7};
    // Number 2000 follows 60, a delta of 1940 = 269 + 1671 in two extension bytes. The length 20 =
    // 13 + 7 takes one.
    ASSERT_EQ(coap_message_add_unknown_option(msg.get(), 2000, v, sizeof v, nullptr), 0);
    ASSERT_EQ(coap_message_add_option_order(msg.get(), 2000, nullptr), 0);
    // Entered after 2000 although it goes out before it. Its delta from Uri-Host is 57 = 13 + 44,
    // one extension byte.
    coap_set_size1(msg.get(), 0xFFFFFFFF);
    ASSERT_EQ(coap_message_add_option_order(msg.get(), ZVAPI_COAP_OPTION_SIZE1, nullptr), 0);
    const Bytes out = serialize(msg.get());
    // Uri-Host: delta 3, length 300 = 269 + 31 in two bytes.
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 7), (Bytes{0x3E, 0x00, 0x1F}));
    // The bound is exact here: 4 for the header, 303 for Uri-Host, 6 for Size1 and 24 for option
    // 2000 make 337 bytes.
    EXPECT_EQ(coap_message_length_bound(msg.get()), out.size());
    // And it reads back.
    Msg back;
    ASSERT_EQ(parse_exact(back, out), 0);
    uint32_t size1 = 0;
    EXPECT_EQ(coap_get_size1(back.get(), &size1), 1);
    EXPECT_EQ(size1, 0xFFFFFFFFu);
    EXPECT_EQ(back->uri_host_len, 300u);
    ASSERT_EQ(back->unknown_count, 1);
    EXPECT_EQ(back->unknown_options->number, 2000);
}

TEST_F(CoapSerialize, AnOrderEntryOfAnAbsentOptionWritesNothing) {
    Msg msg;
    coap_message_init(msg.get(), COAP_TYPE_CON, 1, 1);
    // The number is entered without setting a value; the serializer has to pass over it and leave
    // just the header.
    ASSERT_EQ(coap_message_add_option_order(msg.get(), ZVAPI_COAP_OPTION_ETAG, nullptr), 0);
    ASSERT_EQ(coap_message_add_option_order(msg.get(), 9, nullptr), 0);   // unknown, none held
    EXPECT_EQ(serialize(msg.get()), (Bytes{0x40, 0x01, 0x00, 0x01}));
}

}  // namespace
